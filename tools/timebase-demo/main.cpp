/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  timebase-demo: drives the module's timebase on the simulated platform and
  prints the register accesses it made: AcquireTimebase, a stall, a deadline
  polled until it passes, ReleaseTimebase.

    timebase-demo [--timer-config N] [--counter-start N] [--running]
                  [--stall TICKS] [--deadline TICKS] [--cost TICKS] [--output FILE]

  Numbers may be decimal or 0x-prefixed hexadecimal.
**/
#include "CommandLine.h"
#include "Platform.h"
#include "RegisterAccess.h"
#include "Timebase.h"

#include <cstdio>
#include <iostream>
#include <string>

// Runs one acquire, stall, polled deadline and release against a simulated platform and reports
// the accesses each phase caused. Options arrive as text and are converted and range-checked
// before the platform exists; the phases then run in a fixed order with a trace mark between them,
// and the report is written only after the release. The exit code for a completed run reflects
// whether an access fell outside the register map, not the timing.
int main(int argc, char **argv) {
  tools::CommandLine commandLine{
      "Drives the module's timebase on the simulated platform and prints its register accesses.",
      "timebase-demo",
      "0 when every access was within the register map, 1 when one was not, 2 for bad "
      "input or a report that could not be written."};
  // Numbers stay text until parseNumber checks their range, so the defaults pass through the same
  // conversion as typed values. costText starts empty to mean that no cost was given.
  std::string timerConfig = "0", counterStart = "0", stallText = std::to_string(SEND_RETRY_STALL_TICKS),
              deadlineText = "0x1000", costText;
  bool running = false;
  commandLine.add("--timer-config", timerConfig, "TimerConfig before the acquire").typeName("N");
  commandLine.add("--counter-start", counterStart, "The HPET counter before the acquire").typeName("N");
  commandLine.flag("--running", running, "The HPET counter runs before the acquire");
  commandLine.add("--stall", stallText, "Ticks of the stall").typeName("TICKS").showDefault();
  commandLine.add("--deadline", deadlineText, "Ticks of the deadline").typeName("TICKS").showDefault();
  commandLine.add("--cost", costText, "Ticks each register access costs, 1 to 1000000 (default 14)")
      .typeName("TICKS");
  tools::ReportOutput output;
  output.addOption(commandLine);
  if (const auto code = commandLine.parse(argc, argv)) {
    return *code;
  }
  sim::PlatformConfig config;
  std::uint32_t stall = 0;
  std::uint32_t deadline = 0;
  try {
    config.hpetEnabled = running;
    config.timerConfig =
        static_cast<std::uint32_t>(tools::parseNumber(timerConfig, UINT32_MAX, "--timer-config"));
    config.hpetCounterStart = tools::parseNumber(counterStart, UINT64_MAX, "--counter-start");
    stall = static_cast<std::uint32_t>(tools::parseNumber(stallText, UINT32_MAX, "--stall"));
    deadline = static_cast<std::uint32_t>(tools::parseNumber(deadlineText, UINT32_MAX, "--deadline"));
    // Without --cost the platform configuration keeps its own value. Zero is refused because the
    // polling loop ends only once simulated time has moved on.
    if (!costText.empty()) {
      config.accessCost = tools::parseNumber(costText, 1000000, "--cost");
      if (config.accessCost == 0) {
        throw tools::UsageError("--cost: an access takes at least one tick, or no deadline ever passes");
      }
    }
    output.check();
  } catch (const tools::UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }

  sim::Platform platform(config);
  // The timebase functions take no platform argument; they reach this one's registers through the
  // active bus. Declared after the platform, the scope is destroyed before it.
  sim::ActiveBus scope(platform.bus());

  sim::Trace &trace = platform.trace();
  TIMEBASE_STATE state = 0;
  // ReleaseTimebase is later given the same state, so the two calls must share this variable and
  // stay paired around the timed work.
  AcquireTimebase(&state);
  const auto stallMark = trace.mark();
  StallTicks(stall);
  const auto deadlineMark = trace.mark();
  DEADLINE timeout;
  StartTimeout(&timeout, deadline);
  // Counts only the tests that found the deadline still open; the test that ends the loop is left
  // out, so a deadline already passed at the first test gives 0.
  std::uint64_t polls = 0;
  while (!IsTimedOut(&timeout)) {
    ++polls;
  }
  const auto releaseMark = trace.mark();
  ReleaseTimebase(&state);

  char line[256];
  std::ostream *out = nullptr;
  try {
    out = &output.stream();
  } catch (const tools::UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }
  std::snprintf(line, sizeof line, "TimerConfig 0x%08X, counter %s from 0x%llX, access cost %llu ticks\n",
                config.timerConfig, config.hpetEnabled ? "running" : "stopped",
                static_cast<unsigned long long>(config.hpetCounterStart),
                static_cast<unsigned long long>(platform.bus().accessCost()));
  *out << line;
  std::snprintf(line, sizeof line,
                "AcquireTimebase state %u, StallTicks(%u), deadline of %u ticks passed after %llu polls\n",
                state, stall, deadline, static_cast<unsigned long long>(polls));
  *out << line;
  // Read back from the simulated devices, unlike the first line, which shows the configured
  // starting values.
  std::snprintf(line, sizeof line, "After ReleaseTimebase: TimerConfig 0x%08X, counter %s\n\n",
                platform.chipset().timerConfig(), platform.hpet().enabled() ? "running" : "stopped");
  *out << line;
  // Each mark holds the index of the next phase's first access, so the phase before it ends one
  // lower: marks at 6 and 10 print acquire 0..5 and stall 6..9.
  std::snprintf(
      line, sizeof line,
      "Accesses: acquire 0..%llu, stall %llu..%llu, deadline %llu..%llu, release %llu..%llu\n\n",
      static_cast<unsigned long long>(stallMark.index - 1), static_cast<unsigned long long>(stallMark.index),
      static_cast<unsigned long long>(deadlineMark.index - 1),
      static_cast<unsigned long long>(deadlineMark.index),
      static_cast<unsigned long long>(releaseMark.index - 1),
      static_cast<unsigned long long>(releaseMark.index), static_cast<unsigned long long>(trace.size() - 1));
  *out << line;
  trace.print(*out);
  // The clock covers the whole run, not one phase; 1431818 ticks print as 100.000 ms.
  std::snprintf(line, sizeof line, "\n%llu accesses, %.3f ms simulated, %llu outside the map\n",
                static_cast<unsigned long long>(platform.trace().size()),
                sim::ticksToMilliseconds(platform.clock().now()),
                static_cast<unsigned long long>(platform.bus().unmappedCount()));
  *out << line;
  return tools::finishRun(commandLine, output,
                          platform.bus().unmappedCount() == 0 ? tools::EXIT_AS_EXPECTED
                                                              : tools::EXIT_NOT_AS_EXPECTED);
}
