/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The access trace of the simulated bus: every access in order, with its tick,
  width, address, direction, value and register name.

  Poll loops are collapsed as they are recorded, so memory stays bounded on a
  wait of any length: once the last accesses form the same cycle of 1 to 16
  accesses four times over, with the same addresses, widths and directions,
  ticks a constant step apart and each value stepping by its own constant
  (0 for a flag polled unchanged, the tick step for a running counter), the
  cycle is kept once with a count, and every further access that continues
  the cycle only moves the loop on to its next step: the count comes from
  the bus's access counter, or, for a loop timed by the bus (one access cost
  between any two accesses), from the time it has run. The collapse loses
  nothing: `since()` rebuilds every access exactly, and the counts never
  expand anything.
**/
#pragma once

#include "Device.h"
#include "VirtualClock.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

enum class Rw : std::uint8_t { Read, Write };

/* What a test compares: width in bits, address, direction and value. */
struct Op {
  unsigned bits = 32;
  std::uint64_t address = 0;
  Rw rw = Rw::Read;
  std::uint32_t value = 0;
  bool operator==(const Op &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Op &op);

/* One access as the trace gives it back. */
struct Access {
  std::uint64_t tick = 0;
  std::uint64_t address = 0;
  std::uint32_t value = 0;
  Width width = Width::Dword;
  Rw rw = Rw::Read;
  bool unmapped = false; /* outside the map: no register answered */
  std::string_view name;
  Op op() const { return {widthBits(width), address, rw, value}; }
};

/* A position in the trace: the number of accesses recorded before it. */
struct TraceMark {
  std::uint64_t index = 0;
};

/* Whoever follows the trace's open loop without the trace taking each of
   its accesses (the bus that records into it): told whenever the loop ends
   for another reason than one of its own accesses, and asked how many it has
   followed that its counter does not hold yet. */
class LoopFollower {
public:
  virtual void loopEnded() = 0;
  virtual std::uint64_t followedUncounted() const = 0;

protected:
  ~LoopFollower() = default;
};

class Trace {
public:
  using Mark = TraceMark;
  /* A pass of the receive wait, with the readiness wait inside it, is 12. */
  static constexpr std::uint32_t MAX_PERIOD = 16;

  Trace() = default;
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  /* Recording on or off; the bus records nothing while it is off. */
  void setEnabled(bool enabled) {
    closeLoop(0);
    enabled_ = enabled;
    if (follower_ != nullptr) {
      follower_->loopEnded(); /* a loop it followed with the trace off, too */
    }
  }
  bool enabled() const { return enabled_; }
  /* Collapse of poll loops (on by default); switching it changes only how
     later accesses are stored. */
  void setCollapse(bool collapse) {
    collapse_ = collapse;
    closeLoop(0);
  }

  void clear();
  /* Drops the cached register names (the bus calls it when devices change). */
  void forgetNames() { nameIds_.clear(); }

  Mark mark() const { return {size()}; }
  /* Accesses recorded, and entries stored (single accesses plus loops). */
  std::uint64_t size() const { return total_ + loopExtra(0); }
  std::size_t storedEntries() const { return entries_.size(); }
  std::size_t storedRecords() const { return records_.size(); }

  /* Every access from `from` to `to` (default: the end), rebuilt exactly. */
  std::vector<Access> since(Mark from, std::optional<Mark> to = std::nullopt) const;
  std::vector<Access> all() const { return since(Mark{}); }
  /* The same, reduced to what tests compare. */
  std::vector<Op> ops(Mark from = {}, std::optional<Mark> to = std::nullopt) const;

  /* Exact counts over the whole trace, without expanding loops. */
  std::uint64_t count(std::uint64_t address, std::optional<Rw> rw = std::nullopt) const;
  std::uint64_t countNamed(std::string_view name, std::optional<Rw> rw = std::nullopt) const;
  std::uint64_t countUnmapped() const;

  /* One access per line: tick, microseconds, width, address, R/W, value,
     register; a collapsed loop prints its cycle once between two lines that
     give its count and its first and last tick. */
  void print(std::ostream &out) const;
  std::string str() const;
  static std::string format(const Access &access);

  /* ---- Reading the stored form ------------------------------------------- */

  /* The trace as it is stored: runs of single accesses and collapsed loops,
     in order, so that a reader can take a loop whole. */
  struct Run {
    std::uint64_t first = 0;  /* index of its first access */
    std::uint64_t count = 0;  /* accesses in all */
    std::uint32_t period = 0; /* 0 for single accesses; the cycle of a loop */
  };
  std::size_t runCount() const { return entries_.size(); }
  /* Run `r`, and access k of it, rebuilt exactly. Runs are numbered in
     order; `first` of run r is the sum of the counts before it. */
  Run run(std::size_t r, std::uint64_t first) const {
    const Entry &entry = entries_[r];
    return {first, countOf(entry), entry.period};
  }
  Access runAccess(std::size_t r, std::uint64_t k) const { return rebuild(entries_[r], k); }
  /* The value step per pass of access k of a loop (0 for a single access). */
  std::uint32_t runValueStep(std::size_t r, std::uint64_t k) const {
    const Entry &entry = entries_[r];
    return entry.period == 0 ? 0 : records_[entry.first + k % entry.period].valueStep;
  }

