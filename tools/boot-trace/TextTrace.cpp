/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The text trace: the register trace as `--trace` prints it, with the boot's
  steps and the start of the exchange marked between its lines.
**/
#include "TraceWriters.h"

#include "VirtualClock.h"

#include <cstdio>
#include <ostream>

namespace sim::trace {

namespace {

/* "tick 28 (0.002 ms)", as the boot report gives times. */
std::string when(std::uint64_t tick) {
  char text[64];
  std::snprintf(text, sizeof text, "tick %llu (%.3f ms)", static_cast<unsigned long long>(tick),
                ticksToMilliseconds(tick));
  return text;
}

void printSegment(std::ostream &out, const Segment &segment) {
  if (!segment.isLoop()) {
    out << Trace::format(segment.cycle[0]) << '\n';
    return;
  }
  const Access last = segment.last();
  out << "  loop of " << segment.period() << " accesses, " << segment.count << " accesses in all ("
      << segment.passes() << " passes), ticks " << segment.cycle[0].tick << ".." << last.tick << ":\n";
  for (const Access &access : segment.cycle) {
    out << Trace::format(access) << '\n';
  }
  out << "  loop ends with:\n" << Trace::format(last) << '\n';
}

} // namespace

void writeTextTrace(std::ostream &out, const BootRecording &recording) {
  /* Every marker, in index order, with the call it opens. */
  struct Mark {
    std::uint64_t index;
    std::string line;
  };
  std::vector<Mark> marks;
  for (std::size_t c = 0; c < recording.calls.size(); ++c) {
    const Call &call = recording.calls[c];
    if (c != 0) {
      marks.push_back({call.firstIndex, "==== " + call.name + " starts at " + when(call.startTick)});
    }
    for (const Marker &marker : call.markers) {
      if (c != 0 && marker.index == call.firstIndex) {
        continue; /* the line that opens the call says it */
      }
      marks.push_back({marker.index, "==== step at " + when(marker.tick) + ": " + marker.what});
    }
  }

  out << "        tick           time  w  address    rw value       register\n";
  std::size_t next = 0;
  for (const Segment &segment : recording.segments) {
    /* A marker inside a loop is given before the loop. */
    while (next < marks.size() && marks[next].index < segment.end()) {
      out << marks[next++].line << '\n';
    }
    printSegment(out, segment);
  }
  for (; next < marks.size(); ++next) {
    out << marks[next].line << '\n';
  }
}

} // namespace sim::trace
