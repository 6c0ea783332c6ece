/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Decoding, time charging and recording of bus accesses.
**/
#include "Bus.h"

#include <algorithm>

namespace sim {

void Bus::detach(Device &device) {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), &device), devices_.end());
  forgetDecode();
  if (trace_ != nullptr) {
    trace_->forgetNames();
  }
}

void Bus::replace(Device &current, Device &replacement) {
  std::replace(devices_.begin(), devices_.end(), &current, &replacement);
  forgetDecode();
  if (trace_ != nullptr) {
    trace_->forgetNames();
  }
}

Bus::Decoded::Target Bus::decodeSlow(std::uint64_t address, Width width) {
  Decoded &slot = decoded_[slotOf(address)];
  if (slot.address == address && slot.generation == windowGeneration && slot.tag == tagOf(width, false)) {
    /* A device that does not report its moves: its window must still hold
       the address at the same offset. */
    const std::optional<Window> window = slot.target.device->window();
    if (window && window->base + slot.target.offset == address) {
      return slot.target;
    }
  }
  std::uint64_t offset = 0;
  Device *device = scan(address, width, offset);
  // Only answered addresses are remembered: an access outside the map always
  // scans again, so a window that opens over it is seen at once.
  if (device != nullptr) {
    slot = Decoded{address, windowGeneration, {device, offset}, tagOf(width, device->reportsWindowMoves())};
  }
  return {device, offset};
}

Device *Bus::scan(std::uint64_t address, Width width, std::uint64_t &offset) const {
  // An access that spans two dwords reaches no register.
  if ((address & 3) + static_cast<std::uint64_t>(width) > 4) {
    return nullptr;
  }
  for (Device *device : devices_) {
    const std::optional<Window> window = device->window();
    if (window && window->contains(address)) {
      offset = address - window->base;
      return device->claims(offset, width) ? device : nullptr;
    }
  }
  return nullptr;
}

void Bus::flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value) {
  ++unmappedCount_;
  if (unmapped_.size() < UNMAPPED_KEPT) {
    unmapped_.push_back(UnmappedAccess{clock_.now(), address, width, rw, value});
  }
}

std::uint32_t Bus::readDecoding(std::uint64_t address, Width width) {
  ++accesses_;
  const Decoded::Target target = decodeSlow(address, width);
  std::uint32_t value;
  if (target.device != nullptr) {
    value = target.device->read(target.offset, width) & widthMask(width);
  } else {
    value = widthMask(width);
    flag(address, width, Rw::Read, value);
  }
  if (recorder_->enabled()) {
    recorder_->record(clock_.now(), target.device, target.offset, address, width, Rw::Read, value);
  }
  charge();
  return value;
}

void Bus::write(std::uint64_t address, Width width, std::uint32_t value) {
  ++accesses_;
  value &= widthMask(width);
  const Decoded::Target target = decode(address, width);
  // Any write may move a window.
  forgetDecode();
  if (target.device != nullptr) {
    target.device->write(target.offset, width, value);
  } else {
    flag(address, width, Rw::Write, value);
  }
  if (recorder_->enabled()) {
    recorder_->record(clock_.now(), target.device, target.offset, address, width, Rw::Write, value);
  }
  charge();
}

} // namespace sim
