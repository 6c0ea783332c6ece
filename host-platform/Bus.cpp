/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Decoding, time charging and recording of bus accesses.
**/
#include "Bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

void addOnce(std::vector<Bus *> &buses, Bus *bus) {
  if (std::find(buses.begin(), buses.end(), bus) == buses.end()) {
    buses.push_back(bus);
  }
}

} // namespace

Bus::Bus(VirtualClock &clock, Trace *trace)
    : clock_(clock), trace_(trace), recorder_(trace != nullptr ? trace : &noTrace_) {
  noTrace_.setEnabled(false);
  recorder_->recordFor(&accesses_, &cost_, &clock_, &nextStep_);
  clock_.watch(*this);
}

Bus::~Bus() {
  clock_.unwatch(*this);
  recorder_->recordFor(nullptr, nullptr, nullptr, nullptr);
  for (Device *device : devices_) {
    std::erase(device->buses_, this);
  }
}

void Bus::devicesChanged() {
  forgetDecode();
  if (trace_ != nullptr) {
    trace_->forgetNames();
  }
}

void Bus::attach(Device &device) {
  devices_.push_back(&device);
  addOnce(device.buses_, this);
  devicesChanged();
}

void Bus::detach(Device &device) {
  std::erase(devices_, &device);
  std::erase(device.buses_, this);
  devicesChanged();
}

void Bus::replace(Device &current, Device &replacement) {
  std::replace(devices_.begin(), devices_.end(), &current, &replacement);
  if (&current != &replacement) {
    std::erase(current.buses_, this);
  }
  addOnce(replacement.buses_, this);
  devicesChanged();
}

const Bus::Decoded &Bus::decodeSlow(std::uint64_t address, Width width) {
  fresh_ = Decoded{};
  // An access that spans two dwords reaches no register.
  if ((address & 3) + static_cast<std::uint64_t>(width) > 4) {
    return fresh_;
  }
  /* The decode may be reused without asking only when no device ahead of
     the one answering, nor that one, can move unreported. */
  bool trusted = true;
  for (Device *device : devices_) {
    trusted = trusted && device->reportsWindowMoves();
    const std::optional<Window> window = device->window();
    if (!window || !window->contains(address)) {
      continue;
    }
    const std::uint64_t offset = address - window->base;
    if (!device->claims(offset, width)) {
      return fresh_;
    }
    ReadShortcut shortcut = device->readShortcut(offset, width);
    if (shortcut.kind == ReadShortcut::Kind::Count && shortcut.clock != &clock_) {
      shortcut = {}; /* a count of another clock: the model reads it */
    }
    Decoded decoded{address, epoch_, tagOf(width, trusted), 0, nullptr, {device, offset, shortcut}};
    if (shortcut.kind == ReadShortcut::Kind::Word) {
      decoded.word = shortcut.source;
    } else if (shortcut.kind == ReadShortcut::Kind::Count && shortcut.shift < 32) {
      /* the low dword of the sum is the sum of the low dwords; the run mask
         stands until the count starts or stops, which drops the decode */
      decoded.word = shortcut.source;
      decoded.countMask =
          static_cast<std::uint32_t>(static_cast<const RunningCount *>(shortcut.source)->runMask);
    }
    // Only answered addresses are remembered: an access outside the map
    // always decodes again.
    if (trusted) {
      return decoded_[slotOf(address)] = decoded;
    }
    return fresh_ = decoded;
  }
  return fresh_;
}

void Bus::flag(std::uint64_t address, Width width, Rw rw, std::uint32_t value) {
  ++unmappedCount_;
  if (unmapped_.size() < UNMAPPED_KEPT) {
    unmapped_.push_back(UnmappedAccess{clock_.now(), address, width, rw, value});
  }
}

void Bus::refuse(std::uint64_t address, Width width, Rw rw) const {
  std::fprintf(stderr,
               "Mmio%s%u(0x%llX) called with no active simulated bus (create a sim::ActiveBus scope)\n",
               rw == Rw::Read ? "Read" : "Write", widthBits(width), static_cast<unsigned long long>(address));
  std::abort();
}

std::uint32_t Bus::readDecoding(std::uint64_t address, Width width) {
  if (refuses_) [[unlikely]] {
    refuse(address, width, Rw::Read);
  }
  ++accesses_;
  const std::uint64_t epoch = epoch_;
  const Decoded &decoded = decode(address, width);
  const std::uint64_t now = clock_.now();
  std::uint32_t value;
  if (decoded.path.device != nullptr) {
    value = readPath(decoded.path, width, now);
  } else {
    value = widthMask(width);
    flag(address, width, Rw::Read, value);
  }
  if (recorder_->enabled()) {
    keepInStep(continued(recorder_->record(now, decoded.path.device, decoded.path.offset, address, width,
                                           Rw::Read, value)),
               decoded, epoch, now);
  }
  charge();
  return value;
}

std::uint32_t Bus::readLoopBroken(std::uint64_t address, Width width, std::uint32_t value) {
  /* The kept word changed: the value may still continue the loop (another
     byte lane moved, or the word came back), which the trace decides. */
  Trace::Step &step = recorder_->nextStep();
  const RegisterPath path = step.path;
  const std::uint64_t now = clock_.now();
  ++accesses_;
  Trace::Step *taken =
      continued(recorder_->record(now, path.device, path.offset, address, width, Rw::Read, value));
  if (taken != nullptr) {
    keepInStep(taken, Decoded{address, epoch_, tagOf(width), 0, nullptr, path}, epoch_, now);
  }
  charge();
  return value;
}

std::uint32_t Bus::chargeWithEvents(std::uint32_t value) {
  charge();
  return value;
}

void Bus::writeDecoding(std::uint64_t address, Width width, std::uint32_t value) {
  if (refuses_) [[unlikely]] {
    refuse(address, width, Rw::Write);
  }
  ++accesses_;
  const Decoded &decoded = decode(address, width);
  if (decoded.path.device != nullptr) {
    decoded.path.device->write(decoded.path.offset, width, value);
  } else {
    flag(address, width, Rw::Write, value);
  }
  if (recorder_->enabled()) {
    continued(recorder_->record(clock_.now(), decoded.path.device, decoded.path.offset, address, width,
                                Rw::Write, value));
  }
  charge();
}

} // namespace sim
