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

void Bus::write(std::uint64_t address, Width width, std::uint32_t value) {
  ++accesses_;
  value &= widthMask(width);
  std::uint64_t offset = 0;
  Device *device = decode(address, width, offset);
  // Any write may move a window.
  forgetDecode();
  if (device != nullptr) {
    device->write(offset, width, value);
  } else {
    flag(address, width, Rw::Write, value);
  }
  if (trace_ != nullptr && trace_->enabled()) {
    trace_->record(clock_.now(), device, offset, address, width, Rw::Write, value);
  }
  charge();
}

} // namespace sim
