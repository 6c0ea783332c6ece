/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace file options of engine-boot.
**/
#include "TraceOutput.h"

#include "CommandLine.h"
#include "TraceWriters.h"
#include "VirtualClock.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace sim::trace {

namespace {

/* The format a file name asks for, when --trace-format does not say. */
std::string formatOf(const std::string &path) {
  // The match is case-sensitive: "run.vcd" gives vcd, but "run.VCD" falls through to text.
  auto endsWith = [&](const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    // The size test must come first: for a path shorter than the suffix, `path.size() - n` would
    // wrap round and `compare` would throw.
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (endsWith(".vcd")) {
    return "vcd";
  }
  if (endsWith(".json")) {
    return "chrome";
  }
  if (endsWith(".svg")) {
    return "svg";
  }
  return "text";
}

std::string ms(std::uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", ticksToMilliseconds(ticks));
  return text;
}

/* How the run ended, for the top of the timeline: the entry's result, what
   it published, the exchanges', the verdict. */
std::vector<std::string> outcomeLines(const RunOutcome &o) {
  const BootResult &r = o.boot;
  std::vector<std::string> lines;
  lines.push_back("entry returned " + std::string(statusName(r.status)) + " at " + ms(r.endTick) + ": " +
                  r.outcome);
  std::string published;
  for (const InstalledPpi &ppi : r.installed) {
    published += (published.empty() ? "" : ", ") + ppi.name + " installed at " + ms(ppi.tick);
  }
  // The status byte is optional, and a byte of 0 is still a byte that was published, so the test
  // is for presence and not for value. "; " is put in front only if a PPI was listed before it.
  if (r.statusByte) {
    published += (published.empty() ? "" : "; ") + std::string("status byte ") +
                 std::to_string(*r.statusByte) +
                 (*r.statusByte == 1 ? " (bring-up complete)" : " (bring-up not complete)");
  } else {
    published += (published.empty() ? "" : "; ") + std::string("no status PPI");
  }
  published += r.statusHob ? "; status HOB created" : "; no status HOB";
  lines.push_back(published);
  if (!o.exchanges.empty()) {
    std::string results;
    // Folds neighbouring exchanges with equal status into one entry; equal results that are not
    // adjacent stay apart, which keeps the order readable. With statuses A, A, B the first pass
    // finds `same` 2 and moves `i` to 2, the second finds 1, and the text is "A (x2), then B".
    for (std::size_t i = 0; i < o.exchanges.size();) {
      std::size_t same = 1;
      while (i + same < o.exchanges.size() && o.exchanges[i + same].status == o.exchanges[i].status) {
        ++same;
      }
      results += (results.empty() ? "" : ", then ") + std::string(statusName(o.exchanges[i].status)) +
                 (same > 1 ? " (x" + std::to_string(same) + ")" : "");
      i += same;
    }
    lines.push_back(std::to_string(o.exchanges.size()) +
                    (o.exchanges.size() == 1 ? " exchange: " : " exchanges: ") + results +
                    "; the run ended at " + ms(o.endTick));
  } else {
    lines.emplace_back(r.service ? "no exchange made" : "no exchange: the message service was not published");
  }
  // Only the first mismatch is shown here, however many there are.
  lines.push_back(o.mismatches.empty() ? "verdict: as expected"
                                       : "verdict: NOT as expected: " + o.mismatches.front());
  return lines;
}

} // namespace

// The options are bound to `path_` and `format_` by reference, so this object must stay alive and
// in place until the command line has been parsed.
void TraceOutput::addOptions(tools::Options &options) {
  tools::Options group = options.group("Trace file");
  const tools::Option out =
      group
          .add("--trace-out", path_,
               "Write the run's register trace to FILE (the format from --trace-format, "
               "else from the name: .vcd, .json, .svg, anything else text)")
          .typeName("FILE");
  group
      .add(
          "--trace-format", format_,
          "text (the --trace lines with the steps marked), vcd (waveforms), chrome (trace-event JSON) or svg "
          "(the timeline)")
      .oneOf({"text", "vcd", "chrome", "svg"})
      .needs(out);
}

// Settles the format and creates `file_`, both of which `write` relies on. Without a path `file_`
// stays empty, so `file()` returns null.
void TraceOutput::check() {
  if (path_.empty()) {
    return;
  }
  if (format_.empty()) {
    format_ = formatOf(path_);
  }
  file_.emplace(path_, "the trace");
  file_->check();
}

// With a path given, `check` must have run first, because `file_` is dereferenced here without a
// test.
void TraceOutput::write(SimulatedBoot &boot, const RunOutcome &outcome, const std::string &title) {
  if (path_.empty()) {
    return;
  }
  std::vector<ExchangeSpan> exchanges;
  for (const ExchangeReport &x : outcome.exchanges) {
    exchanges.push_back({x.status, x.cost.accesses, x.cost.ticks, x.startTick});
  }
  // The recording is made before the file is opened, so an exception from `recordBoot` leaves the
  // output unopened.
  const BootRecording recording = recordBoot(boot, outcome.boot, exchanges);
  std::ostream &out = file_->open();
  if (format_ == "vcd") {
    writeVcd(out, recording, title);
  } else if (format_ == "chrome") {
    writeChromeTrace(out, recording, title);
  } else if (format_ == "svg") {
    writeTimelineSvg(out, recording, title, outcomeLines(outcome));
  } else {
    // Only "text" gets here: `oneOf` limits what the user can give, and `check` replaces an empty
    // format. This writer takes no title.
    writeTextTrace(out, recording);
  }
  /* A device or pipe that refuses the trace says so before the report. */
  file_->finish();
}

} // namespace sim::trace
