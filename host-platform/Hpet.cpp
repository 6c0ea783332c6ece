/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The HPET model.
**/
#include "Hpet.h"

namespace sim {

namespace {

constexpr std::uint64_t CAPABILITIES = 0x000;
constexpr std::uint64_t PERIOD = 0x004;
constexpr std::uint64_t CONFIGURATION = 0x010;
constexpr std::uint64_t CONFIGURATION_HIGH = 0x014;
constexpr std::uint64_t COUNTER_LOW = 0x0F0;
constexpr std::uint64_t COUNTER_HIGH = 0x0F4;

constexpr std::uint32_t CONFIGURATION_WRITABLE = 0x3; /* ENABLE_CNF, LEG_RT_CNF */

} // namespace

/* The HPET is decoded where TimerConfig says. */
Hpet::Hpet(VirtualClock &clock, const ChipsetBlock &chipset, std::uint64_t counterStart, bool enabled)
    : clock_(clock), chipset_(chipset), count_{counterStart, 0} {
  chipset.addFollower(*this);
  setConfiguration(enabled ? ENABLE_CNF : 0);
}

/* Offsets and the clock wrap together modulo 2^64, so a running count of
   value - now reads `value` now and one more per tick. */
void Hpet::setCounter(std::uint64_t value) {
  count_.offset = value - (clock_.now() & count_.runMask);
}

void Hpet::setConfiguration(std::uint32_t value) {
  const std::uint64_t reached = counter();
  configuration_ = value & CONFIGURATION_WRITABLE;
  /* Starting or stopping keeps the count reached so far. */
  count_.runMask = (configuration_ & ENABLE_CNF) != 0 ? ~std::uint64_t{0} : 0;
  setCounter(reached);
  decodeChanged(); /* buses keep the run mask with a decode of the counter */
}

ReadShortcut Hpet::dwordShortcut(std::uint64_t offset) const {
  static constexpr std::uint32_t PERIOD_WORD = static_cast<std::uint32_t>(HPET_PERIOD_FS);
  switch (offset) {
  case CAPABILITIES:
    return ReadShortcut::word(CAPABILITIES_LOW);
  case PERIOD:
    return ReadShortcut::word(PERIOD_WORD);
  case CONFIGURATION:
    return ReadShortcut::word(configuration_);
  case COUNTER_LOW:
    return counterReadings_.empty() ? ReadShortcut::count(count_, clock_) : ReadShortcut{};
  case COUNTER_HIGH:
    return ReadShortcut::count(count_, clock_, 32);
  default:
    return {};
  }
}

const char *Hpet::dwordName(std::uint64_t offset) const {
  switch (offset) {
  case CAPABILITIES:
    return "GeneralCapabilities";
  case PERIOD:
    return "CounterPeriod";
  case CONFIGURATION:
    return "GeneralConfiguration";
  case CONFIGURATION_HIGH:
    return "GeneralConfiguration.High";
  case COUNTER_LOW:
    return "MainCounter";
  case COUNTER_HIGH:
    return "MainCounter.High";
  default:
    return nullptr;
  }
}

std::uint32_t Hpet::readDword(std::uint64_t offset) {
  switch (offset) {
  case CAPABILITIES:
    return CAPABILITIES_LOW;
  case PERIOD:
    return static_cast<std::uint32_t>(HPET_PERIOD_FS);
  case CONFIGURATION:
    return configuration_;
  case COUNTER_LOW:
    if (!counterReadings_.empty()) {
      const std::uint32_t reading = counterReadings_[nextReading_];
      nextReading_ = (nextReading_ + 1) % counterReadings_.size();
      return reading;
    }
    return static_cast<std::uint32_t>(counter());
  case COUNTER_HIGH:
    return static_cast<std::uint32_t>(counter() >> 32);
  default:
    return 0;
  }
}

void Hpet::writeDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
  case CONFIGURATION:
    setConfiguration(merge(configuration_, value, lanes));
    break;
  case COUNTER_LOW:
    setCounter((counter() & 0xFFFFFFFF00000000ull) |
               merge(static_cast<std::uint32_t>(counter()), value, lanes));
    break;
  case COUNTER_HIGH: {
    const auto high = merge(static_cast<std::uint32_t>(counter() >> 32), value, lanes);
    setCounter((std::uint64_t{high} << 32) | (counter() & 0xFFFFFFFFull));
    break;
  }
  default: /* capabilities are read-only */
    break;
  }
}

} // namespace sim
