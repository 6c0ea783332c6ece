/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The simulated physical bus. Every access is decoded to the register model
  whose window holds the address at that moment, charged to the virtual clock
  and recorded in the trace. An access that no model claims is outside the
  map: it is flagged and kept for the test (reads give all ones of the width,
  writes go nowhere).

  The module reaches the bus only through the six Mmio functions; their host
  backend forwards each call to the bus made active by an `ActiveBus` scope.
**/
#pragma once

#include "Device.h"
#include "Trace.h"
#include "VirtualClock.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct UnmappedAccess {
  std::uint64_t tick;
  std::uint64_t address;
  Width width;
  Rw rw;
  std::uint32_t value;
};

class Bus {
public:
  /* An uncached read or write of a chipset or PCI Express register takes
     about a microsecond on the platforms this firmware runs on (the request
     crosses the processor's uncore and the chipset link and the core waits
     for the completion). 14 ticks of 14.31818 MHz are 0.978 us. */
  static constexpr std::uint64_t DEFAULT_ACCESS_COST = 14;
  /* Outside-the-map accesses kept in detail; all of them are counted. */
  static constexpr std::size_t UNMAPPED_KEPT = 256;

  explicit Bus(VirtualClock &clock, Trace *trace = nullptr)
      : clock_(clock), trace_(trace), recorder_(trace != nullptr ? trace : &noTrace_) {
    noTrace_.setEnabled(false);
  }
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  /* Decoding asks the devices in the order they were attached: the first
     whose current window holds the address answers for it.

     The decode of recent addresses is remembered until the next write, the
     next clock event, the next windowsMoved() or the next change of devices.
     A reuse asks the device's window() again unless the device reports its
     window moves (see Device::reportsWindowMoves). What this does not see:
     a device that does not report its moves, moved by a direct change of
     state over an address another device answered (call `forgetDecode()`
     after such a change). */
  void attach(Device &device) {
    devices_.push_back(&device);
    forgetDecode();
  }
  void detach(Device &device);
  /* Puts `replacement` in the place of `current` in the decode order. */
  void replace(Device &current, Device &replacement);

  /* Inlined into each Mmio function, so the width is a constant there. */
  [[gnu::always_inline]] std::uint32_t read(std::uint64_t address, Width width) {
    const Decoded &slot = decoded_[slotOf(address)];
    if (!hits(slot, address, width)) [[unlikely]] {
      return readDecoding(address, width);
    }
    ++accesses_;
    const Decoded::Target target = slot.target;
    const std::uint32_t value = target.device->read(target.offset, width) & widthMask(width);
    if (recorder_->enabled()) {
      recorder_->record(clock_.now(), target.device, target.offset, address, width, Rw::Read, value);
    }
    charge();
    return value;
  }
  void write(std::uint64_t address, Width width, std::uint32_t value);

  void setAccessCost(std::uint64_t ticks) { cost_ = ticks; }
  std::uint64_t accessCost() const { return cost_; }

  VirtualClock &clock() { return clock_; }
  Trace *trace() { return trace_; }

  /* Drops every remembered decode (of every bus: they share the generation
     that windowsMoved() bumps). */
  void forgetDecode() { windowsMoved(); }

  std::uint64_t accessCount() const { return accesses_; }
  std::uint64_t unmappedCount() const { return unmappedCount_; }
  /* The first UNMAPPED_KEPT accesses outside the map. */
  const std::vector<UnmappedAccess> &unmapped() const { return unmapped_; }
  void clearUnmapped() {
    unmapped_.clear();
    unmappedCount_ = 0;
  }

private:
  struct Decoded {
    /* The device answering and the offset into its window; no device
       outside the map. */
    struct Target {
      Device *device;
      std::uint64_t offset;
    };
    std::uint64_t address = ~std::uint64_t{0};
    std::uint64_t generation = ~std::uint64_t{0};
    Target target{nullptr, 0};
    std::uint32_t tag = 0; /* tagOf(width) for a reuse without asking window() */
  };
  static constexpr std::uint32_t tagOf(Width width, bool tracked = true) {
    return static_cast<std::uint32_t>(width) | (tracked ? 0x100u : 0u);
  }

  static constexpr std::size_t slotOf(std::uint64_t address) { return (address >> 2) % DECODE_CACHE_SIZE; }
  /* The hit path: the remembered decode of this address and width, made in
     the current window generation (writes, clock events, windowsMoved() and
     changes of devices each start a new one), of a device that reports its
     window moves. Everything else takes decodeSlow(). */
  [[gnu::always_inline]] static bool hits(const Decoded &slot, std::uint64_t address, Width width) {
    return ((slot.address ^ address) | (slot.generation ^ windowGeneration) | (slot.tag ^ tagOf(width))) == 0;
  }
  [[gnu::always_inline]] Decoded::Target decode(std::uint64_t address, Width width) {
    const Decoded &slot = decoded_[slotOf(address)];
    return hits(slot, address, width) ? slot.target : decodeSlow(address, width);
  }
  Decoded::Target decodeSlow(std::uint64_t address, Width width);
  /* read() past a decode that was not remembered. */
  std::uint32_t readDecoding(std::uint64_t address, Width width);
  Device *scan(std::uint64_t address, Width width, std::uint64_t &offset) const;
  void flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value);
  void charge() { clock_.advance(cost_); }

  static constexpr std::size_t DECODE_CACHE_SIZE = 16;

  VirtualClock &clock_;
  Trace *trace_;
  /* trace_, or a trace that stays off, so that an access asks one flag. */
  Trace noTrace_;
  Trace *recorder_;
  std::uint64_t cost_ = DEFAULT_ACCESS_COST;
  std::vector<Device *> devices_;
  std::uint64_t accesses_ = 0;
  std::array<Decoded, DECODE_CACHE_SIZE> decoded_{};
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
