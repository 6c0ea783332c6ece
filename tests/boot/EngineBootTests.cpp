/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  engine-boot run as a user runs it: the built program is spawned with
  command-line arguments, and its report and exit code are checked.
**/
#include "BootProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace boot_program;
using ::testing::HasSubstr;
using ::testing::Not;

/* ---- Every named scenario, against the entry's outcomes --------------- */

struct ScenarioCase {
  // Passed as the argument of --scenario, compared with the first word of a --list-scenarios line,
  // and used with its hyphens replaced as the test's name, so it must be spelled as the program
  // spells it and be unique in the table.
  const char *name;
  // Matched as a substring of the "Outcome" section, so a row may stop early: "setup-absent" ends
  // at EFI_SUCCESS and leaves the number unchecked, while "setup-disabled" includes 0x00000000.
  const char *outcome; /* the row of the entry's outcomes, and the status */
  // Decides three checks: whether the report says the service is installed, whether the status PPI
  // is entry 2 or entry 1 of what was published, and whether a consumer exchange appears at all.
  bool service;
  // Kept apart from service because the two can differ: in "hob-fails" the service is installed
  // although no HOB was created.
  bool hob;
  // Compared in decimal. In the rows below it is 1 exactly where hob is true, so "hob-fails"
  // expects 0 even though its service is there.
  int statusByte;
  // Each entry is looked for on its own in the "Hardware left behind" section, so the order is
  // free. An empty list leaves just the checks that apply to every scenario.
  std::vector<std::string> alsoShown; /* further lines of the report */
};

// GoogleTest prints a failing row's parameter through this operator; without it the message would
// show the raw bytes of the struct. It has to be in the struct's namespace for argument-dependent
// lookup to find it.
std::ostream &operator<<(std::ostream &out, const ScenarioCase &c) {
  return out << c.name;
}

// These strings are copied into kScenarios while the file's globals are initialized. That happens
// in order of definition within one file, so they must stay above the table. The column spacing is
// part of what is matched.
const std::string kProgrammedBar = "BAR                0xFEDB0000 (high dword 0x00000000)";
// Stops after the first dword, so a row using it says nothing about the high dword.
const std::string kUnprogrammedBar = "BAR                0x00000000";
// Covers both the timer configuration and the enable bit, so it fails if the boot leaves the
// counter running. It is expected on failing paths too, such as "engine-absent" and
// "never-settles", where the boot must still put the timer back.
const std::string kHpetReleased = "HPET               TimerConfig 0x00000000, ENABLE_CNF 0";

