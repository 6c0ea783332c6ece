/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The Chrome trace-event JSON trace. Three processes: the module (pid 1)
  with complete events call > step > operation > wait or stall, instant
  events for its accesses and folded poll loops, and a flow from each
  request the host writes to the reply it reads; the engine (pid 2) with the
  firmware states and the changes of its registers that the bus showed; the
  registers (pid 3), a counter track for each register whose value changes.
  What is still so when the run ends (the timebase held, the last firmware
  state) begins and is never ended, as the run left it. Times are simulated
  microseconds.
**/
#include "TraceWriters.h"

#include "VirtualClock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>

namespace sim::trace {

namespace {

using nlohmann::json;

constexpr int MODULE_PID = 1;
constexpr int ENGINE_PID = 2;
constexpr int REGISTERS_PID = 3;

std::string hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

/* Times go out in whole nanoseconds (as microseconds with three decimals),
   so that a span ending where its parent ends ends there exactly. */
std::int64_t nanoseconds(std::uint64_t tick) {
  return static_cast<std::int64_t>((tick * HPET_PERIOD_FS + 500000) / 1000000);
}
double microseconds(std::int64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

struct Event {
  json body;
  double ts;
  double dur; /* 0 for instants */
  int depth;  /* parents before children at one time */
};

class Events {
public:
  void complete(int pid, const std::string &name, const char *category, int depth, std::uint64_t startTick,
                std::uint64_t endTick, json args = json::object()) {
    const double ts = microseconds(nanoseconds(startTick));
    const double dur = microseconds(nanoseconds(endTick) - nanoseconds(startTick));
    events_.push_back({{{"name", name},
                        {"cat", category},
                        {"ph", "X"},
                        {"ts", ts},
                        {"dur", dur},
                        {"pid", pid},
                        {"tid", pid},
                        {"args", std::move(args)}},
                       ts,
                       dur,
                       depth});
  }
  void instant(int pid, const std::string &name, const char *category, std::uint64_t tick,
               json args = json::object()) {
    const double ts = microseconds(nanoseconds(tick));
    events_.push_back({{{"name", name},
                        {"cat", category},
                        {"ph", "i"},
                        {"s", "t"},
                        {"ts", ts},
                        {"pid", pid},
                        {"tid", pid},
                        {"args", std::move(args)}},
                       ts,
                       0,
                       99});
  }
  /* A span still open at the end of the run: begun, never ended. */
  void begin(int pid, const std::string &name, const char *category, int depth, std::uint64_t startTick,
             json args = json::object()) {
    const double ts = microseconds(nanoseconds(startTick));
    events_.push_back({{{"name", name},
                        {"cat", category},
                        {"ph", "B"},
                        {"ts", ts},
                        {"pid", pid},
                        {"tid", pid},
                        {"args", std::move(args)}},
                       ts,
                       1e300, /* before the complete spans it holds */
                       depth});
  }
  void counter(int pid, const std::string &name, std::uint64_t tick, double value) {
    const double ts = microseconds(nanoseconds(tick));
    events_.push_back(
        {{{"name", name}, {"ph", "C"}, {"ts", ts}, {"pid", pid}, {"args", {{"value", value}}}}, ts, 0, 100});
  }
  /* One end of a flow: `start` from the slice around it, else into it. */
  void flow(bool start, std::uint64_t id, const std::string &name, std::uint64_t tick) {
    const double ts = microseconds(nanoseconds(tick));
    json body = {{"name", name}, {"cat", "flow"},     {"ph", start ? "s" : "f"}, {"id", id},
                 {"ts", ts},     {"pid", MODULE_PID}, {"tid", MODULE_PID}};
    if (!start) {
      body["bp"] = "e";
    }
    events_.push_back({std::move(body), ts, 0, 101});
  }
  json sorted() {
    std::stable_sort(events_.begin(), events_.end(), [](const Event &a, const Event &b) {
      if (a.ts != b.ts) {
        return a.ts < b.ts;
      }
      if (a.dur != b.dur) {
        return a.dur > b.dur;
      }
      return a.depth < b.depth;
    });
    json list = json::array();
    for (Event &event : events_) {
      list.push_back(std::move(event.body));
    }
    return list;
  }

private:
  std::vector<Event> events_;
};

json accessArgs(const Access &a) {
  return {{"tick", a.tick},
          {"address", hex(a.address, 8)},
          {"width", widthBits(a.width)},
          {"rw", a.rw == Rw::Read ? "R" : "W"},
          {"value", hex(a.value, static_cast<int>(widthBits(a.width) / 4))},
          {"register", a.unmapped ? std::string("(unmapped)") : std::string(a.name)}};
}

json spanArgs(const Span &span) {
  return {{"first_tick", span.startTick},
          {"end_tick", span.endTick},
          {"accesses", span.endIndex - span.firstIndex}};
}

/* The engine side as the bus showed it: its Ready and Reset, the entries it
   placed (its WritePointer) and took (the host's ReadPointer). */
void engineChanges(Events &events, const BootRecording &recording) {
  BusView view;
  auto field = [](const SeenRegister &r, unsigned shift) { return (r.value >> shift) & 0xFF; };
  auto knowsField = [](const SeenRegister &r, unsigned shift) { return r.knows(0xFFu << shift); };
  for (const Segment &segment : recording.segments) {
    for (std::uint64_t k = 0; k < segment.count && k < segment.period(); ++k) {
      const Access a = segment.at(k);
      const BusView before = view;
      view.apply(a);
      const SeenRegister &was = before.engineControlStatus;
      const SeenRegister &now = view.engineControlStatus;
      if (now.knows(CSR_READY) && (!was.knows(CSR_READY) || was.bit(CSR_READY) != now.bit(CSR_READY))) {
        events.instant(ENGINE_PID, now.bit(CSR_READY) ? "engine Ready" : "engine not Ready", "engine", a.tick,
                       accessArgs(a));
      }
      if (now.knows(CSR_RESET) && was.knows(CSR_RESET) && was.bit(CSR_RESET) != now.bit(CSR_RESET)) {
        events.instant(ENGINE_PID, now.bit(CSR_RESET) ? "engine asks for a reset" : "engine Reset cleared",
                       "engine", a.tick, accessArgs(a));
      }
      if (knowsField(was, CSR_WRITE_POINTER_SHIFT) && knowsField(now, CSR_WRITE_POINTER_SHIFT) &&
          field(was, CSR_WRITE_POINTER_SHIFT) != field(now, CSR_WRITE_POINTER_SHIFT)) {
        events.instant(
            ENGINE_PID, "engine placed entries", "engine", a.tick,
            {{"WritePointer", {field(was, CSR_WRITE_POINTER_SHIFT), field(now, CSR_WRITE_POINTER_SHIFT)}}});
      }
      const SeenRegister &hostWas = before.hostControlStatus;
      const SeenRegister &hostNow = view.hostControlStatus;
      if (a.rw == Rw::Read && knowsField(hostWas, CSR_READ_POINTER_SHIFT) &&
          knowsField(hostNow, CSR_READ_POINTER_SHIFT) &&
          field(hostWas, CSR_READ_POINTER_SHIFT) != field(hostNow, CSR_READ_POINTER_SHIFT)) {
        events.instant(ENGINE_PID, "engine took host entries", "engine", a.tick,
                       {{"ReadPointer",
                         {field(hostWas, CSR_READ_POINTER_SHIFT), field(hostNow, CSR_READ_POINTER_SHIFT)}}});
      }
    }
  }
}

/* A counter track for each register the traces follow, sampled at every
   shown access that changed what the bus showed of it. */
void registerCounters(Events &events, const BootRecording &recording) {
  BusView view;
  const std::vector<std::pair<const char *, SeenRegister BusView::*>> registers = {
      {"FirmwareStatus", &BusView::firmwareStatus},
      {"HostControlStatus", &BusView::hostControlStatus},
      {"EngineControlStatus", &BusView::engineControlStatus},
      {"TimerConfig", &BusView::timerConfig},
      {"HPET ENABLE_CNF", &BusView::counterConfiguration},
      {"HPET MainCounter", &BusView::mainCounter}};
  for (const Segment &segment : recording.segments) {
    const auto show = [&](const Access &a) {
      const BusView before = view;
      view.apply(a);
      for (const auto &[name, field] : registers) {
        /* ENABLE_CNF is one bit of its register. */
        const std::uint32_t mask = field == &BusView::counterConfiguration ? HPET_ENABLE_CNF : ~0u;
        const SeenRegister &was = before.*field;
        const SeenRegister &now = view.*field;
        if ((now.known & mask) != 0 &&
            ((was.known & mask) == 0 || (now.value & mask) != (was.value & mask))) {
          events.counter(REGISTERS_PID, name, a.tick, now.value & mask);
        }
      }
    };
    for (std::uint64_t k = 0; k < segment.count && k < segment.period(); ++k) {
      show(segment.at(k));
    }
    if (segment.isLoop()) {
      show(segment.last());
    }
  }
}

/* A flow from each request the host writes (its header into the host
   buffer) to the reply it reads (the header from the engine buffer), within
   each call. */
void requestFlows(Events &events, const BootRecording &recording) {
  std::uint64_t id = 0;
  for (const Call &call : recording.calls) {
    bool requested = false;
    std::uint64_t request = 0;
    for (std::size_t s = recording.segmentAt(call.firstIndex); s < recording.segments.size(); ++s) {
      const Segment &segment = recording.segments[s];
      if (segment.first >= call.endIndex) {
        break;
      }
      for (std::uint64_t k = 0; k < segment.count && k < segment.period(); ++k) {
        const Access a = segment.at(k);
        const std::string_view name = baseName(a);
        if (!requested && a.rw == Rw::Write && name == "HostBufferWindow") {
          requested = true;
          request = a.tick;
        } else if (requested && a.rw == Rw::Read && name == "EngineBufferWindow") {
          ++id;
          events.flow(true, id, "request to reply", request);
          events.flow(false, id, "request to reply", a.tick);
          requested = false;
        }
      }
    }
  }
}

} // namespace

void writeChromeTrace(std::ostream &out, const BootRecording &recording, const std::string &title) {
  Events events;
  const std::vector<Span> brackets = timebaseBrackets(recording);
  for (const Call &call : recording.calls) {
    events.complete(MODULE_PID, call.name, "call", 0, call.startTick, call.endTick,
                    {{"status", hex(static_cast<std::uint32_t>(call.status), 8)},
                     {"accesses", call.endIndex - call.firstIndex},
                     {"ticks", call.endTick - call.startTick}});
    for (const Span &step : callSteps(recording, call, brackets)) {
      json args = spanArgs(step);
      args["markers"] = step.parts;
      events.complete(MODULE_PID, step.name, "step", 1, step.startTick, step.endTick, std::move(args));
    }
    for (const Span &bracket : brackets) {
      const std::uint64_t first = std::max(bracket.firstIndex, call.firstIndex);
      const std::uint64_t end = std::min(bracket.endIndex, call.endIndex);
      if (first >= end) {
        continue;
      }
      Span part = bracket;
      part.firstIndex = first;
      part.endIndex = end;
      part.startTick = tickAt(recording, first);
      part.endTick = end == call.endIndex ? call.endTick : tickAt(recording, end);
      json args = spanArgs(part);
      const bool released = end == bracket.endIndex && bracket.endIndex != recording.accesses();
      args["released"] = released;
      /* The timebase still held when the run ends is held on: begun, not
         ended, in the last call. */
      if (!released && bracket.endIndex == recording.accesses() && &call == &recording.calls.back()) {
        events.begin(MODULE_PID, part.name, "operation", 2, part.startTick, std::move(args));
      } else {
        events.complete(MODULE_PID, part.name, "operation", 2, part.startTick, part.endTick, std::move(args));
      }
    }
    for (const Marker &marker : call.markers) {
      events.instant(MODULE_PID, marker.what, "marker", marker.tick);
    }
  }

  for (const Segment &segment : recording.segments) {
    if (!segment.isLoop()) {
      const Access &a = segment.cycle[0];
      events.instant(MODULE_PID, std::string(a.rw == Rw::Read ? "R " : "W ") + std::string(a.name), "access",
                     a.tick, accessArgs(a));
      continue;
    }
    const Access last = segment.last();
    const std::uint64_t endTick = tickAt(recording, segment.end());
    const std::string name = pollName(segment);
    json cycle = json::array();
    for (const Access &a : segment.cycle) {
      cycle.push_back(accessArgs(a));
    }
    json args = {{"period", segment.period()}, {"accesses", segment.count},
                 {"passes", segment.passes()}, {"first_tick", segment.cycle[0].tick},
                 {"last_tick", last.tick},     {"cycle", std::move(cycle)},
                 {"last", accessArgs(last)}};
    events.complete(MODULE_PID, name, name == "stall" ? "stall" : "wait", 3, segment.cycle[0].tick, endTick,
                    args);
    events.instant(MODULE_PID, "poll loop", "loop", segment.cycle[0].tick, std::move(args));
  }

  for (const FirmwareState &state : firmwareStates(recording)) {
    const std::string name = "FirmwareStatus " + describeFirmwareStatus(state.value);
    if (state.open) {
      events.begin(ENGINE_PID, name, "firmware", 1, state.startTick, {{"value", hex(state.value, 8)}});
    } else {
      events.complete(ENGINE_PID, name, "firmware", 1, state.startTick, state.endTick,
                      {{"value", hex(state.value, 8)}});
    }
  }
  engineChanges(events, recording);
  registerCounters(events, recording);
  requestFlows(events, recording);

  json list = json::array();
  for (const auto &[pid, name] : {std::pair{MODULE_PID, "module"}, std::pair{ENGINE_PID, "engine"},
                                  std::pair{REGISTERS_PID, "registers"}}) {
    list.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"args", {{"name", name}}}});
    list.push_back(
        {{"name", "process_sort_index"}, {"ph", "M"}, {"pid", pid}, {"args", {{"sort_index", pid}}}});
    list.push_back(
        {{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", pid}, {"args", {{"name", name}}}});
  }
  for (json &event : events.sorted()) {
    list.push_back(std::move(event));
  }
  const json document = {{"traceEvents", std::move(list)},
                         {"displayTimeUnit", "ns"},
                         {"otherData",
                          {{"title", title},
                           {"time", "simulated microseconds"},
                           {"hpet_period_fs", HPET_PERIOD_FS},
                           {"access_ticks", recording.accessCost}}}};
  out << document.dump(1) << '\n';
}

} // namespace sim::trace
