/** @file
  The trace file of engine-boot: the `--trace-out FILE` and `--trace-format`
  options, and the writing of the file after the boot and the exchange.
**/
#pragma once

#include "BootRecording.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iosfwd>
#include <optional>
#include <string>

namespace sim::trace {

class TraceOutput {
public:
  /* Registers the options on the program's command line. */
  void addOptions(CLI::App &app);

  /* After parsing: opens the file, so that a path that cannot be written
     fails before the boot. False, with a message, when it cannot. */
  bool open(std::ostream &errors);

  /* Writes the trace of the finished run; false, with a message, when the
     file could not be written. Does nothing without --trace-out. */
  bool write(SimulatedBoot &boot, const BootResult &result, const std::optional<ExchangeSpan> &exchange,
             const std::string &title, std::ostream &errors);

private:
  std::string path_;
  std::string format_;
  std::ofstream file_;
};

} // namespace sim::trace
