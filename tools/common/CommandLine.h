/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One command-line style for the project's programs: options with long
  names, --help and --version, a usage error as one line on standard error
  with exit code 2 (the codes are in CommandLineValues.h), and a report that
  counts only when it reached its reader, with the files of the run replaced
  only then.

  The programs describe their options here and never include the
  command-line library: it lives in CommandLine.cpp alone. Every source that
  includes the library compiles its code again (its validators are objects
  defined in the header), a few seconds a source.
**/
#pragma once

#include "CommandLineValues.h"
#include "OutputFile.h"

#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tools {

/* An option just added, to say more of it; after parsing, whether it was
   given. A handle: the command line owns the option. */
class Option {
public:
  explicit Option(CLI::Option *option) : option_(option) {}
  /* The value's name in --help (FILE, N, TICKS). */
  Option &typeName(const std::string &name);
  /* --help shows the value the option's variable holds now. */
  Option &showDefault();
  /* A value other than these is a usage error. */
  Option &oneOf(std::initializer_list<const char *> choices);
  /* Given without the other option, a usage error. */
  Option &needs(const Option &other);
  /* One value, and the option given at most once. */
  Option &once();
  bool given() const;
  std::string name() const;

private:
  CLI::Option *option_;
};

/* Where options are added: the command line, or a group of it that --help
   shows under its own title. Values are kept as given: the programs parse
   numbers themselves (CommandLineValues.h), to say what was wrong. */
class Options {
public:
  Option add(const std::string &names, std::string &value, const std::string &help);
  /* Takes every value given, in order. */
  Option add(const std::string &names, std::vector<std::string> &values, const std::string &help);
  Option flag(const std::string &names, bool &value, const std::string &help);
  /* A flag the program asks after with Option::given(). */
  Option flag(const std::string &names, const std::string &help);
  Options group(const std::string &title);

protected:
  explicit Options(CLI::App *app) : app_(app) {}
  CLI::App *app_;
};

/* A program's command line: its description and name for --help, --help-all
   and --version, and the exit codes in the help's footer. */
class CommandLine : public Options {
public:
  CommandLine(const std::string &description, const std::string &name, std::string_view exitCodes);
  ~CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  /* Parses the command line. Returns the exit code to leave with when the
     program should stop here (help, version, or a usage error), else
     nothing. */
  std::optional<int> parse(int argc, char **argv);
  /* After parse(): whether the option of this name (one the program added)
     was given. */
  bool given(const std::string &name) const;
  const std::string &name() const;

private:
  std::unique_ptr<CLI::App> root_;
};

/* A usage error found after parsing, said the way the parser says its own. */
int usageError(const CommandLine &commandLine, const std::string &message);

/* Where a program's report goes: standard output, or the file of
   --output, which is replaced only when the whole report was written. */
class ReportOutput {
public:
  void addOption(Options &options) {
    options
        .add("--output,-o", path_,
             "Write the report to FILE in place of standard output; an existing file is replaced only "
             "when the whole report was written")
        .typeName("FILE");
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
inline int finishRun(const CommandLine &commandLine, ReportOutput &report, int code,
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
    std::cerr << commandLine.name() << ": " << e.what() << "\n";
    return EXIT_USAGE;
  }
  return code;
}

} // namespace tools
