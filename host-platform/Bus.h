/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The simulated physical bus. Every access is decoded to the register model
  whose window holds the address at that moment, charged to the virtual clock
  and recorded in the trace. An access that no model claims is outside the
  map: it is flagged and kept for the test (reads give all ones of the width,
  writes go nowhere).

  The module reaches the bus only through the six Mmio functions; their host
  backend forwards each call to the bus made active by an `ActiveBus` scope.

  The per-access path is short on purpose: fuzzing and campaigns make
  millions of boots. A read that continues the trace's open loop is checked
  against the loop's step for it (address and width, then the word of model
  state its value follows from, which the step keeps) and needs no decode,
  no call and no count; other accesses go through a small cache of recent
  decodes. A register whose read has no side effects is read straight from
  the model's state.
**/
#pragma once

#include "Device.h"
#include "Trace.h"
#include "VirtualClock.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sim {

/* The value of an access at its width's own type. */
template <Width W>
using ValueOf = std::conditional_t<W == Width::Byte, std::uint8_t,
                                   std::conditional_t<W == Width::Word, std::uint16_t, std::uint32_t>>;

struct UnmappedAccess {
  std::uint64_t tick;
  std::uint64_t address;
  Width width;
  Rw rw;
  std::uint32_t value;
};

class Bus : private ClockWatcher {
public:
  /* An uncached read or write of a chipset or PCI Express register takes
     about a microsecond on the platforms this firmware runs on (the request
     crosses the processor's uncore and the chipset link and the core waits
     for the completion). 14 ticks of 14.31818 MHz are 0.978 us. */
  static constexpr std::uint64_t DEFAULT_ACCESS_COST = 14;
  /* Outside-the-map accesses kept in detail; all of them are counted. */
  static constexpr std::size_t UNMAPPED_KEPT = 256;

  explicit Bus(VirtualClock &clock, Trace *trace = nullptr);
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  /* Decoding asks the devices in the order they were attached: the first
     whose current window holds the address answers for it.

     The decode of recent addresses is remembered until something it rests
     on changes: the devices on the bus, or the window or registers of a
     device that reports its moves (Device::reportsWindowMoves), which tells
     the bus itself. A device that does not report its moves is asked for
     its window on every access to it or behind it in the decode order. */
  void attach(Device &device);
  void detach(Device &device);
  /* Puts `replacement` in the place of `current` in the decode order. */
  void replace(Device &current, Device &replacement);

  std::uint32_t read(std::uint64_t address, Width width) {
    switch (width) {
    case Width::Byte:
      return read<Width::Byte>(address);
    case Width::Word:
      return read<Width::Word>(address);
    default:
      return read<Width::Dword>(address);
    }
  }
  void write(std::uint64_t address, Width width, std::uint32_t value) {
    switch (width) {
    case Width::Byte:
      return write<Width::Byte>(address, value);
    case Width::Word:
      return write<Width::Word>(address, value);
    default:
      return write<Width::Dword>(address, value);
    }
  }

  /* Inlined into each Mmio function, so the width is a constant there. The
     common cases return from here without a call: a read that continues the
     trace's open loop through a shortcut, and one with the trace off whose
     decode is remembered. Everything else goes on out of line. */
  template <Width W> [[gnu::always_inline]] ValueOf<W> read(std::uint64_t address) {
    Trace::Step &step = *nextStep_;
    if (step.address != address || step.shortKind != Trace::kindOf(W, Rw::Read, false)) [[unlikely]] {
      return readUntraced<W>(address);
    }
    /* A kept shortcut: a word, or the low dword of a running count, read
       the same way (see keepInStep). */
    const void *const source = step.source;
    const std::uint64_t now = clock_.now();
    std::uint32_t word;
    std::memcpy(&word, source, sizeof word);
    const unsigned shift = W == Width::Dword ? 0 : step.shift;
    const std::uint32_t value =
        ((word + (static_cast<std::uint32_t>(now) & step.countMask)) >> shift) & widthMask(W);
    if (word != step.word) [[unlikely]] {
      return readLoopBrokenAs<W>(address, value);
    }
    nextStep_ = step.next;
    /* counted by the loop, by time */
    if (!clock_.advanceQuietly(now + cost_)) [[unlikely]] {
      return chargeWithEventsAs<W>(value);
    }
    return static_cast<ValueOf<W>>(value);
  }
  template <Width W> void write(std::uint64_t address, std::uint32_t value) {
    writeDecoding(address, W, value & widthMask(W));
  }

  void setAccessCost(std::uint64_t ticks) {
    if (ticks != cost_) {
      recorder_->timeMoved();
    }
    cost_ = ticks;
  }
  std::uint64_t accessCost() const { return cost_; }

  VirtualClock &clock() { return clock_; }
  Trace *trace() { return trace_; }

