/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The programs' command lines on CLI11: the one source that includes it.
**/
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace tools {

// Wraps CLI11 in thin handles. Options adds options, flags and groups to a CLI::App and hands back
// an Option, whose setters change the underlying CLI11 option and return the handle so that calls
// chain. CommandLine owns the root app and is itself an Options on it. Parsing fills the variables
// bound by reference, and only then do the `given` queries tell what the user passed.
Option &Option::typeName(const std::string &name) {
  option_->type_name(name);
  return *this;
}

// CLI11 captures the bound variable's value at this call, so the default must be assigned before
// it.
Option &Option::showDefault() {
  option_->capture_default_str();
  return *this;
}

Option &Option::oneOf(std::initializer_list<const char *> choices) {
  option_->check(CLI::IsMember(std::vector<std::string>(choices.begin(), choices.end())));
  return *this;
}

// The dependency runs one way: this option is refused without `other`, while `other` may stand
// alone.
Option &Option::needs(const Option &other) {
  option_->needs(other.option_);
  return *this;
}

Option &Option::once() {
  option_->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return *this;
}

bool Option::given() const {
  return option_->count() != 0;
}

std::string Option::name() const {
  return option_->get_name();
}

Option Options::add(const std::string &names, std::string &value, const std::string &help) {
  return Option(app_->add_option(names, value, help));
}

Option Options::add(const std::string &names, std::vector<std::string> &values, const std::string &help) {
  return Option(app_->add_option(names, values, help));
}

Option Options::flag(const std::string &names, bool &value, const std::string &help) {
  return Option(app_->add_flag(names, value, help));
}

Option Options::flag(const std::string &names, const std::string &help) {
  return Option(app_->add_flag(names, help));
}

Options Options::group(const std::string &title) {
  return Options(app_->add_option_group(title));
}

// The base is built before `root_` exists, so it starts with null and `app_` is set in the body.
CommandLine::CommandLine(const std::string &description, const std::string &name, std::string_view exitCodes)
    : Options(nullptr), root_(std::make_unique<CLI::App>(description, name)) {
  app_ = root_.get();
  root_->set_help_all_flag("--help-all", "Print help for every option group");
  root_->set_version_flag("--version", name + " " + VERSION);
  root_->footer("Exit code: " + std::string(exitCodes));
  root_->failure_message([](const CLI::App *failed, const CLI::Error &e) {
    return failed->get_name() + ": " + e.what() + " (see --help)\n";
  });
}

// Defined here because deleting the app through `unique_ptr` needs the complete CLI::App type.
CommandLine::~CommandLine() = default;

// An empty result means the program goes on; a value is the exit code to stop with. CLI11 reports
// help and version requests as exceptions too, with code 0.
std::optional<int> CommandLine::parse(int argc, char **argv) {
  try {
    root_->parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = root_->exit(e);
    if (code != 0) {
      return EXIT_USAGE;
    }
    /* Help or version text that did not reach its reader is lost as a
       report would be. */
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::cerr << name() << ": the help could not be written\n";
      return EXIT_USAGE;
    }
    return EXIT_AS_EXPECTED;
  }
  return std::nullopt;
}

bool CommandLine::given(const std::string &name) const {
  // The lookup that does not throw lets a name never registered be reported as a programming
  // error, instead of passing for an option not given.
  const CLI::Option *option = root_->get_option_no_throw(name);
  if (option == nullptr) {
    throw std::logic_error("the program asked after " + name + ", an option it did not add");
  }
  return option->count() != 0;
}

const std::string &CommandLine::name() const {
  return root_->get_name();
}

int usageError(const CommandLine &commandLine, const std::string &message) {
  std::cerr << commandLine.name() << ": " << message << "\n";
  return EXIT_USAGE;
}

} // namespace tools
