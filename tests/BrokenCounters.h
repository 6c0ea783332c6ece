/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  HPET counters that do not run, for the tests of every wait: the readings
  each one gives, and a watchdog that tells a wait that ended on its own from
  one that only a repaired counter let end.
**/
#pragma once

#include "Platform.h"

#include <cstdint>
#include <vector>

namespace broken_counter {

struct Counter {
  const char *name;
  std::vector<std::uint32_t> readings; /* what the counter's low dword reads, in turn */
};

/* The swinging counter gives its earlier value first, so a wait whose
   deadline starts on the first reading sees only values inside the deadline
   and would never end by the deadline alone. (A deadline that starts on the
   later value sees the earlier one as a counter gone past its end: passed.) */
inline const Counter STOPPED = {"stopped", {0x10000000}};
inline const Counter ALL_ONES = {"all ones", {0xFFFFFFFF}};
inline const Counter ALTERNATING = {"alternating", {0x10000000, 0x10000100}};
inline const std::vector<Counter> COUNTERS = {STOPPED, ALL_ONES, ALTERNATING};

/* 15366755 ticks (about 1.07 s) of virtual time: past the point where every
   wait of these tests must have given up on a broken counter, and yet shorter
   than the deadline of any wait they make. When it fires the counter is put
   right, so a wait that would hang ends all the same, only late. */
constexpr std::uint64_t WATCHDOG_TICKS = 15366755;

/* Breaks the counter of `platform` from now until the watchdog; returns the
   tick at which the watchdog fires. */
inline std::uint64_t breakCounter(sim::Platform &platform, const Counter &counter) {
  platform.hpet().setCounterReadings(counter.readings);
  const std::uint64_t repairAt = platform.clock().now() + WATCHDOG_TICKS;
  platform.clock().at(repairAt, [&platform] { platform.hpet().setCounterReadings({}); });
  return repairAt;
}

} // namespace broken_counter
