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
#include "XmlText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

using tools::UsageError;

// Formats ticks as milliseconds with three decimals, for the table, the CSV and the bounds in the
// table's heading. The JSON carries the unrounded number instead.
std::string ms(std::uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ticksToMilliseconds(ticks));
  return text;
}

// A dash stands for a boot after which no exchange was made, so the column is never blank.
std::string exchangeText(const CaseResult &r) {
  if (r.exchanges.empty()) {
    return "-";
  }
  // Each status is wrapped in an engaged optional so that measured results go through the same
  // text function as expected ones. An engaged optional is never the open result, so "any" cannot
  // appear for an exchange that really ran.
  return exchangeResultsText(std::vector<ExchangeResult>(r.exchanges.begin(), r.exchanges.end()));
}

/* The rows the case allows, before it ran. */
std::string expectedText(const CaseResult &r) {
  std::string text;
  for (const ExpectedRow &row : r.allowed) {
    // Alternative rows are joined with a bar, so two allowed rows read as "A | B". The first row
    // gets no separator because the text is still empty.
    text += (text.empty() ? "" : " | ") + rowText(row);
  }
  return r.why.empty() ? text : text + " (" + r.why + ")";
}

// Gives only the first fault, to keep a table or CSV row short. The JSON and the JUnit failure
// text carry the full list.
std::string verdict(const CaseResult &r) {
  return r.faults.empty() ? "ok" : "FAILED: " + r.faults.front();
}

// Writes one sweep as a Markdown table. The column widths are fixed, and the header and the rows
// share the same widths in their format strings, so a change to one has to be made in the other
// and in the dashes of the separator.
void printTable(std::ostream &out, const Sweep &s) {
  out << "Sweep " << s.name << ": " << s.summary << "\n\n";
  char line[512];
  std::snprintf(line, sizeof line, "| %-72s | %-58s | %-20s | %-20s | %11s | %9s | %s |\n", "case",
                "outcome row", "status", "exchange", "ms", "accesses", "verdict");
  // Each run of dashes is the column width plus the two spaces around the cell: 72 gives 74, 58
  // gives 60, 20 gives 22. For the two numeric columns the colon takes one place, so 11 gives 12
  // dashes and a colon, and 9 gives 10 and a colon. The trailing colon makes Markdown align the
  // column right.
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

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside
// it: a"b becomes "a""b". Other text passes through unchanged.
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

// Puts the cases of all sweeps under one header, with the sweep's name as the first column to tell
// them apart. Both ms and the raw ticks are given, as ms is rounded to three decimals.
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
  // A braced list of pairs that each start with a string becomes a JSON object, not an array of
  // arrays. The JUnit writer later reads the "name" member back.
  return {{"name", std::string(statusName(status))}, {"code", statusCode32(status)}};
}

/* The result of each exchange; null where any of SendAndReceive's results
   is allowed. */
nlohmann::ordered_json exchangesJson(const std::vector<ExchangeResult> &results) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ExchangeResult &result : results) {
    // The null is built explicitly so that both branches of the conditional have the same type. It
    // keeps its place in the list, so the position of an entry still tells which exchange it
    // belongs to.
    list.push_back(result ? statusJson(*result) : nlohmann::ordered_json(nullptr));
  }
  return list;
}

/* The counts of a campaign's JSON, from its cases. */
void countCases(nlohmann::ordered_json &doc) {
  // Counts from the finished JSON and not from the sweeps, so the same function serves a fresh run
  // and a merge, where only the JSON exists. It overwrites earlier counts, and the exit code is
  // taken from "failed".
  std::size_t cases = 0;
  std::size_t failed = 0;
  for (const auto &s : doc["sweeps"]) {
    for (const auto &c : s["cases"]) {
      ++cases;
      failed += c["ok"].get<bool>() ? 0 : 1;
    }
  }
  doc["cases"] = cases;
  doc["failed"] = failed;
}

/* Which part of the campaign a run holds: shard K of N (from 1), or all. */
struct Shard {
  // The defaults describe shard 1 of 1, which is the whole campaign and is written to the JSON as
  // a null shard.
  std::size_t index = 1;
  std::size_t count = 1;
};

/* What identifies a campaign, so that shards of one can be merged. */
struct CampaignIdentity {
  std::string scenario;
  bool brief = false;
  Shard shard;
};

