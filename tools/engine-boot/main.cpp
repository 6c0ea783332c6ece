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
  // Empty means not given; run() then looks up the scenario named "default". Keeping the default
  // out of this field lets run() see whether the user also chose a file.
  std::string scenario;
  std::string scenarioFile;
  // Empty selects defaultScenarioFolder().
  std::string scenarioFolder;
  bool list = false;
};

// The options are bound to the fields of `c`, which run() reads once parsing is done, so `c` has
// to outlive the parser's use of it.
void addChoiceOptions(tools::Options &options, Choice &c) {
  options
      .add("--scenario,-s", c.scenario,
           "A named scenario: the platform and its expected outcome (default: default; see "
           "--list-scenarios)")
      .typeName("NAME");
  options.add("--scenario-file", c.scenarioFile, "A scenario file of one's own (TOML, as in scenarios/)")
      .typeName("FILE");
  options
      .add("--scenario-folder", c.scenarioFolder,
           "Where the named scenarios are (default: " + defaultScenarioFolder().string() + ")")
      .typeName("DIR");
  options.flag("--list-scenarios", c.list, "List the named scenarios with their expected outcome");
}

/* ---- What the report is --------------------------------------------------- */

struct ReportChoice {
  std::string format = "text";
  // A second way to ask for what `format` says; run() merges the two and refuses them when they
  // disagree.
  bool json = false;
  bool trace = false;
};

void addReportOptions(tools::Options &options, ReportChoice &r) {
  options.add("--report", r.format, "The report as text or as one JSON document")
      .oneOf({"text", "json"})
      .typeName("text|json");
  options.flag("--json", r.json, "The same as --report json");
  options.flag("--trace", r.trace, "Print the register trace (poll loops collapsed) in the text report");
}

/* ---- The settings, from the one table ------------------------------------ */

struct CommandLineSettings {
  // The options are bound to the vectors in this map while it is still growing. That works because
  // inserting into a std::map leaves references to its other elements valid; a container that
  // moves its elements would break the binding.
  std::map<std::string, std::vector<std::string>> values; /* section.key */
  // Kept under the same keys as `values`, so that applyCommandLine can ask each option whether it
  // was given. Flags appear only here, as they carry no value.
  std::map<std::string, tools::Option> options;
  std::vector<std::string> expectations; /* --expect KEY=VALUE */
};

std::string engineFaultList() {
  std::string text = "Engine faults (--engine-fault NAME[@WHEN]), what each changes and when it shows:\n";
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    char name[40];
    // The name column is 2 + 28 + 1 = 31 characters wide, the same as the run of spaces that
    // indents the "shows" line. A name over 28 characters would push its text out of line, and
    // snprintf cuts what does not fit the buffer.
    std::snprintf(name, sizeof name, "  %-28s ", info.Name);
    text +=
        name + std::string(info.Changes) + "\n" + std::string(31, ' ') + "shows " + info.TakesEffect + "\n";
  }
  return text;
}

void addSettingOptions(tools::Options &options, CommandLineSettings &c) {
  for (const SettingSection &section : settingSections()) {
    // The expectations are not options of their own: expect and chipset both have a
    // function-disable, and an option name carries no section. They are gathered under --expect
    // below.
    if (std::string_view(section.name) == "expect") {
      continue;
    }
    tools::Options group = options.group(section.group);
    for (const Setting &s : settings()) {
      if (std::string_view(s.section) != section.name) {
        continue;
      }
      // The key keeps the section while the option name drops it, so keys must be unique across
      // all sections other than expect.
      const std::string key = std::string(s.section) + "." + s.key;
      const std::string name = "--" + std::string(s.key);
      if (s.kind == SettingKind::Flag) {
        c.options.emplace(key, group.flag(name, s.help));
        continue;
      }
      // Indexing with [] creates the empty vector that the option is bound to, so each option with
      // a value has an entry in `values` whether or not it is used.
      tools::Option option = group.add(name, c.values[key], s.help).typeName(s.typeName);
      if (s.kind == SettingKind::Value) {
        option.once();
      }
      c.options.emplace(key, option);
    }
  }
  std::string keys;
  for (const std::string &key : expectationKeys()) {
    keys += (keys.empty() ? "" : ", ") + key;
  }
  options.group("Expected outcome")
      .add("--expect", c.expectations,
           "State part of the outcome, in place of the scenario's: KEY=VALUE with KEY one of " + keys +
               "; e.g. status=EFI_TIMEOUT, service=no, exchange=EFI_NO_RESPONSE, "
               "exchange=EFI_SUCCESS,EFI_TIMEOUT (one per exchange), exchange.2=EFI_TIMEOUT")
      .typeName("KEY=VALUE");
}

