/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  engine-boot's reports for programs and its stated expectations: the JSON
  document against the text report of the same boot, --expect and where each
  expectation came from, scenario files of one's own, the engine faults with
  what each needs to show, and the command-line style every program shares.
**/
#include "BootProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

namespace {

using namespace boot_program;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/* 100 us per register access: a faulty engine's seconds of waiting take a
   hundredth of the polls, and every deadline stays as it is. */
constexpr const char *FAST = "1432";

// Runs engine-boot with --json added last and parses what it prints. Standard error is dropped,
// since any other text mixed in would make the parse fail. The exit code is checked with EXPECT
// because GoogleTest's ASSERT macros cannot be used in a function that returns a value. A wrong
// code is therefore recorded and the parsing still goes on. Output that is not JSON, such as none
// at all, makes json::parse throw, which fails the calling test.
json bootJson(const std::vector<std::string> &args, int expectedExit) {
  std::vector<std::string> all = args;
  all.push_back("--json");
  const BootRun run = runProgram(ENGINE_BOOT_PATH, all, " 2>/dev/null");
  EXPECT_EQ(run.exitCode, expectedExit) << run.output;
  return json::parse(run.output);
}

/* ---- The JSON report ---------------------------------------------------- */

TEST(EngineBootJson, HoldsWhatTheTextReportOfTheSameBootShows) {
  // The two reports come from two separate runs of the program, so comparing them tick by tick
  // relies on equal arguments giving equal boots.
  const BootRun text = engineBoot({});
  const json j = bootJson({}, 0);

  EXPECT_EQ(j["tool"], "engine-boot");
  EXPECT_EQ(j["scenario"]["name"], "default");
  EXPECT_TRUE(j["scenario"]["summary_applies"]);

  /* Every step line of the text, in order, with the same tick. */
  const std::regex stepLine(R"(\n  (\S.*\S)\s+(\d+)\s+\d+\.\d{3}(?=\n|$))");
  // section() looks for this heading as a whole line, spaces between the columns included. If the
  // heading or its spacing changes, it returns an empty string, no step is collected and the size
  // check below fails.
  const std::string steps = section(
      text.output, "Boot steps                                                     tick           ms");
  std::vector<std::pair<std::string, std::uint64_t>> shown;
  // The pattern only looks ahead at the newline that ends a step, leaving it to be the first
  // character of the next match. Were it consumed, every second step would be skipped. A line "
  // Some step   1432   0.100" gives the pair "Some step" and 1432; the milliseconds must be there
  // but are not captured. The heading has no newline before it in the section, so it is not taken
  // for a step.
  for (auto it = std::sregex_iterator(steps.begin(), steps.end(), stepLine); it != std::sregex_iterator();
       ++it) {
    shown.emplace_back((*it)[1], std::stoull((*it)[2]));
  }
  // This must stop the test on a difference, because the loop indexes both lists by the same
  // number and an index past the end of either is undefined.
  ASSERT_EQ(j["steps"].size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(j["steps"][i]["what"], shown[i].first);
    EXPECT_EQ(j["steps"][i]["tick"], shown[i].second);
    // At 14.31818 MHz a millisecond is 14318.18 ticks, so 1432 ticks are about 0.1 ms. The value
    // is worked out from the tick and not from the text, which shows only three decimals; the
    // tolerance leaves room for rounding.
    EXPECT_NEAR(j["steps"][i]["ms"].get<double>(), shown[i].second / 14318.18, 0.0001);
  }

  EXPECT_EQ(j["outcome"]["row"], "every step succeeds");
  // A braced list of pairs that each start with a string becomes a JSON object. The parentheses
  // around it are needed because the preprocessor would take the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(j["outcome"]["status"], (json{{"name", "EFI_SUCCESS"}, {"code", 0}}));
  const json &published = j["published"];
  EXPECT_TRUE(published["service"]);
  ASSERT_EQ(published["installations"].size(), 2u);
  EXPECT_EQ(published["installations"][0]["name"], "message service");
  EXPECT_EQ(published["installations"][1]["guid"], "2160C9E0-9708-48E7-BC69-0A970CA80ECC");
  /* Type 4, HobLength 32, and AuxFirmwareStatus 0x25 split into 1 and 0x12. */
  const json &hob = published["status_hob"];
  EXPECT_EQ(hob["length"], 32);
  // Bytes 0 and 2 are the low bytes of the HOB header's two 16-bit little-endian fields, the type
  // and the length.
  EXPECT_EQ(hob["bytes"][0], 4);
  EXPECT_EQ(hob["bytes"][2], 32);
  EXPECT_EQ(hob["aux_status_bit0"], 1);
  // 0x25 is 0010 0101 in binary: bit 0 is 1, and shifting it out leaves 001 0010, which is 0x12.
  EXPECT_EQ(hob["aux_status_bits7to1"], 0x12);
  EXPECT_EQ(published["status_byte"], 1);

  EXPECT_EQ(j["hardware"]["bar_low"], 0xFEDB0000u);
  EXPECT_EQ(j["hardware"]["descriptor_control"], 0x4000);
  // The expected sentence is put together from the JSON document's numbers and looked for in the
  // text report, so the two are held to each other and no count is fixed here. Only the 0 accesses
  // outside the map is a literal.
  EXPECT_THAT(text.output,
              HasSubstr("Register accesses    " + std::to_string(j["accesses"]["boot"].get<int>()) +
                        " (0 outside the map), boot took " +
                        std::to_string(j["accesses"]["boot_end"]["tick"].get<int>()) + " ticks"));

  ASSERT_EQ(j["exchanges"].size(), 1u);
  const json &x = j["exchanges"][0];
  EXPECT_EQ(x["status"]["name"], "EFI_SUCCESS");
  EXPECT_EQ(x["request"]["header"], 0x80040007u);
  EXPECT_EQ(x["reply"]["payload"], (json{1, 2, 3, 4}));
  // The sum has a single term for exchanges because exactly one was made, as asserted above. With
  // more of them each one's cost would have to be added.
  EXPECT_EQ(j["accesses"]["run"].get<int>(),
            j["accesses"]["boot"].get<int>() + x["cost"]["accesses"].get<int>());

  EXPECT_TRUE(j["verdict"]["as_expected"]);
  // These are the five that the map below looks up by name. An expectation added to the default
  // scenario changes this count.
  EXPECT_EQ(j["expectations"].size(), 5u);
  for (const json &e : j["expectations"]) {
    EXPECT_TRUE(e["met"]) << e;
    EXPECT_THAT(e["source"].get<std::string>(), HasSubstr("scenarios/default.toml, line "));
  }
  /* One shape for each kind of value: a status as {name, code} as in the
     outcome and the exchanges, yes or no as a boolean, a number as one. */
  std::map<std::string, json> compared;
  for (const json &e : j["expectations"]) {
    EXPECT_EQ(e["expected"], e["actual"]) << e;
    // Keyed by name, so the checks below do not depend on the order of the report. A name that is
    // missing reads as a null value from the map, which equals none of the expected values and so
    // fails the check.
    compared[e["what"]] = e["expected"];
  }
  EXPECT_EQ(compared["status"], j["outcome"]["status"]);
  EXPECT_EQ(compared["exchange"], x["status"]);
  // JSON values of different kinds do not compare equal, so true is met only by a boolean and not
  // by the number 1. The status byte below is the reverse case: it must be a number.
  EXPECT_EQ(compared["service"], true);
  EXPECT_EQ(compared["hob"], true);
  EXPECT_EQ(compared["status-byte"], 1);
  // The kind is checked apart from the value because an integer and a floating-point number
  // compare equal when their values do: 14318180.0 would pass the next check.
  EXPECT_TRUE(j["hpet_frequency_hz"].is_number_integer());
  EXPECT_EQ(j["hpet_frequency_hz"], 14318180);
}

/* A silent engine boots cleanly, but the consumer's exchange fails after
   three attempts of a few seconds each, and that fails the run. */
TEST(EngineBootJson, ASilentEngineFailsTheExchangeAndTheVerdict) {
  const json j = bootJson({"--engine-fault", "silent", "--access-cost", FAST}, 1);
  EXPECT_EQ(j["outcome"]["status"]["name"], "EFI_SUCCESS");
  const json &x = j["exchanges"][0];
  EXPECT_EQ(x["status"], (json{{"name", "EFI_NO_RESPONSE"}, {"code", 0x80000010u}}));
  // The reply is written as null when none came, not left out, so a reader of the report can rely
  // on the key.
  EXPECT_EQ(x["reply"], nullptr);
  // A lower bound only: three attempts that wait more than two seconds each on average. The higher
  // access cost does not shorten this, since it reduces the polls and not the deadlines.
  EXPECT_GT(x["cost"]["ms"].get<double>(), 6000.0);
  EXPECT_FALSE(j["verdict"]["as_expected"]);
  // A single mismatch shows that the boot's own expectations were still met and that the exchange
  // alone fails the run.
  ASSERT_EQ(j["verdict"]["mismatches"].size(), 1u);
  EXPECT_THAT(j["verdict"]["mismatches"][0].get<std::string>(),
              HasSubstr("exchange: EFI_NO_RESPONSE (0x80000010), expected EFI_SUCCESS (0x00000000)"));
  // The options are listed in the report's own order, not as typed: the fault comes first on the
  // command line above but second here.
  EXPECT_EQ(j["scenario"]["changed_by"], (json{"--access-cost 1432", "--engine-fault silent"}));
  EXPECT_FALSE(j["scenario"]["summary_applies"]);
  // A fault given without "@" and a time holds from the start, which is tick 0.
  EXPECT_EQ(j["platform"]["engine_faults"][0], (json{{"name", "silent"}, {"from", "start"}, {"tick", 0}}));
}

TEST(EngineBootJson, ListsTheScenariosWithTheirFiles) {
  const BootRun run = runProgram(ENGINE_BOOT_PATH, {"--list-scenarios", "--json"}, " 2>/dev/null");
  ASSERT_EQ(run.exitCode, 0);
  const json list = json::parse(run.output);
  // A lower bound, so that adding scenarios does not break the test, while a list that came out
  // nearly empty does.
  ASSERT_GT(list.size(), 20u);
  EXPECT_EQ(list[0]["name"], "default");
  for (const json &s : list) {
    // A relative path would be looked up from the test's working directory, which the program
    // started through the shell shares.
    EXPECT_TRUE(std::filesystem::exists(s["file"].get<std::string>())) << s;
  }
  EXPECT_EQ(list[0]["status"], (json{{"name", "EFI_SUCCESS"}, {"code", 0}}));
}

/* ---- Expectations stated on the command line ------------------------------ */

using ExpectCase = RunCase;

class Expectation : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(Expectation, IsComparedAndSaysWhereItCameFrom) {
  // The exit code is compared first and a wrong one ends the case with the output shown. The texts
  // are then looked for one by one, so their order in the report is not checked.
  expectEngineBootShows(GetParam());
}

// Exit code 0 stands for every expectation met and 1 for a mismatch. The first two rows boot the
// same changed platform: with its outcome stated anew it passes, with the scenario's own
// expectation kept it fails. A numbered expectation goes before the general one: with
// exchange=EFI_TIMEOUT and exchange.1=EFI_SUCCESS, exchange 1 must succeed while 2 and 3 must time
// out. The texts include the report's column spacing, so a change of layout shows up here. Each
// row's first field becomes its test name and must be unique, of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EngineBoot, Expectation,
    ::testing::Values(
        /* A disabled scenario enabled by an option, with the outcome stated anew. */
        ExpectCase{"enabled_setup_disabled_with_stated_outcome",
                   {"-s", "setup-disabled", "--setup-enable", "1", "--expect", "status=EFI_SUCCESS",
                    "--expect", "service=yes", "--expect", "hob=yes", "--expect", "status-byte=1", "--expect",
                    "exchange=EFI_SUCCESS"},
                   0,
                   {"Scenario setup-disabled (", "), changed by --setup-enable 1\n",
                    "  service          published                          met\n"
                    "                   from --expect on the command line",
                    "Verdict: the boot ended as expected"}},
        ExpectCase{"changed_platform_keeps_the_scenario_expectation_and_says_so",
                   {"-s", "setup-disabled", "--setup-enable", "1"},
                   1,
                   {"changed by --setup-enable 1\n",
                    "(the scenario's expectation is for its own platform, which --setup-enable 1 changed",
                    "  - service: published, expected not published (scenario file ",
                    "scenarios/setup-disabled.toml, line "}},
        ExpectCase{
            "silent_engine_with_its_stated_exchange_result",
            {"--engine-fault", "silent", "--access-cost", FAST, "--expect", "exchange=EFI_NO_RESPONSE"},
            0,
            {"exchange         EFI_NO_RESPONSE (0x80000010)       met"}},
        ExpectCase{
            "wrong_stated_status_fails",
            {"--expect", "status=EFI_TIMEOUT"},
            1,
            {"  - status: EFI_SUCCESS (0x00000000), expected EFI_TIMEOUT (0x80000012) (--expect on the "
             "command line)"}},
        ExpectCase{"timeout_scenario_with_function_disable_stated",
                   {"-s", "stays-initializing", "--access-cost", FAST, "--expect", "function-disable=0"},
                   0,
                   {"function-disable 0x00000000                         met\n"
                    "                   from --expect on the command line",
                    "firmware state 1, and neither 2 nor 5 seen by the deadline: returned EFI_TIMEOUT"}},
        ExpectCase{
            "no_exchange_leaves_the_exchange_uncompared", {"--no-exchange"}, 0, {"status-byte      1"}},
        ExpectCase{"no_exchange_expected_but_made",
                   {"--expect", "exchange=none"},
                   1,
                   {"  - exchange: EFI_SUCCESS (0x00000000), expected no exchange"}},
        /* Each exchange held to its own result: the first succeeds, the
           second meets the reply the engine never took back. */
        ExpectCase{"exchanges_listed_one_by_one",
                   {"--engine-fault", "engine-buffer-never-empties", "--exchanges", "2", "--access-cost",
                    FAST, "--expect", "exchange=EFI_SUCCESS,EFI_TIMEOUT"},
                   0,
                   {"  exchange 1       EFI_SUCCESS (0x00000000)           met",
                    "  exchange 2       EFI_TIMEOUT (0x80000012)           met"}},
        ExpectCase{"one_exchange_by_number_beside_the_rest",
                   {"--engine-fault", "engine-buffer-never-empties", "--exchanges", "3", "--access-cost",
                    FAST, "--expect", "exchange=EFI_TIMEOUT", "--expect", "exchange.1=EFI_SUCCESS"},
                   0,
                   {"  exchange 1       EFI_SUCCESS", "  exchange 3       EFI_TIMEOUT"}},
        ExpectCase{"the_exchange_that_differs_is_named",
                   {"--engine-fault", "engine-buffer-never-empties", "--exchanges", "2", "--access-cost",
                    FAST, "--expect", "exchange=EFI_SUCCESS"},
                   1,
                   {"  - exchange 2: EFI_TIMEOUT (0x80000012), expected EFI_SUCCESS (0x00000000)"}},
        ExpectCase{"a_yes_no_as_a_number",
                   {"--expect", "service=1", "--expect", "hob=0"},
                   1,
                   {"  - hob: created, expected not created"}}),
    [](const auto &row) { return std::string(row.param.what); });

