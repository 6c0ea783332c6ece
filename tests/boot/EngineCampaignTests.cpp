/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  engine-campaign run as a user runs it: its sweeps against the reference
  boot, the same cases in every format, the verdict that fails a case past
  its time bound, and the verdict that fails a case whose run does not end
  on the row the case stated for itself.
**/
#include "BootProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#if !defined(ENGINE_CAMPAIGN_PATH) || !defined(XMLLINT_PATH)
#error "ENGINE_CAMPAIGN_PATH and XMLLINT_PATH must name the programs the tests run"
#endif

namespace {

using namespace boot_program;
using nlohmann::json;
using ::testing::HasSubstr;

json campaign(const std::vector<std::string> &args, int expectedExit) {
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--format", "json"});
  const BootRun run = runProgram(ENGINE_CAMPAIGN_PATH, all, " 2>/dev/null");
  EXPECT_EQ(run.exitCode, expectedExit);
  return json::parse(run.output);
}

/* The fields of one CSV line, quotes undone. */
std::vector<std::string> csvFields(const std::string &line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

const json &sweep(const json &report, const std::string &name) {
  for (const json &s : report["sweeps"]) {
    if (s["name"] == name) {
      return s;
    }
  }
  ADD_FAILURE() << "no sweep " << name;
  static const json none;
  return none;
}

/* The default boot makes two AllocatePool calls and one CreateHob call:
   each failing gives its row of the entry's outcomes, and a failed HOB still
   leaves a working service. */
TEST(EngineCampaign, FailsEachPeiCallOfTheBootInTurn) {
  const json report = campaign({"--sweep", "pool", "--sweep", "hob"}, 0);
  const json &pool = sweep(report, "pool")["cases"];
  ASSERT_EQ(pool.size(), 2u);
  for (const json &c : pool) {
    EXPECT_EQ(c["outcome"], "AllocatePool fails");
    EXPECT_EQ(c["status"], (json{{"name", "EFI_OUT_OF_RESOURCES"}, {"code", 0x80000009}}));
    EXPECT_EQ(c["exchanges"], json::array());
    EXPECT_TRUE(c["ok"]);
  }
  const json &hob = sweep(report, "hob")["cases"];
  ASSERT_EQ(hob.size(), 1u);
  EXPECT_EQ(hob[0]["outcome"], "CreateHob fails");
  EXPECT_EQ(hob[0]["exchanges"], json::parse(R"([{"name": "EFI_SUCCESS", "code": 0}])"));
  EXPECT_EQ(report["failed"], 0);
}

/* Hiding the interface at its first identification read stops the settle
   wait; at the second, the first status read; from the third on, every
   status read of the state wait fails and the wait runs to its deadline;
   after the run's last read, nothing changes. */
TEST(EngineCampaign, HidesTheInterfaceFromEachPartOfTheBoot) {
  const json cases = sweep(campaign({"--sweep", "hidden"}, 0), "hidden")["cases"];
  ASSERT_GE(cases.size(), 4u);
  EXPECT_EQ(cases[0]["outcome"], "WaitFirmwareSettled: engine interface absent");
  EXPECT_EQ(cases[1]["outcome"], "first GetFirmwareStatus fails");
  EXPECT_EQ(cases[2]["status"]["name"], "EFI_TIMEOUT");
  /* 30,733,510 ticks of the state wait are 2146.4 ms at 14.31818 MHz. */
  EXPECT_GT(cases[2]["ms"].get<double>(), 2146.4);
  EXPECT_EQ(cases.back()["outcome"], "every step succeeds");
}

TEST(EngineCampaign, TablesCsvAndJsonHoldTheSameCases) {
  /* From a firmware usable at once, no case waits long. */
  const std::vector<std::string> args = {"--scenario", "ready-at-once", "--sweep",
                                         "hidden",     "--sweep",       "pool"};
  const json report = campaign(args, 0);
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--format", "csv"});
  const BootRun csv = runProgram(ENGINE_CAMPAIGN_PATH, all, " 2>/dev/null");
  const BootRun table = runProgram(ENGINE_CAMPAIGN_PATH, args, " 2>/dev/null");
  ASSERT_EQ(csv.exitCode, 0);
  ASSERT_EQ(table.exitCode, 0);
  std::istringstream lines(csv.output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "sweep,case,outcome,status,exchange,ms,ticks,accesses,verdict,expected");
  for (const json &s : report["sweeps"]) {
    for (const json &c : s["cases"]) {
      ASSERT_TRUE(std::getline(lines, line));
      const std::vector<std::string> f = csvFields(line);
      ASSERT_EQ(f.size(), 10u) << line;
      EXPECT_EQ(f[0], s["name"]);
      EXPECT_EQ(f[1], c["case"]);
      EXPECT_EQ(f[2], c["outcome"]);
      EXPECT_EQ(f[3], c["status"]["name"]);
      EXPECT_EQ(f[6], std::to_string(c["ticks"].get<std::uint64_t>()));
      EXPECT_EQ(f[7], std::to_string(c["accesses"].get<std::uint64_t>()));
      EXPECT_EQ(f[8], "ok");
      EXPECT_THAT(f[9], HasSubstr(c["expected"][0]["outcome"].get<std::string>() + ": "));
      EXPECT_THAT(table.output, HasSubstr("| " + c["case"].get<std::string>() + " "));
    }
  }
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_THAT(table.output, HasSubstr(std::to_string(report["sweeps"][0]["cases"].size() +
                                                     report["sweeps"][1]["cases"].size()) +
                                      " cases, 0 failed\n"));
}

/* Held to bounds between the quick and the slow cases, exactly the slow ones
   fail, and the campaign with them: from a firmware usable at once, a boot
   with the interface hidden at once takes 11 accesses, a whole boot 59 and
   an exchange 73, each of 14 ticks. */
TEST(EngineCampaign, ACasePastItsBoundFailsTheCampaign) {
  const json report = campaign({"--scenario", "ready-at-once", "--sweep", "hidden", "--boot-bound", "0.05",
                                "--exchange-bound", "0.05"},
                               1);
  constexpr std::uint64_t BOUND = 716; /* 0.05 ms at 14.31818 MHz */
  EXPECT_EQ(report["bounds"]["boot_ticks"], BOUND);
  EXPECT_EQ(report["bounds"]["exchange_ticks"], BOUND);
  std::size_t failed = 0;
  bool bootFailed = false;
  bool exchangeFailed = false;
  for (const json &c : sweep(report, "hidden")["cases"]) {
    const bool slowBoot = c["boot_ticks"].get<std::uint64_t>() > BOUND;
    const bool slowExchange = c["longest_exchange_ticks"].get<std::uint64_t>() > BOUND;
    EXPECT_EQ(c["ok"].get<bool>(), !slowBoot && !slowExchange) << c;
    failed += c["ok"].get<bool>() ? 0 : 1;
    for (const json &fault : c["faults"]) {
      EXPECT_THAT(fault.get<std::string>(), HasSubstr("past its bound of 0.050 ms"));
      bootFailed = bootFailed || fault.get<std::string>().starts_with("the boot took");
      exchangeFailed = exchangeFailed || fault.get<std::string>().starts_with("an exchange took");
    }
  }
  EXPECT_TRUE(bootFailed);
  EXPECT_TRUE(exchangeFailed);
  EXPECT_LT(failed, sweep(report, "hidden")["cases"].size());
  EXPECT_EQ(report["failed"], failed);
}

/* The default platform with what it ends with stated wrongly, yet inside the
   tables. The interface hidden after the boot's last read changes nothing,
   so that case carries the base's statement and must fail; a failed HOB
   keeps the service, so its case fails with a misstated exchange or entry
   status; a failed pool call and the interface hidden at its first reads end
   on rows of their own and still pass. */
struct Misstatement {
  const char *expect;
  const char *mismatch; /* in the fault of the case hidden after the last read */
  bool hobCaseFails;
};

/* A base of the default platform with the [expect] table given. */
class CampaignBaseFile : public ::testing::Test {
protected:
  std::string write(const std::string &expect, const std::string &consumer = "") {
    std::filesystem::create_directories(folder_);
    const std::filesystem::path path = folder_ / "misstated.toml";
    std::ofstream(path) << "summary = \"the default platform, its outcome misstated\"\n\n[engine]\n"
                           "firmware-status = [\"0xF001\", \"2ms=0x1\", \"5ms=0x2\"]\naux-status = 0x25\n\n"
                        << consumer << "[expect]\n"
                        << expect;
    return path.string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

private:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("engine-campaign-tests-" + std::to_string(getpid()));
};

class MisstatedBase : public CampaignBaseFile, public ::testing::WithParamInterface<Misstatement> {};

TEST_P(MisstatedBase, FailsExactlyTheCasesThatLeaveTheBasesRow) {
  const Misstatement &m = GetParam();
  const json report = campaign(
      {"--scenario-file", write(m.expect), "--sweep", "hob", "--sweep", "pool", "--sweep", "hidden"}, 1);
  const json &hidden = sweep(report, "hidden")["cases"];
  ASSERT_GE(hidden.size(), 3u);
  EXPECT_FALSE(hidden.back()["ok"]) << hidden.back();
  ASSERT_FALSE(hidden.back()["faults"].empty());
  EXPECT_THAT(hidden.back()["faults"][0].get<std::string>(), HasSubstr(m.mismatch));
  EXPECT_EQ(sweep(report, "hob")["cases"][0]["ok"], !m.hobCaseFails);
  for (const json &c : sweep(report, "pool")["cases"]) {
    EXPECT_TRUE(c["ok"]) << c;
  }
  EXPECT_TRUE(hidden[0]["ok"]) << hidden[0];
  EXPECT_TRUE(hidden[1]["ok"]) << hidden[1];
  EXPECT_EQ(report["failed"], m.hobCaseFails ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    EngineCampaign, MisstatedBase,
    ::testing::Values(
        /* The exchange succeeds: a timeout is one of SendAndReceive's
           results all the same. */
        Misstatement{"status = \"EFI_SUCCESS\"\nservice = true\nhob = true\nstatus-byte = 1\n"
                     "exchange = \"EFI_TIMEOUT\"\n",
                     "; the run ended with exchange EFI_SUCCESS", true},
        /* The boot succeeds: the HOB missing is the CreateHob row, which
           the failed HOB's case does end on. */
        Misstatement{"status = \"EFI_SUCCESS\"\nservice = true\nhob = false\nstatus-byte = 0\n"
                     "exchange = \"EFI_SUCCESS\"\n",
                     "the run ended with row 'every step succeeds', HOB created, status byte 1", false},
        /* The boot succeeds, where a timeout in the wait for a usable state
           is stated: both statuses are in the outcome table. */
        Misstatement{"status = \"EFI_TIMEOUT\"\nservice = false\nhob = false\nstatus-byte = 0\n"
                     "exchange = \"none\"\n",
                     "the run ended with row 'every step succeeds', status EFI_SUCCESS, service published",
                     true}));

/* With two exchanges, a fault from a point of the first exchange is on from
   the start of the second: each exchange is held to its own result. */
TEST_F(CampaignBaseFile, PredictsEachExchangeOfABaseWithSeveral) {
  const json report =
      campaign({"--scenario-file",
                write("status = \"EFI_SUCCESS\"\nservice = true\nhob = true\nstatus-byte = 1\n"
                      "exchange = [\"EFI_SUCCESS\", \"EFI_SUCCESS\"]\n",
                      "[consumer]\nexchanges = 2\n"),
                "--sweep", "engine-fault", "--brief"},
               0);
  const auto names = [](const json &list) {
    std::vector<std::string> result;
    for (const json &status : list) {
      result.push_back(status.is_null() ? "any" : status["name"].get<std::string>());
    }
    return result;
  };
  std::map<std::string, std::vector<std::string>> predicted;
  for (const json &c : sweep(report, "engine-fault")["cases"]) {
    EXPECT_TRUE(c["ok"]) << c;
    EXPECT_EQ(names(c["exchanges"]).size(), names(c["expected"][0]["exchanges"]).size()) << c;
    predicted[c["case"].get<std::string>().substr(0, c["case"].get<std::string>().find(" ("))] =
        names(c["expected"][0]["exchanges"]);
  }
  using Results = std::vector<std::string>;
  EXPECT_EQ(predicted["silent from reply header read"], (Results{"EFI_SUCCESS", "EFI_NO_RESPONSE"}));
  EXPECT_EQ(predicted["host-ready-never-reads-back from reply header read"],
            (Results{"EFI_SUCCESS", "EFI_NOT_READY"}));
  EXPECT_EQ(predicted["never-ready from exchange started"], (Results{"EFI_NOT_READY", "EFI_NOT_READY"}));
  EXPECT_EQ(predicted["engine-buffer-never-empties from exchange started"], (Results{"any", "any"}));
}

/* ---- For CI: shards, their merge, JUnit XML --------------------------------- */

class CampaignFiles : public ::testing::Test {
protected:
  std::string path(const std::string &name) {
    std::filesystem::create_directories(folder_);
    return (folder_ / name).string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

private:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("engine-campaign-files-" + std::to_string(getpid()));
};

json readJson(const std::string &path) {
  std::ifstream in(path);
  return json::parse(in);
}

/* The cases of a report by index, without the host time each took. */
std::map<std::size_t, json> casesByIndex(const json &report) {
  std::map<std::size_t, json> cases;
  for (const json &s : report["sweeps"]) {
    for (json c : s["cases"]) {
      c.erase("seconds");
      EXPECT_TRUE(cases.emplace(c["index"].get<std::size_t>(), c).second) << c;
    }
  }
  return cases;
}

std::string xpath(const std::string &file, const std::string &expression) {
  const BootRun run = runProgram(XMLLINT_PATH, {"--xpath", expression, file}, " 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return run.output.ends_with("\n") ? run.output.substr(0, run.output.size() - 1) : run.output;
}

/* Three shards are disjoint, together the whole campaign, and merge into the
   report of the campaign run at once; the merged JUnit XML holds a test case
   per case, each failure with its reason. */
TEST_F(CampaignFiles, ShardsMergeIntoTheWholeCampaignAndItsJUnitReport) {
  ASSERT_STRNE(XMLLINT_PATH, "") << "xmllint (libxml2-utils) is needed";
  /* Boots held to 0.05 ms: the quick cases pass, the others fail. */
  const std::vector<std::string> campaignArgs = {"--scenario", "ready-at-once", "--sweep",      "hidden",
                                                 "--sweep",    "pool",          "--boot-bound", "0.05"};
  const json whole = campaign(campaignArgs, 1);
  std::vector<std::string> merge = {"--merge"};
  std::map<std::size_t, json> fromShards;
  for (const char *shard : {"1/3", "2/3", "3/3"}) {
    std::vector<std::string> args = campaignArgs;
    args.insert(args.end(),
                {"--shard", shard, "--format", "json", "--output", path(std::string(shard, 1) + ".json")});
    runProgram(ENGINE_CAMPAIGN_PATH, args);
    const json part = readJson(path(std::string(shard, 1) + ".json"));
    EXPECT_EQ(part["shard"]["count"], 3);
    for (auto &[index, c] : casesByIndex(part)) {
      EXPECT_EQ(index % 3 + 1, part["shard"]["index"].get<std::size_t>());
      EXPECT_TRUE(fromShards.emplace(index, c).second) << "case " << index << " in two shards";
    }
    merge.push_back(path(std::string(shard, 1) + ".json"));
  }
  EXPECT_EQ(fromShards, casesByIndex(whole));

  merge.insert(merge.end(), {"--output", path("merged.json"), "--junit", path("merged.xml")});
  EXPECT_EQ(runProgram(ENGINE_CAMPAIGN_PATH, merge).exitCode, 1);
  const json merged = readJson(path("merged.json"));
  EXPECT_EQ(casesByIndex(merged), casesByIndex(whole));
  EXPECT_EQ(merged["failed"], whole["failed"]);
  EXPECT_GT(whole["failed"].get<int>(), 0);
  EXPECT_LT(whole["failed"].get<int>(), whole["cases"].get<int>());

  const std::string xml = path("merged.xml");
  EXPECT_EQ(runProgram(XMLLINT_PATH, {"--noout", xml}).exitCode, 0);
  EXPECT_EQ(xpath(xml, "count(//testsuite/testcase)"), std::to_string(whole["cases"].get<int>()));
  EXPECT_EQ(xpath(xml, "count(//testcase/failure)"), std::to_string(whole["failed"].get<int>()));
  EXPECT_EQ(xpath(xml, "string(/testsuites/@failures)"), std::to_string(whole["failed"].get<int>()));
  for (const auto &[index, c] : casesByIndex(whole)) {
    const std::string name = c["case"];
    const std::string failure = xpath(xml, "string(//testcase[@name=\"" + name + "\"]/failure/@message)");
    EXPECT_EQ(failure, c["ok"].get<bool>() ? "" : c["faults"][0].get<std::string>()) << name;
  }
}

struct BadMerge {
  const char *what;
  std::vector<std::string> shards; /* the shard files given, by their K/N */
  const char *message;
};

std::ostream &operator<<(std::ostream &out, const BadMerge &m) {
  return out << m.what;
}

class RefusedMerge : public CampaignFiles, public ::testing::WithParamInterface<BadMerge> {};

TEST_P(RefusedMerge, NamesWhatDoesNotFit) {
  std::vector<std::string> args = {"--merge"};
  for (const std::string &shard : GetParam().shards) {
    const std::string file = path(std::to_string(args.size()) + ".json");
    const bool other = shard.starts_with("other ");
    runProgram(ENGINE_CAMPAIGN_PATH,
               {"--scenario", other ? "recovery" : "ready-at-once", "--sweep", "pool", "--shard",
                other ? shard.substr(6) : shard, "--format", "json", "--output", file});
    args.push_back(file);
  }
  args.insert(args.end(), {"--output", path("merged.json")});
  const BootRun run = runProgram(ENGINE_CAMPAIGN_PATH, args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
  EXPECT_FALSE(std::filesystem::exists(path("merged.json")));
}

INSTANTIATE_TEST_SUITE_P(
    EngineCampaign, RefusedMerge,
    ::testing::Values(BadMerge{"a_shard_missing", {"1/3", "3/3"}, "shard 2 of 3 is missing"},
                      BadMerge{"a_shard_twice", {"1/2", "1/2", "2/2"}, "shard 1 of 2 is given twice"},
                      BadMerge{"shards_of_another_count", {"1/2", "2/3"}, "is a shard of 3"},
                      BadMerge{"another_campaign", {"1/2", "other 2/2"}, "is of another campaign than"}),
    [](const auto &row) { return std::string(row.param.what); });

TEST(EngineCampaign, RefusesASweepGivenTwice) {
  const BootRun run = runProgram(ENGINE_CAMPAIGN_PATH, {"--sweep", "pool", "pool"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.output, "engine-campaign: --sweep pool is given twice\n");
}

/* A fault that does not take effect leaves the base's row: a base that does
   not state all of it cannot be swept. */
TEST_F(CampaignBaseFile, ABaseThatDoesNotStateItsWholeOutcomeIsRejected) {
  const BootRun run = runProgram(
      ENGINE_CAMPAIGN_PATH,
      {"--scenario-file", write("status = \"EFI_SUCCESS\"\nservice = true\nhob = true\nstatus-byte = 1\n"),
       "--sweep", "pool"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.output,
              HasSubstr("must state its whole outcome (status, service, hob, status-byte, exchange)"));
}

TEST(EngineCampaign, RejectsAnUnknownSweepBeforeRunningAnything) {
  const BootRun run = runProgram(ENGINE_CAMPAIGN_PATH, {"--sweep", "pool", "--sweep", "weather"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.output,
            "engine-campaign: no sweep named 'weather' (pool, hob, engine-fault, firmware-status, "
            "hidden)\n");
}

} // namespace
