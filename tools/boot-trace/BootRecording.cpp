/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Reading a boot back from its access trace: folding, markers, the bus view
  of the registers, timebase brackets and steps.
**/
#include "BootRecording.h"

#include "Platform.h"

#include <algorithm>
#include <set>

namespace sim::trace {

namespace {

// Leaves out tick and value, because those may step from one pass to the next and callers compare
// them against a step; a difference in any field tested here ends or prevents a loop.
bool sameKind(const Access &a, const Access &b) {
  return a.address == b.address && a.width == b.width && a.rw == b.rw && a.unmapped == b.unmapped;
}

} // namespace

// Adds whole-pass steps to the stored first pass. With a period of 2, tickStep 20 and valueSteps
// {0, 5}, k = 5 is pass 2 of entry 1, so the tick grows by 40 and the value by 10. The cycle must
// not be empty, since k is divided by its size. k is not checked against count, which lets the
// folder ask for the access a loop would make next.
Access Segment::at(std::uint64_t k) const {
  const std::uint64_t p = period();
  const std::uint64_t pass = k / p;
  Access access = cycle[k % p];
  if (pass != 0) {
    access.tick += pass * tickStep;
    // Unsigned arithmetic wraps modulo 2^32, so a falling value works as well: a step from 5 to 3
    // is stored as 0xFFFFFFFE and adds back correctly.
    access.value += static_cast<std::uint32_t>(pass) * valueSteps[k % p];
  }
  return access;
}

/* ---- Folding ---------------------------------------------------------------- */

bool LoopFolder::continuesLoop(const Access &access) {
  // count is the offset one past the loop's last access, so at(count) predicts the next one, even
  // when the loop currently stands partway through a pass.
  const Segment &loop = out_.back();
  const Access expected = loop.at(loop.count);
  return sameKind(access, expected) && access.tick == expected.tick && access.value == expected.value;
}

// Compares without changing the loop. The passes may begin at any phase of the cycle, because the
// predictions run on from count and not from a pass boundary.
bool LoopFolder::continuedBy(const std::vector<Access> &next) const {
  if (!loopOpen_ || next.size() != 2 * out_.back().period()) {
    return false;
  }
  const Segment &loop = out_.back();
  for (std::uint64_t i = 0; i < next.size(); ++i) {
    const Access expected = loop.at(loop.count + i);
    if (!sameKind(next[i], expected) || next[i].tick != expected.tick || next[i].value != expected.value) {
      return false;
    }
  }
  return true;
}

// Accesses must arrive with consecutive indices: index is stored only when nothing is pending, and
// later positions are counted from there. An access either lengthens the open loop or joins the
// pending ones, so an open loop and pending accesses never exist together.
void LoopFolder::push(const Access &access, std::uint64_t index) {
  if (loopOpen_) {
    if (continuesLoop(access)) {
      ++out_.back().count;
      return;
    }
    // The loop already sits in the output and keeps a partial last pass in its count. The access
    // that broke it goes on below as the first pending one, where it may start another loop.
    loopOpen_ = false;
  }
  if (pending_.empty()) {
    pendingFirst_ = index;
  }
  pending_.push_back(access);
  detectLoop();
  // Detection looks back over at most 16 * 4 = 64 accesses. With 65 pending and no loop found, the
  // oldest is out of reach of any later search, so it can be emitted alone, which also bounds the
  // pending list.
  if (!loopOpen_ && pending_.size() > MAX_PERIOD * PASSES_TO_COLLAPSE) {
    emitSingle(0);
    pending_.erase(pending_.begin());
    ++pendingFirst_;
  }
}

// Leaves pending_ untouched, so the caller must drop the access afterwards. The segment's default
// count of 1 and tickStep of 0 are what make it a single access and not a loop.
void LoopFolder::emitSingle(std::size_t pendingIndex) {
  Segment single;
  single.first = pendingFirst_ + pendingIndex;
  single.cycle = {pending_[pendingIndex]};
  single.valueSteps = {0};
  out_.push_back(std::move(single));
}

/* The shortest cycle that the last accesses repeat PASSES_TO_COLLAPSE
   times, as the trace looks for it. */
void LoopFolder::detectLoop() {
  // Shorter periods are tried first, so four evenly stepping accesses to one register fold with
  // period 1 and not as part of a longer cycle. Once the pending list is too short for one period
  // it is too short for the longer ones too, hence the return.
  for (std::size_t period = 1; period <= MAX_PERIOD; ++period) {
    const std::size_t span = period * PASSES_TO_COLLAPSE;
    if (pending_.size() < span) {
      return;
    }
    const std::size_t base = pending_.size() - span;
    // One tick step serves the whole cycle: each access must lie this far from its counterpart in
    // the previous pass. Value steps, in contrast, are taken per position in the cycle.
    const std::uint64_t tickStep = pending_[base + period].tick - pending_[base].tick;
    bool periodic = true;
    for (std::size_t i = 0; i < period && periodic; ++i) {
      const Access &first = pending_[base + i];
      const std::uint32_t valueStep = pending_[base + i + period].value - first.value;
      for (std::size_t pass = 1; pass < PASSES_TO_COLLAPSE && periodic; ++pass) {
        const Access &now = pending_[base + i + pass * period];
        const Access &before = pending_[base + i + (pass - 1) * period];
        periodic = sameKind(now, first) && now.tick - before.tick == tickStep &&
                   now.value - before.value == valueStep;
      }
    }
    if (!periodic) {
      continue;
    }
    // What precedes the loop has to go out first, since segmentAt() searches the segments by their
    // first index and needs them in trace order.
    for (std::size_t i = 0; i < base; ++i) {
      emitSingle(i);
    }
    Segment loop;
    loop.first = pendingFirst_ + base;
    loop.cycle.assign(pending_.begin() + static_cast<std::ptrdiff_t>(base),
                      pending_.begin() + static_cast<std::ptrdiff_t>(base + period));
    for (std::size_t i = 0; i < period; ++i) {
      loop.valueSteps.push_back(pending_[base + i + period].value - pending_[base + i].value);
    }
    // count is in accesses, not passes: a cycle of 3 starts with a count of 12.
    loop.count = span;
    loop.tickStep = tickStep;
    out_.push_back(std::move(loop));
    pending_.clear();
    // From here the open loop is the last segment of the output, and push() and extend() lengthen
    // it through out_.back(). Nothing may be appended while this flag is set.
    loopOpen_ = true;
    return;
  }
}

// Closing the loop means that even an access which would have continued it starts afresh, which is
// how a cut is enforced. A second call in a row emits nothing.
void LoopFolder::flush() {
  loopOpen_ = false;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    emitSingle(i);
  }
  pending_.clear();
}

