/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  engine-campaign: sweeps fault dimensions over a scenario and prints a
  table per sweep (case, outcome row, status, exchange result, simulated
  time, accesses, verdict), or the same as CSV or JSON with the rows each
  case expected. Every case is held to the row of the module's documented
  result tables that its fault leads to, stated before it runs, and to a
  bound on its simulated time derived from the deadlines and retry counts.

  Exit code: 0 when every case kept the tables and the bounds, 1 when one
  did not, 2 for bad input or a report that could not be written.
**/
#include "Campaign.h"
#include "CommandLine.h"
#include "ScenarioFile.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace sim {
namespace {

using tools::UsageError;

std::string ms(std::uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ticksToMilliseconds(ticks));
  return text;
}

std::string exchangeText(const CaseResult &r) {
  if (r.exchanges.empty()) {
    return "-";
  }
  return exchangeResultsText(std::vector<ExchangeResult>(r.exchanges.begin(), r.exchanges.end()));
}

/* The rows the case allows, before it ran. */
std::string expectedText(const CaseResult &r) {
  std::string text;
  for (const ExpectedRow &row : r.allowed) {
    text += (text.empty() ? "" : " | ") + rowText(row);
  }
  return r.why.empty() ? text : text + " (" + r.why + ")";
}

std::string verdict(const CaseResult &r) {
  return r.faults.empty() ? "ok" : "FAILED: " + r.faults.front();
}

void printTable(std::ostream &out, const Sweep &s) {
  out << "Sweep " << s.name << ": " << s.summary << "\n\n";
  char line[512];
  std::snprintf(line, sizeof line, "| %-72s | %-58s | %-20s | %-20s | %11s | %9s | %s |\n", "case",
                "outcome row", "status", "exchange", "ms", "accesses", "verdict");
  out << line << "|" << std::string(74, '-') << "|" << std::string(60, '-') << "|" << std::string(22, '-')
      << "|" << std::string(22, '-') << "|" << std::string(12, '-') << ":|" << std::string(10, '-')
      << ":|---------|\n";
  for (const CaseResult &r : s.results) {
    std::snprintf(line, sizeof line, "| %-72s | %-58s | %-20s | %-20s | %11s | %9llu | %s |\n",
                  r.label.c_str(), r.outcome.c_str(), std::string(statusName(r.status)).c_str(),
                  exchangeText(r).c_str(), ms(r.ticks).c_str(), static_cast<unsigned long long>(r.accesses),
                  verdict(r).c_str());
    out << line;
  }
  out << "\n";
}

std::string csvField(const std::string &text) {
  if (text.find_first_of(",\"\n") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return quoted + "\"";
}

void printCsv(std::ostream &out, const std::vector<Sweep> &sweeps) {
  out << "sweep,case,outcome,status,exchange,ms,ticks,accesses,verdict,expected\n";
  for (const Sweep &s : sweeps) {
    for (const CaseResult &r : s.results) {
      out << s.name << "," << csvField(r.label) << "," << csvField(r.outcome) << "," << statusName(r.status)
          << "," << csvField(exchangeText(r)) << "," << ms(r.ticks) << "," << r.ticks << "," << r.accesses
          << "," << csvField(verdict(r)) << "," << csvField(expectedText(r)) << "\n";
    }
  }
}

/* A status as every JSON report of the project gives it. */
nlohmann::ordered_json statusJson(EFI_STATUS status) {
  return {{"name", std::string(statusName(status))}, {"code", statusCode32(status)}};
}

/* The result of each exchange; null where any of SendAndReceive's results
   is allowed. */
nlohmann::ordered_json exchangesJson(const std::vector<ExchangeResult> &results) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ExchangeResult &result : results) {
    list.push_back(result ? statusJson(*result) : nlohmann::ordered_json(nullptr));
  }
  return list;
}

nlohmann::ordered_json json(const std::vector<Sweep> &sweeps, const TimeBounds &bounds, std::size_t failed) {
  using nlohmann::ordered_json;
  ordered_json list = ordered_json::array();
  for (const Sweep &s : sweeps) {
    ordered_json cases = ordered_json::array();
    for (const CaseResult &r : s.results) {
      ordered_json allowed = ordered_json::array();
      for (const ExpectedRow &row : r.allowed) {
        allowed.push_back({{"outcome", row.outcome},
                           {"status", statusJson(row.status)},
                           {"service", row.service},
                           {"hob", row.hob},
                           {"status_byte", row.statusByte},
                           {"exchanges", exchangesJson(row.exchanges)}});
      }
      ordered_json exchanges = ordered_json::array();
      for (EFI_STATUS status : r.exchanges) {
        exchanges.push_back(statusJson(status));
      }
      cases.push_back({{"case", r.label},
                       {"outcome", r.outcome},
                       {"status", statusJson(r.status)},
                       {"exchanges", exchanges},
                       {"ticks", r.ticks},
                       {"ms", ticksToMilliseconds(r.ticks)},
                       {"accesses", r.accesses},
                       {"boot_ticks", r.bootTicks},
                       {"longest_exchange_ticks", r.longestExchangeTicks},
                       {"expected", allowed},
                       {"expected_because", r.why},
                       {"ok", r.faults.empty()},
                       {"faults", r.faults}});
    }
    list.push_back({{"name", s.name}, {"summary", s.summary}, {"cases", cases}});
  }
  return {{"tool", "engine-campaign"},
          {"version", tools::VERSION},
          {"bounds", {{"boot_ticks", bounds.boot}, {"exchange_ticks", bounds.exchange}}},
          {"sweeps", list},
          {"failed", failed}};
}