  /* Calls visit(access, index, again) in order for every access before `end`
     that differs from the one a pass earlier in more than its tick: all
     single accesses, a loop's first pass, and later passes (`again` set)
     only of a loop's accesses whose values step. For readers that look for
     the first access of a kind, whatever its tick, through loops of any
     length. `visit` returns whether to go on, and whether to show this access
     of the loop again. */
  enum class Visited : std::uint8_t { Next, NotAgain, Stop };
  template <typename Visit> void visitDistinct(Mark end, Visit visit) const {
    std::uint64_t position = 0;
    for (const Entry &entry : entries_) {
      if (position >= end.index) {
        return;
      }
      const std::uint64_t count = std::min(countOf(entry), end.index - position);
      const std::uint64_t firstPass =
          entry.period == 0 ? count : std::min<std::uint64_t>(count, entry.period);
      for (std::uint64_t k = 0; k < firstPass; ++k) {
        if (visit(rebuild(entry, k), position + k, false) == Visited::Stop) {
          return;
        }
      }
      /* Later passes of the accesses that step: the first pass's access with
         its tick and value moved on by a pass at a time. */
      std::vector<std::pair<std::uint32_t, Access>> stepping;
      for (std::uint32_t i = 0; i < entry.period; ++i) {
        if (records_[entry.first + i].valueStep != 0) {
          stepping.emplace_back(i, rebuild(entry, i));
        }
      }
      for (std::uint64_t pass = 1; !stepping.empty() && pass * entry.period < count; ++pass) {
        for (auto again = stepping.begin(); again != stepping.end();) {
          auto &[i, access] = *again;
          const std::uint64_t k = pass * entry.period + i;
          access.tick += entry.tickStep;
          access.value += records_[entry.first + i].valueStep;
          const Visited visited = k < count ? visit(access, position + k, true) : Visited::Next;
          if (visited == Visited::Stop) {
            return;
          }
          again = visited == Visited::NotAgain ? stepping.erase(again) : again + 1;
        }
      }
      position += countOf(entry);
    }
  }

  /* ---- Recording: what the bus uses ---------------------------------------- */

  /* The address with the width, direction and whether the access was
     outside the map above it (no address reaches bit 56), in one word, so
     that the loop check compares them at once. */
  static constexpr std::uint64_t keyOf(std::uint64_t address, Width width, Rw rw, bool unmapped) {
    return address | (std::uint64_t{static_cast<std::uint8_t>(width)} << KEY_WIDTH_SHIFT) |
           (std::uint64_t{static_cast<std::uint8_t>(rw)} << 60) | (std::uint64_t{unmapped} << 61);
  }
  static constexpr std::uint64_t addressOfKey(std::uint64_t key) { return key & ADDRESS_BITS; }
  static constexpr Width widthOfKey(std::uint64_t key) {
    return static_cast<Width>((key >> KEY_WIDTH_SHIFT) & 0xF);
  }
  /* A key that matches no access. */
  static constexpr std::uint64_t NO_KEY = ~std::uint64_t{0};

  /* Records one access, counting it. `device` is null for an access outside
     the map. */
  void record(std::uint64_t tick, const Device *device, std::uint64_t offset, std::uint64_t address,
              Width width, Rw rw, std::uint32_t value) {
    ++*counter_;
    take(tick, device, offset, address, width, rw, value);
  }
  /* The same for an access the bus has counted already: one that continues
     the open loop only moves the loop on, without a call. */
  [[gnu::always_inline]] void take(std::uint64_t tick, const Device *device, std::uint64_t offset,
                                   std::uint64_t address, Width width, Rw rw, std::uint32_t value) {
    if (!continuesLoop(tick, keyOf(address, width, rw, device == nullptr), value)) [[unlikely]] {
      recordSingle(tick, device, offset, address, width, rw, value);
    }
  }
  /* The access is the one the open loop expects next: the loop moves on
     (its count comes from the bus's counter). False for any other access,
     which the caller then stores on its own with recordSingle(). */
  [[gnu::always_inline]] bool continuesLoop(std::uint64_t tick, std::uint64_t key, std::uint32_t value) {
    Step &step = *next_;
    if (step.key != key || step.tick != tick || step.value != value) {
      return false;
    }
    step.tick = tick + loopTickStep_;
    step.value = value + step.valueStep;
    next_ = step.next;
    return true;
  }
  /* Stores an access that does not continue the open loop. */
  [[gnu::noinline]] void recordSingle(std::uint64_t tick, const Device *device, std::uint64_t offset,
                                      std::uint64_t address, Width width, Rw rw, std::uint32_t value);
  /* The counter of the bus that records into this trace (nullptr for none),
     raised once for every access before the access is recorded: the open
     loop's length comes from it. */
  void recordFor(std::uint64_t *counter);

  /* ---- Following the open loop ------------------------------------------ */

