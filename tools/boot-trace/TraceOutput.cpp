/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace file options of engine-boot.
**/
#include "TraceOutput.h"

#include "CommandLine.h"
#include "TraceWriters.h"

#include <cstring>
#include <ostream>

namespace sim::trace {

namespace {

/* The format a file name asks for, when --trace-format does not say. */
std::string formatOf(const std::string &path) {
  auto endsWith = [&](const char *suffix) {
    const std::size_t n = std::strlen(suffix);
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

} // namespace

void TraceOutput::addOptions(CLI::App &app) {
  auto *group = app.add_option_group("Trace file");
  auto *out =
      group
          ->add_option("--trace-out", path_,
                       "Write the run's register trace to FILE (the format from --trace-format, else from "
                       "the name: .vcd, .json, .svg, anything else text)")
          ->type_name("FILE");
  group
      ->add_option(
          "--trace-format", format_,
          "text (the --trace lines with the steps marked), vcd (waveforms), chrome (trace-event JSON) "
          "or svg (the timeline)")
      ->check(CLI::IsMember({"text", "vcd", "chrome", "svg"}))
      ->needs(out);
}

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

void TraceOutput::write(SimulatedBoot &boot, const RunOutcome &outcome, const std::string &title) {
  if (path_.empty()) {
    return;
  }
  std::vector<ExchangeSpan> exchanges;
  for (const ExchangeReport &x : outcome.exchanges) {
    exchanges.push_back({x.status, x.cost.accesses, x.cost.ticks, x.startTick});
  }
  const BootRecording recording = recordBoot(boot, outcome.boot, exchanges);
  std::ostream &out = file_->open();
  if (format_ == "vcd") {
    writeVcd(out, recording, title);
  } else if (format_ == "chrome") {
    writeChromeTrace(out, recording, title);
  } else if (format_ == "svg") {
    writeTimelineSvg(out, recording, title);
  } else {
    writeTextTrace(out, recording);
  }
  /* A device or pipe that refuses the trace says so before the report. */
  file_->finish();
}

} // namespace sim::trace