/* ---- Scenario files of one's own ------------------------------------------ */

class ScenarioFile : public ::testing::Test {
protected:
  /* The file's name is the scenario's: each test writes into a folder of its own. */
  std::string write(const std::string &name, const std::string &text) {
    // An existing folder is no error here, so one test can write several files.
    std::filesystem::create_directories(folder_);
    const std::filesystem::path path = folder_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the program is started to read it.
    std::ofstream(path) << text;
    return path.string();
  }
  // Runs after a failed assertion too, and does nothing if the test wrote no file.
  void TearDown() override { std::filesystem::remove_all(folder_); }

private:
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // run in turn and use the same name, which works because each one removes the folder when it
  // ends.
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("engine-boot-tests-" + std::to_string(getpid()));
};

/* A file that changes nothing says so, and boots the default platform with
   nothing expected; an empty one is refused (a usage error of its own). */
TEST_F(ScenarioFile, ThatChangesNothingSaysSo) {
  const BootRun run = engineBoot({"--scenario-file", write("as-is.toml", "unchanged = true\n")});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("nothing stated: only the rules every boot keeps are checked"));
  const BootRun empty = engineBoot({"--scenario-file", write("empty.toml", "")});
  // 2 is the code for a usage error, distinct from the 1 of a boot that did not end as expected.
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_THAT(empty.output, HasSubstr("empty.toml: names no setting"));
}

