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
  millions of boots, and a long wait makes millions of accesses. An access
  goes through a small cache of recent decodes; a register whose read has no
  side effects (a word or a running count, as the model's register table
  says) is read straight from the model's state, and the trace takes an
  access that continues its open loop without a call. Once the trace has
  folded a poll loop of such reads, the bus follows the loop itself: while
  nothing the loop's reads rest on has changed (StateChanges.h), an access
  that is the one the loop expects next has the value the loop gives it, and
  needs neither the cache, nor the model's state, nor the trace. With the
  trace off, a long run of reads that each decode predicted of the one after
  it is followed the same way, so that a wait costs the same either way.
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

class Bus : private LoopFollower, private ClockWatcher {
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
     device that reports its moves (Device::reportsWindowMoves), which its
     decode sources tell the bus. A device that does not report its moves is
     asked for its window on every access to it or behind it in the decode
     order. */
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
     common case returns from here without a call: an access of the trace's
     open loop that the bus follows itself, the read the loop expects next,
     with no change of state since the following began; its count comes
     from the time the following has run. Everything else goes on
     out of line, the usual way (readShort), which ends the following as soon
     as it reaches the trace. */
  template <Width W> [[gnu::always_inline]] ValueOf<W> read(std::uint64_t address) {
    const std::uint64_t key = keyOf(address, W);
    const Replay &step = *replay_;
    if (step.key == key && gStateChanges == replayChanges_) [[likely]] {
      const std::uint64_t now = clock_.now();
      const std::uint32_t value = step.base + (static_cast<std::uint32_t>(now) & step.timeMask);
      replay_ = step.next;
      if (!clock_.advanceQuietly(now + cost_)) [[unlikely]] {
        return chargeFollowedAs<W>(value);
      }
      return static_cast<ValueOf<W>>(value);
    }
    return readShort<W>(address, key);
  }
  template <Width W> void write(std::uint64_t address, std::uint32_t value) {
    writeDecoding(address, W, value & widthMask(W));
  }

  void setAccessCost(std::uint64_t ticks) {
    endReplay();
    cost_ = ticks;
  }
  std::uint64_t accessCost() const { return cost_; }

  VirtualClock &clock() { return clock_; }
  Trace *trace() { return trace_; }

  /* Drops every remembered decode of this bus. Nothing needs to call it:
     devices report their changes themselves. */
  void forgetDecode() {
    endReplay();
    for (Decoded &slot : decoded_) {
      slot.key = NO_KEY;
    }
  }

  /* Makes every access abort the program with a message: the bus the Mmio
     functions reach while no ActiveBus scope is open. */
  void refuseAccesses() { refuses_ = true; }

