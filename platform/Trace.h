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
  the cycle only raises the count. The collapse loses nothing: `since()`
  rebuilds every access exactly, and the counts never expand anything.
**/
#pragma once

#include "Device.h"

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

  /* Recording on or off; the bus records nothing while it is off. */
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  /* Collapse of poll loops (on by default); switching it changes only how
     later accesses are stored. */
  void setCollapse(bool collapse) {
    collapse_ = collapse;
    closeLoop();
  }

  /* Called by the bus. `device` is null for an access outside the map. */
  [[gnu::always_inline]] void record(std::uint64_t tick, const Device *device, std::uint64_t offset,
                                     std::uint64_t address, Width width, Rw rw, std::uint32_t value) {
    if (!continuesLoop(tick, kindOf(width, rw, device == nullptr), address, value)) {
      recordSingle(tick, device, offset, address, width, rw, value);
    }
  }

  void clear();
  /* Drops the cached register names (the bus calls it when devices change). */
  void forgetNames() { nameIds_.clear(); }

  Mark mark() const { return {size()}; }
  /* Accesses recorded, and entries stored (single accesses plus loops). */
  std::uint64_t size() const { return total_; }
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
     accesses, pass p of record i at tick + p * tickStep. */
  struct Entry {
    std::uint32_t first;
    std::uint32_t period;
    std::uint64_t count;
    std::uint64_t tickStep;
  };

  /* A pass of the receive wait, with the readiness wait inside it, is 12. */
  static constexpr std::uint32_t MAX_PERIOD = 16;
  static constexpr std::uint32_t PASSES_TO_COLLAPSE = 4;

  /* Width, direction and whether the access was outside the map, in one
     word, so that the loop check compares them at once. */
  static constexpr std::uint32_t kindOf(Width width, Rw rw, bool unmapped) {
    return static_cast<std::uint32_t>(width) | (static_cast<std::uint32_t>(rw) << 8) |
           (static_cast<std::uint32_t>(unmapped) << 9);
  }
  static constexpr std::uint32_t NO_LOOP = ~std::uint32_t{0}; /* matches no access */
  /* The value in the high half, the kind in the low half: adding a value
     step shifted up by 32 steps the value modulo 2^32 and leaves the kind. */
  static constexpr std::uint64_t valueAndKind(std::uint32_t value, std::uint32_t kind) {
    return (std::uint64_t{value} << 32) | kind;
  }

  /* Inside a loop, an access that continues the cycle only counts: one
     compare of everything against what the cycle expects next, then that
     expectation moves on by one pass. No string, name or division here. */
  [[gnu::always_inline]] bool continuesLoop(std::uint64_t tick, std::uint32_t kind, std::uint64_t address,
                                            std::uint32_t value) {
    Expected &expected = expected_[loopPhase_];
    if (((expected.address ^ address) | (expected.tick ^ tick) |
         (expected.valueAndKind ^ valueAndKind(value, kind))) != 0) {
      return false;
    }
    expected.tick += loopTickStep_;
    expected.valueAndKind += expected.valueStep;
    ++total_;
    ++entries_.back().count;
    loopPhase_ = loopPhase_ + 1 == loopPeriod_ ? 0 : loopPhase_ + 1;
    return true;
  }
  /* No loop is open any more: the next access is recorded on its own. */
  void closeLoop() {
    loopPhase_ = 0;
    expected_[0].valueAndKind = NO_LOOP;
  }
  void recordSingle(std::uint64_t tick, const Device *device, std::uint64_t offset, std::uint64_t address,
                    Width width, Rw rw, std::uint32_t value);
  std::uint32_t nameOf(const Device *device, std::uint64_t offset, Width width);
  void detectLoop();
  Access rebuild(const Entry &entry, std::uint64_t k) const;
  template <typename Match> std::uint64_t countIf(std::optional<Rw> rw, Match match) const;

  bool enabled_ = true;
  bool collapse_ = true;
  /* The loop at the back of entries_, while one is open: for each access of
     its cycle the address, tick, value and kind that its next pass must
     bring, and the cycle entry the next access must match. The phase moves
     by a compare, not a load, to keep the chain from one access to the next
     short. Rebuilding and counting read records_, never this. */
  struct Expected {
    std::uint64_t address = 0;
    std::uint64_t tick = 0;
    std::uint64_t valueAndKind = NO_LOOP;
    std::uint64_t valueStep = 0; /* shifted up by 32, as the value */
  };
  std::array<Expected, MAX_PERIOD> expected_{};
  std::uint32_t loopPhase_ = 0; /* 0, with NO_LOOP there, while no loop is open */
  std::uint32_t loopPeriod_ = 0;
  std::uint64_t loopTickStep_ = 0;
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
