/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The boot's timeline as SVG, and the states of the run that it and the
  other traces show.
**/
#include "TraceWriters.h"

#include "Report.h"
#include "VirtualClock.h"
#include "XmlText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

namespace sim::trace {

namespace {

/* The accesses a writer shows of a segment: all of a single, the first pass
   and the last access of a loop. */
template <typename Visit> void forShown(const Segment &segment, Visit visit) {
  // The bound on count keeps a segment that holds fewer accesses than its cycle from being read
  // past its end.
  for (std::uint64_t k = 0; k < segment.period() && k < segment.count; ++k) {
    visit(segment.at(k));
  }
  // The access that ends a loop can carry a value the first pass did not, so it is visited too;
  // passes between are skipped. Where it repeats an access already visited, the two users below
  // lose nothing, since they act on changes alone.
  if (segment.isLoop()) {
    visit(segment.last());
  }
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

/* Accesses of a segment that start in [from, to). */
std::uint64_t accessesIn(const Segment &segment, std::uint64_t from, std::uint64_t to) {
  // The range is half open, so an access exactly on the border of two adjoining ranges counts in
  // the later one and not in both.
  if (!segment.isLoop()) {
    const std::uint64_t tick = segment.cycle[0].tick;
    return tick >= from && tick < to ? 1 : 0;
  }
  std::uint64_t total = 0;
  const std::uint64_t p = segment.period();
  // Each access of the cycle is its own arithmetic series, counted without walking the passes.
  // With 10 accesses and a cycle of 3, access 0 makes 4 passes and accesses 1 and 2 make 3 each.
  for (std::uint64_t i = 0; i < p; ++i) {
    /* Passes made by access i of the cycle, at t0 + pass * step. */
    const std::uint64_t passes = segment.count / p + (i < segment.count % p ? 1 : 0);
    const std::uint64_t t0 = segment.cycle[i].tick;
    const std::uint64_t step = segment.tickStep;
    // Gives the number of passes that start before `tick`, which is also the index of the first
    // pass at or after it. With t0 100 and step 10, tick 125 gives (25 + 9) / 10 = 3, for the
    // passes at 100, 110 and 120; tick 120 gives 2, as the pass at 120 is not before it.
    auto firstPassFrom = [&](std::uint64_t tick) -> std::uint64_t {
      // Returning here also keeps the unsigned subtraction below from wrapping.
      if (tick <= t0) {
        return 0;
      }
      // With a step of 0 every pass sits at t0, before `tick`, so they all count and the division
      // is avoided. The minimum stops the series at the passes really made.
      return step == 0 ? passes : std::min(passes, (tick - t0 + step - 1) / step);
    };
    // Passes before `to` less passes before `from`; `from` must not exceed `to`, or the unsigned
    // difference wraps.
    total += firstPassFrom(to) - firstPassFrom(from);
  }
  return total;
}

} // namespace

// The settling bits are tested apart from the state number, so a settling value still shows its
// number. The Chrome trace names its firmware spans with the same text.
std::string describeFirmwareStatus(std::uint32_t value) {
  const std::uint32_t state = value & FIRMWARE_STATE_MASK;
  return hex32(value) + ((value & FIRMWARE_SETTLING_MASK) != 0 ? ": settling, state " : ": state ") +
         std::to_string(state);
}

// Turns the reads of FirmwareStatus into adjoining spans: a state starts at the first read that
// shows its value and lasts until a read shows another. The times are therefore those at which the
// host saw a change, not those at which it happened. The result is empty if no such read was
// shown.
std::vector<FirmwareState> firmwareStates(const BootRecording &recording) {
  std::vector<FirmwareState> states;
  for (const Segment &segment : recording.segments) {
    forShown(segment, [&](const Access &a) {
      // A narrower read holds just part of the value and would look like a change of state; a
      // write is not something the firmware showed.
      if (a.rw != Rw::Read || a.width != Width::Dword || baseName(a) != "FirmwareStatus") {
        return;
      }
      if (!states.empty() && states.back().value == a.value) {
        return;
      }
      if (!states.empty()) {
        states.back().endTick = a.tick;
      }
      // The end of 0 is a placeholder, set by the next change or, for the last state, after the
      // loop.
      states.push_back({a.value, a.tick, 0});
    });
  }
  // Nothing ended the last state, so it runs to the end of the recording and is marked open;
  // writeChromeTrace begins such a span without ending it.
  if (!states.empty()) {
    states.back().endTick = recording.endTick;
    states.back().open = true;
  }
  return states;
}

// Follows ENABLE_CNF through reads and writes alike, since either shows the bit, and makes an
// interval from each change to set until the next change to clear.
std::vector<Interval> counterEnabled(const BootRecording &recording) {
  std::vector<Interval> intervals;
  bool running = false;
  for (const Segment &segment : recording.segments) {
    forShown(segment, [&](const Access &a) {
      // An access that starts off a dword boundary has other bits of the register at its low end,
      // so ENABLE_CNF cannot be tested in its value.
      if (baseName(a) != "GeneralConfiguration" || (a.address & 3) != 0) {
        return;
      }
      const bool now = (a.value & HPET_ENABLE_CNF) != 0;
      // An interval is entered as open to the end of the run and corrected if the bit is later
      // seen clear. `running` becomes true only along with a push, so back() below has an interval
      // to close.
      if (now && !running) {
        intervals.push_back({a.tick, recording.endTick, true});
      } else if (!now && running) {
        intervals.back().endTick = a.tick;
        intervals.back().open = false;
      }
      running = now;
    });
  }
  return intervals;
}

namespace {

/* Text is drawn in a monospace font of 11 px: a character is 0.6 of that
   wide, which is how the labels are kept apart. */
constexpr double FONT = 11;
constexpr double GLYPH_WIDTH = 0.6 * FONT;

double textWidth(const std::string &text) {
  return GLYPH_WIDTH * static_cast<double>(text.size());
}

/* Text cut to `width` pixels, with an ellipsis where it was cut. */
std::string fitted(const std::string &text, double width) {
  // A width of 980 holds 148 characters, so a longer text keeps 145 and gets three dots. Where
  // fewer than 4 characters fit, the text comes back whole. The width must not be negative, as it
  // is converted to an unsigned count.
  const auto chars = static_cast<std::size_t>(width / GLYPH_WIDTH);
  return text.size() <= chars || chars < 4 ? text : text.substr(0, chars - 3) + "...";
}

/* The first call is the entry, the others the consumer's exchanges. */
std::string shortCallName(std::size_t index) {
  // The index is the call's place in recording.calls, so the numbers agree with those the legend
  // gives the exchanges.
  if (index == 0) {
    return "entry";
  }
  return "exchange " + std::to_string(index);
}

} // namespace

// Gathers the steps and states first, because the picture's height, written in the opening tag,
// depends on how many legend rows they need. The rows are then drawn from top to bottom on one
// time scale, and the legend last.
void writeTimelineSvg(std::ostream &out, const BootRecording &recording, const std::string &title,
                      const std::vector<std::string> &outcome) {
  constexpr double WIDTH = 1000;
  constexpr double LEFT = 150;
  constexpr double RIGHT = 40;
  constexpr double PLOT = WIDTH - LEFT - RIGHT;
  constexpr double ROW = 26;
  constexpr double BAR = 18;
  constexpr double DENSITY = 60;
  constexpr int BINS = 200;
  constexpr double LINE = 14;
  const char *STEP_COLOURS[] = {"#4e79a7", "#a0cbe8"};
  const char *CALL_COLOURS[] = {"#bab0ac", "#d7d2cf"};
  const char *STATE_COLOURS[] = {"#f28e2b", "#59a14f", "#edc948", "#b07aa1", "#e15759", "#76b7b2"};

  // A run of no ticks is drawn as one tick long, so that the scale, the axis and the bins never
  // divide by zero.
  const std::uint64_t endTick = std::max<std::uint64_t>(recording.endTick, 1);
  const double endMs = ticksToMilliseconds(endTick);
  // Maps a tick to a horizontal position: the plot is 1000 - 150 - 40 = 810 pixels wide, so the
  // middle of the run lies at 150 + 405 = 555.
  auto x = [&](std::uint64_t tick) {
    return LEFT + PLOT * static_cast<double>(tick) / static_cast<double>(endTick);
  };

  /* The steps of each call; an exchange whose steps are named as those of
     the first exchange is drawn, and its steps are not listed again. */
  struct CallSteps {
    std::vector<Span> steps;
    // Steps are numbered through the whole boot, not per call, so that a number on a bar finds its
    // line in the legend.
    std::size_t firstNumber = 1;
    bool listed = true;
  };
  // Has one entry for each call, at the same index as in recording.calls.
  std::vector<CallSteps> callSteps_;
  const std::vector<Span> brackets = timebaseBrackets(recording);
  std::size_t nextNumber = 1;
  std::vector<std::string> firstExchangeNames;
  for (std::size_t c = 0; c < recording.calls.size(); ++c) {
    CallSteps cs;
    cs.steps = callSteps(recording, recording.calls[c], brackets);
    cs.firstNumber = nextNumber;
    // Steps that the legend will not list take numbers too, because their bars are still drawn
    // with them.
    nextNumber += cs.steps.size();
    /* The last exchange ends the run: its return makes no step of its own. */
    std::vector<std::string> names;
    for (const Span &step : cs.steps) {
      for (const std::string &part : step.parts) {
        if (part != "exchange returned") {
          names.push_back(part);
        }
      }
    }
    // Call 0 is the entry and call 1 sets the pattern, so both stay listed. A later exchange is
    // folded when its markers equal those of call 1 in number, text and order.
    if (c == 1) {
      firstExchangeNames = names;
    } else if (c > 1 && names == firstExchangeNames) {
      cs.listed = false;
    }
    callSteps_.push_back(std::move(cs));
  }
  const std::vector<FirmwareState> states = firmwareStates(recording);
  // Colours go by first appearance: the size is read before the insertion, and emplace leaves a
  // value already present alone. Values A, B, A get colours 0 and 1, so a state that returns keeps
  // its colour.
  std::map<std::uint32_t, std::size_t> stateColour;
  for (const FirmwareState &state : states) {
    stateColour.emplace(state.value, stateColour.size());
  }

  const double outcomeY = 36;
  const double axisY = outcomeY + LINE * static_cast<double>(outcome.size()) + 22;
  const double callsY = axisY + 10;
  const double stepsY = callsY + ROW;
  const double statesY = stepsY + ROW;
  const double heldY = statesY + ROW;
  const double densityY = heldY + ROW + 8;
  const double axisTitleY = densityY + DENSITY + 16;
  const double legendY = axisTitleY + 28;
  // The 2 is for the headings of the legend's two parts. This count must follow the loops that
  // draw the legend at the end; a row added there and not here would fall outside the picture.
  std::size_t legendRows = stateColour.size() + 2;
  for (std::size_t c = 0; c < callSteps_.size(); ++c) {
    if (!callSteps_[c].listed) {
      // A run of folded exchanges takes one row, counted at its first member: if calls 2, 3 and 4
      // are folded, only call 2 adds to the count.
      legendRows += c == 0 || callSteps_[c - 1].listed ? 1 : 0;
      continue;
    }
    for (const Span &step : callSteps_[c].steps) {
      legendRows += step.parts.size();
    }
  }
  const double height = legendY + LINE * static_cast<double>(legendRows) + 16;

  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << WIDTH << "\" height=\"" << number(height)
      << "\" viewBox=\"0 0 " << WIDTH << " " << number(height)
      << "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"" << FONT << "\">\n";
  out << "<title>" << tools::xmlText(title) << "</title>\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"10\" y=\"18\" font-size=\"" << FONT << "\" font-weight=\"bold\">"
      << tools::xmlText(fitted(title, WIDTH - 20)) << "</text>\n";

  /* How the run ended, before how it went. */
  out << "<g id=\"outcome\">\n";
  for (std::size_t i = 0; i < outcome.size(); ++i) {
    out << "<text x=\"10\" y=\"" << number(outcomeY + LINE * static_cast<double>(i)) << "\">"
        << tools::xmlText(fitted(outcome[i], WIDTH - 20)) << "</text>\n";
  }
  out << "</g>\n";

  /* Time axis in milliseconds; a label that would leave the picture ends at
     its line. */
  const double rawStep = endMs / 8;
  // The spacing is the next 2, 5 or 10 times a power of ten above an eighth of the run. For 100 ms
  // the eighth is 12.5, the magnitude 10 and the ratio 1.25, which gives a line every 20 ms. The
  // run's length is above zero here, so the logarithm is finite.
  const double magnitude = std::pow(10.0, std::floor(std::log10(rawStep)));
  const double tickMs = rawStep / magnitude < 2   ? 2 * magnitude
                        : rawStep / magnitude < 5 ? 5 * magnitude
                                                  : 10 * magnitude;
  out << "<g id=\"axis\" stroke=\"#999\">\n";
  out << "<line x1=\"" << LEFT << "\" y1=\"" << axisY << "\" x2=\"" << LEFT + PLOT << "\" y2=\"" << axisY
      << "\"/>\n";
  // The small allowance keeps the last line when repeated addition lands a little above the end.
  for (double ms = 0; ms <= endMs + 1e-9; ms += tickMs) {
    const double px = LEFT + PLOT * ms / endMs;
    out << "<line x1=\"" << number(px) << "\" y1=\"" << axisY - 4 << "\" x2=\"" << number(px) << "\" y2=\""
        << densityY + DENSITY << "\" stroke=\"#eee\"/>\n";
    char label[32];
    std::snprintf(label, sizeof label, "%g", ms);
    const bool last = px + textWidth(label) / 2 > WIDTH - 2;
    out << "<text x=\"" << number(px) << "\" y=\"" << axisY - 8 << "\" text-anchor=\""
        << (last ? "end" : "middle") << "\" stroke=\"none\" fill=\"#333\">" << label << "</text>\n";
  }
  out << "<text x=\"" << number(LEFT + PLOT / 2) << "\" y=\"" << number(axisTitleY)
      << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#333\">simulated time (ms)</text>\n";
  out << "<text x=\"10\" y=\"" << axisY - 8 << "\" stroke=\"none\" fill=\"#333\">ms</text>\n";
  out << "</g>\n";

  // SVG places text by its baseline, here 13 pixels below the top of the row, the same as for
  // labels inside the bars.
  auto rowLabel = [&](double y, const char *text) {
    out << "<text x=\"10\" y=\"" << number(y + BAR - 5) << "\">" << text << "</text>\n";
  };
  /* A bar with its tip; the label is drawn only where it fits inside. */
  auto bar = [&](double y, std::uint64_t from, std::uint64_t to, const char *fill, const std::string &tip,
                 const std::string &label) {
    const double x0 = x(from);
    // A span narrower than a pixel is still drawn one pixel wide, so that short steps do not
    // vanish.
    const double w = std::max(1.0, x(to) - x0);
    out << "<g><title>" << tools::xmlText(tip) << "</title><rect x=\"" << number(x0) << "\" y=\"" << number(y)
        << "\" width=\"" << number(w) << "\" height=\"" << BAR << "\" fill=\"" << fill << "\"/>";
    // Asks for 2 free pixels on either side of the label. The result tells the caller whether the
    // label was drawn, which the row of calls uses to label narrow exchanges together.
    const bool fits = !label.empty() && w >= textWidth(label) + 4;
    if (fits) {
      out << "<text x=\"" << number(x0 + w / 2) << "\" y=\"" << number(y + BAR - 5)
          << "\" text-anchor=\"middle\" fill=\"black\">" << tools::xmlText(label) << "</text>";
    }
    out << "</g>\n";
    return fits;
  };

  /* The calls into the module, each with how it returned; exchanges too
     narrow for a label of their own share one, a run of them at a time. */
  rowLabel(callsY, "calls");
  out << "<g id=\"calls\">\n";
  std::vector<bool> labelled;
  for (std::size_t c = 0; c < recording.calls.size(); ++c) {
    const Call &call = recording.calls[c];
    const std::string status(statusName(call.status));
    const std::string tip = call.name + ": " + status + ", " +
                            std::to_string(call.endIndex - call.firstIndex) + " accesses, " +
                            number(ticksToMilliseconds(call.endTick - call.startTick)) + " ms";
    const std::string name = shortCallName(c);
    labelled.push_back(
        bar(callsY, call.startTick, call.endTick, CALL_COLOURS[c % 2], tip, name + ": " + status));
  }
  // Starts at 1 to leave out the entry; the body moves `c` on, by one call or by a whole run.
  for (std::size_t c = 1; c < recording.calls.size();) {
    std::size_t end = c;
    // A run also stops where the status changes, because one label states one status for all its
    // exchanges. If calls 1 to 3 have no label and return alike, `end` becomes 4 and the label
    // says 1-3.
    while (end < recording.calls.size() && !labelled[end] &&
           recording.calls[end].status == recording.calls[c].status) {
      ++end;
    }
    // The run is empty when this call already has its own label; without the step forward the loop
    // would not end.
    if (end == c) {
      ++c;
      continue;
    }
    const std::string label =
        (end - c == 1 ? "exchange " + std::to_string(c)
                      : "exchanges " + std::to_string(c) + "-" + std::to_string(end - 1)) +
        ": " + std::string(statusName(recording.calls[c].status));
    const double x0 = x(recording.calls[c].startTick);
    const double w = x(recording.calls[end - 1].endTick) - x0;
    // Tries the full label, then the status alone, and draws neither if the run is too narrow for
    // both.
    for (const std::string &text : {label, std::string(statusName(recording.calls[c].status))}) {
      if (w >= textWidth(text) + 4) {
        out << "<text x=\"" << number(x0 + w / 2) << "\" y=\"" << number(callsY + BAR - 5)
            << "\" text-anchor=\"middle\">" << tools::xmlText(text) << "</text>\n";
        break;
      }
    }
    c = end;
  }
  out << "</g>\n";

  rowLabel(stepsY, "steps");
  out << "<g id=\"steps\">\n";
  for (const CallSteps &cs : callSteps_) {
    for (std::size_t i = 0; i < cs.steps.size(); ++i) {
      const std::size_t n = cs.firstNumber + i;
      // Neighbouring steps differ in colour by the parity of their number, across the border of
      // two calls as well, since the numbering runs on.
      bar(stepsY, cs.steps[i].startTick, cs.steps[i].endTick, STEP_COLOURS[n % 2],
          std::to_string(n) + ". " + cs.steps[i].name, std::to_string(n));
    }
  }
  out << "</g>\n";

  rowLabel(statesY, "FirmwareStatus");
  out << "<g id=\"firmware-status\">\n";
  for (const FirmwareState &state : states) {
    // The map was filled from these same states, so the lookup finds its key and adds nothing.
    // From the seventh value on, the colours repeat.
    bar(statesY, state.startTick, state.endTick, STATE_COLOURS[stateColour[state.value] % 6],
        describeFirmwareStatus(state.value), hex32(state.value));
  }
  if (states.empty()) {
    out << "<text x=\"" << LEFT + 4 << "\" y=\"" << number(statesY + BAR - 5)
        << "\" fill=\"#666\">never read</text>\n";
  }
  out << "</g>\n";

  rowLabel(heldY, "timebase held");
  out << "<g id=\"timebase-held\">\n";
  // This row comes from the enable bit as the accesses showed it, not from the timebase brackets
  // used to make the steps.
  const std::vector<Interval> held_ = counterEnabled(recording);
  if (held_.empty()) {
    out << "<text x=\"" << LEFT + 4 << "\" y=\"" << number(heldY + BAR - 5)
        << "\" fill=\"#666\">never acquired</text>\n";
  }
  for (const Interval &held : held_) {
    char tip[128];
    std::snprintf(tip, sizeof tip, "HPET counter running %.3f..%.3f ms%s",
                  ticksToMilliseconds(held.startTick), ticksToMilliseconds(held.endTick),
                  held.open ? ", still running at the end" : "");
    bar(heldY, held.startTick, held.endTick, "#9c755f", tip, "");
  }
  out << "</g>\n";

  /* Accesses per bin, from the folded trace without expanding it. */
  std::vector<std::uint64_t> bins(BINS, 0);
  for (const Segment &segment : recording.segments) {
    const std::uint64_t from = segment.cycle[0].tick;
    const std::uint64_t to = segment.last().tick + 1;
    // Tick t belongs to bin t * 200 / endTick, rounded down, and only the bins between a segment's
    // first and last access are visited.
    const auto firstBin = static_cast<std::size_t>(from * BINS / endTick);
    const auto lastBin = std::min<std::size_t>(BINS - 1, static_cast<std::size_t>((to - 1) * BINS / endTick));
    // Both this bound and the minimum above keep the index inside the bins if a tick lies at or
    // past the end of the run.
    for (std::size_t b = firstBin; b <= lastBin && b < BINS; ++b) {
      // The borders are rounded up to match the rounding down above, so each tick belongs to one
      // bin. For a run of 500 ticks, bin 1 goes from 699 / 200 = 3 to 1199 / 200 = 5 and holds
      // ticks 3 and 4, for which t * 200 / 500 is 1.
      const std::uint64_t binFrom = (b * endTick + BINS - 1) / BINS;
      const std::uint64_t binTo = ((b + 1) * endTick + BINS - 1) / BINS;
      bins[b] += accessesIn(segment, binFrom, binTo);
    }
  }
  // The floor of 1 keeps the heights below from being divided by zero when no access was counted.
  const std::uint64_t peak = std::max<std::uint64_t>(1, *std::max_element(bins.begin(), bins.end()));
  const double binUs = ticksToMicroseconds(endTick) / BINS;
  out << "<text x=\"10\" y=\"" << number(densityY + 14) << "\">access density</text>\n";
  char scale[96];
  std::snprintf(scale, sizeof scale, "peak %llu", static_cast<unsigned long long>(peak));
  out << "<text x=\"10\" y=\"" << number(densityY + 28) << "\" fill=\"#666\">" << scale << "</text>\n";
  // A bin shorter than a microsecond is given in nanoseconds: 0.5 us reads "per 500 ns".
  std::snprintf(scale, sizeof scale, binUs < 1 ? "per %.0f ns" : "per %.1f us",
                binUs < 1 ? binUs * 1000 : binUs);
  out << "<text x=\"10\" y=\"" << number(densityY + 42) << "\" fill=\"#666\">" << scale << "</text>\n";
  out << "<g id=\"access-density\" fill=\"#76b7b2\">\n";
  for (std::size_t b = 0; b < BINS; ++b) {
    if (bins[b] == 0) {
      continue;
    }
    // The fullest bin is 60 pixels high; with a peak of 40, a bin of 10 accesses gets 15. As y
    // grows downwards, the bar's top is its height above the base line.
    const double h = DENSITY * static_cast<double>(bins[b]) / static_cast<double>(peak);
    out << "<rect x=\"" << number(LEFT + PLOT * static_cast<double>(b) / BINS) << "\" y=\""
        << number(densityY + DENSITY - h) << "\" width=\"" << number(PLOT / BINS) << "\" height=\""
        << number(h) << "\"><title>" << bins[b] << " accesses</title></rect>\n";
  }
  out << "</g>\n";

  /* The legend: every step with its start, then the firmware states. */
  out << "<g id=\"legend\">\n";
  double y = legendY;
  out << "<text x=\"10\" y=\"" << number(y) << "\" font-weight=\"bold\">steps</text>\n";
  for (std::size_t c = 0; c < callSteps_.size();) {
    const CallSteps &cs = callSteps_[c];
    if (!cs.listed) {
      /* A run of exchanges whose steps are those of the first, in one line. */
      std::size_t end = c;
      // Finds the end of the run just as the row count above saw it, so that the run takes one
      // line. The entry is never folded, so a run starts at exchange 2 or later.
      while (end < callSteps_.size() && !callSteps_[end].listed) {
        ++end;
      }
      // The last step number comes from the run's last exchange: if that starts at step 9 and has
      // 4 steps, the line ends with step 12.
      const std::size_t lastStep = callSteps_[end - 1].firstNumber + callSteps_[end - 1].steps.size() - 1;
      const std::string which = end - c == 1
                                    ? "exchange " + std::to_string(c)
                                    : "exchanges " + std::to_string(c) + " to " + std::to_string(end - 1);
      y += LINE;
      // Without xml:space the leading blanks that indent the line would be collapsed.
      out << "<text x=\"10\" y=\"" << number(y) << "\" xml:space=\"preserve\">"
          << tools::xmlText(fitted("     " + which + ": as exchange 1, the same markers (steps " +
                                       std::to_string(cs.firstNumber) + " to " + std::to_string(lastStep) +
                                       ")",
                                   WIDTH - 20))
          << "</text>\n";
      c = end;
      continue;
    }
    for (std::size_t i = 0; i < cs.steps.size(); ++i) {
      /* A step that several markers opened lists each of them. */
      for (std::size_t part = 0; part < cs.steps[i].parts.size(); ++part) {
        y += LINE;
        char line[64];
        // The fixed field widths line up the columns. The prefix normally has 36 characters, or
        // 237.6 pixels, which leaves room for 112 characters of marker text.
        std::snprintf(line, sizeof line, "%3zu  %10llu ticks %9.3f ms  ", cs.firstNumber + i,
                      static_cast<unsigned long long>(cs.steps[i].startTick),
                      ticksToMilliseconds(cs.steps[i].startTick));
        // For the second and later markers of a step the prefix is written with no fill: it is
        // invisible but still takes its width, so the marker texts stay in one column.
        out << "<text x=\"10\" y=\"" << number(y) << "\" xml:space=\"preserve\"><tspan fill=\""
            << (part == 0 ? STEP_COLOURS[0] : "none") << "\">" << line << "</tspan>"
            << tools::xmlText(fitted(cs.steps[i].parts[part], WIDTH - 20 - textWidth(line))) << "</text>\n";
      }
    }
    ++c;
  }
  y += LINE;
  out << "<text x=\"10\" y=\"" << number(y) << "\" font-weight=\"bold\">FirmwareStatus</text>\n";
  // The map gives the values in ascending order, not in order of appearance; the stored colour
  // number is what ties each line to its bars.
  for (const auto &[value, colour] : stateColour) {
    y += LINE;
    out << "<rect x=\"10\" y=\"" << number(y - 9) << "\" width=\"10\" height=\"10\" fill=\""
        << STATE_COLOURS[colour % 6] << "\"/><text x=\"26\" y=\"" << number(y) << "\">"
        << tools::xmlText(describeFirmwareStatus(value)) << "</text>\n";
  }
  out << "</g>\n</svg>\n";
}

} // namespace sim::trace