/* Applies the command line on top of the scenario; notes which options
   changed its platform or exchange. */
void applyCommandLine(const CommandLineSettings &c, RunDescription &run) {
  // Translates the command line into the form that applySettings takes, applies it, and then trims
  // the expectations that came from the scenario. It must run after the scenario is loaded, or the
  // scenario would overwrite the user's choices.
  GivenSettings given;
  // The map is sorted by "section.key", so changedBy lists the options in that order and not as
  // they were typed.
  for (const auto &[key, option] : c.options) {
    if (!option.given()) {
      continue;
    }
    // The lookup cannot fail, because addSettingOptions took these keys from the same table.
    const Setting &setting = *findSetting(key.substr(0, key.find('.')), key.substr(key.find('.') + 1));
    // A flag has no value to copy, so its presence is written as the "true" that the flag settings
    // parse.
    given[key] = setting.kind == SettingKind::Flag ? std::vector<std::string>{"true"} : c.values.at(key);
    // Rebuilds the option as readable text for changedBy: a list with the values 1 and 3 shows as
    // "--fail-pool 1 3", a flag as its name alone.
    std::string shown = "--" + std::string(setting.key);
    for (const std::string &value : given[key]) {
      shown += setting.kind == SettingKind::Flag ? "" : " " + value;
    }
    run.changedBy.push_back(shown);
  }
  bool allExchanges = false;
  for (const std::string &text : c.expectations) {
    const auto equals = text.find('=');
    // Without an '=' the whole text becomes the key; the branches below test `equals` before they
    // use what follows it.
    std::string key = text.substr(0, equals);
    /* exchange.N=NAME states exchange N; exchange=NAME,NAME one per exchange. */
    if (equals != std::string::npos && key.starts_with("exchange.")) {
      // The 9 skips "exchange.", so "exchange.2=EFI_TIMEOUT" is passed on as "2=EFI_TIMEOUT", the
      // numbered form that expectExchanges reads. The range and any repeated number are checked
      // there.
      given["expect.exchange"].push_back(key.substr(9) + "=" + text.substr(equals + 1));
      continue;
    }
    if (key == "exchange" && equals != std::string::npos) {
      // Only the form without a number is limited to one use. Two of them would otherwise run
      // together into one longer list.
      if (allExchanges) {
        throw UsageError("--expect: exchange is stated twice");
      }
      allExchanges = true;
      std::string rest = text.substr(equals + 1);
      // Cuts off one name per comma. "EFI_SUCCESS,EFI_TIMEOUT" adds EFI_SUCCESS here and leaves
      // EFI_TIMEOUT for the line after the loop, which also handles a single name without commas.
      for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
        given["expect.exchange"].push_back(rest.substr(0, comma));
      }
      given["expect.exchange"].push_back(rest);
      continue;
    }
    // A bare "exchange" without '=' also arrives here, since both branches above require one.
    if (equals == std::string::npos || findSetting("expect", key) == nullptr) {
      std::string keys;
      for (const std::string &k : expectationKeys()) {
        keys += (keys.empty() ? "" : ", ") + k;
      }
      throw UsageError("--expect: '" + text + "' is not KEY=VALUE with KEY one of " + keys +
                       " or exchange.N");
    }
    // An ordinary key has a single value, so its presence in `given` already shows a repetition.
    if (given.contains("expect." + key)) {
      throw UsageError("--expect: " + key + " is stated twice");
    }
    given["expect." + key] = {text.substr(equals + 1)};
  }
  applySettings(run, given, [](const std::string &key) {
    return Stated{key.starts_with("expect.") ? "--expect on the command line" : "on the command line"};
  });
  /* The scenario's expectation of exchanges the command line no longer asks
     for has nothing to compare. */
  if (!given.contains("expect.exchange")) {
    // A scenario that expects "none" has an empty value and is kept, because with a count of 0
    // that expectation can still be compared.
    if (run.consumer.count == 0 && run.expect.exchange && run.expect.exchange->value) {
      run.expect.exchange.reset();
    }
    // With a count of 2, the scenario's entries for exchanges 1 and 2 stay and the one for
    // exchange 3 goes.
    std::erase_if(run.expect.exchangeAt, [&](const auto &at) { return at.first > run.consumer.count; });
    // With a new count the scenario's list no longer has to match it in length; its remaining
    // entries stand as single statements. A list of two under "--exchanges 3" thus leaves the
    // third exchange without one of its own.
    if (run.expect.exchangeList && given.contains("consumer.exchanges")) {
      run.expect.exchangeList = false;
    }
  }
}

