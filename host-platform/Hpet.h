/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The high-precision event timer: decoded at 0xFED00000 + 0x1000 * (TimerConfig
  bits 1:0) while TimerConfig bit 7 is set, and outside the map otherwise.
  Its main counter counts the virtual clock's ticks while ENABLE_CNF is set:
  one clock tick is one counter tick (14.31818 MHz).

  Where the model had to guess:
  - Only General Capabilities and ID (0x000, 0x004), General Configuration
    (0x010, 0x014) and the Main Counter Value (0x0F0, 0x0F4) are modelled; the
    timers' registers and the interrupt status are outside the map.
  - General Capabilities reads 0xA201 in its low dword (revision 1, three
    timers, 64-bit counter, legacy routing capable, vendor 0) and the period
    69841279 fs in its high dword.
  - General Configuration keeps ENABLE_CNF (bit 0) and LEG_RT_CNF (bit 1);
    its other bits read 0.
  - A write to the main counter sets it, running or not. The counter keeps
    its value while the decoding is off.

  Fault layer: a test can make the low dword of the main counter read a fixed
  cycle of values whatever the counter holds: {v} for a counter that is stuck,
  {0xFFFFFFFF} for one whose block does not decode, {a, b} for one that swings
  between two values.
**/
#pragma once

#include "ChipsetBlock.h"
#include "RegisterTable.h"
#include "VirtualClock.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sim {

class Hpet final : public RegisterTable<Hpet> {
public:
  static constexpr std::uint64_t BASE = 0xFED00000;
  static constexpr std::uint64_t STRIDE = 0x1000;
  static constexpr std::uint64_t SIZE = 0x400;
  static constexpr std::uint32_t CAPABILITIES_LOW = 0x0000A201;
  static constexpr std::uint32_t ENABLE_CNF = 0x1;

  Hpet(VirtualClock &clock, const ChipsetBlock &chipset, std::uint64_t counterStart, bool enabled);

  /* The base TimerConfig selects, whether or not it is decoded. */
  std::uint64_t base() const { return BASE + STRIDE * (chipset_.timerConfig() & 0x3); }
  bool decoded() const { return (chipset_.timerConfig() & 0x80) != 0; }

  std::uint64_t counter() const { return count_.offset + (clock_.now() & count_.runMask); }
  void setCounter(std::uint64_t value);
  bool enabled() const { return (configuration_ & ENABLE_CNF) != 0; }
  std::uint32_t configuration() const { return configuration_; }
  void setConfiguration(std::uint32_t value);

  /* While not empty, each read of the counter's low dword gives the next of
     these values, round and round; the counter itself goes on as before.
     Empty restores the plain counter. */
  void setCounterReadings(std::vector<std::uint32_t> readings) {
    counterReadings_ = std::move(readings);
    nextReading_ = 0;
    readingsSet_ = !counterReadings_.empty();
  }

  std::optional<Window> window() const override {
    if (!decoded()) {
      return std::nullopt;
    }
    return Window{base(), SIZE};
  }

  static std::span<const RegisterRow<Hpet>> registers();
  const VirtualClock &clockOf() const { return clock_; }

private:
  static const RegisterRow<Hpet> REGISTERS[];
  std::uint32_t takeReading();

  VirtualClock &clock_;
  const ChipsetBlock &chipset_;
  Kept<std::uint32_t> configuration_ = 0;
  /* The main counter: counter() is count_.offset + (now & count_.runMask). */
  RunningCount count_;
  std::vector<std::uint32_t> counterReadings_;
  std::size_t nextReading_ = 0;
  Kept<bool> readingsSet_ = false; /* while set, a read of the low dword takes a reading */
};

} // namespace sim
