/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  engine-boot: boots the engine interface module on the simulated platform
  and prints a boot report. A scenario (a named one of the scenario folder,
  or a file of one's own) describes the platform, the engine's faults and
  what the boot should end with; options change the platform on top of it
  and --expect states the outcome. After a boot that published the message
  service, the example consumer exchanges a message through it.

  Exit code: 0 when the run ended as expected, 1 when it did not, 2 for bad
  or contradictory input or a report that could not be written.
**/
#include "CommandLine.h"
#include "Report.h"
#include "Run.h"
#include "ScenarioFile.h"
#include "Settings.h"
#include "TraceOutput.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace sim {
namespace {

using tools::EXIT_AS_EXPECTED;
using tools::EXIT_NOT_AS_EXPECTED;
using tools::EXIT_USAGE;
using tools::UsageError;

/* ---- Which run ------------------------------------------------------------ */

struct Choice {
  std::string scenario;
  std::string scenarioFile;
  std::string scenarioFolder;
  bool list = false;
};

void addChoiceOptions(CLI::App &app, Choice &c) {
  app.add_option("--scenario,-s", c.scenario,
                 "A named scenario: the platform and its expected outcome (default: default; see "
                 "--list-scenarios)")
      ->type_name("NAME");
  app.add_option("--scenario-file", c.scenarioFile, "A scenario file of one's own (TOML, as in scenarios/)")
      ->type_name("FILE");
  app.add_option("--scenario-folder", c.scenarioFolder,
                 "Where the named scenarios are (default: " + defaultScenarioFolder().string() + ")")
      ->type_name("DIR");
  app.add_flag("--list-scenarios", c.list, "List the named scenarios with their expected outcome");
}

/* ---- What the report is --------------------------------------------------- */

struct ReportChoice {
  std::string format = "text";
  bool json = false;
  bool trace = false;
};

void addReportOptions(CLI::App &app, ReportChoice &r) {
  app.add_option("--report", r.format, "The report as text or as one JSON document")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("text|json");
  app.add_flag("--json", r.json, "The same as --report json");
  app.add_flag("--trace", r.trace, "Print the register trace (poll loops collapsed) in the text report");
}

/* ---- The settings, from the one table ------------------------------------ */

struct CommandLineSettings {
  std::map<std::string, std::vector<std::string>> values; /* section.key */
  std::map<std::string, CLI::Option *> options;
  std::vector<std::string> expectations; /* --expect KEY=VALUE */
};

std::string engineFaultList() {
  std::string text = "Engine faults (--engine-fault NAME[@WHEN]), what each changes and when it shows:\n";
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    char name[40];
    std::snprintf(name, sizeof name, "  %-28s ", info.Name);
    text +=
        name + std::string(info.Changes) + "\n" + std::string(31, ' ') + "shows " + info.TakesEffect + "\n";
  }
  return text;
}

void addSettingOptions(CLI::App &app, CommandLineSettings &c) {
  for (const SettingSection &section : settingSections()) {
    if (std::string_view(section.name) == "expect") {
      continue;
    }
    CLI::App *group = app.add_option_group(section.group);
    for (const Setting &s : settings()) {
      if (std::string_view(s.section) != section.name) {
        continue;
      }
      const std::string key = std::string(s.section) + "." + s.key;
      const std::string name = "--" + std::string(s.key);
      CLI::Option *option = nullptr;
      if (s.kind == SettingKind::Flag) {
        option = group->add_flag(name, s.help);
      } else {
        option = group->add_option(name, c.values[key], s.help)->type_name(s.typeName);
        if (s.kind == SettingKind::Value) {
          option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        }
      }
      c.options[key] = option;
    }
  }
  std::string keys;
  for (const std::string &key : expectationKeys()) {
    keys += (keys.empty() ? "" : ", ") + key;
  }
  app.add_option_group("Expected outcome")
      ->add_option("--expect", c.expectations,
                   "State part of the outcome, in place of the scenario's: KEY=VALUE with KEY one of " +
                       keys + "; e.g. status=EFI_TIMEOUT, service=no, exchange=EFI_NO_RESPONSE")
      ->type_name("KEY=VALUE");
}

/* Applies the command line on top of the scenario; notes which options
   changed its platform or exchange. */
void applyCommandLine(const CommandLineSettings &c, RunDescription &run) {
  GivenSettings given;
  for (const auto &[key, option] : c.options) {
    if (option->count() == 0) {
      continue;
    }
    const Setting &setting = *findSetting(key.substr(0, key.find('.')), key.substr(key.find('.') + 1));
    given[key] = setting.kind == SettingKind::Flag ? std::vector<std::string>{"true"} : c.values.at(key);
    std::string shown = "--" + std::string(setting.key);
    for (const std::string &value : given[key]) {
      shown += setting.kind == SettingKind::Flag ? "" : " " + value;
    }
    run.changedBy.push_back(shown);
  }
  for (const std::string &text : c.expectations) {
    const auto equals = text.find('=');
    const std::string key = text.substr(0, equals);
    if (equals == std::string::npos || findSetting("expect", key) == nullptr) {
      std::string keys;
      for (const std::string &k : expectationKeys()) {
        keys += (keys.empty() ? "" : ", ") + k;
      }
      throw UsageError("--expect: '" + text + "' is not KEY=VALUE with KEY one of " + keys);
    }
    if (given.contains("expect." + key)) {
      throw UsageError("--expect: " + key + " is stated twice");
    }
    given["expect." + key] = {text.substr(equals + 1)};
  }
  applySettings(run, given, [](const std::string &key) {
    return Stated{key.starts_with("expect.") ? "--expect on the command line" : "on the command line"};
  });
  /* No exchange asked for: there is no exchange result to compare. */
  if (run.consumer.count == 0 && run.expect.exchange && run.expect.exchange->value &&
      !given.contains("expect.exchange")) {
    run.expect.exchange.reset();
  }
}

/* A PEI failure asked for that the run never reached would leave the
   report describing a fault that did not happen. */
void checkFailuresReached(const CallFailures &failures, std::size_t calls, const char *option,
                          const char *service) {
  for (unsigned call : failures.calls) {
    if (call > calls) {
      throw UsageError(std::string(option) + " " + std::to_string(call) + ": the run makes only " +
                       std::to_string(calls) + " " + service + " call" + (calls == 1 ? "" : "s") +
                       ", so no call " + std::to_string(call) + " fails");
    }
  }
}

int run(int argc, char **argv) {
  CLI::App app{"Boots the engine interface module on the simulated platform and prints a boot report.",
               "engine-boot"};
  tools::setUpCommandLine(app, "0 when the run ends as expected, 1 when it does not, 2 for bad or "
                               "contradictory input or a report that could not be written.\n\n" +
                                   engineFaultList());
  Choice choice;
  addChoiceOptions(app, choice);
  ReportChoice report;
  addReportOptions(app, report);
  CommandLineSettings commandLine;
  addSettingOptions(app, commandLine);
  trace::TraceOutput traceOutput;
  traceOutput.addOptions(app);
  if (const auto code = tools::parseCommandLine(app, argc, argv)) {
    return *code;
  }

  try {
    const bool json = report.json || report.format == "json";
    if (report.json && app.get_option("--report")->count() != 0 && report.format != "json") {
      throw UsageError("--json and --report " + report.format + " contradict each other");
    }
    if (json && report.trace) {
      throw UsageError("--trace prints into the text report; it does not go with a JSON report");
    }
    if (!choice.scenario.empty() && !choice.scenarioFile.empty()) {
      throw UsageError("--scenario and --scenario-file each choose the run; give one");
    }
    const std::filesystem::path folder = choice.scenarioFolder.empty()
                                             ? defaultScenarioFolder()
                                             : std::filesystem::path(choice.scenarioFolder);

    if (choice.list) {
      std::vector<std::string> given;
      for (const auto &[key, option] : commandLine.options) {
        if (option->count() != 0) {
          given.push_back(option->get_name());
        }
      }
      for (const char *name : {"--scenario", "--scenario-file", "--trace", "--trace-out"}) {
        if (app.get_option_no_throw(name) != nullptr && app.get_option_no_throw(name)->count() != 0) {
          given.emplace_back(name);
        }
      }
      if (!commandLine.expectations.empty()) {
        given.emplace_back("--expect");
      }
      if (!given.empty()) {
        throw UsageError("--list-scenarios lists and boots nothing; " + given.front() +
                         " does not go with it");
      }
      const std::vector<RunDescription> runs = readScenarioFolder(folder);
      if (json) {
        std::cout << jsonScenarioList(runs).dump(2) << "\n";
      } else {
        printScenarioList(std::cout, runs);
      }
      return tools::finishReport(app, std::cout, EXIT_AS_EXPECTED);
    }

    RunDescription description;
    if (!choice.scenarioFile.empty()) {
      loadScenarioFile(choice.scenarioFile, description);
    } else {
      description = findNamedScenario(folder, choice.scenario.empty() ? "default" : choice.scenario);
    }
    applyCommandLine(commandLine, description);
    traceOutput.open();

    Run run(description);
    const RunOutcome &outcome = run.outcome();
    checkFailuresReached(description.scenario.poolFailures, run.boot().foundation().callCount("AllocatePool"),
                         "--fail-pool", "AllocatePool");
    checkFailuresReached(description.scenario.hobFailures, run.boot().foundation().callCount("CreateHob"),
                         "--fail-hob", "CreateHob");
    traceOutput.write(run.boot(), outcome, "engine-boot, scenario " + description.scenario.name);

    if (json) {
      std::cout << jsonReport(description, outcome).dump(2) << "\n";
    } else {
      printPlatform(std::cout, description);
      printBootReport(std::cout, outcome.boot);
      for (std::size_t i = 0; i < outcome.exchanges.size(); ++i) {
        printExchange(std::cout, outcome.exchanges[i], static_cast<unsigned>(i + 1));
      }
      printEngineSide(std::cout, outcome.engine);
      if (report.trace) {
        std::cout << "\nRegister trace: the boot's " << outcome.boot.accesses << " accesses";
        if (!outcome.exchanges.empty()) {
          std::cout << ", then the exchanges' " << outcome.endAccesses - outcome.boot.accesses;
        }
        std::cout << "\n";
        run.boot().printTrace(std::cout);
      }
      printVerdict(std::cout, description, outcome);
    }
    return tools::finishReport(app, std::cout,
                               outcome.mismatches.empty() ? EXIT_AS_EXPECTED : EXIT_NOT_AS_EXPECTED);
  } catch (const UsageError &e) {
    return tools::usageError(app, e.what());
  }
}

} // namespace
} // namespace sim

int main(int argc, char **argv) {
  return sim::run(argc, argv);
}