int run(int argc, char **argv) {
  CLI::App app{
      "Sweeps fault dimensions over a scenario and checks every case against the module's documented "
      "result tables and a time bound from its deadlines and retry counts.",
      "engine-campaign"};
  std::string sweepsHelp;
  for (const std::string &name : sweepNames()) {
    sweepsHelp += (sweepsHelp.empty() ? "" : ", ") + name;
  }
  tools::setUpCommandLine(app,
                          "0 when every case kept the tables and the bounds, 1 when one did not, 2 for bad "
                          "input or a report that could not be written.");
  std::vector<std::string> sweeps;
  std::string scenario;
  std::string scenarioFile;
  std::string scenarioFolder;
  std::string format = "table";
  bool brief = false;
  std::string bootBound;
  std::string exchangeBound;
  app.add_option("--sweep", sweeps,
                 "Sweeps to run, one or more of " + sweepsHelp +
                     " (default: all). In hidden, the Nth access counts only the reads of the interface's "
                     "identification dword (0:22.0, offset 0); its other configuration registers are not "
                     "counted and stay readable until the function is hidden")
      ->type_name("NAME");
  app.add_option("--scenario,-s", scenario, "The base: a named scenario (default: default)")
      ->type_name("NAME");
  app.add_option("--scenario-file", scenarioFile, "The base: a scenario file of one's own")
      ->type_name("FILE");
  app.add_option("--scenario-folder", scenarioFolder, "Where the named scenarios are")->type_name("DIR");
  app.add_option("--format", format, "Tables (Markdown), CSV or one JSON document")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->type_name("table|csv|json");
  app.add_flag("--brief", brief, "Fewer points per sweep: a campaign of a few seconds");
  app.add_option(
         "--boot-bound", bootBound,
         "Hold every boot to this many milliseconds simulated, in place of the bound from the deadlines")
      ->type_name("MS");
  app.add_option(
         "--exchange-bound", exchangeBound,
         "Hold every exchange to this many milliseconds simulated, in place of the bound from the deadlines")
      ->type_name("MS");
  tools::ReportOutput output;
  output.addOption(app);
  if (const auto code = tools::parseCommandLine(app, argc, argv)) {
    return *code;
  }

  try {
    if (!scenario.empty() && !scenarioFile.empty()) {
      throw UsageError("--scenario and --scenario-file each choose the base; give one");
    }
    RunDescription base;
    if (!scenarioFile.empty()) {
      loadScenarioFile(scenarioFile, base);
    } else {
      base = findNamedScenario(scenarioFolder.empty() ? defaultScenarioFolder()
                                                      : std::filesystem::path(scenarioFolder),
                               scenario.empty() ? "default" : scenario);
    }
    if (sweeps.empty()) {
      sweeps = sweepNames();
    }
    for (auto name = sweeps.begin(); name != sweeps.end(); ++name) {
      if (std::find(sweeps.begin(), name, *name) != name) {
        throw UsageError("--sweep " + *name + " is given twice");
      }
    }
    std::vector<Sweep> made;
    for (const std::string &name : sweeps) {
      made.push_back(makeSweep(name, base, {brief}));
    }
    TimeBounds bounds = derivedTimeBounds();
    const auto ticks = [](const std::string &text, const char *what) {
      return static_cast<std::uint64_t>(tools::parseDecimal(text, 1e9, what) * HPET_FREQUENCY_HZ / 1000.0 +
                                        0.5);
    };
    if (!bootBound.empty()) {
      bounds.boot = ticks(bootBound, "--boot-bound");
    }
    if (!exchangeBound.empty()) {
      bounds.exchange = ticks(exchangeBound, "--exchange-bound");
    }
    output.check();
    std::size_t failed = 0;
    for (Sweep &s : made) {
      runSweep(s, bounds);
      failed += static_cast<std::size_t>(
          std::ranges::count_if(s.results, [](const CaseResult &r) { return !r.faults.empty(); }));
    }

    std::ostream &out = output.stream();
    if (format == "json") {
      out << json(made, bounds, failed).dump(2) << "\n";
    } else if (format == "csv") {
      printCsv(out, made);
    } else {
      out << "Campaign over scenario " << base.scenario.name << "; every case held to the documented result "
          << "tables, a boot to " << ms(bounds.boot) << " ms and an exchange to " << ms(bounds.exchange)
          << " ms simulated.\n\n";
      for (const Sweep &s : made) {
        printTable(out, s);
      }
      std::size_t cases = 0;
      for (const Sweep &s : made) {
        cases += s.results.size();
      }
      out << cases << " cases, " << failed << " failed\n";
    }
    return tools::finishRun(app, output, failed == 0 ? tools::EXIT_AS_EXPECTED : tools::EXIT_NOT_AS_EXPECTED);
  } catch (const UsageError &e) {
    return tools::usageError(app, e.what());
  }
}

} // namespace
} // namespace sim

int main(int argc, char **argv) {
  return sim::run(argc, argv);
}