/* ---- The bus view ------------------------------------------------------------ */

void SeenRegister::merge(std::uint32_t laneValue, unsigned lane, unsigned bytes) {
  const unsigned shift = lane * 8;
  // Four bytes need their own case because shifting a 32-bit 1 by 32 is undefined.
  const std::uint32_t mask = (bytes >= 4 ? 0xFFFFFFFFu : (1u << (bytes * 8)) - 1) << shift;
  value = (value & ~mask) | ((laneValue << shift) & mask);
  known |= mask;
}

// A name without a bracket is returned whole, as find() then gives npos. The view does not own its
// characters, so it must not outlive the name it was taken from.
std::string_view baseName(const Access &access) {
  const std::string_view name = access.name;
  return name.substr(0, name.find('['));
}

bool isTimebaseRegister(const Access &access) {
  const std::string_view name = baseName(access);
  return name == "TimerConfig" || name == "GeneralConfiguration" || name == "GeneralCapabilities" ||
         name == "MainCounter";
}

// Reads and writes are merged alike. Unmapped accesses are skipped because they reach no register,
// and names not listed here leave the view unchanged.
void BusView::apply(const Access &access) {
  if (access.unmapped) {
    return;
  }
  const std::string_view name = baseName(access);
  SeenRegister *target = nullptr;
  if (name == "FirmwareStatus") {
    target = &firmwareStatus;
  } else if (name == "HostControlStatus") {
    target = &hostControlStatus;
  } else if (name == "EngineControlStatus") {
    target = &engineControlStatus;
  } else if (name == "TimerConfig") {
    target = &timerConfig;
  } else if (name == "GeneralConfiguration") {
    target = &counterConfiguration;
  } else if (name == "MainCounter") {
    target = &mainCounter;
  }
  if (target != nullptr) {
    target->merge(access.value, static_cast<unsigned>(access.address & 3),
                  static_cast<unsigned>(access.width));
  }
}

