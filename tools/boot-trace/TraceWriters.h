/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace files engine-boot writes from a recorded boot:

  - text: the register trace as `--trace` prints it, with a line at each boot
    step and at the start of the consumer's exchange, in ticks and ms;
  - VCD (IEEE 1364 value change dump) for waveform viewers: the access on the
    bus with a count that changes at every access, FirmwareStatus, both control/status registers and their
fields, TimerConfig, ENABLE_CNF and the main counter, and the call and step as strings and as numbers (for
readers without GTKWave's string type); one time unit is one femtosecond, so a tick is exactly the HPET
period;
  - Chrome trace-event JSON for trace viewers: spans call > step > operation
    > wait or stall on the module's track, the firmware states seen on the
    engine's, instant events for accesses and folded poll loops, a flow from
    each request to its reply, and a counter track per register that
    changes, in simulated microseconds; what is still so at the end of the
    run (the timebase held, a firmware state) is left open;
  - SVG: the run's timeline (how it ended, the calls with their results,
    steps, FirmwareStatus, timebase held, access density) as one picture.
**/
#pragma once

#include "BootRecording.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace sim::trace {

void writeTextTrace(std::ostream &out, const BootRecording &recording);
void writeVcd(std::ostream &out, const BootRecording &recording, const std::string &title);
void writeChromeTrace(std::ostream &out, const BootRecording &recording, const std::string &title);
/* `outcome`: how the run ended, a line each, shown above the timeline. */
void writeTimelineSvg(std::ostream &out, const BootRecording &recording, const std::string &title,
                      const std::vector<std::string> &outcome = {});

/* The firmware states the bus showed: from the first read of each value to
   the first read of the next. */
struct FirmwareState {
  std::uint32_t value = 0;
  std::uint64_t startTick = 0;
  std::uint64_t endTick = 0;
  bool open = false; /* still the state at the end of the run */
};
std::vector<FirmwareState> firmwareStates(const BootRecording &recording);

/* Where the bus showed the HPET counter enabled (ENABLE_CNF 1). */
struct Interval {
  std::uint64_t startTick = 0;
  std::uint64_t endTick = 0;
  bool open = false; /* still enabled at the end of the run */
};
std::vector<Interval> counterEnabled(const BootRecording &recording);

/* "0x0000F001: settling, state 1" */
std::string describeFirmwareStatus(std::uint32_t value);

} // namespace sim::trace
