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

  explicit Bus(VirtualClock &clock, Trace *trace = nullptr) : clock_(clock), trace_(trace) {}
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

  std::uint32_t read(std::uint64_t address, Width width) {
    ++accesses_;
    std::uint64_t offset = 0;
    Device *device = decode(address, width, offset);
    std::uint32_t value;
    if (device != nullptr) {
      value = device->read(offset, width) & widthMask(width);
    } else {
      value = widthMask(width);
      flag(address, width, Rw::Read, value);
    }
    if (trace_ != nullptr && trace_->enabled()) {
      trace_->record(clock_.now(), device, offset, address, width, Rw::Read, value);
    }
    charge();
    return value;
  }
  void write(std::uint64_t address, Width width, std::uint32_t value);

  void setAccessCost(std::uint64_t ticks) { cost_ = ticks; }
  std::uint64_t accessCost() const { return cost_; }

  VirtualClock &clock() { return clock_; }
  Trace *trace() { return trace_; }

  void forgetDecode() { ++epoch_; }

  std::uint64_t accessCount() const { return accesses_; }
  std::uint64_t unmappedCount() const { return unmappedCount_; }
  /* The first UNMAPPED_KEPT accesses outside the map. */
  const std::vector<UnmappedAccess> &unmapped() const { return unmapped_; }
  void clearUnmapped() {
    unmapped_.clear();
    unmappedCount_ = 0;
  }

private:
  /* The device answering at `address`, with the offset into its window, or
     nullptr when the address is outside the map. */
  [[gnu::always_inline]] Device *decode(std::uint64_t address, Width width, std::uint64_t &offset) {
    if (clock_.eventsRun() != eventsSeen_ || windowGeneration != generationSeen_) {
      eventsSeen_ = clock_.eventsRun();
      generationSeen_ = windowGeneration;
      ++epoch_;
    }
    Decoded &slot = decoded_[(address >> 2) % DECODE_CACHE_SIZE];
    if (slot.epoch == epoch_ && slot.address == address && slot.width == width) {
      if (slot.tracked) {
        offset = slot.offset;
        return slot.device;
      }
      const std::optional<Window> window = slot.device->window();
      if (window && window->base + slot.offset == address) {
        offset = slot.offset;
        return slot.device;
      }
    }
    Device *device = scan(address, width, offset);
    // Only answered addresses are remembered: an access outside the map always
    // scans again, so a window that opens over it is seen at once.
    if (device != nullptr) {
      slot = Decoded{address, epoch_, offset, device, width, device->reportsWindowMoves()};
    }
    return device;
  }
  Device *scan(std::uint64_t address, Width width, std::uint64_t &offset) const;
  void flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value);
  void charge() {
    if (clock_.idle()) {
      clock_.set(clock_.now() + cost_); /* nothing can fall due on the way */
    } else {
      clock_.advance(cost_);
    }
  }

  struct Decoded {
    std::uint64_t address = ~std::uint64_t{0};
    std::uint64_t epoch = 0;
    std::uint64_t offset = 0;
    Device *device = nullptr;
    Width width = Width::Dword;
    bool tracked = false; /* reuse without asking window() */
  };
  static constexpr std::size_t DECODE_CACHE_SIZE = 16;

  VirtualClock &clock_;
  Trace *trace_;
  std::uint64_t cost_ = DEFAULT_ACCESS_COST;
  std::vector<Device *> devices_;
  std::uint64_t accesses_ = 0;
  std::uint64_t epoch_ = 1;
  std::uint64_t eventsSeen_ = 0;
  std::uint64_t generationSeen_ = 0;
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