// Gives two faults with different starting points: "@exchange" waits for the first exchange, and
// "@1000ms" is turned into ticks, 1000 x 14318.18 = 14318180. The report must show both in that
// form.
TEST_F(ScenarioFile, RunsTheFaultsAtTheirTimeAndComparesItsExpectation) {
  /* The engine stops answering once the bring-up is done: the boot succeeds,
     the exchange gets no reply. */
  const std::string file = write("late-silence.toml", R"(summary = "silent from the exchange on"

[engine]
firmware-status = ["0x2"]
engine-fault = ["silent@exchange", "never-ready@1000ms"]

[chipset]
access-cost = 1432

[consumer]
payload = "AA BB"

[expect]
status = "EFI_SUCCESS"
exchange = "EFI_NOT_READY"
)");
  const BootRun run = engineBoot({"--scenario-file", file});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The scenario is named after its file without the extension, and its summary follows the path.
  EXPECT_THAT(run.output, HasSubstr("Scenario late-silence (" + file + "): silent from the exchange on\n"));
  EXPECT_THAT(run.output,
              HasSubstr("silent from the first exchange, never-ready from 14318180 ticks (1000.000 ms)"));
  // Differs from the default exchange's 0x80040007 in one byte, which follows the payload's
  // length: AA BB is two bytes, hence 02 in place of 04.
  EXPECT_THAT(run.output, HasSubstr("request            header 0x80020007"));
  EXPECT_THAT(run.output, HasSubstr("from scenario file " + file + ", line 15"));
  /* Only what the file states is compared. */
  EXPECT_THAT(run.output, Not(HasSubstr("status-byte      ")));
}

