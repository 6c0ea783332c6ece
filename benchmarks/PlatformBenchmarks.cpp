/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Host cost of the simulated platform: the time one simulated access takes,
   and the time a whole SETTLE_TIMEOUT_TICKS busy wait of the module takes,
   set against the real time that wait lasts at 14.31818 MHz.

   Counters: "speedup" is simulated time over host time (above 1: faster
   than the hardware), "ns/access" the host time of one access. */
#include "Platform.h"
#include "RegisterAccess.h"
#include "Timebase.h"

#include <benchmark/benchmark.h>

namespace {

/* One access: an IsTimedOut poll is two reads (TimerConfig, counter). */
void SimulatedAccess(benchmark::State &state) {
  sim::Platform platform({.timerConfig = 0x80, .hpetEnabled = true, .trace = state.range(0) != 0});
  sim::ActiveBus scope(platform.bus());
  for (auto _ : state) {
    benchmark::DoNotOptimize(MmioRead8(0xFED1F404));
    benchmark::DoNotOptimize(MmioRead32(0xFED000F0));
  }
  state.SetItemsProcessed(2 * state.iterations());
  state.counters["ns/access"] = benchmark::Counter(static_cast<double>(2 * state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SimulatedAccess)->ArgName("trace")->Arg(1)->Arg(0);

/* StallTicks(SETTLE_TIMEOUT_TICKS) inside an acquire/release bracket, from a
   stopped and undecoded HPET, with the default access cost. */
void SettleLengthWait(benchmark::State &state) {
  std::uint64_t simulatedTicks = 0;
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    sim::Platform platform({.trace = state.range(0) != 0});
    sim::ActiveBus scope(platform.bus());
    TIMEBASE_STATE timebase = 0;
    AcquireTimebase(&timebase);
    StallTicks(SETTLE_TIMEOUT_TICKS);
    ReleaseTimebase(&timebase);
    simulatedTicks += platform.clock().now();
    accesses += platform.bus().accessCount();
    benchmark::DoNotOptimize(platform.trace().storedRecords());
  }
  const double simulatedSeconds = static_cast<double>(simulatedTicks) / sim::HPET_FREQUENCY_HZ;
  /* rate counters are divided by the host seconds spent */
  state.counters["speedup"] = benchmark::Counter(simulatedSeconds, benchmark::Counter::kIsRate);
  state.counters["ns/access"] = benchmark::Counter(static_cast<double>(accesses) / 1e9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SettleLengthWait)->ArgName("trace")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