// One row per built-in scenario; the list test further down fails if this table and the program
// disagree. The hardware lines show how far a boot got before it ended: "descriptor-absent" leaves
// DescriptorControl at 0, "pool-fails" has 0x00004000 there but no BAR, and "initialize-fails" has
// the BAR programmed yet no service.
const std::vector<ScenarioCase> kScenarios = {
    {"default",
     "every step succeeds: returned EFI_SUCCESS (0x00000000)",
     true,
     true,
     1,
     {"ChipsetControl     0x00000001", "DescriptorControl  0x00004000", kProgrammedBar,
      "Command            0x0006", "FunctionDisable    0x00000000", kHpetReleased}},
    {"ready-at-once",
     "every step succeeds: returned EFI_SUCCESS (0x00000000)",
     true,
     true,
     1,
     {kProgrammedBar}},
    {"recovery", "every step succeeds: returned EFI_SUCCESS (0x00000000)", true, true, 1, {kProgrammedBar}},
    {"passes-state-3",
     "every step succeeds: returned EFI_SUCCESS (0x00000000)",
     true,
     true,
     1,
     {kProgrammedBar}},
    {"setup-disabled",
     "\"Setup\" not readable, or its enable byte not 1: returned EFI_SUCCESS (0x00000000)",
     false,
     false,
     0,
     {"ChipsetControl     0x00000001", "DescriptorControl  0x00000000", kUnprogrammedBar}},
    {"setup-absent",
     "\"Setup\" not readable, or its enable byte not 1: returned EFI_SUCCESS",
     false,
     false,
     0,
     {}},
    {"setup-unreadable",
     "\"Setup\" not readable, or its enable byte not 1: returned EFI_SUCCESS",
     false,
     false,
     0,
     {}},
    {"setup-short",
     "\"Setup\" not readable, or its enable byte not 1: returned EFI_SUCCESS",
     false,
     false,
     0,
     {}},
    {"setup-oversized",
     "\"Setup\" not readable, or its enable byte not 1: returned EFI_SUCCESS",
     false,
     false,
     0,
     {}},
    {"no-variable-ppi",
     "no read-only variable PPI found: returned EFI_SUCCESS (0x00000000)",
     false,
     false,
     0,
     {}},
    {"descriptor-absent",
     "ReadFlashDescriptor fails: returned EFI_UNSUPPORTED (0x80000003)",
     false,
     false,
     0,
     {"DescriptorControl  0x00000000", kUnprogrammedBar}},
    {"engine-absent",
     "WaitFirmwareSettled: engine interface absent: returned EFI_DEVICE_ERROR (0x80000007)",
     false,
     false,
     0,
     {"DescriptorControl  0x00004000", kHpetReleased}},
    {"never-settles",
     "WaitFirmwareSettled: bits 15:12 not clear by the deadline: returned EFI_NOT_READY (0x80000006)",
     false,
     false,
     0,
     {kUnprogrammedBar, kHpetReleased}},
    {"status-fails",
     "first GetFirmwareStatus fails: returned EFI_DEVICE_ERROR (0x80000007)",
     false,
     false,
     0,
     {kUnprogrammedBar}},
    {"state-0",
     "firmware state not 1, 2 or 5: returned EFI_SUCCESS (0x00000000)",
     false,
     false,
     0,
     {kUnprogrammedBar}},
    {"stays-initializing",
     "firmware state 1, and neither 2 nor 5 seen by the deadline: returned EFI_TIMEOUT (0x80000012)",
     false,
     false,
     0,
     {kUnprogrammedBar, kHpetReleased}},
    {"initialize-fails",
     "InitializeInterface does not return EFI_SUCCESS: returned EFI_NOT_READY (0x80000006)",
     false,
     false,
     0,
     {kProgrammedBar, "Command            0x0006"}},
    {"hob-fails", "CreateHob fails: returned EFI_SUCCESS (0x00000000)", true, false, 0, {kProgrammedBar}},
    {"pool-fails",
     "AllocatePool fails: returned EFI_OUT_OF_RESOURCES (0x80000009)",
     false,
     false,
     0,
     {"DescriptorControl  0x00004000", kUnprogrammedBar}},
    {"s3-resume",
     "every step succeeds: returned EFI_SUCCESS",
     true,
     true,
     1,
     {"FunctionDisable    0x0000011E"}},
    {"s3-partial",
     "every step succeeds: returned EFI_SUCCESS",
     true,
     true,
     1,
     {"FunctionDisable    0x00000118"}},
    {"s3-keep",
     "every step succeeds: returned EFI_SUCCESS",
     true,
     true,
     1,
     {"FunctionDisable    0x00000100"}},
};

class NamedScenario : public ::testing::TestWithParam<ScenarioCase> {};