  /* Drops every remembered decode of this bus. Nothing needs to call it:
     devices report their changes themselves. */
  void forgetDecode() {
    ++epoch_;
    recorder_->dropPaths();
  }

  /* Makes every access abort the program with a message: the bus the Mmio
     functions reach while no ActiveBus scope is open. */
  void refuseAccesses() { refuses_ = true; }

  std::uint64_t accessCount() const { return accesses_ + recorder_->timedLoopAccesses(); }
  std::uint64_t unmappedCount() const { return unmappedCount_; }
  /* The first UNMAPPED_KEPT accesses outside the map. */
  const std::vector<UnmappedAccess> &unmapped() const { return unmapped_; }
  void clearUnmapped() {
    unmapped_.clear();
    unmappedCount_ = 0;
  }

private:
  struct Decoded {
    std::uint64_t address = ~std::uint64_t{0};
    std::uint64_t epoch = ~std::uint64_t{0}; /* none the bus reaches */
    std::uint32_t tag = 0;                   /* tagOf(width) for a reuse without asking window() */
    /* The shortcut read as the short paths read it, ((*word + (now &
       countMask)) >> shift): a register's word, or the low dword of a
       running count with its run mask; nullptr for a read through the model. */
    std::uint32_t countMask = 0;
    const void *word = nullptr;
    RegisterPath path;
  };
  /* The low dword of a 64-bit count is the first of its two. */
  static_assert(std::endian::native == std::endian::little);
  static constexpr std::uint32_t TRUSTED = 0x100;
  static constexpr std::uint32_t tagOf(Width width, bool trusted = true) {
    return static_cast<std::uint32_t>(width) | (trusted ? TRUSTED : 0u);
  }
  static constexpr std::size_t slotOf(std::uint64_t address) { return (address >> 2) % DECODE_CACHE_SIZE; }

