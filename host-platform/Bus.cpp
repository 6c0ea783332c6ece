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

namespace {

/* What the clock's ticks add to a plain word; the flags of a read that goes
   to the model only while its own flag says so, never, or always. */
constexpr std::uint32_t NO_TICKS = 0;
constexpr bool NEVER = false;
constexpr bool ALWAYS = true;

} // namespace

Bus::Bus(VirtualClock &clock, Trace *trace) : clock_(clock), trace_(trace), recorder_(ownRecorder()) {
  noTrace_.setEnabled(false);
  for (Decoded &slot : decoded_) {
    slot.follow[0] = slot.follow[1] = &decoded_[0];
  }
  recorder_->recordFor(&accesses_);
  recorder_->followLoop(this);
  clock_.busAttached();
}

Bus::~Bus() {
  endReplay();
  clock_.busDetached();
  recorder_->followLoop(nullptr);
  recorder_->recordFor(nullptr);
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

Bus::Decoded &Bus::decodeSlow(std::uint64_t address, Width width) {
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
    Decoded decoded;
    decoded.key = keyOf(address, width);
    decoded.device = device;
    decoded.offset = offset;
    decoded.unless = &ALWAYS;
    decoded.word = &NO_TICKS;
    decoded.countMask = &NO_TICKS;
    ReadShortcut &shortcut = decoded.shortcut;
    shortcut = device->readShortcut(offset, width);
    if (shortcut.kind == ReadShortcut::Kind::Count && shortcut.clock != &clock_) {
      shortcut = {}; /* a count of another clock: the model reads it */
    }
    if (shortcut.kind == ReadShortcut::Kind::Word) {
      decoded.unless = shortcut.unless != nullptr ? &shortcut.unless->value() : &NEVER;
      decoded.word = shortcut.source;
      decoded.shift = shortcut.shift;
    } else if (shortcut.kind == ReadShortcut::Kind::Count && shortcut.shift < 32) {
      decoded.unless = shortcut.unless != nullptr ? &shortcut.unless->value() : &NEVER;
      /* the low dword of offset + (now & runMask) is the sum of the low
         dwords; the run mask is read with it, so starting or stopping the
         count needs no new decode */
      const auto &count = *static_cast<const RunningCount *>(shortcut.source);
      decoded.word = &count.offset.value();
      decoded.countMask = &count.runMask.value();
      decoded.shift = shortcut.shift;
    }
    if (width == Width::Dword && decoded.shift != 0) {
      decoded.unless = &ALWAYS; /* the short path shifts no dword */
    }
    // Only answered addresses are remembered: an access outside the map
    // always decodes again.
    if (trusted) {
      Decoded &slot = decoded_[slotOf(address, width)];
      decoded.follow[0] = slot.follow[0];
      decoded.follow[1] = slot.follow[1];
      return slot = decoded;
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
  endReplay();
  ++accesses_;
  Decoded &decoded = decode(address, width);
  if (&decoded != &fresh_) {
    /* what the short path expects next time after the last read */
    if (last_->follow[0] != &decoded && last_->follow[1] != &decoded) {
      follows(&decoded);
    }
    last_ = &decoded;
  }
  const std::uint64_t now = clock_.now();
  std::uint32_t value;
  if (decoded.device != nullptr) {
    value = readThrough(decoded.shortcut, *decoded.device, decoded.offset, width, now);
  } else {
    value = widthMask(width);
    flag(address, width, Rw::Read, value);
  }
  if (recorder_->enabled()) {
    recorder_->take(now, decoded.device, decoded.offset, address, width, Rw::Read, value);
  }
  charge();
  followLoop();
  return value;
}

void Bus::followLoop() {
  const std::uint32_t period = recorder_->loopPeriod();
  if (replay_ != &noReplay_ || recorder_ != trace_ || period == 0 || !recorder_->enabled() ||
      recorder_->loopTickStep() != period * cost_) {
    return;
  }
  const std::uint64_t now = clock_.now();
  const auto tickStep = static_cast<std::uint32_t>(recorder_->loopTickStep());
  for (std::uint32_t j = 0; j < period; ++j) {
    const Trace::Expected expected = recorder_->loopExpects(j);
    const Decoded &slot =
        decoded_[slotOf(Trace::addressOfKey(expected.key), Trace::widthOfKey(expected.key))];
    /* A read remembered (which a write or an access outside the map never
       is), readable from model state now, at its tick, with the value and
       the step the loop expects of it. */
    Replay &replay = replays_[j];
    if (slot.key != expected.key || expected.tick != now + j * cost_ || !replayOf(slot, replay) ||
        replay.base + (static_cast<std::uint32_t>(expected.tick) & replay.timeMask) != expected.value ||
        expected.valueStep != (replay.timeMask & tickStep)) {
      return;
    }
  }
  beginFollowing(period, true);
}

/* A plain word or a count that stands reads the same value at every tick; the
   low dword of a running count, read whole, word + tick. */
bool Bus::replayOf(const Decoded &slot, Replay &replay) {
  if (slot.key == NO_KEY || *slot.unless) {
    return false;
  }
  const Width width = Trace::widthOfKey(slot.key);
  std::uint32_t word;
  std::uint32_t countMask;
  std::memcpy(&word, slot.word, sizeof word);
  std::memcpy(&countMask, slot.countMask, sizeof countMask);
  if (countMask == 0) {
    replay.base = (word >> (width == Width::Dword ? 0 : slot.shift)) & widthMask(width);
    replay.timeMask = 0;
  } else if (countMask == ~std::uint32_t{0} && width == Width::Dword && slot.shift == 0) {
    replay.base = word;
    replay.timeMask = ~std::uint32_t{0};
  } else {
    return false;
  }
  replay.key = slot.key;
  return true;
}

/* Another bus on the clock moves its time unseen, and the count of the
   followed accesses comes from the time. */
void Bus::beginFollowing(std::uint32_t period, bool traced) {
  if (cost_ == 0 || clock_.buses() != 1) {
    return;
  }
  for (std::uint32_t j = 0; j < period; ++j) {
    replays_[j].next = &replays_[j + 1 == period ? 0 : j + 1];
  }
  replay_ = &replays_[0];
  replayChanges_ = gStateChanges;
  replayTick_ = clock_.now();
  replayFrom_ = accesses_;
  followsTrace_ = traced;
  clock_.watch(this);
  recorder_ = &pausedTrace_;
}

void Bus::followDecodes() {
  if (recorder_->enabled() || replay_ != &noReplay_) {
    return;
  }
  const Decoded *const start = last_;
  const Decoded *slot = start;
  std::uint32_t period = 0;
  do {
    slot = slot->follow[0];
    if (period == Trace::MAX_PERIOD || !replayOf(*slot, replays_[period])) {
      return;
    }
    ++period;
  } while (slot != start);
  beginFollowing(period, false);
}

std::uint32_t Bus::chargeWithEvents(std::uint32_t value) {
  charge();
  return value;
}

void Bus::writeDecoding(std::uint64_t address, Width width, std::uint32_t value) {
  if (refuses_) [[unlikely]] {
    refuse(address, width, Rw::Write);
  }
  endReplay();
  ++accesses_;
  const Decoded &decoded = decode(address, width);
  /* The decode may be dropped by the write itself (a BAR moves): keep what
     the trace needs. */
  Device *const device = decoded.device;
  const std::uint64_t offset = decoded.offset;
  if (device != nullptr) {
    device->write(offset, width, value);
  } else {
    flag(address, width, Rw::Write, value);
  }
  if (recorder_->enabled()) {
    recorder_->take(clock_.now(), device, offset, address, width, Rw::Write, value);
  }
  charge();
}

} // namespace sim
