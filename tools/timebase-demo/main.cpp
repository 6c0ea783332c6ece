/* Drives the module's timebase on the simulated platform and prints the
   register accesses it made: AcquireTimebase, a stall, a deadline polled
   until it passes, ReleaseTimebase.

   Usage: timebase-demo [--timer-config N] [--counter-start N] [--running]
                        [--stall TICKS] [--deadline TICKS] [--cost TICKS]
   Numbers may be decimal or 0x-prefixed hexadecimal. */
#include "Platform.h"
#include "RegisterAccess.h"
#include "Timebase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr, "usage: timebase-demo [--timer-config N] [--counter-start N] [--running]\n"
                       "                     [--stall TICKS] [--deadline TICKS] [--cost TICKS]\n");
  std::exit(2);
}

std::uint64_t number(const char *text) {
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') {
    usage();
  }
  return value;
}

} // namespace

int main(int argc, char **argv) {
  sim::PlatformConfig config;
  std::uint32_t stall = SEND_RETRY_STALL_TICKS;
  std::uint32_t deadline = 0x1000;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--running") {
      config.hpetEnabled = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
    }
    const std::uint64_t value = number(argv[++i]);
    if (option == "--timer-config") {
      config.timerConfig = static_cast<std::uint32_t>(value);
    } else if (option == "--counter-start") {
      config.hpetCounterStart = value;
    } else if (option == "--stall") {
      stall = static_cast<std::uint32_t>(value);
    } else if (option == "--deadline") {
      deadline = static_cast<std::uint32_t>(value);
    } else if (option == "--cost") {
      config.accessCost = value;
    } else {
      usage();
    }
  }

  sim::Platform platform(config);
  sim::ActiveBus scope(platform.bus());

  sim::Trace &trace = platform.trace();
  TIMEBASE_STATE state = 0;
  AcquireTimebase(&state);
  const auto stallMark = trace.mark();
  StallTicks(stall);
  const auto deadlineMark = trace.mark();
  UINT32 start = 0;
  UINT32 end = 0;
  StartTimeout(&start, &end, deadline);
  std::uint64_t polls = 0;
  while (!IsTimedOut(start, end)) {
    ++polls;
  }
  const auto releaseMark = trace.mark();
  ReleaseTimebase(&state);

  std::printf("TimerConfig 0x%08X, counter %s from 0x%llX, access cost %llu ticks\n", config.timerConfig,
              config.hpetEnabled ? "running" : "stopped",
              static_cast<unsigned long long>(config.hpetCounterStart),
              static_cast<unsigned long long>(platform.bus().accessCost()));
  std::printf("AcquireTimebase state %u, StallTicks(%u), deadline of %u ticks passed after %llu polls\n",
              state, stall, deadline, static_cast<unsigned long long>(polls));
  std::printf("After ReleaseTimebase: TimerConfig 0x%08X, counter %s\n\n", platform.chipset().timerConfig(),
              platform.hpet().enabled() ? "running" : "stopped");
  std::printf(
      "Accesses: acquire 0..%llu, stall %llu..%llu, deadline %llu..%llu, release %llu..%llu\n\n",
      static_cast<unsigned long long>(stallMark.index - 1), static_cast<unsigned long long>(stallMark.index),
      static_cast<unsigned long long>(deadlineMark.index - 1),
      static_cast<unsigned long long>(deadlineMark.index),
      static_cast<unsigned long long>(releaseMark.index - 1),
      static_cast<unsigned long long>(releaseMark.index), static_cast<unsigned long long>(trace.size() - 1));
  trace.print(std::cout);
  std::printf("\n%llu accesses, %.3f ms simulated, %llu outside the map\n",
              static_cast<unsigned long long>(platform.trace().size()),
              sim::ticksToMilliseconds(platform.clock().now()),
              static_cast<unsigned long long>(platform.bus().unmappedCount()));
  return platform.bus().unmappedCount() == 0 ? 0 : 1;
}
