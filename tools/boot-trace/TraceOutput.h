/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace file of engine-boot: the `--trace-out FILE` and `--trace-format`
  options, and the writing of the file after the run.
**/
#pragma once

#include "BootRecording.h"
#include "Run.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <string>

namespace sim::trace {

class TraceOutput {
public:
  TraceOutput() = default;
  TraceOutput(const TraceOutput &) = delete;
  TraceOutput &operator=(const TraceOutput &) = delete;
  /* A file opened but never written (the run stopped on an error) is removed. */
  ~TraceOutput();

  /* Registers the options on the program's command line. */
  void addOptions(CLI::App &app);

  /* After the input is read: opens the file, so that a path that cannot be
     written stops the program before the boot. Throws tools::UsageError. */
  void open();

  /* Writes the trace of the finished run; does nothing without --trace-out.
     Throws tools::UsageError when the file could not be written. */
  void write(SimulatedBoot &boot, const RunOutcome &outcome, const std::string &title);

private:
  std::string path_;
  std::string format_;
  std::ofstream file_;
  bool opened_ = false;
  bool written_ = false;
};

} // namespace sim::trace