/* ---- Reading the trace ---------------------------------------------------------- */

std::size_t BootRecording::segmentAt(std::uint64_t index) const {
  const auto found = std::upper_bound(segments.begin(), segments.end(), index,
                                      [](std::uint64_t i, const Segment &s) { return i < s.first; });
  if (found == segments.begin()) {
    return segments.size();
  }
  const std::size_t at = static_cast<std::size_t>(found - segments.begin()) - 1;
  return index < segments[at].end() ? at : segments.size();
}

std::uint64_t tickAt(const BootRecording &recording, std::uint64_t index) {
  const std::size_t at = recording.segmentAt(index);
  if (at == recording.segments.size()) {
    return recording.endTick;
  }
  const Segment &segment = recording.segments[at];
  return segment.at(index - segment.first).tick;
}

/* The trace's own loops are taken whole where the folder has found the
   same loop: two passes of the trace's loop that continue the folder's show
   that every later pass does, for both step the same way. */
std::vector<Segment> foldTrace(const Trace &trace, const std::vector<std::uint64_t> &cuts) {
  std::vector<Segment> segments;
  LoopFolder folder(segments);
  std::size_t nextCut = 0;
  std::uint64_t position = 0;
  std::vector<Access> passes;
  for (std::size_t r = 0; r < trace.runCount(); ++r) {
    const Trace::Run run = trace.run(r, position);
    for (std::uint64_t k = 0; k < run.count;) {
      const std::uint64_t index = position + k;
      // A cut takes effect before the access at its index is pushed, so that access begins a new
      // segment. Repeated cuts at one index do no harm.
      while (nextCut < cuts.size() && cuts[nextCut] <= index) {
        if (cuts[nextCut++] == index) {
          folder.flush();
        }
      }
      /* Accesses up to the next cut, or to the end of the run. */
      const std::uint64_t room =
          std::min(run.count, nextCut < cuts.size() ? cuts[nextCut] - position : run.count) - k;
      if (run.period != 0 && room >= 2 * run.period) {
        passes.clear();
        for (std::uint64_t i = 0; i < 2 * run.period; ++i) {
          passes.push_back(trace.runAccess(r, k + i));
        }
        if (folder.continuedBy(passes)) {
          // Takes the remaining accesses in one step, including a partial last pass. Pushing them
          // one by one would give the same segment, only slower for a long poll.
          folder.extend(room);
          k += room;
          continue;
        }
      }
      folder.push(trace.runAccess(r, k), index);
      ++k;
    }
    position += run.count;
  }
  // Without this the accesses still pending at the end of the trace would be missing from the
  // result.
  folder.flush();
  return segments;
}

