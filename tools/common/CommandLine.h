/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One command-line style for the project's programs: CLI11 options with long
  names, --help and --version, a usage error on standard error with exit
  code 2, and a report that counts only when it reached its reader.

    EXIT_AS_EXPECTED 0      the program did what was asked and found it as expected
    EXIT_NOT_AS_EXPECTED 1  it ran, and what it found was not as expected
    EXIT_USAGE 2            bad or contradictory input, or the report could not be written;
                            nothing was run or nothing counts
**/
#pragma once

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tools {

constexpr int EXIT_AS_EXPECTED = 0;
constexpr int EXIT_NOT_AS_EXPECTED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char *VERSION = ENGINE_PROJECT_VERSION;

/* An error in the input: the program stops before doing anything. */
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

/* A number in decimal or with a 0x prefix, at most `max`. */
inline std::uint64_t parseNumber(std::string_view text, std::uint64_t max, std::string_view what) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max) {
    throw UsageError(std::string(what) + ": '" + std::string(text) + "' is not a number from 0 to " +
                     std::to_string(max));
  }
  return value;
}

/* A plain decimal fraction such as 2.5: no sign, exponent, infinity or NaN,
   so that every accepted text converts to a finite number. */
inline double parseDecimal(std::string_view text, double max, std::string_view what) {
  const auto invalid = [&] {
    return UsageError(std::string(what) + ": '" + std::string(text) + "' is not a number from 0 to " +
                      std::to_string(static_cast<long long>(max)));
  };
  bool digit = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      throw invalid();
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digit || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value > max) {
    throw invalid();
  }
  return value;
}

} // namespace tools
