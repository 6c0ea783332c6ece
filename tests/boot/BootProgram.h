/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Running the built programs as a user runs them: a shell command with the
  arguments, its output and exit code.
**/
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <vector>

#ifndef ENGINE_BOOT_PATH
#error "ENGINE_BOOT_PATH must name the engine-boot program"
#endif

namespace boot_program {

struct BootRun {
  int exitCode = -1;  /* -1 when the program did not exit normally */
  std::string output; /* standard output and standard error */
};

/* Runs a program with the arguments; `redirect` says where its output goes
   (by default both streams into the result). */
inline BootRun runProgram(const std::string &program, const std::vector<std::string> &args,
                          const std::string &redirect = " 2>&1") {
  std::string command = "'" + program + "'";
  for (const std::string &arg : args) {
    command += " '" + arg + "'";
  }
  command += redirect;
  BootRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline BootRun engineBoot(const std::vector<std::string> &args) {
  return runProgram(ENGINE_BOOT_PATH, args);
}

/* A row of a table of runs: the program's arguments, the exit code they
   must give and texts the output must show. */
struct RunCase {
  const char *what;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> shown;
};

inline std::ostream &operator<<(std::ostream &out, const RunCase &c) {
  return out << c.what;
}

inline void expectEngineBootShows(const RunCase &c) {
  const BootRun run = engineBoot(c.args);
  ASSERT_EQ(run.exitCode, c.exitCode) << run.output;
  for (const std::string &text : c.shown) {
    EXPECT_THAT(run.output, ::testing::HasSubstr(text));
  }
}

/* The text of one section of the report, from its title to the next blank line. */
inline std::string section(const std::string &report, const std::string &title) {
  const auto start = report.find("\n" + title + "\n");
  if (start == std::string::npos) {
    return {};
  }
  const auto end = report.find("\n\n", start + 1);
  return report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

} // namespace boot_program