  /* A read with the trace off (or not in a loop) whose decode is
     remembered and whose register is read without the model. */
  template <Width W> [[gnu::always_inline]] ValueOf<W> readUntraced(std::uint64_t address) {
    const std::uint64_t now = clock_.now();
    const Decoded &slot = decoded_[slotOf(address)];
    if (((slot.address ^ address) | (slot.epoch ^ epoch_) | (slot.tag ^ tagOf(W))) != 0 ||
        slot.word == nullptr || recorder_->enabled()) [[unlikely]] {
      return readDecodingAs<W>(address);
    }
    std::uint32_t word;
    std::memcpy(&word, slot.word, sizeof word);
    const std::uint32_t value =
        ((word + (static_cast<std::uint32_t>(now) & slot.countMask)) >> slot.path.shortcut.shift) &
        widthMask(W);
    ++accesses_;
    if (!clock_.advanceQuietly(now + cost_)) [[unlikely]] {
      return chargeWithEventsAs<W>(value);
    }
    return static_cast<ValueOf<W>>(value);
  }
  /* A read through a shortcut; false for a register that needs its model. */
  [[gnu::always_inline]] static bool readShortly(const ReadShortcut &shortcut, Width width, std::uint64_t now,
                                                 std::uint32_t &value) {
    if (shortcut.kind == ReadShortcut::Kind::Word) {
      value = (*static_cast<const std::uint32_t *>(shortcut.source) >> shortcut.shift) & widthMask(width);
      return true;
    }
    if (shortcut.kind == ReadShortcut::Kind::Count) {
      const auto &count = *static_cast<const RunningCount *>(shortcut.source);
      value = static_cast<std::uint32_t>((count.offset + (now & count.runMask)) >> shortcut.shift) &
              widthMask(width);
      return true;
    }
    return false;
  }
  /* The value of a read through a decoded path at the moment `now`. */
  static std::uint32_t readPath(const RegisterPath &path, Width width, std::uint64_t now) {
    std::uint32_t value;
    if (readShortly(path.shortcut, width, now, value)) {
      return value;
    }
    return path.device->read(path.offset, width) & widthMask(width);
  }
  /* The remembered decode of this address and width, made in the current
     epoch, of a device that may be reused without asking; otherwise a new
     decode (for an access outside the map, one that is not remembered). */
  const Decoded &decode(std::uint64_t address, Width width) {
    const Decoded &slot = decoded_[slotOf(address)];
    if (((slot.address ^ address) | (slot.epoch ^ epoch_) | (slot.tag ^ tagOf(width))) == 0) {
      return slot;
    }
    return decodeSlow(address, width);
  }
  const Decoded &decodeSlow(std::uint64_t address, Width width);
  /* The accesses that do not continue the open loop. */
  std::uint32_t readDecoding(std::uint64_t address, Width width);
  /* The rest of a read that matched the loop's step but brought another value. */
  std::uint32_t readLoopBroken(std::uint64_t address, Width width, std::uint32_t value);
  /* Charges the access when an event falls due in it, and returns `value`. */
  std::uint32_t chargeWithEvents(std::uint32_t value);
  /* The same at the width's own type, so that the short path reaches them
     with a jump. */
  template <Width W> [[gnu::noinline]] ValueOf<W> readDecodingAs(std::uint64_t address) {
    return static_cast<ValueOf<W>>(readDecoding(address, W));
  }
  template <Width W>
  [[gnu::noinline]] ValueOf<W> readLoopBrokenAs(std::uint64_t address, std::uint32_t value) {
    return static_cast<ValueOf<W>>(readLoopBroken(address, W, value));
  }
  template <Width W> [[gnu::noinline]] ValueOf<W> chargeWithEventsAs(std::uint32_t value) {
    return static_cast<ValueOf<W>>(chargeWithEvents(value));
  }
  void writeDecoding(std::uint64_t address, Width width, std::uint32_t value);
  /* Keeps a shortcut in the loop step that the access continued, so that
     the next pass takes the short path: for a decode that may be reused
     without asking and still stands, in a loop timed by the bus (whose steps
     need no tick), of a word that stays or of a count's low dword, shifting
     nothing for a dword. */
  void keepInStep(Trace::Step *step, const Decoded &decoded, std::uint64_t epoch, std::uint64_t tick) {
    if (step == nullptr || (decoded.tag & TRUSTED) == 0 || decoded.path.device == nullptr ||
        epoch != epoch_ || !recorder_->loopTimedByBus()) {
      return;
    }
    const ReadShortcut &shortcut = decoded.path.shortcut;
    const bool dword = (decoded.tag & 0xFF) == static_cast<std::uint32_t>(Width::Dword);
    if (dword && shortcut.shift != 0) {
      return;
    }
    std::uint32_t countMask;
    if (shortcut.kind == ReadShortcut::Kind::Word && step->valueStep == 0) {
      countMask = 0;
    } else if (shortcut.kind == ReadShortcut::Kind::Count && dword && shortcut.shift == 0) {
      /* The low dword of offset + (now & runMask) is the sum of the low
         dwords; the mask stands until the count starts or stops, which
         drops the decode. The value steps by the ticks of a pass while the
         count runs, wrapping as the trace's dword values do (a narrower read
         wraps at its own width, which ends the loop). */
      countMask = static_cast<std::uint32_t>(static_cast<const RunningCount *>(shortcut.source)->runMask);
      if (step->valueStep != (countMask & static_cast<std::uint32_t>(recorder_->loopTickStep()))) {
        return;
      }
    } else {
      return;
    }
    std::uint32_t word;
    std::memcpy(&word, shortcut.source, sizeof word);
    step->path = decoded.path;
    recorder_->keep(*step, tick, shortcut.source, word, countMask, shortcut.shift);
  }
  /* An access the trace took as continuing its open loop: one of a loop timed
     by the bus is counted by the loop, not here. */
  Trace::Step *continued(Trace::Step *step) {
    if (step != nullptr && recorder_->loopTimedByBus()) {
      --accesses_;
    }
    return step;
  }
  void timeMovedAside() override { recorder_->timeMoved(); }
  [[noreturn]] void refuse(std::uint64_t address, Width width, Rw rw) const;
  void flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value);
  void charge() { clock_.advanceFor(cost_, this); }
  void devicesChanged();

  static constexpr std::size_t DECODE_CACHE_SIZE = 16;

  VirtualClock &clock_;
  Trace *trace_;
  /* trace_, or a trace that stays off, so that an access asks one step. */
  Trace noTrace_;
  Trace *recorder_;
  /* The recorder's next loop step, kept here for it. */
  Trace::Step *nextStep_ = nullptr;
  std::uint64_t cost_ = DEFAULT_ACCESS_COST;
  /* Every access but those that continue a loop timed by the bus, which
     the trace counts by time until the loop ends. */
  std::uint64_t accesses_ = 0;
  /* Raised whenever a remembered decode may no longer hold. */
  std::uint64_t epoch_ = 0;
  bool refuses_ = false;
  std::vector<Device *> devices_;
  std::array<Decoded, DECODE_CACHE_SIZE> decoded_{};
  Decoded fresh_; /* a decode that is not remembered */
  std::uint64_t unmappedCount_ = 0;
  std::vector<UnmappedAccess> unmapped_;
};

/* Makes a bus the one that the Mmio functions reach, for the life of the
   scope; scopes nest, the previous bus comes back at the end. An Mmio call
   with no active bus aborts the program with a message. */
class ActiveBus {
public:
  explicit ActiveBus(Bus &bus);
  ~ActiveBus();
  ActiveBus(const ActiveBus &) = delete;
  ActiveBus &operator=(const ActiveBus &) = delete;

  static Bus *current();

private:
  Bus *previous_;
};

} // namespace sim