/* An expectation of exchange N where the run makes fewer, or a list of
   results for another number of exchanges, can never be met. */
void checkExchangesExpected(const RunDescription &run) {
  // Has to run on the final description, since the count and the expectations may come from
  // different sources.
  const Expectation &e = run.expect;
  const unsigned count = run.consumer.count;
  // A count of 0 that comes from --no-exchange passes, as applyCommandLine has then removed the
  // scenario's entries and both sides are 0. When the sizes differ the map has entries, so begin()
  // can be read for the source.
  if (e.exchangeList && e.exchangeAt.size() != count) {
    throw UsageError("expect exchange: " + std::to_string(e.exchangeAt.size()) + " results listed for " +
                     std::to_string(count) + " exchange" + (count == 1 ? "" : "s") + " (" +
                     e.exchangeAt.begin()->second.source.where + ")");
  }
  // The map is sorted by exchange number, so looking at the last entry is enough to cover the
  // others.
  if (!e.exchangeAt.empty() && e.exchangeAt.rbegin()->first > count) {
    const auto &[number, expected] = *e.exchangeAt.rbegin();
    throw UsageError("expect exchange " + std::to_string(number) + ": the run makes " +
                     (count == 0 ? "no exchange"
                                 : "only " + std::to_string(count) + " exchange" + (count == 1 ? "" : "s")) +
                     " (" + expected.source.where + ")");
  }
}

/* A fault switched on at a tick after the run ended, or at an exchange the
   run does not make, would leave the report describing a fault that never
   fired. */
void checkTimedFaultsReached(const RunDescription &run, const RunOutcome &outcome) {
  for (const TimedEngineFault &fault : run.timedFaults) {
    const std::string name = engineFaultName(fault.kind);
    // A fault without a tick waits for the first exchange, so one exchange of any result is enough
    // to reach it.
    if (!fault.tick && outcome.exchanges.empty()) {
      throw UsageError("--engine-fault " + name +
                       "@exchange: the run makes no exchange, so the fault never "
                       "comes on");
    }
    // A tick equal to the end of the run counts as reached; only a later one is refused.
    if (fault.tick && *fault.tick > outcome.endTick) {
      throw UsageError("--engine-fault " + name + "@" + std::to_string(*fault.tick) +
                       ": the run ends at tick " + std::to_string(outcome.endTick) +
                       ", so the fault never comes on");
    }
  }
}

/* A PEI failure asked for that the run never reached would leave the
   report describing a fault that did not happen. */
void checkFailuresReached(const CallFailures &failures, std::size_t calls, const char *option,
                          const char *service) {
  // Calls count from 1, so with 5 calls made a failure of call 5 was reached and one of call 6 was
  // not. The set is sorted, so the message names the lowest call that was missed.
  for (unsigned call : failures.calls) {
    if (call > calls) {
      throw UsageError(std::string(option) + " " + std::to_string(call) + ": the run makes only " +
                       std::to_string(calls) + " " + service + " call" + (calls == 1 ? "" : "s") +
                       ", so no call " + std::to_string(call) + " fails");
    }
  }
}

