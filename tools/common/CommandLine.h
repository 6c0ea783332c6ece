/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One command-line style for the project's programs: CLI11 options with long
  names, --help and --version, a usage error on standard error with exit
  code 2 (the codes are in CommandLineValues.h), and a report that counts
  only when it reached its reader.
**/
#pragma once

#include "CommandLineValues.h"

#include <CLI/CLI.hpp>

#include <cstdio>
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
    return failed->get_name() + ": " + e.what() + "\nRun with --help for more information.\n";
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
  std::cerr << app.get_name() << ": " << message << "\nRun with --help for more information.\n";
  return EXIT_USAGE;
}

/* Flushes the report; a report that did not reach its reader (a full disk,
   a closed pipe) is an error, not a result. */
inline int finishReport(const CLI::App &app, std::ostream &out, int code) {
  out.flush();
  if (!out || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::cerr << app.get_name() << ": the report could not be written\n";
    return EXIT_USAGE;
  }
  return code;
}

} // namespace tools
