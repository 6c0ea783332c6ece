/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The links between devices, the state their windows follow and the buses
  they are on, which keep every bus's remembered decodes right.
**/
#include "Device.h"

#include "Bus.h"

#include <algorithm>

namespace sim {

Device::~Device() {
  /* Each detach takes its bus out of buses_. */
  while (!buses_.empty()) {
    buses_.back()->detach(*this);
  }
  for (const DecodeSource *source : sources_) {
    std::erase(source->followers_, this);
  }
}

void Device::decodeChanged() const {
  for (Bus *bus : buses_) {
    bus->forgetDecode();
  }
}

DecodeSource::~DecodeSource() {
  for (Device *device : followers_) {
    std::erase(device->sources_, this);
    device->decodeChanged();
  }
}

void DecodeSource::addFollower(Device &device) const {
  if (std::find(followers_.begin(), followers_.end(), &device) == followers_.end()) {
    /* A source has a few followers and a device a few sources: room for
       them at once, not one step of growth each. */
    if (followers_.capacity() == 0) {
      followers_.reserve(4);
    }
    if (device.sources_.capacity() == 0) {
      device.sources_.reserve(4);
    }
    followers_.push_back(&device);
    device.sources_.push_back(this);
    device.decodeChanged(); /* it may now be trusted to report its moves */
  }
}

void DecodeSource::removeFollower(Device &device) const {
  std::erase(followers_, &device);
  std::erase(device.sources_, this);
  device.decodeChanged();
}

void DecodeSource::notifyFollowers() const {
  for (const Device *device : followers_) {
    device->decodeChanged();
  }
}

std::uint32_t readThrough(const ReadShortcut &shortcut, Device &model, std::uint64_t offset, Width width,
                          std::uint64_t now) {
  if (shortcut.unless != nullptr && *shortcut.unless) {
    if (shortcut.compute != nullptr) {
      return shortcut.compute(model, offset, width, now) & widthMask(width);
    }
  } else if (shortcut.kind == ReadShortcut::Kind::Word) {
    return (*static_cast<const std::uint32_t *>(shortcut.source) >> shortcut.shift) & widthMask(width);
  } else if (shortcut.kind == ReadShortcut::Kind::Count) {
    const auto &count = *static_cast<const RunningCount *>(shortcut.source);
    return static_cast<std::uint32_t>((count.offset + (now & count.runMask)) >> shortcut.shift) &
           widthMask(width);
  }
  return model.read(offset, width) & widthMask(width);
}

} // namespace sim
