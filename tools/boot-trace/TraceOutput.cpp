/** @file
  The trace file options of engine-boot.
**/
#include "TraceOutput.h"

#include "TraceWriters.h"

#include <cerrno>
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

bool TraceOutput::open(std::ostream &errors) {
  if (path_.empty()) {
    return true;
  }
  if (format_.empty()) {
    format_ = formatOf(path_);
  }
  file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file_) {
    errors << "engine-boot: cannot write the trace to " << path_ << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

bool TraceOutput::write(SimulatedBoot &boot, const BootResult &result,
                        const std::optional<ExchangeSpan> &exchange, const std::string &title,
                        std::ostream &errors) {
  if (path_.empty()) {
    return true;
  }
  const BootRecording recording = recordBoot(boot, result, exchange);
  if (format_ == "vcd") {
    writeVcd(file_, recording, title);
  } else if (format_ == "chrome") {
    writeChromeTrace(file_, recording, title);
  } else if (format_ == "svg") {
    writeTimelineSvg(file_, recording, title);
  } else {
    writeTextTrace(file_, recording);
  }
  file_.close();
  if (!file_) {
    errors << "engine-boot: writing the trace to " << path_ << " failed\n";
    return false;
  }
  return true;
}

} // namespace sim::trace
