/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace file of engine-boot: the `--trace-out FILE` and `--trace-format`
  options, and the writing of the file after the run.
**/
#pragma once

#include "BootRecording.h"
#include "CommandLine.h"
#include "OutputFile.h"
#include "Run.h"

#include <optional>
#include <string>

namespace sim::trace {

class TraceOutput {
public:
  /* Registers the options on the program's command line. */
  void addOptions(tools::Options &options);

  /* After the input is read and before the boot: a path that cannot take
     the file stops the program here, with nothing touched. Throws
     tools::UsageError. */
  void check();

  /* Writes the trace of the finished run, beside its target or in place
     (see OutputFile); does nothing without --trace-out. The program puts it
     in place with the report (tools::finishRun). Throws tools::UsageError. */
  void write(SimulatedBoot &boot, const RunOutcome &outcome, const std::string &title);

  /* The file, for tools::finishRun; null without --trace-out. */
  tools::OutputFile *file() { return file_ ? &*file_ : nullptr; }

private:
  std::string path_;
  std::string format_;
  std::optional<tools::OutputFile> file_;
};

} // namespace sim::trace
