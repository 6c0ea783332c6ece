/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the project's programs share besides the command-line parser: the
  exit codes, the version, usage errors and the parsing of numbers. Code
  that only checks values includes this header rather than CommandLine.h.

    EXIT_AS_EXPECTED 0      the program did what was asked and found it as expected
    EXIT_NOT_AS_EXPECTED 1  it ran, and what it found was not as expected
    EXIT_USAGE 2            bad or contradictory input, or the report could not be written;
                            nothing was run or nothing counts
**/
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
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

/* A number in decimal or with a 0x prefix, from `min` to `max`. */
inline std::uint64_t parseNumberIn(std::string_view text, std::uint64_t min, std::uint64_t max,
                                   std::string_view what) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < min ||
      value > max) {
    throw UsageError(std::string(what) + ": '" + std::string(text) + "' is not a number from " +
                     std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

/* A number in decimal or with a 0x prefix, at most `max`. */
inline std::uint64_t parseNumber(std::string_view text, std::uint64_t max, std::string_view what) {
  return parseNumberIn(text, 0, max, what);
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