struct BadFile {
  // Serves both as the file's name and as the test's name, so it is held to letters, digits and
  // underscores.
  const char *what;
  const char *text;
  const char *message;
};

// GoogleTest prints a failing case's parameter through this operator; without it the report would
// show the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const BadFile &c) {
  return out << c.what;
}

// Takes the parameter through WithParamInterface because ScenarioFile already derives from
// ::testing::Test. TestWithParam would bring in that base a second time.
class BadScenarioFile : public ScenarioFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadScenarioFile, IsAUsageErrorNamingItsLine) {
  const std::string file = write(std::string(GetParam().what) + ".toml", GetParam().text);
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is dropped. The other way round both would be lost. The test thus sees
  // standard error alone.
  const BootRun run = runProgram(ENGINE_BOOT_PATH, {"--scenario-file", file}, " 2>&1 >/dev/null");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.output, HasSubstr(file + ", line " + GetParam().message)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    EngineBoot, BadScenarioFile,
    ::testing::Values(
        BadFile{"syntax", "summary = \"x\"\n\n[engine\n", "3: "},
        BadFile{"unknown_table", "summary = \"x\"\n[platform]\nengine = \"absent\"\n",
                "2: 'platform' is not a key"},
        BadFile{"unknown_key", "[engine]\nfirmware-status = [\"0x2\"]\nspeed = 3\n",
                "3: [engine] has no key 'speed'"},
        BadFile{"value_out_of_range", "[setup]\n\nsetup-enable = 300\n", "3)"},
        BadFile{"list_for_one_value", "[setup]\nsetup-enable = [1, 2]\n", "2: setup-enable takes one value"},
        BadFile{"nan_time", "[engine]\nfirmware-status = [\"0x1\", \"nanms=0x2\"]\n", "2)"},
        BadFile{"contradiction", "[chipset]\nno-descriptor = true\ndescriptor-signature = 1\n", ""},
        BadFile{"engine_absent_with_its_status",
                "[engine]\nengine = \"absent\"\nfirmware-status = [\"0x5\"]\n", "3)"},
        BadFile{"exchange_list_for_another_count",
                "[consumer]\nexchanges = 3\n[expect]\nexchange = [\"EFI_SUCCESS\", \"EFI_TIMEOUT\"]\n", "4)"},
        BadFile{"unchanged_with_a_setting", "unchanged = true\n[setup]\nsetup-enable = 1\n", "1: unchanged"}),
    [](const auto &row) { return std::string(row.param.what); });

