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

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

class Trace {
public:
  using Mark = TraceMark;

  Trace() = default;
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  /* Recording on or off; the bus records nothing while it is off. */
  void setEnabled(bool enabled) {
    closeLoop(0);
    enabled_ = enabled;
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

  /* ---- Recording: what the bus uses ---------------------------------------- */

  /* Width, direction and whether the access was outside the map, in one
     word, so that the loop check compares them at once. */
  static constexpr std::uint32_t kindOf(Width width, Rw rw, bool unmapped) {
    return static_cast<std::uint32_t>(width) | (static_cast<std::uint32_t>(rw) << 8) |
           (static_cast<std::uint32_t>(unmapped) << 9);
  }
  static constexpr std::uint32_t NO_KIND = ~std::uint32_t{0}; /* matches no access */

  /* One access of the open loop's cycle: what its next pass must bring. The
     bus keeps its own way to the register beside it (`path`, with a
     shortcut only while the bus's decode stands), so a continued loop needs
     no other lookup. */
  struct Step {
    /* What the bus reads on every continued access, together. */
    std::uint64_t address = 0;
    /* `kind` while the bus keeps a shortcut here, NO_KIND otherwise: the
       bus's one compare for both. */
    std::uint32_t shortKind = NO_KIND;
    /* The shortcut's word as it was kept: while the word stays, the value
       follows from it, so the bus compares the word and stores nothing. */
    std::uint32_t word = 0;
    std::uint32_t countMask = 0;  /* a count's run mask, low dword; 0 for a word */
    std::uint8_t shift = 0;       /* the shortcut's */
    const void *source = nullptr; /* the shortcut's word */
    Step *next = nullptr;
    /* The rest. */
    std::uint32_t kind = NO_KIND;
    std::uint32_t value = 0; /* expected next; behind while `kept` */
    std::uint32_t valueStep = 0;
    std::uint64_t tick = 0; /* kept only while the loop is not timed by the bus */
    /* While kept, the bus moves past this step without its value: the value
       at a later pass follows from the one at keptTick. */
    bool kept = false;
    std::uint32_t keptValue = 0;
    std::uint64_t keptTick = 0;
    RegisterPath path;
  };

  /* The access the open loop expects next; while no loop is open, a step
     that matches no access. */
  [[gnu::always_inline]] Step &nextStep() { return **next_; }
  /* Whether every access of the open loop comes one access cost (not 0)
     after the one before: then time moving otherwise ends it (timeMoved()),
     its steps need no tick and its length is counted by time. */
  bool loopTimedByBus() const { return loopOpen() && timedByBus_; }
  /* The accesses a loop timed by the bus made since it was opened. */
  std::uint64_t timedLoopAccesses() const { return timedByBus_ ? loopExtra(0) : 0; }
  /* Records one access that the bus has counted already (it takes the count
     back when the access continues a loop timed by the bus). `device` is
     null for an access outside the map. Returns the step the access
     continued, or nullptr when it was stored on its own. */
  Step *record(std::uint64_t tick, const Device *device, std::uint64_t offset, std::uint64_t address,
               Width width, Rw rw, std::uint32_t value);
  /* The bus that records into this trace (nullptr for none): its counter,
     raised once for every access before the access is recorded, except for
     the accesses that continue a loop timed by the bus, which the loop
     counts by time and hands to the counter when it ends; its access cost,
     its clock, and where it keeps nextStep() for the trace. */
  void recordFor(std::uint64_t *counter, const std::uint64_t *accessCost, const VirtualClock *clock,
                 Step **nextSlot);
  /* The bus's decodes changed: the steps lose their shortcuts. */
  void dropPaths() {
    for (Step &step : steps_) {
      step.shortKind = NO_KIND;
    }
  }
  /* The bus keeps a shortcut in `step`, which the access at `tick` just
     continued: from now on it reads `word` there and moves on without the
     trace while the word stays. */
  void keep(Step &step, std::uint64_t tick, const void *source, std::uint32_t word, std::uint32_t countMask,
            std::uint8_t shift) {
    step.kept = true;
    step.keptValue = step.value;
    step.keptTick = tick + loopTickStep_;
    step.word = word;
    step.countMask = countMask;
    step.shift = shift;
    step.source = source;
    step.shortKind = step.kind;
  }
  std::uint64_t loopTickStep() const { return loopTickStep_; }
  /* Time moved other than by one access cost per access (the clock was
     advanced or set, or the cost changed): a loop timed by the bus ends. */
  void timeMoved() {
    if (timedByBus_) {
      closeLoop(0);
    }
  }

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

  /* A pass of the receive wait, with the readiness wait inside it, is 12. */
  static constexpr std::uint32_t MAX_PERIOD = 16;
  static constexpr std::uint32_t PASSES_TO_COLLAPSE = 4;

  bool loopOpen() const { return *next_ != &idle_; }
  /* The access matched `step`, the next one: the loop moves on (its count
     comes from the bus's counter or from time). */
  void takeStep(Step &step, std::uint64_t tick, std::uint32_t value) {
    step.tick = tick + loopTickStep_;
    step.value = value + step.valueStep;
    *next_ = step.next;
  }
  /* Accesses that continued the open loop since it was opened; `pending` is
     1 while the bus's current access is counted but not yet recorded. */
  std::uint64_t loopExtra(std::uint64_t pending) const {
    if (!loopOpen()) {
      return 0;
    }
    if (timedByBus_) {
      return (clock_->now() - loopOpenTick_) / *accessCost_;
    }
    return *counter_ - pending - loopCounterAt_;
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
      if (timedByBus_) {
        *counter_ += extra; /* the bus left them to the loop */
      }
      *next_ = &idle_;
      timedByBus_ = false;
    }
  }
  void recordSingle(std::uint64_t tick, const Device *device, std::uint64_t offset, std::uint64_t address,
                    Width width, Rw rw, std::uint32_t value);
  std::uint32_t nameOf(const Device *device, std::uint64_t offset, Width width);
  void detectLoop();
  Access rebuild(const Entry &entry, std::uint64_t k) const;
  template <typename Match> std::uint64_t countIf(std::optional<Rw> rw, Match match) const;

  bool enabled_ = true;
  bool collapse_ = true;
  /* The open loop: one step per access of its cycle, the next one expected,
     and the last of the cycle; idle_ while no loop is open. */
  std::array<Step, MAX_PERIOD> steps_{};
  Step idle_{};
  /* Where the next step is kept: here, or in the bus that records into the
     trace, which then finds it without asking the trace. */
  Step *ownNext_ = &idle_;
  Step **next_ = &ownNext_;
  std::uint64_t loopTickStep_ = 0;
  std::uint64_t loopCounterAt_ = 0;
  std::uint64_t loopOpenTick_ = 0; /* when the first access after the opening one began */
  bool timedByBus_ = false;
  /* Counts accesses while no bus does. */
  std::uint64_t ownCounter_ = 0;
  std::uint64_t *counter_ = &ownCounter_;
  const std::uint64_t *accessCost_ = nullptr;
  const VirtualClock *clock_ = nullptr;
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