// The whole program in order: parse, refuse contradictory options, list or load, boot, check that
// the requested faults were reached, then write. Input problems are thrown as UsageError and end
// in the one handler at the bottom; other exceptions pass through it.
int run(int argc, char **argv) {
  tools::CommandLine commandLine{
      "Boots the engine interface module on the simulated platform and prints a boot report.", "engine-boot",
      "0 when the run ends as expected, 1 when it does not, 2 for bad or contradictory "
      "input or a report that could not be written.\n\n" +
          engineFaultList()};
  Choice choice;
  addChoiceOptions(commandLine, choice);
  ReportChoice report;
  addReportOptions(commandLine, report);
  CommandLineSettings settingsGiven;
  addSettingOptions(commandLine, settingsGiven);
  trace::TraceOutput traceOutput;
  traceOutput.addOptions(commandLine);
  tools::ReportOutput reportOutput;
  reportOutput.addOption(commandLine);
  // A code from parse means there is nothing left to run, and it becomes the exit code as it is.
  if (const auto code = commandLine.parse(argc, argv)) {
    return *code;
  }

  try {
    const bool json = report.json || report.format == "json";
    // given() separates a typed "--report text" from the default "text": only the typed one
    // contradicts --json.
    if (report.json && commandLine.given("--report") && report.format != "json") {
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
      // Listing boots nothing, so options that shape a run would have no effect and are refused.
      // Options for the folder, the report format and the output file still apply and are left out
      // of this check.
      std::vector<std::string> given;
      for (const auto &[key, option] : settingsGiven.options) {
        if (option.given()) {
          given.push_back(option.name());
        }
      }
      for (const char *name : {"--scenario", "--scenario-file", "--trace", "--trace-out"}) {
        if (commandLine.given(name)) {
          given.emplace_back(name);
        }
      }
      if (!settingsGiven.expectations.empty()) {
        given.emplace_back("--expect");
      }
      if (!given.empty()) {
        throw UsageError("--list-scenarios lists and boots nothing; " + given.front() +
                         " does not go with it");
      }
      reportOutput.check();
      const std::vector<RunDescription> runs = readScenarioFolder(folder);
      std::ostream &out = reportOutput.stream();
      if (json) {
        out << jsonScenarioList(runs).dump(2) << "\n";
      } else {
        printScenarioList(out, runs);
      }
      return tools::finishRun(commandLine, reportOutput, EXIT_AS_EXPECTED);
    }

    RunDescription description;
    if (!choice.scenarioFile.empty()) {
      // The file is read on top of a default RunDescription, so what it does not mention keeps the
      // defaults.
      loadScenarioFile(choice.scenarioFile, description);
    } else {
      description = findNamedScenario(folder, choice.scenario.empty() ? "default" : choice.scenario);
    }
    // The scenario must be loaded by now, and the check after this line needs the merged result of
    // both.
    applyCommandLine(settingsGiven, description);
    checkExchangesExpected(description);
    // Both outputs are checked before the boot, so an error found here costs no run.
    traceOutput.check();
    reportOutput.check();
    // The trace and the report are written separately, so with one shared file they would collide.
    if (reportOutput.replacesTheSameFileAs(traceOutput.file())) {
      throw UsageError("--output and --trace-out name the same file; give each its own");
    }

    Run run(description);
    // The outcome is held by reference and run.boot() is used again below, so `run` has to stay
    // alive until the report is finished.
    const RunOutcome &outcome = run.outcome();
    // How many calls the boot makes is known only after it, so these checks cannot come earlier.
    // They come before the trace and the report are written, so a refused run produces neither.
    checkFailuresReached(description.scenario.poolFailures, run.boot().foundation().callCount("AllocatePool"),
                         "--fail-pool", "AllocatePool");
    checkFailuresReached(description.scenario.hobFailures, run.boot().foundation().callCount("CreateHob"),
                         "--fail-hob", "CreateHob");
    checkTimedFaultsReached(description, outcome);
    traceOutput.write(run.boot(), outcome, "engine-boot, scenario " + description.scenario.name);

    std::ostream &out = reportOutput.stream();
    if (json) {
      out << jsonReport(description, outcome).dump(2) << "\n";
    } else {
      printPlatform(out, description);
      printBootReport(out, outcome.boot);
      for (std::size_t i = 0; i < outcome.exchanges.size(); ++i) {
        printExchange(out, outcome.exchanges[i], static_cast<unsigned>(i + 1));
      }
      printEngineSide(out, outcome.engine);
      if (report.trace) {
        out << "\nRegister trace: the boot's " << outcome.boot.accesses << " accesses";
        if (!outcome.exchanges.empty()) {
          // endAccesses counts from the start of the run, so the boot's share is subtracted: 1200
          // in total with 1000 for the boot leaves 200 for the exchanges.
          out << ", then the exchanges' " << outcome.endAccesses - outcome.boot.accesses;
        }
        out << "\n";
        run.boot().printTrace(out);
      }
      printVerdict(out, description, outcome);
    }
    // The verdict rests on `mismatches` alone. An entry that failed with the status the scenario
    // expects still ends as expected.
    return tools::finishRun(commandLine, reportOutput,
                            outcome.mismatches.empty() ? EXIT_AS_EXPECTED : EXIT_NOT_AS_EXPECTED,
                            {traceOutput.file()});
  } catch (const UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }
}

} // namespace
} // namespace sim

int main(int argc, char **argv) {
  return sim::run(argc, argv);
}