/* ---- Every engine fault shows in the run it is given to, with what it needs */

struct FaultCase {
  const char *fault;
  // Options without which the fault would not show. They are also run without the fault, so they
  // must leave the default scenario's expectations met.
  std::vector<std::string> needs; /* as --help says */
  const char *shown;
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c) {
  return out << c.fault;
}

class EngineFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EngineFault, ChangesTheRunWithWhatHelpSaysItNeeds) {
  const FaultCase &c = GetParam();
  // A copy, as the parameter is constant. The access cost goes into it, so both the run with the
  // fault and the one without it get the same options, and the fault is their only difference.
  std::vector<std::string> needs = c.needs;
  needs.insert(needs.end(), {"--access-cost", FAST});
  std::vector<std::string> args = {"--engine-fault", c.fault};
  args.insert(args.end(), needs.begin(), needs.end());
  const BootRun run = engineBoot(args);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(c.shown));
  /* The same needs without the fault end as the default scenario expects. */
  EXPECT_EQ(engineBoot(needs).exitCode, 0);
  const BootRun help = engineBoot({"--help"});
  // The two spaces before the name and the one after it match an entry of the help's list, not the
  // name as part of a longer word.
  EXPECT_THAT(help.output, HasSubstr("  " + std::string(c.fault) + " "));
}