// Lays the calls end to end in the trace: each exchange begins where the previous call ended, so
// an entry of 500 accesses followed by an exchange of 40 covers 500 to 540. Segments and endTick
// must be set before the markers get their ticks, since tickAt() reads both.
BootRecording recordBoot(SimulatedBoot &boot, const BootResult &result,
                         const std::vector<ExchangeSpan> &exchanges) {
  const Trace &trace = boot.platform().trace();
  BootRecording recording;
  recording.accessCost = boot.platform().bus().accessCost();
  const std::uint64_t total = trace.size();

  Call entry;
  entry.name = "EngineInterfacePeiEntry";
  entry.endIndex = std::min(result.accesses, total);
  entry.endTick = result.endTick;
  entry.status = result.status;
  for (const BootStep &step : result.steps) {
    entry.markers.push_back({step.what, step.accessesBefore, step.tick});
  }
  recording.calls.push_back(entry);
  recording.endTick = result.endTick;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const ExchangeSpan &x = exchanges[i];
    Call call;
    call.name = exchanges.size() == 1 ? "consumer exchange (SendAndReceive)"
                                      : "consumer exchange " + std::to_string(i + 1) + " (SendAndReceive)";
    call.firstIndex = recording.calls.back().endIndex;
    call.endIndex = std::min(total, call.firstIndex + x.accesses);
    call.startTick = x.startTick;
    call.endTick = x.startTick + x.ticks;
    call.status = x.status;
    recording.endTick = std::max(recording.endTick, call.endTick);
    recording.calls.push_back(call);
  }

  // Cutting at each exchange's start keeps a segment from spanning two calls, so the segment found
  // for a call's firstIndex begins exactly there.
  std::vector<std::uint64_t> cuts;
  for (std::size_t c = 1; c < recording.calls.size(); ++c) {
    cuts.push_back(recording.calls[c].firstIndex);
  }
  recording.segments = foldTrace(trace, cuts);

  /* The first request and reply dword of each exchange. */
  std::vector<std::optional<std::uint64_t>> requestWritten(recording.calls.size());
  // Slot 0 belongs to the entry and stays empty, so that both lists share their indices with
  // recording.calls.
  std::vector<std::optional<std::uint64_t>> replyRead(recording.calls.size());
  for (std::size_t c = 1; c < recording.calls.size(); ++c) {
    for (std::size_t s = recording.segmentAt(recording.calls[c].firstIndex);
         s < recording.segments.size() && recording.segments[s].first < recording.calls[c].endIndex; ++s) {
      const Segment &segment = recording.segments[s];
      // Looking at one cycle is enough for a loop: later passes touch the same registers, so the
      // first match falls in the first pass.
      for (std::uint64_t k = 0; k < segment.period(); ++k) {
        const Access &access = segment.cycle[k];
        const std::string_view name = baseName(access);
        if (!requestWritten[c] && access.rw == Rw::Write && name == "HostBufferWindow") {
          requestWritten[c] = segment.first + k;
        }
        if (!replyRead[c] && access.rw == Rw::Read && name == "EngineBufferWindow") {
          replyRead[c] = segment.first + k;
        }
      }
    }
  }

  for (std::size_t c = 1; c < recording.calls.size(); ++c) {
    Call &x = recording.calls[c];
    x.markers.push_back({"exchange started", x.firstIndex, x.startTick});
    if (requestWritten[c]) {
      x.markers.push_back({"request written into HostBufferWindow", *requestWritten[c], 0});
    }
    if (replyRead[c]) {
      x.markers.push_back({"reply read from EngineBufferWindow", *replyRead[c], 0});
    }
    x.markers.push_back({"exchange returned", x.endIndex, x.endTick});
    for (Marker &marker : x.markers) {
      // Replaces the ticks given above, including the zeros, with the tick of the marked access. A
      // marker at the end of the call has no access of its own there and takes the call's end
      // tick.
      marker.tick = marker.index < x.endIndex ? tickAt(recording, marker.index) : x.endTick;
    }
  }
  return recording;
}

/* ---- Brackets and steps ------------------------------------------------------------- */

std::vector<Span> timebaseBrackets(const BootRecording &recording) {
  std::vector<Span> brackets;
  const std::vector<Segment> &segments = recording.segments;
  /* The acquire's and the release's own accesses: TimerConfig and the HPET
     registers other than the counter, each on its own (not in a poll loop). */
  auto isAcquireOrRelease = [&](std::size_t s) {
    const Segment &segment = segments[s];
    return !segment.isLoop() && isTimebaseRegister(segment.cycle[0]) &&
           baseName(segment.cycle[0]) != "MainCounter";
  };
  std::optional<std::size_t> openedAt; /* the segment of the write that set ENABLE_CNF */
  std::size_t floor = 0;               /* a bracket's acquire starts after the last bracket */
  auto close = [&](std::size_t releaseAt) {
    std::size_t first = *openedAt;
    // Walks back from the enabling write over the single timebase accesses before it. If segments
    // 10 to 12 are such accesses and 13 is the write, the bracket starts at 10. A poll loop, a
    // counter read, another register or the previous bracket stops the walk.
    while (first > floor && isAcquireOrRelease(first - 1)) {
      --first;
    }
    std::size_t last = releaseAt;
    /* The decoding is turned off after the counter is stopped (a dword
       TimerConfig read and write; the next byte read starts a new acquire). */
    while (releaseAt < segments.size() && last + 1 < segments.size() && isAcquireOrRelease(last + 1) &&
           baseName(segments[last + 1].cycle[0]) == "TimerConfig" &&
           segments[last + 1].cycle[0].width == Width::Dword) {
      ++last;
    }
    Span bracket;
    bracket.name = "timebase held";
    bracket.firstIndex = segments[first].first;
    // A counter still running is closed with segments.size(), which is no valid segment, so the
    // end comes from the access total, and tickAt() turns that into the end of the recording.
    bracket.endIndex = releaseAt < segments.size() ? segments[last].end() : recording.accesses();
    bracket.startTick = tickAt(recording, bracket.firstIndex);
    bracket.endTick = tickAt(recording, bracket.endIndex);
    brackets.push_back(bracket);
    floor = last + 1;
    openedAt.reset();
  };
  bool running = false; /* ENABLE_CNF as the bus last showed it */
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const Access &access = segments[s].cycle[0];
    // ENABLE_CNF is bit 0 and travels in byte lane 0, so accesses that start at another lane say
    // nothing about it.
    if (segments[s].isLoop() || baseName(access) != "GeneralConfiguration" || (access.address & 3) != 0) {
      continue;
    }
    const bool wasRunning = running;
    // Reads update the state too: a read that shows the counter already running keeps the
    // following write from opening a bracket.
    running = (access.value & HPET_ENABLE_CNF) != 0;
    if (access.rw != Rw::Write) {
      continue;
    }
    /* A write that leaves a running counter running (an acquire inside a
       bracket, or over a counter the platform started) opens nothing. */
    if (running && !wasRunning && !openedAt) {
      openedAt = s;
    } else if (!running && openedAt) {
      close(s);
    }
  }
  if (openedAt) {
    close(segments.size());
  }
  return brackets;
}

