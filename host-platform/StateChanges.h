/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The count of changes of the simulated state that a bus reads without
  calling a model: the words, running counts and flags behind the models'
  read shortcuts, each a Kept value.

  A bus that follows a poll loop takes each access's value from what it read
  when the following began; while this count stands, nothing it read can
  have changed, and one comparison an access says so (time is the clock's,
  which tells the following bus of every move it does not make itself).
  Nothing here knows of a bus: a model only changes its own state.

  One count for the program, as there is one active bus (ActiveBus): the
  platform runs on one thread. A change of any machine's state moves it, which
  costs another machine's bus no more than a new look at its loop.
**/
#pragma once

#include <cstdint>

namespace sim {

inline std::uint64_t gStateChanges = 0;

/* A value of model state that the bus may read without calling the model:
   every assignment counts as a change. A copy is a new value that no bus has
   read yet. */
template <typename T> class Kept {
public:
  constexpr Kept() = default;
  constexpr Kept(T value) : value_(value) {}
  constexpr Kept(const Kept &) = default;
  Kept &operator=(const Kept &other) { return *this = other.value_; }
  Kept &operator=(T value) {
    value_ = value;
    ++gStateChanges;
    return *this;
  }

  constexpr operator T() const { return value_; }
  /* Where the bus reads it. */
  constexpr const T &value() const { return value_; }

private:
  T value_{};
};

} // namespace sim