// Builds the document from which the JSON report, the JUnit XML, the exit code and a later merge
// are all made. A field renamed or dropped here must also be changed in printJunit,
// expectedRowsText, countCases, readCampaignJson and mergeShards, which look fields up by name.
nlohmann::ordered_json json(const std::vector<Sweep> &sweeps, const TimeBounds &bounds,
                            const CampaignIdentity &identity) {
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
      // "index" is the case's place in the whole campaign, which the merge needs to restore the
      // order. "ok" is true exactly when "faults" is empty, so a case that is not ok has at least
      // one fault to show. "ticks" and "ms" are simulated time, while "seconds" is host time.
      cases.push_back({{"index", r.index},
                       {"case", r.label},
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
                       {"faults", r.faults},
                       {"seconds", r.seconds}});
    }
    list.push_back({{"name", s.name}, {"summary", s.summary}, {"cases", cases}});
  }
  ordered_json doc = {{"tool", "engine-campaign"},
                      {"version", tools::VERSION},
                      {"scenario", identity.scenario},
                      {"brief", identity.brief},
                      {"shard", identity.shard.count == 1 ? ordered_json(nullptr)
                                                          : ordered_json{{"index", identity.shard.index},
                                                                         {"count", identity.shard.count}}},
                      {"bounds", {{"boot_ticks", bounds.boot}, {"exchange_ticks", bounds.exchange}}},
                      {"sweeps", list}};
  // Has to come after the sweeps are in the document, since the counts are read from there.
  countCases(doc);
  return doc;
}

/* ---- JUnit XML: a test case per campaign case, the reason in its failure -- */