  /* What the open loop expects of an access: its key (keyOf), tick and
     value, and the value's step from one pass to the next. */
  struct Expected {
    std::uint64_t key;
    std::uint64_t tick;
    std::uint32_t value;
    std::uint32_t valueStep;
  };
  /* The open loop's period (0 while none is open), its tick step per pass,
     and what it expects of the j-th access from now on (j below the
     period). */
  std::uint32_t loopPeriod() const { return loopPeriod_; }
  std::uint64_t loopTickStep() const { return loopTickStep_; }
  Expected loopExpects(std::uint32_t j) const {
    const Step *step = next_;
    for (; j > 0; --j) {
      step = step->next;
    }
    return {step->key, step->tick, step->value, step->valueStep};
  }
  /* The follower of the open loop, told when it ends (nullptr for none). */
  void followLoop(LoopFollower *follower) { follower_ = follower; }
  /* The open loop was continued by this many accesses, counted by the
     recording bus's counter, each the one it expected next, which the trace
     did not take: its steps move on past them. */
  void continuedUnseen(std::uint64_t accesses);

private:
  struct Record {
    std::uint64_t tick;
    std::uint64_t address;
    std::uint32_t value;
    std::uint32_t valueStep; /* per pass of a loop; 0 outside loops */
    std::uint32_t name;
    Width width;
    Rw rw;
    bool unmapped;
  };
  /* period 0: `count` single records from `first`; otherwise a loop whose
     cycle is records [first, first + period) and which made `count`
     accesses, pass p of record i at tick + p * tickStep. The open loop's
     count leaves out the accesses made since it was opened (loopExtra()). */
  struct Entry {
    std::uint32_t first;
    std::uint32_t period;
    std::uint64_t count;
    std::uint64_t tickStep;
  };

  static constexpr std::uint32_t PASSES_TO_COLLAPSE = 4;
  static constexpr unsigned KEY_WIDTH_SHIFT = 56;
  static constexpr std::uint64_t ADDRESS_BITS = (std::uint64_t{1} << KEY_WIDTH_SHIFT) - 1;

  /* One access of the open loop's cycle: what its next pass must bring. */
  struct Step {
    std::uint64_t key = NO_KEY; /* keyOf() */
    std::uint64_t tick = 0;
    std::uint32_t value = 0;
    std::uint32_t valueStep = 0;
    Step *next = nullptr;
  };

  bool loopOpen() const { return next_ != &idle_; }
  /* Accesses that continued the open loop since it was opened; `pending` is
     1 while the bus's current access is counted but not yet recorded. */
  std::uint64_t loopExtra(std::uint64_t pending) const {
    if (!loopOpen()) {
      return 0;
    }
    const std::uint64_t followed = follower_ != nullptr ? follower_->followedUncounted() : 0;
    return *counter_ + followed - pending - loopCounterAt_;
  }
  std::uint64_t countOf(const Entry &entry) const {
    return &entry == &entries_.back() ? entry.count + loopExtra(0) : entry.count;
  }
  /* No loop is open any more: its count is settled and the next access is
     recorded on its own. */
  void closeLoop(std::uint64_t pending) {
    if (loopOpen()) {
      const std::uint64_t extra = loopExtra(pending);
      entries_.back().count += extra;
      total_ += extra;
      next_ = &idle_;
      loopPeriod_ = 0;
      if (follower_ != nullptr) {
        follower_->loopEnded();
      }
    }
  }
  std::uint32_t nameOf(const Device *device, std::uint64_t offset, Width width);
  void detectLoop();
  Access rebuild(const Entry &entry, std::uint64_t k) const;
  template <typename Match> std::uint64_t countIf(std::optional<Rw> rw, Match match) const;

  bool enabled_ = true;
  bool collapse_ = true;
  /* The open loop: one step per access of its cycle, the next one expected;
     idle_ while no loop is open. */
  std::array<Step, MAX_PERIOD> steps_{};
  Step idle_{};
  Step *next_ = &idle_;
  std::uint32_t loopPeriod_ = 0;
  std::uint64_t loopTickStep_ = 0;
  std::uint64_t loopCounterAt_ = 0;
  LoopFollower *follower_ = nullptr;
  /* Counts accesses while no bus does. */
  std::uint64_t ownCounter_ = 0;
  std::uint64_t *counter_ = &ownCounter_;
  std::uint64_t total_ = 0;
  std::vector<Record> records_;
  std::vector<Entry> entries_;

  struct NameKey {
    const Device *device;
    std::uint64_t offset;
    Width width;
    bool operator==(const NameKey &) const = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey &key) const {
      return std::hash<const void *>()(key.device) ^ (key.offset * 0x9E3779B97F4A7C15ull) ^
             static_cast<std::size_t>(key.width);
    }
  };
  std::unordered_map<NameKey, std::uint32_t, NameKeyHash> nameIds_;
  std::unordered_map<std::string, std::uint32_t> nameByText_;
  std::deque<std::string> names_; /* stable storage behind Access::name */
};

} // namespace sim