// The faults whose text names InitializeInterface fail the boot itself, the others a later
// exchange. The needs follow from when a fault can act: a reset that never completes needs an
// engine that asks for one, and an engine buffer that never empties lets the first exchange
// succeed, so it takes a second one to fail.
INSTANTIATE_TEST_SUITE_P(
    EngineBoot, EngineFault,
    ::testing::Values(
        FaultCase{"never-ready", {}, "InitializeInterface does not return EFI_SUCCESS"},
        FaultCase{"reset-never-completes",
                  {"--engine-reset-request"},
                  "InitializeInterface does not return EFI_SUCCESS"},
        FaultCase{"host-ready-never-reads-back", {}, "InitializeInterface does not return EFI_SUCCESS"},
        FaultCase{"host-buffer-never-drains", {}, "result             EFI_NO_RESPONSE"},
        FaultCase{"engine-buffer-never-empties",
                  {"--exchanges", "2"},
                  "Consumer exchange 2 through the message service\n"},
        FaultCase{"overruns-depth", {"--engine-depth", "1"}, "result             EFI_NOT_READY"},
        FaultCase{"silent", {}, "result             EFI_NO_RESPONSE"}),
    [](const auto &row) {
      // GoogleTest allows only letters, digits and underscores in a test name, so never-ready
      // becomes never_ready.
      std::string name = row.param.fault;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

/* ---- One command-line style for every program ------------------------------ */

struct Program {
  const char *name;
  const char *path;
  std::vector<std::string> quickRun; /* arguments of a short run */
};

class CommandLineStyle : public ::testing::TestWithParam<Program> {};

TEST_P(CommandLineStyle, VersionHelpUsageErrorAndAReportThatCannotBeWritten) {
  const auto &[name, path, quickRun] = GetParam();
  const BootRun version = runProgram(path, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Both streams are captured and compared whole, so nothing else may be printed. The version is a
  // literal that has to change along with the programs' version.
  EXPECT_EQ(version.output, std::string(name) + " 0.8.0\n");

  const BootRun help = runProgram(path, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("--version"));
  EXPECT_THAT(help.output, HasSubstr("Exit code: 0 when"));

  const BootRun bad = runProgram(path, {"--no-such-option"}, " 2>&1 >/dev/null");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.output, HasSubstr(std::string(name) + ": "));
  // Compared whole, so the error is a single line with no help text after it.
  EXPECT_EQ(bad.output,
            std::string(name) + ": The following argument was not expected: --no-such-option (see --help)\n");

  /* /dev/full takes no byte: the report is lost, and that is an error. */
  const BootRun full = runProgram(path, quickRun, " 2>&1 >/dev/full");
  // A lost report gives 2, so a script cannot take it for a run that passed or for a mismatch.
  // Output is usually buffered and the failure may only appear at the last flush, so a program has
  // to check after that to pass here.
  EXPECT_EQ(full.exitCode, 2);
  EXPECT_EQ(full.output, std::string(name) + ": the report could not be written\n");
  const BootRun fullHelp = runProgram(path, {"--help"}, " 2>&1 >/dev/full");
  EXPECT_EQ(fullHelp.exitCode, 2);
  EXPECT_EQ(fullHelp.output, std::string(name) + ": the help could not be written\n");
}

// The style applies to each program listed here, and a new one needs its own row. The quick run
// must get as far as writing a report, since the check with /dev/full depends on it: 8 keeps
// exchange-costs short, and a single sweep engine-campaign.
INSTANTIATE_TEST_SUITE_P(EngineBoot, CommandLineStyle,
                         ::testing::Values(Program{"engine-boot", ENGINE_BOOT_PATH, {}},
                                           Program{"exchange-costs", EXCHANGE_COSTS_PATH, {"8"}},
                                           Program{
                                               "engine-campaign", ENGINE_CAMPAIGN_PATH, {"--sweep", "pool"}},
                                           Program{"timebase-demo", TIMEBASE_DEMO_PATH, {}}),
                         [](const auto &row) {
                           std::string name = row.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

} // namespace