std::string seconds(double value) {
  // Six decimals of host seconds, for the time attributes of the JUnit XML.
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Takes a status as statusJson wrote it, or the null that exchangesJson writes for an open result.
std::string statusNameOf(const nlohmann::ordered_json &status) {
  return status.is_null() ? std::string("any") : status["name"].get<std::string>();
}

/* The rows a case allowed, from its JSON. */
std::string expectedRowsText(const nlohmann::ordered_json &c) {
  std::string text;
  for (const auto &row : c["expected"]) {
    std::vector<ExchangeResult> results;
    std::string exchanges;
    for (const auto &x : row["exchanges"]) {
      exchanges += (exchanges.empty() ? "" : ", ") + statusNameOf(x);
    }
    // One allowed row per line, as this goes into the body of a JUnit failure, where line breaks
    // are kept. A row without exchanges reads "exchanges none".
    text += (text.empty() ? "" : "\n") + row["outcome"].get<std::string>() + ": " +
            statusNameOf(row["status"]) + (row["service"].get<bool>() ? ", service" : ", no service") +
            (row["hob"].get<bool>() ? ", HOB" : ", no HOB") + ", status byte " +
            std::to_string(row["status_byte"].get<int>()) + "; exchanges " +
            (exchanges.empty() ? std::string("none") : exchanges);
  }
  return text;
}

// Works from the JSON document alone, so a merged report and a fresh run give XML of the same
// form. Text from the document is passed through xmlText before it enters an attribute or an
// element.
void printJunit(std::ostream &out, const nlohmann::ordered_json &doc) {
  // The totals stand in attributes of the opening tag, so they have to be summed in a pass before
  // any case is written. The same is done for each suite below.
  double total = 0;
  for (const auto &s : doc["sweeps"]) {
    for (const auto &c : s["cases"]) {
      total += c["seconds"].get<double>();
    }
  }
  std::string name = "engine-campaign over " + doc["scenario"].get<std::string>();
  if (!doc["shard"].is_null()) {
    name += ", shard " + std::to_string(doc["shard"]["index"].get<std::size_t>()) + "/" +
            std::to_string(doc["shard"]["count"].get<std::size_t>());
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"" << tools::xmlText(name) << "\" tests=\"" << doc["cases"].get<std::size_t>()
      << "\" failures=\"" << doc["failed"].get<std::size_t>() << "\" errors=\"0\" time=\"" << seconds(total)
      << "\">\n";
  for (const auto &s : doc["sweeps"]) {
    // Failures per suite are counted here because the document holds only the count for the whole
    // campaign.
    std::size_t failures = 0;
    double time = 0;
    for (const auto &c : s["cases"]) {
      failures += c["ok"].get<bool>() ? 0 : 1;
      time += c["seconds"].get<double>();
    }
    const std::string suite = s["name"].get<std::string>();
    out << "  <testsuite name=\"" << tools::xmlText(suite) << "\" tests=\"" << s["cases"].size()
        << "\" failures=\"" << failures << "\" errors=\"0\" skipped=\"0\" time=\"" << seconds(time)
        << "\">\n";
    out << "    <properties><property name=\"summary\" value=\""
        << tools::xmlText(s["summary"].get<std::string>()) << "\"/></properties>\n";
    for (const auto &c : s["cases"]) {
      std::string exchanges;
      for (const auto &x : c["exchanges"]) {
        exchanges += (exchanges.empty() ? "" : ", ") + statusNameOf(x);
      }
      out << "    <testcase classname=\"engine-campaign." << tools::xmlText(suite) << "\" name=\""
          << tools::xmlText(c["case"].get<std::string>()) << "\" time=\""
          << seconds(c["seconds"].get<double>()) << "\">\n";
      // The message attribute holds the first fault; the body lists all of them and then the rows
      // that were allowed. Taking element 0 relies on "ok" being false only when there are faults,
      // as json() writes it.
      if (!c["ok"].get<bool>()) {
        std::string faults;
        for (const auto &fault : c["faults"]) {
          faults += fault.get<std::string>() + "\n";
        }
        out << "      <failure message=\"" << tools::xmlText(c["faults"][0].get<std::string>())
            << "\" type=\"not as expected\">" << tools::xmlText(faults + "expected:\n" + expectedRowsText(c))
            << "</failure>\n";
      }
      // Written for passing cases too, so the simulated time and the accesses can be read there.
      // The testcase's time attribute is host time and says nothing about them.
      out << "      <system-out>"
          << tools::xmlText("row " + c["outcome"].get<std::string>() + ", status " +
                            statusNameOf(c["status"]) + ", exchanges " +
                            (exchanges.empty() ? std::string("none") : exchanges) + ", " +
                            std::to_string(c["ms"].get<double>()) + " ms simulated, " +
                            std::to_string(c["accesses"].get<std::uint64_t>()) + " accesses")
          << "</system-out>\n";
      out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

/* ---- Shards, and the merge of their JSON --------------------------------- */

Shard parseShard(const std::string &text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    throw UsageError("--shard: '" + text + "' is not K/N (shard K of N, from 1)");
  }
  Shard shard;
  // N is parsed first because it is the upper limit for K. "2/4" gives count 4 and index 2, while
  // for "5/4" the 5 lies outside the range 1 to 4.
  shard.count = tools::parseNumberIn(text.substr(slash + 1), 1, 10000, "--shard (N)");
  shard.index = tools::parseNumberIn(text.substr(0, slash), 1, shard.count, "--shard (K)");
  return shard;
}

/* Keeps the cases of the shard: every Nth case of the campaign in order,
   from the Kth, so the shards are disjoint and together the whole. */
void keepShard(std::vector<Sweep> &sweeps, const Shard &shard) {
  // The number runs on across the sweeps and does not restart for each. With sweeps of 5 and 4
  // cases and shard 2 of 3, the cases kept are 1 and 4 from the first sweep and 7 from the second.
  std::size_t index = 0;
  for (Sweep &s : sweeps) {
    std::vector<CampaignCase> kept;
    for (CampaignCase &c : s.cases) {
      // Every case is numbered before the choice is made, so a case has the same index whichever
      // shard runs it. An unsharded run passes through here as well: any index modulo 1 is 0,
      // which equals 1 - 1, so all cases are kept and numbered.
      c.index = index++;
      if (c.index % shard.count == shard.index - 1) {
        kept.push_back(std::move(c));
      }
    }
    // A sweep left with no cases stays in the list. The merge compares the sweep names of the
    // shards and pairs sweeps by position, so removing it would make the shards look like
    // different campaigns.
    s.cases = std::move(kept);
  }
}

nlohmann::ordered_json readCampaignJson(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UsageError("--merge: cannot read " + path + ": " + std::strerror(errno));
  }
  // With exceptions turned off, malformed input yields a discarded value, which the check below
  // turns into a usage error that names the file.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in, nullptr, false);
  // The object test comes before value(), which throws on anything that is not an object.
  if (doc.is_discarded() || !doc.is_object() || doc.value("tool", "") != "engine-campaign") {
    throw UsageError("--merge: " + path + " is not the JSON of an engine-campaign run");
  }
  if (!doc.contains("shard") || !doc.contains("sweeps") || !doc.contains("scenario")) {
    throw UsageError("--merge: " + path + " lacks the fields of this version's JSON");
  }
  return doc;
}

/* The shards' reports as one: the same campaign (version, scenario, brevity,
   bounds and sweeps), each shard once, every case once, in campaign order. */
nlohmann::ordered_json mergeShards(const std::vector<std::string> &paths) {
  using nlohmann::ordered_json;
  std::vector<ordered_json> docs;
  for (const std::string &path : paths) {
    docs.push_back(readCampaignJson(path));
  }
  // The reference into the vector is taken only after all reports are loaded, since a later
  // push_back could move the elements. front() needs at least one path, and run() calls this only
  // with a list that is not empty.
  const ordered_json &first = docs.front();
  const std::size_t count = first["shard"].is_null() ? 1 : first["shard"]["count"].get<std::size_t>();
  // One element more than the count, so shards can be looked up by their number from 1; element 0
  // stays unused.
  std::vector<bool> seen(count + 1, false);
  std::vector<std::string> sweepNames;
  for (const auto &s : first["sweeps"]) {
    sweepNames.push_back(s["name"]);
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const ordered_json &doc = docs[i];
    // The whole values are compared, so both bounds must agree: a shard run with a different
    // --boot-bound is refused, because its verdicts were reached under another limit.
    for (const char *field : {"version", "scenario", "brief", "bounds"}) {
      if (doc[field] != first[field]) {
        throw UsageError("--merge: " + paths[i] + " is of another campaign than " + paths[0] + " (its " +
                         field + " differs)");
      }
    }
    std::vector<std::string> names;
    for (const auto &s : doc["sweeps"]) {
      names.push_back(s["name"]);
    }
    // The order counts as well as the names, because the merge below reaches a sweep in every
    // document by the same position.
    if (names != sweepNames) {
      throw UsageError("--merge: " + paths[i] + " is of another campaign than " + paths[0] +
                       " (its sweeps differ)");
    }
    // A null shard is read as 1 of 1. The report of a whole run can therefore be merged alone, but
    // not together with real shards, whose count differs.
    const std::size_t shardCount = doc["shard"].is_null() ? 1 : doc["shard"]["count"].get<std::size_t>();
    const std::size_t index = doc["shard"].is_null() ? 1 : doc["shard"]["index"].get<std::size_t>();
    if (shardCount != count) {
      throw UsageError("--merge: " + paths[i] + " is a shard of " + std::to_string(shardCount) + ", " +
                       paths[0] + " one of " + std::to_string(count));
    }
    // The range is tested before seen is indexed, as the vector does not check its subscript.
    if (index < 1 || index > count || seen[index]) {
      throw UsageError("--merge: shard " + std::to_string(index) + " of " + std::to_string(count) +
                       " is given twice (" + paths[i] + ")");
    }
    seen[index] = true;
  }
  for (std::size_t k = 1; k <= count; ++k) {
    if (!seen[k]) {
      throw UsageError("--merge: shard " + std::to_string(k) + " of " + std::to_string(count) +
                       " is missing");
    }
  }
  // Starts from the first report to take over the fields already found equal, along with each
  // sweep's name and summary. The shard, the case lists and the counts are specific to one shard
  // and are replaced.
  ordered_json merged = first;
  merged["shard"] = nullptr;
  // Shared by all sweeps, since an index is unique in the campaign and not just in its sweep.
  std::set<std::size_t> indices;
  for (std::size_t s = 0; s < sweepNames.size(); ++s) {
    ordered_json cases = ordered_json::array();
    for (const ordered_json &doc : docs) {
      for (const auto &c : doc["sweeps"][s]["cases"]) {
        if (!indices.insert(c["index"].get<std::size_t>()).second) {
          throw UsageError("--merge: case " + std::to_string(c["index"].get<std::size_t>()) +
                           " is in more than one shard");
        }
        cases.push_back(c);
      }
    }
    // The cases were gathered document by document and are interleaved between shards. For two
    // shards the list reads 0, 2, 4, 1, 3 and is sorted back to 0, 1, 2, 3, 4.
    std::sort(cases.begin(), cases.end(), [](const ordered_json &a, const ordered_json &b) {
      return a["index"].get<std::size_t>() < b["index"].get<std::size_t>();
    });
    merged["sweeps"][s]["cases"] = cases;
  }
  /* Shards together hold every case from 0 on. */
  if (!indices.empty() && *indices.rbegin() + 1 != indices.size()) {
    // Distinct indices from 0 with no gap have a count one above the largest. For 0, 1, 3 the
    // largest plus one is 4 but the count is 3, so an index in between is absent.
    throw UsageError("--merge: the shards do not hold every case of the campaign");
  }
  // Replaces the first shard's counts, copied along with its document, by those of the joined
  // cases.
  countCases(merged);
  return merged;
}

// Either merges finished reports or makes, shards and runs sweeps; both ways end in finish, which
// writes the reports and gives the exit code. Bad input is raised as a UsageError from wherever it
// is found and handled once at the end.
int run(int argc, char **argv) {
  tools::CommandLine commandLine{
      "Sweeps fault dimensions over a scenario and checks every case against the module's documented "
      "result tables and a time bound from its deadlines and retry counts.",
      "engine-campaign",
      "0 when every case kept the tables and the bounds, 1 when one did not, 2 for bad input or a report "
      "that could not be written."};
  std::string sweepsHelp;
  for (const std::string &name : sweepNames()) {
    sweepsHelp += (sweepsHelp.empty() ? "" : ", ") + name;
  }
  std::vector<std::string> sweeps;
  std::string scenario;
  std::string scenarioFile;
  std::string scenarioFolder;
  std::string format = "table";
  bool brief = false;
  std::string bootBound;
  std::string exchangeBound;
  std::string shardText;
  std::string junitPath;
  std::vector<std::string> mergePaths;
  commandLine
      .add("--sweep", sweeps,
           "Sweeps to run, one or more of " + sweepsHelp +
               " (default: all). In hidden, the Nth access counts only the reads of the interface's "
               "identification dword (0:22.0, offset 0); its other configuration registers are not "
               "counted and stay readable until the function is hidden")
      .typeName("NAME");
  commandLine
      .add("--scenario,-s", scenario,
           "The base: a named scenario (default: default; engine-boot --list-scenarios lists them)")
      .typeName("NAME");
  commandLine.add("--scenario-file", scenarioFile, "The base: a scenario file of one's own").typeName("FILE");
  commandLine.add("--scenario-folder", scenarioFolder, "Where the named scenarios are").typeName("DIR");
  commandLine.add("--format", format, "Tables (Markdown), CSV, one JSON document or JUnit XML")
      .oneOf({"table", "csv", "json", "junit"})
      .typeName("table|csv|json|junit");
  commandLine
      .add("--junit", junitPath,
           "Also write the cases as JUnit XML to FILE (a test case per campaign case, the reason in its "
           "failure), beside the report")
      .typeName("FILE");
  commandLine.flag("--brief", brief, "Fewer points per sweep: a campaign of a few seconds");
  commandLine
      .add("--boot-bound", bootBound,
           "Hold every boot to this many milliseconds simulated, in place of the bound from the deadlines")
      .typeName("MS");
  commandLine
      .add(
          "--exchange-bound", exchangeBound,
          "Hold every exchange to this many milliseconds simulated, in place of the bound from the deadlines")
      .typeName("MS");
  commandLine
      .add("--shard", shardText,
           "Run shard K of N: every Nth case of the campaign from the Kth, so that N runners with K = 1 "
           "to N run each case once; --merge joins their JSON")
      .typeName("K/N");
  commandLine
      .add("--merge", mergePaths,
           "Join the JSON reports of a campaign's shards (each once, all of them) into one report, as "
           "JSON or JUnit XML; runs nothing")
      .typeName("FILE");
  tools::ReportOutput output;
  output.addOption(commandLine);
  // A returned code means the run ends here with it; an empty result means the options were read
  // and the work goes on.
  if (const auto code = commandLine.parse(argc, argv)) {
    return *code;
  }

  try {
    std::optional<tools::OutputFile> junit;
    // Called on both paths after the input has been accepted but before the actual work, so an
    // output problem found by the checks is reported before a long campaign and not after it.
    const auto checkFiles = [&] {
      if (!junitPath.empty()) {
        junit.emplace(junitPath, "the JUnit report");
        junit->check();
      }
      output.check();
      // The JUnit file is set up first because it takes part in this comparison. Without --junit a
      // null pointer is passed.
      if (output.replacesTheSameFileAs(junit ? &*junit : nullptr)) {
        throw UsageError("--output and --junit name the same file; give each its own");
      }
    };
    /* The report in the format asked for, the JUnit file beside it. */
    const auto finish = [&](const nlohmann::ordered_json &doc,
                            const std::function<void(std::ostream &)> &other) {
      // The document is the source for JSON and JUnit, while "other" writes the formats that are
      // printed from the results themselves, table and CSV. --junit is independent of --format, so
      // both may produce XML in one run.
      std::ostream &out = output.stream();
      if (format == "json") {
        out << doc.dump(2) << "\n";
      } else if (format == "junit") {
        printJunit(out, doc);
      } else {
        other(out);
      }
      if (junit) {
        printJunit(junit->open(), doc);
      }
      // The code depends on the cases alone; finishRun receives it together with both outputs.
      const int code =
          doc["failed"].get<std::size_t>() == 0 ? tools::EXIT_AS_EXPECTED : tools::EXIT_NOT_AS_EXPECTED;
      return tools::finishRun(commandLine, output, code, {junit ? &*junit : nullptr});
    };

    if (!mergePaths.empty()) {
      // These options choose or shape what is run, and a merge runs nothing, so they are refused
      // and not silently ignored.
      for (const char *option : {"--sweep", "--scenario", "--scenario-file", "--scenario-folder", "--brief",
                                 "--boot-bound", "--exchange-bound", "--shard"}) {
        if (commandLine.given(option)) {
          throw UsageError(std::string("--merge joins finished shards; ") + option + " does not go with it");
        }
      }
      // The general default is "table", which a merge cannot write, so JSON takes its place when
      // no format was named. An explicit --format table still reaches the check below and is
      // refused.
      if (!commandLine.given("--format")) {
        format = "json";
      }
      if (format != "json" && format != "junit") {
        throw UsageError("--merge writes JSON or JUnit XML (--format json or junit), not " + format);
      }
      checkFiles();
      const nlohmann::ordered_json merged = mergeShards(mergePaths);
      // The empty writer is never called, because the format is known to be json or junit at this
      // point.
      return finish(merged, [](std::ostream &) {});
    }

    if (!scenario.empty() && !scenarioFile.empty()) {
      throw UsageError("--scenario and --scenario-file each choose the base; give one");
    }
    const Shard shard = shardText.empty() ? Shard{} : parseShard(shardText);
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
      // Searches only the names before the current one; find returns its end position, which is
      // the current name, when there is no earlier match. For a, b, a the third search stops at
      // the first element, which reports the repeat.
      if (std::find(sweeps.begin(), name, *name) != name) {
        throw UsageError("--sweep " + *name + " is given twice");
      }
    }
    TimeBounds bounds = derivedTimeBounds();
    const auto ticks = [](const std::string &text, const char *what) {
      // Milliseconds times ticks per second, divided by 1000, gives ticks; adding 0.5 before the
      // cast, which cuts off the fraction, rounds to the nearest tick.
      return static_cast<std::uint64_t>(tools::parseDecimal(text, 1e9, what) * HPET_FREQUENCY_HZ / 1000.0 +
                                        0.5);
    };
    // Each bound is replaced on its own, so giving one option leaves the other bound as derived.
    if (!bootBound.empty()) {
      bounds.boot = ticks(bootBound, "--boot-bound");
    }
    if (!exchangeBound.empty()) {
      bounds.exchange = ticks(exchangeBound, "--exchange-bound");
    }
    // All sweeps are made before any is run. An unknown name or an unsuitable base is then
    // reported at once, and the cases can be numbered over the whole campaign, which every shard
    // must do alike.
    std::vector<Sweep> made;
    for (const std::string &name : sweeps) {
      made.push_back(makeSweep(name, base, {brief}));
    }
    keepShard(made, shard);
    checkFiles();
    for (Sweep &s : made) {
      runSweep(s, bounds);
    }
    // The scenario is identified by its name, which is what a merge compares between shards.
    const nlohmann::ordered_json doc = json(made, bounds, {base.scenario.name, brief, shard});
    // The lambda uses the results and the document by reference, which is sound because finish
    // calls it before returning.
    return finish(doc, [&](std::ostream &out) {
      if (format == "csv") {
        printCsv(out, made);
        return;
      }
      out << "Campaign over scenario " << base.scenario.name;
      if (shard.count > 1) {
        out << ", shard " << shard.index << " of " << shard.count;
      }
      out << "; every case held to the documented result tables, a boot to " << ms(bounds.boot)
          << " ms and an exchange to " << ms(bounds.exchange) << " ms simulated.\n\n";
      for (const Sweep &s : made) {
        printTable(out, s);
      }
      out << doc["cases"].get<std::size_t>() << " cases, " << doc["failed"].get<std::size_t>() << " failed\n";
    });
  } catch (const UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }
}

} // namespace
} // namespace sim

int main(int argc, char **argv) {
  return sim::run(argc, argv);
}
