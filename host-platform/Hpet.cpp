/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The HPET model.
**/
#include "Hpet.h"

namespace sim {

namespace {

constexpr std::uint32_t CAPABILITIES_WORD = Hpet::CAPABILITIES_LOW;
constexpr std::uint32_t PERIOD_WORD = static_cast<std::uint32_t>(HPET_PERIOD_FS);

constexpr std::uint32_t CONFIGURATION_WRITABLE = 0x3; /* ENABLE_CNF, LEG_RT_CNF */

using HpetRead = RegisterRead<Hpet>;
using HpetWrite = RegisterWrite<Hpet>;

} // namespace

/* Only General Capabilities and ID, General Configuration and the Main
   Counter Value answer; a write to the capabilities goes nowhere. */
const RegisterRow<Hpet> Hpet::REGISTERS[] = {
    {0x000, 4, "GeneralCapabilities", HpetRead::constantWord(CAPABILITIES_WORD), HpetWrite::ignore()},
    {0x004, 4, "CounterPeriod", HpetRead::constantWord(PERIOD_WORD), HpetWrite::ignore()},
    {0x010, 4, "GeneralConfiguration", HpetRead::field(&Hpet::configuration_),
     HpetWrite::through([](Hpet &h, std::uint32_t value, std::uint32_t lanes) {
       h.setConfiguration(mergeLanes(h.configuration_, value, lanes));
     })},
    {0x014, 4, "GeneralConfiguration.High", HpetRead::zero(), HpetWrite::ignore()},
    {0x0F0, 4, "MainCounter",
     HpetRead::runningCount(&Hpet::count_, 0, &Hpet::readingsSet_, [](Hpet &h) { return h.takeReading(); }),
     HpetWrite::through([](Hpet &h, std::uint32_t value, std::uint32_t lanes) {
       const std::uint64_t counter = h.counter();
       h.setCounter((counter & 0xFFFFFFFF00000000ull) |
                    mergeLanes(static_cast<std::uint32_t>(counter), value, lanes));
     })},
    {0x0F4, 4, "MainCounter.High", HpetRead::runningCount(&Hpet::count_, 32),
     HpetWrite::through([](Hpet &h, std::uint32_t value, std::uint32_t lanes) {
       const std::uint64_t counter = h.counter();
       const std::uint32_t high = mergeLanes(static_cast<std::uint32_t>(counter >> 32), value, lanes);
       h.setCounter((std::uint64_t{high} << 32) | (counter & 0xFFFFFFFFull));
     })},
};

std::span<const RegisterRow<Hpet>> Hpet::registers() {
  return REGISTERS;
}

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
}

std::uint32_t Hpet::takeReading() {
  const std::uint32_t reading = counterReadings_[nextReading_];
  nextReading_ = (nextReading_ + 1) % counterReadings_.size();
  return reading;
}

} // namespace sim