  std::uint64_t accessCount() const { return accesses_ + followedUncounted(); }
  std::uint64_t unmappedCount() const { return unmappedCount_; }
  /* The first UNMAPPED_KEPT accesses outside the map. */
  const std::vector<UnmappedAccess> &unmapped() const { return unmapped_; }
  void clearUnmapped() {
    unmapped_.clear();
    unmappedCount_ = 0;
  }

private:
  /* A read the bus does not take as its loop's: one whose decode is
     remembered, of a register read from the model's state, that the trace
     takes without a call (or with the trace off), returns without another
     call. */
  template <Width W> [[gnu::always_inline]] ValueOf<W> readShort(std::uint64_t address, std::uint64_t key) {
    /* One of the two decodes that followed the last one lately: in a poll
       loop it is the one (a register polled in two places of the loop is
       followed by two), and nothing here waits for the address to be
       known. */
    Decoded *found = last_->follow[0];
    if (found->key != key) [[unlikely]] {
      predictedRun_ = 0;
      found = last_->follow[1];
      if (found->key != key) [[unlikely]] {
        found = &decoded_[slotOf(address, W)];
        if (found->key != key) [[unlikely]] {
          return readDecodingAs<W>(address);
        }
        follows(found);
      }
    }
    Decoded &slot = *found;
    if (*slot.unless) [[unlikely]] {
      return slot.shortcut.compute != nullptr ? readComputedAs<W>(slot, address) : readDecodingAs<W>(address);
    }
    last_ = &slot;
    const std::uint64_t now = clock_.now();
    std::uint32_t word;
    std::uint32_t mask;
    std::memcpy(&word, slot.word, sizeof word);
    std::memcpy(&mask, slot.countMask, sizeof mask);
    const std::uint32_t value =
        ((word + (static_cast<std::uint32_t>(now) & mask)) >> (W == Width::Dword ? 0 : slot.shift)) &
        widthMask(W);
    ++accesses_;
    if (++predictedRun_ == FOLLOW_DECODES_AFTER) [[unlikely]] {
      return finishAndFollowDecodesAs<W>(key, now, value);
    }
    return finishShortRead<W>(key, now, value);
  }
  /* With the trace off nothing folds a poll loop; a run of reads each of
     which the decode before it predicted is one, whose cycle the predicted
     decodes give (followDecodes). */
  static constexpr std::uint32_t FOLLOW_DECODES_AFTER = 64;
  template <Width W>
  [[gnu::noinline]] ValueOf<W> finishAndFollowDecodesAs(std::uint64_t key, std::uint64_t now,
                                                        std::uint32_t value) {
    const ValueOf<W> read = finishShortRead<W>(key, now, value);
    followDecodes();
    return read;
  }
  /* Where an access lands and how it is read: the device (nullptr outside
     the map) and the offset into its window; for a register read from the
     model's state, the word and the mask of the clock's ticks added to it
     (a running count's run mask, low dword; a zero word for a plain word),
     read as ((*word + (now & *countMask)) >> shift). While `*unless` is set
     the read goes the long way: always, for a register read through its
     model. */
  struct Decoded {
    std::uint64_t key = NO_KEY;     /* keyOf(address, width) */
    Decoded *follow[2] = {nullptr}; /* the remembered decodes read after this one, lately */
    const bool *unless = nullptr;
    const void *word = nullptr;
    const void *countMask = nullptr;
    std::uint8_t shift = 0;
    Device *device = nullptr;
    std::uint64_t offset = 0;
    ReadShortcut shortcut;
  };
  /* An access of the trace's open loop as the bus follows it: the key it
     expects and its value, base + (tick & timeMask): a value that stays
     (timeMask 0) or a running count's low dword (all ones), as the
     register's state read when the following began. */
  struct Replay {
    std::uint64_t key = NO_KEY;
    std::uint32_t base = 0;
    std::uint32_t timeMask = 0;
    const Replay *next = nullptr;
  };
  /* The low dword of a 64-bit count is the first of its two. */
  static_assert(std::endian::native == std::endian::little);
  static constexpr std::size_t DECODE_CACHE_SIZE = 64;
  static constexpr std::uint64_t NO_KEY = Trace::NO_KEY;
  /* The trace's key of a read of a register: the one word the loop check
     compares. */
  static constexpr std::uint64_t keyOf(std::uint64_t address, Width width) {
    return Trace::keyOf(address, width, Rw::Read, false);
  }
  /* Nearby registers and the byte lanes of one register fall in different
     slots. */
  static constexpr std::size_t slotOf(std::uint64_t address, Width width) {
    const auto low = static_cast<std::uint32_t>(address) ^ static_cast<std::uint32_t>(width);
    return ((low * 0x9E3779B1u) >> 24) % DECODE_CACHE_SIZE;
  }

