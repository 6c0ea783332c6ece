/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Virtual time, counted in HPET ticks. Time moves only when the bus charges an
  access or a model advances it; events scheduled for a tick run, in tick
  order, as soon as the clock reaches that tick. A watcher (the bus that
  follows a poll loop, and charges its accesses quietly) hears of every other
  move before it is made.
**/
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

/* The HPET period of the simulated platform: 14.31818 MHz. */
constexpr double HPET_FREQUENCY_HZ = 14318180.0;
constexpr std::uint64_t HPET_PERIOD_FS = 69841279; /* femtoseconds per tick */

constexpr double ticksToMilliseconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) * 1000.0 / HPET_FREQUENCY_HZ;
}
constexpr double ticksToMicroseconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) * 1000000.0 / HPET_FREQUENCY_HZ;
}

/* Told before the clock moves by anything but the watcher's own quiet
   charges. */
class ClockWatcher {
public:
  virtual void clockMoved() = 0;

protected:
  ~ClockWatcher() = default;
};

class VirtualClock {
public:
  using Event = std::function<void()>;

  VirtualClock() = default;
  VirtualClock(const VirtualClock &) = delete;
  VirtualClock &operator=(const VirtualClock &) = delete;

  std::uint64_t now() const { return now_; }

  /* Moves time forward, running every event that falls due on the way. */
  void advance(std::uint64_t ticks) {
    if (watcher_ != nullptr) [[unlikely]] {
      watcher_->clockMoved();
    }
    if (!advanceQuietly(now_ + ticks)) {
      runEventsUntil(now_ + ticks);
    }
  }
  /* Moves time to `target` when no event falls due on the way; otherwise
     changes nothing and returns false (advance() then runs the events). For
     a bus's charge of an access: no watcher hears of it, since a bus
     follows a loop only while it is its clock's one bus (buses()). */
  [[gnu::always_inline]] bool advanceQuietly(std::uint64_t target) {
    if (target < nextEvent_) [[likely]] {
      now_ = target;
      return true;
    }
    return false;
  }

  /* Runs the event once the clock reaches the tick (at once on the next
     advance when that tick has passed). */
  void at(std::uint64_t tick, Event event) {
    events_.emplace(tick, std::move(event));
    nextEvent_ = tick < nextEvent_ ? tick : nextEvent_;
  }

  /* Sets the current time directly, for scenarios that start late. */
  void set(std::uint64_t tick) {
    if (watcher_ != nullptr) {
      watcher_->clockMoved();
    }
    now_ = tick;
  }
  /* The one watcher (nullptr for none). */
  void watch(ClockWatcher *watcher) { watcher_ = watcher; }

  bool idle() const { return events_.empty(); }
  /* The buses that charge their accesses to this clock. */
  std::uint32_t buses() const { return buses_; }
  void busAttached() { ++buses_; }
  void busDetached() { --buses_; }

private:
  static constexpr std::uint64_t NO_EVENT = ~std::uint64_t{0};

  void runEventsUntil(std::uint64_t target) {
    while (!events_.empty() && events_.begin()->first <= target) {
      auto node = events_.extract(events_.begin());
      now_ = node.key() > now_ ? node.key() : now_;
      node.mapped()();
    }
    nextEvent_ = events_.empty() ? NO_EVENT : events_.begin()->first;
    now_ = target;
  }
  std::uint64_t now_ = 0;
  /* The earliest scheduled tick; NO_EVENT while none is. An event at the
     last tick of all still runs: advance() then takes the slow path. */
  std::uint64_t nextEvent_ = NO_EVENT;
  std::uint32_t buses_ = 0;
  ClockWatcher *watcher_ = nullptr;
  std::multimap<std::uint64_t, Event> events_;
};

} // namespace sim
