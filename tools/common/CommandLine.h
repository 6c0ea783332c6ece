/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One command-line style for the project's programs: CLI11 options with long
  names, --help and --version, a usage error as one line on standard error
  with exit code 2 (the codes are in CommandLineValues.h), and a report that
  counts only when it reached its reader, with the files of the run replaced
  only then.
**/
#pragma once

#include "CommandLineValues.h"
#include "OutputFile.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

/* --help, --help-all and --version, and the exit codes in the help's footer. */
inline void setUpCommandLine(CLI::App &app, std::string_view exitCodes) {
  app.set_help_all_flag("--help-all", "Print help for every option group");
  app.set_version_flag("--version", std::string(app.get_name()) + " " + VERSION);
  app.footer("Exit code: " + std::string(exitCodes));
  app.failure_message([](const CLI::App *failed, const CLI::Error &e) {
    return failed->get_name() + ": " + e.what() + " (see --help)\n";
  });
}

/* Parses the command line. Returns the exit code to leave with when the
   program should stop here (help, version, or a usage error), else nothing. */
inline std::optional<int> parseCommandLine(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    if (code != 0) {
      return EXIT_USAGE;
    }
    /* Help or version text that did not reach its reader is lost as a
       report would be. */
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::cerr << app.get_name() << ": the help could not be written\n";
      return EXIT_USAGE;
    }
    return EXIT_AS_EXPECTED;
  }
  return std::nullopt;
}

/* A usage error found after parsing, said the way CLI11 says its own. */
inline int usageError(const CLI::App &app, const std::string &message) {
  std::cerr << app.get_name() << ": " << message << "\n";
  return EXIT_USAGE;
}

/* Where a program's report goes: standard output, or the file of
   --output, which is replaced only when the whole report was written. */
class ReportOutput {
public:
  void addOption(CLI::App &app) {
    app.add_option("--output,-o", path_,
                   "Write the report to FILE in place of standard output; an existing file is replaced only "
                   "when the whole report was written")
        ->type_name("FILE");
  }
  /* Before anything runs; touches nothing. Throws UsageError. */
  void check() {
    if (!path_.empty()) {
      file_.emplace(path_, "the report");
      file_->check();
    }
  }
  /* After check(): whether the report would replace the same file. */
  bool replacesTheSameFileAs(const OutputFile *other) const {
    return file_ && other != nullptr && file_->replacesTheSameFileAs(*other);
  }
  /* After the run. Throws UsageError. */
  std::ostream &stream() {
    if (!file_) {
      return std::cout;
    }
    if (!opened_) {
      file_->open();
      opened_ = true;
    }
    return file_->stream();
  }
  void finish() {
    if (file_) {
      stream();
      file_->finish();
      return;
    }
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      throw UsageError("the report could not be written");
    }
  }
  void commit() {
    if (file_) {
      file_->commit();
    }
  }
  void abandon() {
    if (file_) {
      file_->abandon();
    }
  }

private:
  std::string path_;
  std::optional<OutputFile> file_;
  bool opened_ = false;
};

/* Ends the run: the report and the files written, then each file put in
   place. A report or a file that did not reach its place is an error, and
   then no file of the run replaces what its path named. Null files are
   those not asked for. */
inline int finishRun(const CLI::App &app, ReportOutput &report, int code,
                     std::initializer_list<OutputFile *> files = {}) {
  try {
    for (OutputFile *file : files) {
      if (file != nullptr) {
        file->finish();
      }
    }
    report.finish();
    for (OutputFile *file : files) {
      if (file != nullptr) {
        file->commit();
      }
    }
    report.commit();
  } catch (const UsageError &e) {
    for (OutputFile *file : files) {
      if (file != nullptr) {
        file->abandon();
      }
    }
    report.abandon();
    std::cerr << app.get_name() << ": " << e.what() << "\n";
    return EXIT_USAGE;
  }
  return code;
}

} // namespace tools