  /* The remembered decode of this address and width; otherwise a new
     decode (for an access outside the map, or one behind a device that does
     not report its moves, one that is not remembered). */
  Decoded &decode(std::uint64_t address, Width width) {
    Decoded &slot = decoded_[slotOf(address, width)];
    if (slot.key == keyOf(address, width)) {
      return slot;
    }
    return decodeSlow(address, width);
  }
  Decoded &decodeSlow(std::uint64_t address, Width width);
  /* The accesses that the short path does not take. */
  std::uint32_t readDecoding(std::uint64_t address, Width width);
  /* Charges the access when an event falls due in it, and returns `value`. */
  std::uint32_t chargeWithEvents(std::uint32_t value);
  /* The same at the width's own type, so that the short path reaches them
     with a jump. */
  template <Width W> [[gnu::noinline]] ValueOf<W> readDecodingAs(std::uint64_t address) {
    return static_cast<ValueOf<W>>(readDecoding(address, W));
  }
  template <Width W> [[gnu::noinline]] ValueOf<W> chargeWithEventsAs(std::uint32_t value) {
    return static_cast<ValueOf<W>>(chargeWithEvents(value));
  }
  /* The same for a followed access: the following ends with this access,
     counted, the events run, and the following begins again where the loop
     still holds. */
  template <Width W> [[gnu::noinline]] ValueOf<W> chargeFollowedAs(std::uint32_t value) {
    ++accesses_;
    endReplay();
    charge();
    followLoop();
    return static_cast<ValueOf<W>>(value);
  }
  /* A read whose value the model computes, through a remembered decode. */
  template <Width W> [[gnu::noinline]] ValueOf<W> readComputedAs(Decoded &slot, std::uint64_t address) {
    last_ = &slot;
    ++accesses_;
    const std::uint64_t now = clock_.now();
    const std::uint32_t value = slot.shortcut.compute(*slot.device, slot.offset, W, now) & widthMask(W);
    const ValueOf<W> read = finishShortRead<W>(keyOf(address, W), now, value);
    followLoop();
    return read;
  }
  /* The end of every short read, through the decode last_: the trace takes
     the access (a call only when it must store it) and the clock moves on by
     the access's cost (a call only when an event falls due). */
  template <Width W>
  [[gnu::always_inline]] ValueOf<W> finishShortRead(std::uint64_t key, std::uint64_t now,
                                                    std::uint32_t value) {
    if (recorder_->enabled() && !recorder_->continuesLoop(now, key, value)) [[unlikely]] {
      return recordAndChargeAs<W>(key, value);
    }
    if (!clock_.advanceQuietly(now + cost_)) [[unlikely]] {
      return chargeWithEventsAs<W>(value);
    }
    return static_cast<ValueOf<W>>(value);
  }
  /* The rest of a short read that the trace stores on its own. */
  template <Width W> [[gnu::noinline]] ValueOf<W> recordAndChargeAs(std::uint64_t key, std::uint32_t value) {
    if (recorder_ == &pausedTrace_) {
      /* the bus followed the loop up to this access (counted already), which
         may continue it */
      endReplay(1);
      if (!recorder_->enabled()) {
        charge(); /* a loop followed with the trace off: nothing to record */
        return static_cast<ValueOf<W>>(value);
      }
      if (recorder_->continuesLoop(clock_.now(), key, value)) {
        charge();
        followLoop();
        return static_cast<ValueOf<W>>(value);
      }
    }
    const Decoded &slot = *last_;
    recorder_->recordSingle(clock_.now(), slot.device, slot.offset, Trace::addressOfKey(key), W, Rw::Read,
                            value);
    charge();
    followLoop();
    return static_cast<ValueOf<W>>(value);
  }
  /* `next` follows the last read from now on, beside the one that followed
     it before. */
  void follows(Decoded *next) {
    last_->follow[1] = last_->follow[0];
    last_->follow[0] = next;
  }
  void writeDecoding(std::uint64_t address, Width width, std::uint32_t value);
  /* Follows the trace's open loop from the next access on, when each of its
     accesses is a read of a remembered decode whose value stays or steps
     with the ticks, one access cost apart, and no other bus charges this
     clock. */
  void followLoop();
  /* With the trace off: follows the cycle of remembered decodes that the
     last read's predicted decodes make, when each is a read whose value
     stays or is a running count's low dword, and the cycle closes within
     the trace's longest loop. */
  void followDecodes();
  /* The state the loop's next accesses read, from a remembered decode:
     false for one the bus cannot follow. */
  static bool replayOf(const Decoded &slot, Replay &replay);
  /* From the next access on, the bus follows the first `period` steps in
     replays_, round and round: the trace's loop, or the decodes' cycle. */
  void beginFollowing(std::uint32_t period, bool traced);
  /* The trace takes the accesses again; the ones the bus followed move its
     loop on (all counted but the last `pending`). */
  void endReplay(std::uint64_t pending = 0) {
    if (replay_ != &noReplay_) {
      const bool traced = followsTrace_;
      stopFollowing();
      recorder_ = ownRecorder();
      if (traced) {
        trace_->continuedUnseen(accesses_ - pending - replayFrom_);
      }
    }
  }
  /* The trace's loop ended without the bus: nothing to move on. */
  void loopEnded() override {
    stopFollowing();
    recorder_ = ownRecorder();
  }
  /* What the bus records into while it follows no loop. */
  Trace *ownRecorder() { return trace_ != nullptr ? trace_ : &noTrace_; }
  /* Someone else moves the clock: the loop's next access is no longer due
     at the time the following expects. */
  void clockMoved() override { endReplay(); }
  /* The accesses followed so far, one access cost apart from the tick the
     following began at: no other move of the clock comes between (the
     clock tells of each first). */
  std::uint64_t followedUncounted() const override {
    return replay_ != &noReplay_ ? (clock_.now() - replayTick_) / cost_ : 0;
  }
  /* The followed accesses join the count. */
  void stopFollowing() {
    accesses_ += followedUncounted();
    replay_ = &noReplay_;
    predictedRun_ = 0;
    clock_.watch(nullptr);
  }
  [[noreturn]] void refuse(std::uint64_t address, Width width, Rw rw) const;
  void flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value);
  void charge() { clock_.advance(cost_); }
  void devicesChanged();

  VirtualClock &clock_;
  Trace *trace_;
  /* trace_, or a trace that stays off, so that an access asks one flag;
     while the bus follows the trace's loop, a trace that takes no access
     (an access the short path brings there ends the following). */
  Trace noTrace_;
  Trace pausedTrace_;
  Trace *recorder_;
  std::uint64_t cost_ = DEFAULT_ACCESS_COST;
  std::uint64_t accesses_ = 0;
  /* The loop the bus follows: the next access, and the state changes, the
     tick and the access count when the following began. */
  const Replay *replay_ = &noReplay_;
  std::uint64_t replayChanges_ = 0;
  std::uint64_t replayTick_ = 0;
  std::uint64_t replayFrom_ = 0;
  bool followsTrace_ = false; /* the trace's loop, or with the trace off the decodes' cycle */
  /* Short reads in a row that the decode before each predicted. */
  std::uint32_t predictedRun_ = 0;
  std::array<Replay, Trace::MAX_PERIOD> replays_{};
  Replay noReplay_; /* matches no access */
  bool refuses_ = false;
  std::vector<Device *> devices_;
  std::array<Decoded, DECODE_CACHE_SIZE> decoded_{};
  Decoded fresh_; /* a decode that is not remembered */
  /* The remembered decode of the last read that had one. */
  Decoded *last_ = &decoded_[0];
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