// Runs the program once for each row. The exit code and the verdict are the program's own
// judgement against the expectation it holds for the scenario; the remaining checks compare the
// report with this table, so an expectation that is wrong inside the program does not pass
// unnoticed.
TEST_P(NamedScenario, EndsAsTheEntryOutcomesSayAndExitsZero) {
  const ScenarioCase &c = GetParam();
  const BootRun run = engineBoot({"--scenario", c.name});
  // Fatal, because the section checks below would just add noise after a run that did not finish
  // well. The whole report goes into the message.
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Verdict: the boot ended as expected"));
  EXPECT_THAT(section(run.output, "Outcome"), HasSubstr(c.outcome));

  const std::string published = section(run.output, "Published");
  EXPECT_THAT(published,
              HasSubstr(c.service ? "message service    installed" : "message service    not installed"));
  EXPECT_THAT(published,
              HasSubstr(c.hob ? "ENGINE_STATUS_HOB  HobLength 32" : "ENGINE_STATUS_HOB  not created"));
  EXPECT_THAT(published, HasSubstr("status byte        " + std::to_string(c.statusByte)));
  /* The status PPI is installed on every path, last, and only once. */
  EXPECT_THAT(published, HasSubstr(std::string(c.service ? "2" : "1") + ". status PPI {2160C9E0"));
  // Published items are numbered, so the absence of the next number proves that the status PPI
  // came last. With the service it is "2." and there must be no "3. "; without it, it is "1." and
  // there must be no "2. ". The dot and space keep digits inside GUIDs or byte values from
  // matching.
  EXPECT_THAT(published, Not(HasSubstr(c.service ? "3. " : "2. ")));

  const std::string hardware = section(run.output, "Hardware left behind");
  for (const std::string &line : c.alsoShown) {
    EXPECT_THAT(hardware, HasSubstr(line));
  }
  /* Every boot sets ChipsetControl bit 0 first of all. */
  EXPECT_THAT(hardware, HasSubstr("ChipsetControl     0x00000001"));
  // The opening parenthesis belongs to the pattern: a count of 10 would print "(10 outside the
  // map)", which does not contain "(0 outside the map)".
  EXPECT_THAT(run.output, HasSubstr("(0 outside the map)"));
  /* The consumer exchanges a message exactly when the service is there. */
  EXPECT_EQ(run.output.find("Consumer exchange") != std::string::npos, c.service);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, hence the
// replacement: "ready-at-once" becomes "ready_at_once". Two scenario names that differ just in a
// hyphen and an underscore would collide.
INSTANTIATE_TEST_SUITE_P(EngineBoot, NamedScenario, ::testing::ValuesIn(kScenarios), [](const auto &row) {
  std::string name = row.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Works in both directions: a scenario added to the program without a row above fails here, and so
// does a row whose scenario the program no longer lists. Comparing sets makes the order of the
// list irrelevant.
TEST(EngineBootScenarios, TheListNamesExactlyTheScenariosCheckedHere) {
  const BootRun run = engineBoot({"--list-scenarios"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::set<std::string> listed;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Takes the name up to the first space. On a line without a space, find gives npos and substr
    // keeps the whole line. A blank line would add an empty name and make the sets differ.
    listed.insert(line.substr(0, line.find(' ')));
  }
  std::set<std::string> checked;
  for (const ScenarioCase &c : kScenarios) {
    checked.insert(c.name);
  }
  EXPECT_EQ(listed, checked);
}

/* ---- The default boot, in detail ----------------------------------------- */

struct Step {
  // The step's text without the padding that follows it in the table.
  std::string what;
  unsigned long long tick;
  // As printed, so rounded to three decimals; comparisons with the tick have to allow for that.
  double ms;
};

// Reads the step table back from the report, in printed order. Lines that do not have the form of
// a step are dropped without an error, so a caller must check how many steps it got before
// trusting positions in the result.
std::vector<Step> steps(const std::string &report) {
  std::vector<Step> result;
  // Anchors on the last two columns, so numbers inside a step's text stay in the text: "  flash
  // descriptor: section 4, index 0 selected   100   0.007" gives the text up to "selected", then
  // 100 and 0.007. The \S ends the first group at the last character before the padding.
  const std::regex line(R"(^  (.*\S)\s+(\d+)\s+(\d+\.\d{3})$)");
  // The section is requested by its title line with the column headings, spacing included, so a
  // change to that heading in the report has to be repeated here.
  std::istringstream lines(
      section(report, "Boot steps                                                     tick           ms"));
  std::string text;
  std::getline(lines, text); /* the title */
  while (std::getline(lines, text)) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      // The match refers into text, which the next getline overwrites, so the three groups are
      // copied or converted now.
      result.push_back({m[1], std::stoull(m[2]), std::stod(m[3])});
    }
  }
  return result;
}

// Checks the sequence of the default boot, the conversion from ticks to milliseconds, and how
// promptly the two firmware waits react.
TEST(EngineBootDefault, StepsComeInBootOrderWithTheirTimeAtTheHpetFrequency) {
  const BootRun run = engineBoot({});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<Step> found = steps(run.output);
  const std::vector<std::string> order = {
      "ChipsetControl bit 0 set",
      "flash descriptor: signature checked under selector 0",
      "flash descriptor: section 4, index 0 selected",
      "engine interface probed (identification dword)",
      "HPET counter started (timebase acquired)",
      "first FirmwareStatus poll",
      "FirmwareStatus first reads settled (bits 15:12 clear)",
      "FirmwareStatus first reads usable (settled, state 2 or 5)",
      "Base Address Register programmed",
      "interface initialization: first engine register access",
      "host side declared ready",
      "message service installed",
      "AuxFirmwareStatus read",
      "status PPI installed",
      "entry returned",
  };
  // Fatal because everything below indexes found by position, including the fixed indexes 6 and 7.
  // It also catches step lines that steps() dropped because their format changed.
  ASSERT_EQ(found.size(), order.size()) << run.output;
  // The tolerance of 0.0006 ms covers the rounding to three decimals, at most 0.0005, with a
  // little to spare. For example, 28636 ticks are 1.99997 ms and print as 2.000.
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(found[i].what, order[i]);
    if (i > 0) {
      // Equal ticks are accepted, since two steps may be recorded with no time passing between
      // them.
      EXPECT_GE(found[i].tick, found[i - 1].tick) << found[i].what;
    }
    /* 14.31818 MHz: one millisecond is 14318.18 ticks. */
    EXPECT_NEAR(found[i].ms, found[i].tick / 14318.18, 0.0006) << found[i].what;
  }
  /* The firmware of the default platform settles at 2 ms and is normal from 5 ms:
     the waits see each change within one poll of a few accesses. */
  EXPECT_GE(found[6].tick, 28636u);
  // Index 6 is the settled step and index 7 the usable one; a step inserted before them in the
  // list moves both. The bounds are the firmware's times in ticks: 2 ms is 28636.36, taken as
  // 28636, and 5 ms is 71590.9, taken as 71591. The allowance of 100 ticks is about 0.007 ms.
  EXPECT_LT(found[6].tick, 28636u + 100);
  EXPECT_GE(found[7].tick, 71591u);
  EXPECT_LT(found[7].tick, 71591u + 100);
}

TEST(EngineBootDefault, ShowsTheStatusHobBytesAndTheConsumerExchange) {
  const BootRun run = engineBoot({});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string published = section(run.output, "Published");
  /* Type 4, length 32; the name GUID 5B29C66F-CE8A-4B2B-B8FB-C69F60605D0E in
     memory order; AuxFirmwareStatus 0x25 gives bit 0 = 1 and bits 7:1 = 0x12. */
  EXPECT_THAT(published, HasSubstr("+00  04 00 20 00 00 00 00 00  6F C6 29 5B 8A CE 2B 4B"));
  // The row starts at byte 16 with the last eight GUID bytes, which are stored as written, unlike
  // the three leading fields, whose bytes are reversed. The two status bytes follow at offsets 24
  // and 25; the remaining six of the 32 bytes are not compared.
  EXPECT_THAT(published, HasSubstr("+16  B8 FB C6 9F 60 60 5D 0E  01 12"));
  EXPECT_THAT(published, HasSubstr("AuxStatusBit0 1, AuxStatusBits7To1 0x12"));

  const std::string exchange = section(run.output, "Consumer exchange through the message service");
  // The payload length shows in the header from bit 16 up: the default four bytes give 0x80040007,
  // and the three bytes of the next test give 0x80030007.
  EXPECT_THAT(exchange, HasSubstr("request            header 0x80040007"));
  EXPECT_THAT(exchange, HasSubstr("result             EFI_SUCCESS (0x00000000)"));
  EXPECT_THAT(exchange, HasSubstr("reply              header 0x80040007"));
  // The newline closes the match, so a reply with further bytes after 04 would fail.
  EXPECT_THAT(exchange, HasSubstr("payload 01 02 03 04\n"));
  const std::regex cost(R"(cost\s+(\d+) register accesses, (\d+) ticks \((\d+\.\d{3}) ms\))");
  std::smatch m;
  // Fatal because the groups are read next. The match points into exchange, so that string must
  // stay alive and unchanged until the last use of m.
  ASSERT_TRUE(std::regex_search(exchange, m, cost)) << exchange;
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_NEAR(std::stod(m[3]), std::stoull(m[2]) / 14318.18, 0.0006);
}

TEST(EngineBootDefault, TheRequestPayloadComesFromTheCommandLine) {
  // The three bytes form one argument with spaces in it, not three arguments.
  const BootRun run = engineBoot({"--payload", "AA BB CC"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string exchange = section(run.output, "Consumer exchange through the message service");
  EXPECT_THAT(exchange, HasSubstr("request            header 0x80030007"));
  /* The default engine echoes the request. */
  EXPECT_THAT(exchange, HasSubstr("reply              header 0x80030007"));
  EXPECT_THAT(exchange, HasSubstr("payload AA BB CC\n"));
}

TEST(EngineBootDefault, TracePrintsTheRegisterAccessesWithLoopsCollapsed) {
  // The run without the option shows that the trace is printed on request and is not part of the
  // normal report.
  const BootRun plain = engineBoot({});
  EXPECT_THAT(plain.output, Not(HasSubstr("Register trace")));

  const BootRun traced = engineBoot({"--trace"});
  ASSERT_EQ(traced.exitCode, 0) << traced.output;
  // Cuts off the report before the trace, so that the line count below measures the trace and
  // whatever follows it. If the heading is missing, find gives npos and substr throws, which also
  // fails the test.
  const std::string trace = traced.output.substr(traced.output.find("Register trace"));
  EXPECT_THAT(trace, HasSubstr("32 0xF80F80F0 R 0xFED1C001   BlockBaseRegister"));
  // The write that puts the BAR value into the hardware, the same 0xFEDB0000 that kProgrammedBar
  // expects to find there after the boot.
  EXPECT_THAT(trace, HasSubstr("32 0xF80B0010 W 0xFEDB0000   BarLow"));
  EXPECT_THAT(trace, HasSubstr("loop of"));
  /* Thousands of polls, a few dozen lines. */
  EXPECT_LT(std::count(trace.begin(), trace.end(), '\n'), 400);
}

/* ---- Options change the platform; the scenario's expectation stays --------- */

using OverrideCase = RunCase;

// A row gives the test name, the arguments, the exit code and the texts the report must contain.
// Without --scenario the default scenario supplies the expectation.
class Override : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(Override, ChangesTheBootAndTheVerdict) {
  expectEngineBootShows(GetParam());
}

// An exit code of 1 means that the boot ran but missed the scenario's expectation, not that the
// arguments were refused. With "--fail-hob 1" the entry still returns EFI_SUCCESS, yet the default
// scenario expects a HOB, so the verdict fails. Rows with 0 change the platform without breaking
// the expectation. Names are used as they stand here, with no hyphens replaced, so they must be
// written with underscores.
INSTANTIATE_TEST_SUITE_P(
    EngineBoot, Override,
    ::testing::Values(
        OverrideCase{"enable_byte_0_fails_default",
                     {"--scenario", "default", "--setup-enable", "0"},
                     1,
                     {"Verdict: the boot did NOT end as expected",
                      "  - service: not published, expected published", "  - status-byte: 0, expected 1"}},
        OverrideCase{"engine_present_fails_engine_absent",
                     {"--scenario", "engine-absent", "--engine", "present"},
                     1,
                     {"status: EFI_SUCCESS (0x00000000), expected EFI_DEVICE_ERROR (0x80000007)"}},
        OverrideCase{"hob_failure_fails_default",
                     {"--fail-hob", "1"},
                     1,
                     {"CreateHob fails: returned EFI_SUCCESS", "  - hob: not created, expected created"}},
        OverrideCase{"second_pool_failure",
                     {"--fail-pool", "2"},
                     1,
                     {"AllocatePool fails: returned EFI_OUT_OF_RESOURCES (0x80000009)"}},
        OverrideCase{"descriptor_signature",
                     {"--descriptor-signature", "0x12345678"},
                     1,
                     {"signature dword 0x12345678", "ReadFlashDescriptor fails: returned EFI_UNSUPPORTED"}},
        OverrideCase{"firmware_state_4_over_time",
                     {"--firmware-status", "0x0000F001", "1ms=0x4"},
                     1,
                     {"firmware state not 1, 2 or 5: returned EFI_SUCCESS", "FirmwareStatus     0x00000004"}},
        OverrideCase{"s3_policy_on_default_keeps_the_verdict",
                     {"--boot-mode", "s3", "--s3-policy", "0x01"},
                     0,
                     {"boot mode          0x11 (S3 resume)", "FunctionDisable    0x00000018"}},
        OverrideCase{"boot_mode_fails_applies_no_policy",
                     {"--scenario", "s3-resume", "--boot-mode-fails"},
                     1,
                     {"function-disable: 0x00000100, expected 0x0000011E"}},
        OverrideCase{"short_setup_counts_as_disabled",
                     {"--setup-size", "986"},
                     1,
                     {"\"Setup\" not readable, or its enable byte not 1"}},
        OverrideCase{"engine_never_ready",
                     {"--engine-fault", "never-ready"},
                     1,
                     {"engine faults      never-ready",
                      "InitializeInterface does not return EFI_SUCCESS: returned EFI_NOT_READY"}},
        /* The wait for Ready times out, the interface is not clean, and the
           reset that follows brings the engine up: the bring-up succeeds. */
        OverrideCase{"engine_ready_only_after_a_reset",
                     {"--engine-not-ready-at-start", "--access-cost", "1432"},
                     0,
                     {"every step succeeds: returned EFI_SUCCESS", "  resets             1 "}},
        OverrideCase{"hpet_left_running_stays_running",
                     {"--timer-config", "0x80", "--hpet-running", "--no-exchange"},
                     0,
                     {"HPET               TimerConfig 0x00000080, ENABLE_CNF 1"}}),
    [](const auto &row) { return std::string(row.param.what); });

// The default engine echoes the four-byte request, so a capacity of two cannot hold the reply. The
// boot itself succeeds; it is the exchange that turns the verdict.
TEST(EngineBootOverrides, AReplyTooLargeForTheConsumerFailsTheExchangeAndTheVerdict) {
  const BootRun run = engineBoot({"--reply-capacity", "2"});
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const std::string exchange = section(run.output, "Consumer exchange through the message service");
  EXPECT_THAT(exchange, HasSubstr("result             EFI_BUFFER_TOO_SMALL (0x80000005)"));
  EXPECT_THAT(exchange, HasSubstr("needs 4 bytes"));
  EXPECT_THAT(exchange, Not(HasSubstr("payload 01 02 03 04\n")));
  EXPECT_THAT(run.output, HasSubstr("  - exchange: EFI_BUFFER_TOO_SMALL (0x80000005), expected EFI_SUCCESS"));

  // The same run with the error stated as expected exits 0: the exit code reports whether the
  // expectation was met, not whether the exchange succeeded.
  const BootRun stated = engineBoot({"--reply-capacity", "2", "--expect", "exchange=EFI_BUFFER_TOO_SMALL"});
  EXPECT_EQ(stated.exitCode, 0) << stated.output;
}

/* ---- Bad and contradictory input --------------------------------------------- */

struct BadInput {
  // Also the test's name, so it may hold just letters, digits and underscores, and must be unique.
  const char *what;
  std::vector<std::string> args;
  const char *message; /* part of what standard error says */
};

std::ostream &operator<<(std::ostream &out, const BadInput &c) {
  return out << c.what;
}

class UsageError : public ::testing::TestWithParam<BadInput> {};

/* Nothing half-done: no report at all on standard output, one clear message on
   standard error. */
TEST_P(UsageError, ExitsTwoWithAMessageAndNoReport) {
  const BadInput &c = GetParam();
  // Each case is run twice, because one run captures one stream. Here standard error is discarded
  // and what remains is standard output, which must be empty. Exit code 2 tells refused input
  // apart from 1, a boot that missed its expectation.
  const BootRun report = runProgram(ENGINE_BOOT_PATH, c.args, " 2>/dev/null");
  EXPECT_EQ(report.exitCode, 2);
  EXPECT_EQ(report.output, "");
  // The order of the redirections matters. Standard error is first pointed at the captured stream,
  // then standard output is sent away; the other way round, both would end in /dev/null and the
  // message would be lost.
  const BootRun message = runProgram(ENGINE_BOOT_PATH, c.args, " 2>&1 >/dev/null");
  EXPECT_THAT(message.output, HasSubstr(c.message));
  /* One line, as every error of the programs is. */
  EXPECT_EQ(std::ranges::count(message.output, '\n'), 1) << message.output;
  // Together with the count of one newline, this proves that the output is a single complete line
  // with nothing after it.
  EXPECT_TRUE(message.output.ends_with("\n")) << message.output;
  EXPECT_LT(message.output.size(), 400u) << message.output;
}

// Covers malformed values, options that contradict each other, and settings that could have no
// effect on the run. For the last kind the limit comes from the boot itself: the default one makes
// two AllocatePool calls, so "--fail-pool 3" is refused here while "--fail-pool 2" is a valid
// override above. A boot that makes more or fewer calls would change these messages.
INSTANTIATE_TEST_SUITE_P(
    EngineBoot, UsageError,
    ::testing::Values(
        BadInput{"unknown_option", {"--no-such-option"}, "--no-such-option"},
        BadInput{
            "unknown_scenario", {"--scenario", "no-such-scenario"}, "no scenario named 'no-such-scenario'"},
        BadInput{"scenario_file_missing",
                 {"--scenario-file", "/no-such-folder/late.toml"},
                 "/no-such-folder/late.toml: the file could not be read"},
        BadInput{"byte_out_of_range", {"--setup-enable", "256"}, "'256' is not a number from 0 to 255"},
        BadInput{"bad_tick", {"--firmware-status", "1ms=zz"}, "'zz' is not a number"},
        /* from_chars reads "nan" and "inf" as numbers; neither is a time. */
        BadInput{"nan_milliseconds", {"--firmware-status", "nanms=2"}, "'nan' is not a number"},
        BadInput{"infinite_milliseconds", {"--firmware-status", "infms=2"}, "'inf' is not a number"},
        BadInput{"exponent_milliseconds", {"--firmware-status", "1e30ms=2"}, "'1e30' is not a number"},
        BadInput{"milliseconds_too_far", {"--firmware-status", "2000000000ms=2"}, "is not a number from 0"},
        BadInput{"unsorted_steps", {"--firmware-status", "0x1", "2ms=0x2", "1ms=0x5"}, "rising tick order"},
        BadInput{"duplicate_steps", {"--firmware-status", "0x1", "1ms=0x2", "1ms=0x5"}, "each tick once"},
        BadInput{"unknown_fault", {"--engine-fault", "melted"}, "no fault named 'melted'"},
        BadInput{"bad_fault_time", {"--engine-fault", "silent@soon"}, "'soon' is not a number"},
        BadInput{"odd_payload", {"--payload", "ABC"}, "pairs of hex digits"},
        BadInput{
            "payload_not_hex", {"--payload", "zz"}, "'zz' is not up to 511 bytes as pairs of hex digits"},
        BadInput{"signature_without_descriptor",
                 {"--no-descriptor", "--descriptor-signature", "0x0FF0A55A"},
                 "contradict each other"},
        BadInput{"pool_call_zero", {"--fail-pool", "0"}, "calls count from 1"},
        BadInput{"pool_call_never_made", {"--fail-pool", "3"}, "the run makes only 2 AllocatePool calls"},
        BadInput{"hob_call_never_made", {"--fail-hob", "2"}, "the run makes only 1 CreateHob call,"},
        BadInput{"option_given_twice", {"--setup-enable", "1", "--setup-enable", "2"}, "--setup-enable"},
        BadInput{
            "list_with_a_malformed_option", {"--list-scenarios", "--setup-enable", "zz"}, "--setup-enable"},
        BadInput{"list_with_a_boot_option",
                 {"--list-scenarios", "--setup-enable", "1"},
                 "lists and boots nothing"},
        BadInput{"scenario_and_file", {"--scenario", "default", "--scenario-file", "x.toml"}, "give one"},
        BadInput{"unknown_expectation", {"--expect", "colour=blue"}, "'colour=blue' is not KEY=VALUE"},
        BadInput{"unknown_status", {"--expect", "status=EFI_FINE"}, "'EFI_FINE' is not a status name"},
        BadInput{"expectation_twice",
                 {"--expect", "status=EFI_SUCCESS", "--expect", "status=EFI_TIMEOUT"},
                 "status is stated twice"},
        BadInput{"trace_in_json", {"--json", "--trace"}, "does not go with a JSON report"},
        BadInput{"json_and_text_report", {"--json", "--report", "text"}, "contradict each other"},
        BadInput{
            "exchanges_without_exchange", {"--no-exchange", "--exchanges", "2"}, "contradict each other"},
        /* A file that names nothing is no scenario, and a directory no file. */
        BadInput{"scenario_file_empty", {"--scenario-file", "/dev/null"}, "/dev/null: names no setting"},
        BadInput{"scenario_file_a_directory", {"--scenario-file", "/"}, "/: is a directory"},
        /* A fault the run never reaches is refused as an unused call failure is. */
        BadInput{"fault_at_an_exchange_never_made",
                 {"--engine-fault", "never-ready@exchange", "--no-exchange"},
                 "the run makes no exchange, so the fault never comes on"},
        BadInput{"fault_after_the_run", {"--engine-fault", "silent@100ms"}, "so the fault never comes on"},
        BadInput{"enable_byte_of_an_absent_setup",
                 {"--setup", "absent", "--setup-enable", "1"},
                 "contradict each other"},
        BadInput{"enable_byte_past_the_setup_size",
                 {"--setup-size", "900", "--setup-enable", "1"},
                 "setup-size 900 (ends before offset 966) and setup-enable contradict each other"},
        BadInput{"status_of_an_absent_engine",
                 {"--engine", "absent", "--firmware-status", "0x5"},
                 "engine absent and firmware-status contradict each other"},
        BadInput{"payload_without_exchange", {"--no-exchange", "--payload", "01"}, "contradict each other"},
        BadInput{"pool_call_twice", {"--fail-pool", "1", "1"}, "call 1 is given twice"},
        BadInput{"fault_twice", {"--engine-fault", "silent", "silent"}, "silent is given twice"},
        /* Bytes are written whole: "1 2" is two half bytes, not 0x12. */
        BadInput{"payload_of_half_bytes", {"--payload", "1 2"}, "'1 2' is not up to 511 bytes"},
        BadInput{"depth_zero", {"--engine-depth", "0"}, "'0' is not a number from 1 to 255"},
        BadInput{"access_cost_zero", {"--access-cost", "0"}, "'0' is not a number from 1 to 1000000"},
        BadInput{"exchange_past_the_run",
                 {"--expect", "exchange.2=EFI_SUCCESS"},
                 "expect exchange 2: the run makes only 1 exchange"},
        BadInput{"exchange_list_for_another_count",
                 {"--exchanges", "3", "--expect", "exchange=EFI_SUCCESS,EFI_TIMEOUT"},
                 "2 results listed for 3 exchanges"},
        BadInput{
            "exchange_numbered_twice",
            {"--exchanges", "2", "--expect", "exchange.2=EFI_SUCCESS", "--expect", "exchange.2=EFI_TIMEOUT"},
            "exchange 2 is stated twice"}),
    [](const auto &row) { return std::string(row.param.what); });

TEST(EngineBootUsage, HelpExitsZeroAndNamesTheOptions) {
  const BootRun run = engineBoot({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  // A selection, not the full set: --payload and --expect, for instance, are used in this file but
  // not looked for. A new option is not checked until it is added here.
  for (const char *option : {"--scenario", "--list-scenarios", "--trace", "--setup-enable", "--s3-policy",
                             "--boot-mode", "--firmware-status", "--engine", "--descriptor-signature",
                             "--fail-pool", "--fail-hob", "--engine-fault"}) {
    EXPECT_THAT(run.output, HasSubstr(option));
  }
}

} // namespace