std::vector<Span> callSteps(const BootRecording &recording, const Call &call,
                            const std::vector<Span> &brackets) {
  /* Where each marker moves to: the start of the loop or bracket it falls in. */
  auto settle = [&](std::uint64_t index) {
    // An index equal to the bracket's first is already in place, and one equal to its end lies
    // outside, hence the strict comparisons.
    for (const Span &bracket : brackets) {
      if (index > bracket.firstIndex && index < bracket.endIndex) {
        index = bracket.firstIndex;
      }
    }
    const std::size_t at = recording.segmentAt(index);
    if (at < recording.segments.size()) {
      index = recording.segments[at].first;
    }
    // Brackets are not cut at call boundaries, so one opened in an earlier call could pull the
    // marker out of this call.
    return std::clamp(index, call.firstIndex, call.endIndex);
  };
  std::vector<Span> steps;
  for (const Marker &marker : call.markers) {
    const std::uint64_t index = settle(marker.index);
    // Comparing with the last step suffices because markers come in index order. Markers at 105
    // and 118 inside a bracket from 100 to 120 both settle at 100 and share one step.
    if (!steps.empty() && steps.back().firstIndex == index) {
      steps.back().name += "; " + marker.what;
      steps.back().parts.push_back(marker.what);
      continue;
    }
    Span step;
    step.name = marker.what;
    step.parts = {marker.what};
    step.firstIndex = index;
    steps.push_back(step);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].endIndex = i + 1 < steps.size() ? steps[i + 1].firstIndex : call.endIndex;
    // The call's own ticks are used at its edges: endIndex is also the next call's first access,
    // whose tick may be later than the end of this call.
    steps[i].startTick =
        steps[i].firstIndex == call.firstIndex ? call.startTick : tickAt(recording, steps[i].firstIndex);
    steps[i].endTick =
        steps[i].endIndex == call.endIndex ? call.endTick : tickAt(recording, steps[i].endIndex);
  }
  /* Accesses before the first marker belong to the first step. */
  if (!steps.empty()) {
    steps.front().firstIndex = call.firstIndex;
    steps.front().startTick = call.startTick;
  }
  // Done last, because each step's end was taken from its successor while the list was still
  // complete.
  std::erase_if(steps, [](const Span &step) { return step.endTick == step.startTick; });
  return steps;
}

// Names appear once each, in the order the cycle first reaches them. A cycle of MainCounter and
// EngineControlStatus gives "wait: EngineControlStatus", and one of MainCounter alone gives
// "stall".
std::string pollName(const Segment &loop) {
  std::vector<std::string> polled;
  for (const Access &access : loop.cycle) {
    const std::string name(baseName(access));
    if (!isTimebaseRegister(access) && std::find(polled.begin(), polled.end(), name) == polled.end()) {
      polled.push_back(name);
    }
  }
  if (polled.empty()) {
    return "stall";
  }
  std::string text = "wait: ";
  for (std::size_t i = 0; i < polled.size(); ++i) {
    text += (i == 0 ? "" : ", ") + polled[i];
  }
  return text;
}

} // namespace sim::trace
