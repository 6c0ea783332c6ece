/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace files of engine-boot, run as a user runs it and read back by
  programs that did not write them: the VCD through GTKWave's vcd2fst and
  fst2vcd, the Chrome trace through the JSON library, the SVG through
  xmllint. Facts are checked against the boot report of the same run.
**/
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boot/BootProgram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#if !defined(ENGINE_BOOT_PATH) || !defined(VCD2FST_PATH) || !defined(FST2VCD_PATH) || !defined(XMLLINT_PATH)
#error "the programs the tests run must be named"
#endif

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/* One HPET tick is 69841279 fs (14.31818 MHz). */
constexpr std::uint64_t TICK_FS = 69841279;

using Outcome = boot_program::BootRun;

Outcome run(const std::string &program, const std::vector<std::string> &args) {
  return boot_program::runProgram(program, args);
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

/* The files of this test process, removed when it ends. */
std::filesystem::path scratchFolder() {
  return std::filesystem::temp_directory_path() / ("trace-files-" + std::to_string(::getpid()));
}

class RemoveScratch : public ::testing::Environment {
public:
  void TearDown() override { std::filesystem::remove_all(scratchFolder()); }
};
const auto *const kRemoveScratch = ::testing::AddGlobalTestEnvironment(new RemoveScratch);

/* A file in the running test's own folder. */
std::filesystem::path scratch(const std::string &name) {
  const auto folder = scratchFolder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(folder);
  return folder / name;
}

/* What the boot report of a run says. */
struct Report {
  struct Step {
    std::string what;
    std::uint64_t tick;
  };
  std::vector<Step> steps;
  std::uint64_t bootAccesses = 0;
  std::uint64_t bootTicks = 0;
  std::uint64_t exchangeAccesses = 0; /* of every exchange */
  std::uint64_t exchangeTicks = 0;
  std::vector<std::uint64_t> exchangeCosts; /* ticks of each exchange */

  std::uint64_t tickOf(const std::string &what) const {
    for (const Step &step : steps) {
      if (step.what == what) {
        return step.tick;
      }
    }
    ADD_FAILURE() << "no step " << what;
    return 0;
  }
};

Report parseReport(const std::string &output) {
  Report report;
  const std::regex stepLine(R"(^  (.+?) +(\d+) +\d+\.\d{3}$)");
  const std::regex totals(R"(Register accesses +(\d+) .*boot took (\d+) ticks)");
  const std::regex cost(R"(  cost +(\d+) register accesses, (\d+) ticks)");
  bool inSteps = false;
  for (const std::string &line : lines(output)) {
    std::smatch m;
    if (line.starts_with("Boot steps")) {
      inSteps = true;
    } else if (line.empty()) {
      inSteps = false;
    } else if (inSteps && std::regex_match(line, m, stepLine)) {
      report.steps.push_back({m[1], std::stoull(m[2])});
    } else if (std::regex_search(line, m, totals)) {
      report.bootAccesses = std::stoull(m[1]);
      report.bootTicks = std::stoull(m[2]);
    } else if (std::regex_search(line, m, cost)) {
      report.exchangeAccesses += std::stoull(m[1]);
      report.exchangeTicks += std::stoull(m[2]);
      report.exchangeCosts.push_back(std::stoull(m[2]));
    }
  }
  return report;
}

/* A run of engine-boot that wrote a trace file. */
struct Traced {
  Report report;
  std::string output;
  std::filesystem::path file;
};

Traced traced(const std::string &format, const std::string &name, std::vector<std::string> args = {}) {
  Traced t;
  t.file = scratch(name);
  args.insert(args.end(), {"--trace-out", t.file.string(), "--trace-format", format});
  const Outcome boot = run(ENGINE_BOOT_PATH, args);
  EXPECT_THAT(boot.exitCode, ::testing::AnyOf(0, 1)) << boot.output;
  t.output = boot.output;
  t.report = parseReport(boot.output);
  EXPECT_FALSE(t.report.steps.empty()) << boot.output;
  return t;
}

/* ---- Text ----------------------------------------------------------------- */

TEST(TextTrace, IsTheRegisterTraceWithTheBootStepsAndTheExchangeMarked) {
  const Traced t = traced("text", "boot.txt");
  const std::vector<std::string> file = lines(readFile(t.file));

  /* Without its marks, the file is what --trace prints. */
  const Outcome plain = run(ENGINE_BOOT_PATH, {"--trace"});
  const std::vector<std::string> printed = lines(plain.output);
  const auto header = std::find_if(printed.begin(), printed.end(), [](const std::string &l) {
    return l.starts_with("        tick           time");
  });
  ASSERT_NE(header, printed.end()) << plain.output;
  const auto end = std::find(header, printed.end(), std::string());
  std::vector<std::string> unmarked;
  std::vector<std::string> marks;
  for (const std::string &line : file) {
    (line.starts_with("==== ") ? marks : unmarked).push_back(line);
  }
  EXPECT_EQ(unmarked, std::vector<std::string>(header, end));

  /* Every step of the report, in its order and at its tick, then the exchange. */
  std::vector<std::string> expected;
  for (const Report::Step &step : t.report.steps) {
    char when[64];
    std::snprintf(when, sizeof when, "tick %llu (%.3f ms)", static_cast<unsigned long long>(step.tick),
                  static_cast<double>(step.tick) * 1000.0 / 14318180.0);
    expected.push_back("==== step at " + std::string(when) + ": " + step.what);
  }
  ASSERT_GE(marks.size(), expected.size() + 1);
  EXPECT_EQ(
      std::vector<std::string>(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(expected.size())),
      expected);
  char start[64];
  std::snprintf(start, sizeof start, "tick %llu (%.3f ms)",
                static_cast<unsigned long long>(t.report.bootTicks),
                static_cast<double>(t.report.bootTicks) * 1000.0 / 14318180.0);
  EXPECT_EQ(marks[expected.size()],
            "==== consumer exchange (SendAndReceive) starts at " + std::string(start));
}

/* ---- VCD ------------------------------------------------------------------- */

/* A value change dump as fst2vcd writes it back. */
struct Dump {
  std::string timescale;
  struct Signal {
    std::string type;
    unsigned bits = 0;
    std::vector<std::pair<std::uint64_t, std::string>> changes;
  };
  std::map<std::string, Signal> signals; /* by scope path, "engine_boot.access.address" */
  std::uint64_t lastTime = 0;

  const Signal &operator[](const std::string &name) const {
    static const Signal none;
    const auto found = signals.find(name);
    if (found == signals.end()) {
      ADD_FAILURE() << "no signal " << name;
      return none;
    }
    return found->second;
  }
  /* The value at a time: the last change at or before it. */
  std::string at(const std::string &name, std::uint64_t time) const {
    std::string value = "?";
    for (const auto &[when, v] : (*this)[name].changes) {
      if (when > time) {
        break;
      }
      value = v;
    }
    return value;
  }
};

Dump readBack(const std::filesystem::path &vcd) {
  const std::filesystem::path fst = vcd.string() + ".fst";
  const Outcome convert = run(VCD2FST_PATH, {vcd.string(), fst.string()});
  EXPECT_EQ(convert.exitCode, 0) << convert.output;
  const Outcome back = run(FST2VCD_PATH, {fst.string()});
  EXPECT_EQ(back.exitCode, 0) << back.output;

  Dump dump;
  std::map<std::string, std::string> byId;
  std::vector<std::string> scopes;
  std::istringstream in(back.output);
  std::uint64_t time = 0;
  for (std::string word; in >> word;) {
    if (word == "$timescale") {
      in >> dump.timescale;
    } else if (word == "$scope") {
      std::string kind, name;
      in >> kind >> name;
      scopes.push_back(name);
    } else if (word == "$upscope") {
      scopes.pop_back();
    } else if (word == "$var") {
      std::string type, bits, id, name;
      in >> type >> bits >> id >> name;
      std::string path;
      for (const std::string &s : scopes) {
        path += s + ".";
      }
      byId[id] = path + name;
      dump.signals[path + name] = {type, static_cast<unsigned>(std::stoul(bits)), {}};
    } else if (word[0] == '#') {
      time = std::stoull(word.substr(1));
      dump.lastTime = time;
    } else if (word[0] == 'b' || word[0] == 's' || word[0] == 'r') {
      std::string id;
      in >> id;
      if (byId.contains(id)) {
        dump.signals[byId[id]].changes.emplace_back(time, word.substr(1));
      }
    } else if (word.size() >= 2 && (word[0] == '0' || word[0] == '1' || word[0] == 'x') &&
               byId.contains(word.substr(1))) {
      dump.signals[byId[word.substr(1)]].changes.emplace_back(time, word.substr(0, 1));
    }
  }
  return dump;
}

std::uint64_t bits(const std::string &value) {
  return std::stoull(value, nullptr, 2);
}

TEST(VcdTrace, LoadsInAWaveformToolWithEverySignalAtItsWidthAndTheHpetTimescale) {
  const Traced t = traced("vcd", "boot.vcd");
  const Dump dump = readBack(t.file);
  /* The finest VCD unit, so that a tick is exactly one HPET period. */
  EXPECT_EQ(dump.timescale, "1fs");
  EXPECT_EQ(dump.lastTime, (t.report.bootTicks + t.report.exchangeTicks) * TICK_FS);

  const std::vector<std::pair<std::string, unsigned>> widths = {
      {"engine_boot.access.address", 32},     {"engine_boot.access.width", 6},
      {"engine_boot.access.write", 1},        {"engine_boot.access.value", 32},
      {"engine_boot.FirmwareStatus", 32},     {"engine_boot.timebase.TimerConfig", 32},
      {"engine_boot.timebase.ENABLE_CNF", 1}, {"engine_boot.timebase.MainCounter", 32},
  };
  for (const auto &[name, width] : widths) {
    EXPECT_EQ(dump[name].bits, width) << name;
    EXPECT_FALSE(dump[name].changes.empty()) << name;
  }
  for (const std::string csr : {"HostControlStatus", "EngineControlStatus"}) {
    for (const auto &[field, width] : std::vector<std::pair<std::string, unsigned>>{{"value", 32},
                                                                                    {"Ready", 1},
                                                                                    {"Reset", 1},
                                                                                    {"IntGenerate", 1},
                                                                                    {"ReadPointer", 8},
                                                                                    {"WritePointer", 8},
                                                                                    {"Depth", 8}}) {
      EXPECT_EQ(dump["engine_boot." + csr + "." + field].bits, width) << csr << "." << field;
    }
  }
  EXPECT_EQ(dump["engine_boot.step"].type, "string");
  EXPECT_EQ(dump["engine_boot.access.register"].type, "string");
}

TEST(VcdTrace, ShowsTheRegistersChangeAtTheTicksTheReportGives) {
  const Traced t = traced("vcd", "boot.vcd");
  const Dump dump = readBack(t.file);
  const Report &r = t.report;
  auto time = [](std::uint64_t tick) { return tick * TICK_FS; };

  /* FirmwareStatus as the default scenario schedules it, seen at the reads
     the report names. */
  std::vector<std::uint64_t> states;
  for (const auto &[when, value] : dump["engine_boot.FirmwareStatus"].changes) {
    if (value.find('x') == std::string::npos) {
      states.push_back(bits(value));
    }
  }
  EXPECT_EQ(states, (std::vector<std::uint64_t>{0xF001, 0x0001, 0x0002}));
  const std::uint64_t settled = r.tickOf("FirmwareStatus first reads settled (bits 15:12 clear)");
  const std::uint64_t usable = r.tickOf("FirmwareStatus first reads usable (settled, state 2 or 5)");
  EXPECT_EQ(bits(dump.at("engine_boot.FirmwareStatus", time(settled) - 1)), 0xF001u);
  EXPECT_EQ(bits(dump.at("engine_boot.FirmwareStatus", time(settled))), 0x0001u);
  EXPECT_EQ(bits(dump.at("engine_boot.FirmwareStatus", time(usable) - 1)), 0x0001u);
  EXPECT_EQ(bits(dump.at("engine_boot.FirmwareStatus", time(usable))), 0x0002u);

  /* The counter runs from the acquire, and the boot leaves it stopped. */
  const std::uint64_t started = r.tickOf("HPET counter started (timebase acquired)");
  EXPECT_NE(dump.at("engine_boot.timebase.ENABLE_CNF", time(started) - 1), "1");
  EXPECT_EQ(dump.at("engine_boot.timebase.ENABLE_CNF", time(started)), "1");
  EXPECT_EQ(dump.at("engine_boot.timebase.ENABLE_CNF", time(r.bootTicks)), "0");
  EXPECT_EQ(dump.at("engine_boot.timebase.TimerConfig", time(started)), std::string(24, '0') + "10000000");
  EXPECT_GT(bits(dump.at("engine_boot.timebase.MainCounter", time(settled))), 0u);

  /* The access signals at the signature check: a 32-bit read of DescriptorData. */
  const std::uint64_t signature = time(r.tickOf("flash descriptor: signature checked under selector 0"));
  EXPECT_EQ(bits(dump.at("engine_boot.access.address", signature)), 0xFED1F8B4u);
  EXPECT_EQ(bits(dump.at("engine_boot.access.value", signature)), 0x0FF0A55Au);
  EXPECT_EQ(bits(dump.at("engine_boot.access.width", signature)), 32u);
  EXPECT_EQ(dump.at("engine_boot.access.write", signature), "0");
  EXPECT_EQ(dump.at("engine_boot.access.register", signature), "DescriptorData");

  /* The host's Ready from its declaration on; the engine ready throughout. */
  const std::uint64_t declared = time(r.tickOf("host side declared ready"));
  EXPECT_NE(dump.at("engine_boot.HostControlStatus.Ready", declared - 1), "1");
  EXPECT_EQ(dump.at("engine_boot.HostControlStatus.Ready", declared), "1");
  EXPECT_EQ(dump.at("engine_boot.HostControlStatus.IntGenerate", declared), "1");
  EXPECT_EQ(dump.at("engine_boot.EngineControlStatus.Ready", time(r.bootTicks)), "1");
  EXPECT_EQ(bits(dump.at("engine_boot.EngineControlStatus.Depth", time(r.bootTicks))), 0xFFu);

  /* The step signal names the report's steps in order; the settle wait is
     folded, and says how much it left out. */
  std::vector<std::string> named; /* steps that meet at one access share a value */
  for (const auto &[when, value] : dump["engine_boot.step"].changes) {
    for (std::size_t from = 0; from != std::string::npos;) {
      const std::size_t cut = value.find(";_", from);
      named.push_back(value.substr(from, cut == std::string::npos ? cut : cut - from));
      from = cut == std::string::npos ? cut : cut + 2;
    }
  }
  std::vector<std::string> expected = {"none"};
  for (const Report::Step &step : r.steps) {
    expected.push_back(std::regex_replace(step.what, std::regex(" "), "_"));
  }
  EXPECT_THAT(named, ::testing::IsSupersetOf(expected));
  EXPECT_EQ(named.front(), "none");
  std::uint64_t folded = 0;
  for (const auto &[when, value] : dump["engine_boot.access.folded_accesses"].changes) {
    folded += bits(value);
  }
  EXPECT_GT(folded, r.bootAccesses / 2);
  EXPECT_LT(folded, r.bootAccesses);
}

/* Every access is a change of its own, one that repeats the access before it
   too: the count changes at each access shown and jumps over the folded
   ones, so that what the waveform shows and leaves out is the report's
   whole run. The call and step are numbers as well as strings, each number
   named in the header. */
TEST(VcdTrace, GivesEveryAccessAChangeOfItsOwnAndNumbersTheSteps) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, std::vector<std::string>{"--exchanges", "3", "--payload", "00000000"}}) {
    const Traced t = traced("vcd", "run.vcd", args);
    const Dump dump = readBack(t.file);
    const auto &count = dump["engine_boot.access.count"].changes;
    std::uint64_t folded = 0;
    for (const auto &[when, value] : dump["engine_boot.access.folded_accesses"].changes) {
      folded += bits(value);
    }
    const std::uint64_t total = t.report.bootAccesses + t.report.exchangeAccesses;
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(bits(count.back().second), total);
    /* The first access is at time 0, where the dump starts. */
    EXPECT_EQ(bits(count.front().second), 1u);
    EXPECT_EQ(count.size() + folded, total);
    for (std::size_t i = 1; i < count.size(); ++i) {
      EXPECT_GT(bits(count[i].second), bits(count[i - 1].second));
    }

    /* The header names each step number; at each step of the report the
       number names it. */
    std::map<std::uint64_t, std::string> legend;
    const std::regex line(R"(^    step (\d+): (.*)$)");
    for (const std::string &l : lines(readFile(t.file))) {
      std::smatch m;
      if (std::regex_match(l, m, line)) {
        legend[std::stoull(m[1])] = m[2];
      }
    }
    ASSERT_FALSE(legend.empty());
    std::vector<std::string> numbered;
    for (const auto &[when, value] : dump["engine_boot.step_number"].changes) {
      if (bits(value) != 0) {
        numbered.push_back(legend.at(bits(value)));
      }
    }
    std::vector<std::string> named;
    for (const auto &[when, value] : dump["engine_boot.step"].changes) {
      if (value != "none") {
        named.push_back(std::regex_replace(value.substr(0, value.find(";_")), std::regex("_"), " "));
      }
    }
    EXPECT_EQ(numbered.size(), named.size());
    for (std::size_t i = 0; i < std::min(numbered.size(), named.size()); ++i) {
      EXPECT_EQ(std::regex_replace(numbered[i], std::regex("_"), " "), named[i]);
    }
    EXPECT_EQ(bits(dump["engine_boot.call_number"].changes.back().second), 0u);
  }
}

/* ---- Chrome trace-event JSON ------------------------------------------------ */

struct Slice {
  std::string name, category;
  std::int64_t start, end; /* ns */
  int pid;
  std::string parentCategory; /* "" at the top of its track */
  bool open = false;          /* begun and never ended: so when the run ended */
};

/* The complete events of each track and those begun and never ended (which
   last to the trace's end), with the category of the slice each lies in; a
   slice that overlaps another without nesting fails the test, and so does
   an end event (nothing the run left open is closed). */
std::vector<Slice> slices(const json &trace) {
  std::vector<Slice> all;
  std::int64_t traceEnd = 0;
  for (const json &e : trace.at("traceEvents")) {
    EXPECT_NE(e.at("ph"), "E") << e;
    if (e.at("ph") == "X") {
      const auto start = std::llround(e.at("ts").get<double>() * 1000);
      all.push_back({e.at("name"), e.at("cat"), start, start + std::llround(e.at("dur").get<double>() * 1000),
                     e.at("pid"), ""});
      traceEnd = std::max(traceEnd, all.back().end);
    }
  }
  for (const json &e : trace.at("traceEvents")) {
    if (e.at("ph") == "B") {
      all.push_back({e.at("name"), e.at("cat"), std::llround(e.at("ts").get<double>() * 1000), traceEnd,
                     e.at("pid"), "", true});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Slice &a, const Slice &b) {
    return a.pid != b.pid ? a.pid < b.pid : a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<const Slice *> open;
  for (Slice &s : all) {
    while (!open.empty() && (open.back()->pid != s.pid || open.back()->end <= s.start)) {
      open.pop_back();
    }
    if (!open.empty()) {
      EXPECT_LE(s.end, open.back()->end) << s.name << " overlaps " << open.back()->name;
      s.parentCategory = open.back()->category;
    }
    open.push_back(&s);
  }
  return all;
}

void expectWellFormed(const json &trace, const Report &report) {
  std::map<int, std::string> processes;
  std::uint64_t accesses = 0;
  for (const json &e : trace.at("traceEvents")) {
    ASSERT_TRUE(e.contains("ph") && e.contains("pid") && e.contains("name")) << e;
    if (e.at("ph") == "M") {
      if (e.at("name") == "process_name") {
        processes[e.at("pid")] = e.at("args").at("name");
      }
      continue;
    }
    ASSERT_TRUE(e.at("ts").is_number()) << e;
    if (e.at("ph") == "i" && e.at("cat") == "access") {
      ++accesses;
    } else if (e.at("ph") == "i" && e.at("cat") == "loop") {
      accesses += e.at("args").at("accesses").get<std::uint64_t>();
    }
  }
  EXPECT_EQ(processes, (std::map<int, std::string>{{1, "module"}, {2, "engine"}, {3, "registers"}}));
  /* Lossless: every access is an instant of its own or in a folded loop's count. */
  EXPECT_EQ(accesses, report.bootAccesses + report.exchangeAccesses);

  /* call > step > operation > wait or stall, each inside the level above. */
  const std::map<std::string, std::set<std::string>> parents = {{"call", {""}},
                                                                {"step", {"call"}},
                                                                {"operation", {"step"}},
                                                                {"wait", {"step", "operation"}},
                                                                {"stall", {"step", "operation"}},
                                                                {"firmware", {""}}};
  for (const Slice &s : slices(trace)) {
    ASSERT_TRUE(parents.contains(s.category)) << s.category;
    EXPECT_TRUE(parents.at(s.category).contains(s.parentCategory)) << s.name << " in a " << s.parentCategory;
    EXPECT_EQ(s.pid, s.category == "firmware" ? 2 : 1) << s.name;
  }
}

TEST(ChromeTrace, NestsCallsStepsOperationsAndWaitsInSimulatedMicroseconds) {
  const Traced t = traced("chrome", "boot.json");
  const json trace = json::parse(readFile(t.file));
  expectWellFormed(trace, t.report);

  const std::vector<Slice> all = slices(trace);
  auto named = [&](const std::string &category) {
    std::vector<Slice> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                 [&](const Slice &s) { return s.category == category; });
    return found;
  };
  auto ns = [](std::uint64_t tick) { return static_cast<std::int64_t>((tick * TICK_FS + 500000) / 1000000); };
  const std::vector<Slice> calls = named("call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "EngineInterfacePeiEntry");
  EXPECT_EQ(calls[0].end, ns(t.report.bootTicks));
  EXPECT_EQ(calls[1].start, ns(t.report.bootTicks));
  EXPECT_EQ(calls[1].end, ns(t.report.bootTicks + t.report.exchangeTicks));

  /* The two firmware waits of the boot, each with the timebase held. */
  const std::vector<Slice> waits = named("wait");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].name, "wait: FirmwareStatus");
  EXPECT_EQ(waits[1].name, "wait: Identification, FirmwareStatus");
  for (const Slice &w : waits) {
    EXPECT_EQ(w.parentCategory, "operation");
  }
  const std::uint64_t settled = t.report.tickOf("FirmwareStatus first reads settled (bits 15:12 clear)");
  EXPECT_NEAR(static_cast<double>(waits[0].end), static_cast<double>(ns(settled)), 1000.0);

  /* The engine's track: the firmware states in order. */
  std::vector<std::string> states;
  for (const Slice &s : named("firmware")) {
    states.push_back(s.name);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"FirmwareStatus 0x0000F001: settling, state 1",
                                              "FirmwareStatus 0x00000001: state 1",
                                              "FirmwareStatus 0x00000002: state 2"}));
  /* What the run left so stays so: the last firmware state, and the
     timebase, which the exchange acquired and a successful send keeps. */
  EXPECT_TRUE(named("firmware").back().open);
  const std::vector<Slice> operations = named("operation");
  ASSERT_FALSE(operations.empty());
  EXPECT_TRUE(operations.back().open) << operations.back().name;
  EXPECT_GE(operations.back().start, calls[1].start);
  EXPECT_EQ(std::ranges::count_if(all, [](const Slice &s) { return s.open; }), 2);

  /* A counter track per register that changes, each sampled where it
     changed; the HPET left enabled. */
  std::map<std::string, std::vector<double>> counters;
  std::vector<double> flowStarts, flowEnds;
  for (const json &e : trace.at("traceEvents")) {
    if (e.at("ph") == "C") {
      EXPECT_EQ(e.at("pid"), 3);
      counters[e.at("name")].push_back(e.at("args").at("value").get<double>());
    } else if (e.at("ph") == "s" || e.at("ph") == "f") {
      (e.at("ph") == "s" ? flowStarts : flowEnds).push_back(e.at("ts").get<double>());
    }
  }
  for (const char *name : {"FirmwareStatus", "HostControlStatus", "EngineControlStatus", "TimerConfig",
                           "HPET ENABLE_CNF", "HPET MainCounter"}) {
    EXPECT_TRUE(counters.contains(name)) << name;
  }
  EXPECT_EQ(counters["FirmwareStatus"], (std::vector<double>{0xF001, 0x1, 0x2}));
  EXPECT_EQ(counters["HPET ENABLE_CNF"].back(), 1);
  for (const auto &[name, values] : counters) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_NE(values[i], values[i - 1]) << name << " sampled without a change";
    }
  }

  /* The exchange's request flows to its reply, inside the exchange. */
  ASSERT_EQ(flowStarts.size(), 1u);
  ASSERT_EQ(flowEnds.size(), 1u);
  EXPECT_GT(flowStarts[0] * 1000, static_cast<double>(calls[1].start));
  EXPECT_GT(flowEnds[0], flowStarts[0]);
  EXPECT_LT(flowEnds[0] * 1000, static_cast<double>(calls[1].end));
}

/* A folded loop has one count of passes in every format. */
TEST(ChromeTrace, CountsAFoldedLoopsPassesAsTheTextTraceDoes) {
  const Traced text = traced("text", "boot.txt");
  const Traced chrome = traced("chrome", "boot.json");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fromText; /* accesses, passes */
  const std::regex loop(R"(loop of \d+ accesses, (\d+) accesses in all \((\d+) passes\))");
  for (const std::string &line : lines(readFile(text.file))) {
    std::smatch m;
    if (std::regex_search(line, m, loop)) {
      fromText.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fromChrome;
  const json trace = json::parse(readFile(chrome.file));
  for (const json &e : trace.at("traceEvents")) {
    if (e.at("ph") == "i" && e.at("cat") == "loop") {
      fromChrome.emplace_back(e.at("args").at("accesses"), e.at("args").at("passes"));
    }
  }
  ASSERT_GE(fromText.size(), 2u);
  EXPECT_EQ(fromChrome, fromText);
  /* The settle wait's loop of 3 ends partway through a pass. */
  EXPECT_NE(fromText[0].first % 3, 0u);
}

TEST(ChromeTrace, AnExchangeThatRetriesShowsItsStallsAndStaysSmall) {
  /* The engine takes nothing: each send attempt waits out its deadline,
     then stalls before the next. */
  const Traced t = traced("chrome", "drain.json", {"--engine-fault", "host-buffer-never-drains"});
  EXPECT_GT(t.report.exchangeAccesses, 1000000u);
  EXPECT_LT(std::filesystem::file_size(t.file), 200000u);
  const json trace = json::parse(readFile(t.file));
  expectWellFormed(trace, t.report);
  std::size_t stalls = 0;
  for (const Slice &s : slices(trace)) {
    stalls += s.category == "stall" ? 1 : 0;
  }
  EXPECT_GE(stalls, 2u);
}

TEST(ChromeTrace, EachExchangeIsACallOfItsOwnBackToBack) {
  const Traced t = traced("chrome", "three.json", {"--exchanges", "3"});
  ASSERT_EQ(t.report.exchangeCosts.size(), 3u);
  const json trace = json::parse(readFile(t.file));
  expectWellFormed(trace, t.report);
  std::vector<Slice> calls;
  for (const Slice &s : slices(trace)) {
    if (s.category == "call") {
      calls.push_back(s);
    }
  }
  ASSERT_EQ(calls.size(), 4u);
  auto ns = [](std::uint64_t tick) { return static_cast<std::int64_t>((tick * TICK_FS + 500000) / 1000000); };
  std::uint64_t tick = t.report.bootTicks;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i + 1].name, "consumer exchange " + std::to_string(i + 1) + " (SendAndReceive)");
    EXPECT_EQ(calls[i + 1].start, ns(tick));
    tick += t.report.exchangeCosts[i];
    EXPECT_EQ(calls[i + 1].end, ns(tick));
  }
}

/* ---- SVG --------------------------------------------------------------------- */

std::string xpath(const std::filesystem::path &svg, const std::string &path) {
  const Outcome query = run(XMLLINT_PATH, {"--xpath", path, svg.string()});
  EXPECT_EQ(query.exitCode, 0) << path << ": " << query.output;
  return query.output;
}

/* Quoted for xmllint, whose arguments pass through the shell in single quotes. */
const std::string RECT = "*[local-name()=\"rect\"]";

TEST(TimelineSvg, ShowsStepsFirmwareStatesTimebaseAndAccessDensity) {
  const Traced t = traced("svg", "boot.svg");
  auto group = [&](const std::string &id) { return "//*[local-name()=\"g\"][@id=\"" + id + "\"]"; };
  /* A bar per step the report lists that lasts (installations share). */
  const int steps = std::stoi(xpath(t.file, "count(" + group("steps") + "//" + RECT + ")"));
  EXPECT_GE(steps, 6);
  EXPECT_LE(steps, static_cast<int>(t.report.steps.size()) + 4);
  EXPECT_THAT(xpath(t.file, "string(" + group("firmware-status") + ")"),
              ::testing::AllOf(HasSubstr("0x0000F001: settling, state 1"), HasSubstr("0x00000001: state 1"),
                               HasSubstr("0x00000002: state 2")));
  EXPECT_GT(std::stoi(xpath(t.file, "count(" + group("access-density") + "/" + RECT + ")")), 10);

  /* The timebase is held once per bracket the waveform shows. */
  const Traced v = traced("vcd", "boot.vcd");
  const Dump dump = readBack(v.file);
  int rises = 0;
  std::string before = "0";
  for (const auto &[when, value] : dump["engine_boot.timebase.ENABLE_CNF"].changes) {
    rises += before != "1" && value == "1" ? 1 : 0;
    before = value;
  }
  EXPECT_EQ(std::stoi(xpath(t.file, "count(" + group("timebase-held") + "//" + RECT + ")")), rises);
  EXPECT_GE(rises, 3);
}

/* A text of the picture, with the box its glyphs take: the SVG uses one
   monospace font, whose glyphs are 0.6 of the font size wide. */
struct Label {
  std::string text;
  double left, right, top, bottom;
};

std::vector<Label> labels(const std::string &svg) {
  std::vector<Label> found;
  const std::regex element(R"(<text ([^>]*)>(.*?)</text>)");
  const std::regex tag(R"(<[^>]*>)");
  const auto attribute = [](const std::string &attributes, const std::string &name) {
    std::smatch m;
    return std::regex_search(attributes, m, std::regex(" ?" + name + "=\"([^\"]*)\"")) ? m[1].str()
                                                                                       : std::string();
  };
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
    const std::string attributes = " " + (*it)[1].str();
    std::string text = std::regex_replace((*it)[2].str(), tag, "");
    for (const auto &[entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      text = std::regex_replace(text, std::regex(entity), c);
    }
    const double size =
        attribute(attributes, "font-size").empty() ? 11 : std::stod(attribute(attributes, "font-size"));
    const double width = 0.6 * size * static_cast<double>(text.size());
    const double x = std::stod(attribute(attributes, "x"));
    const double y = std::stod(attribute(attributes, "y"));
    const std::string anchor = attribute(attributes, "text-anchor");
    const double left = anchor == "middle" ? x - width / 2 : anchor == "end" ? x - width : x;
    found.push_back({text, left, left + width, y - 0.8 * size, y + 0.2 * size});
  }
  return found;
}

/* A person reads what happened and how it ended: the outcome is written
   out, every call labelled or counted in a label, and no text runs over
   another or off the picture, however close the calls (three exchanges, a
   hundred, a silent engine's long one, a boot over in microseconds). */
TEST(TimelineSvg, ReadsAtAGlanceWithNoLabelOverAnother) {
  struct Picture {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<Picture> pictures = {
      {"default",
       {},
       {"entry returned EFI_SUCCESS at 5.038 ms: every step succeeds",
        "status PPI installed at 5.038 ms; status byte 1 (bring-up complete)", "verdict: as expected"}},
      {"three_exchanges", {"--exchanges", "3"}, {"3 exchanges: EFI_SUCCESS (x3)"}},
      {"a_hundred_exchanges",
       {"--exchanges", "100"},
       {"100 exchanges: EFI_SUCCESS (x100)", "exchanges 1-100: EFI_SUCCESS",
        "exchanges 2 to 100: as exchange 1"}},
      {"silent_engine",
       {"--engine-fault", "silent", "--access-cost", "1000"},
       {"exchange 1: EFI_NO_RESPONSE", "verdict: NOT as expected"}},
      {"pool_fails",
       {"-s", "pool-fails"},
       {"entry returned EFI_OUT_OF_RESOURCES", "entry: EFI_OUT_OF_RESOURCES", "never read",
        "never acquired"}},
  };
  for (const Picture &p : pictures) {
    SCOPED_TRACE(p.what);
    const Traced t = traced("svg", std::string(p.what) + ".svg", p.args);
    const std::string svg = readFile(t.file);
    std::smatch size;
    ASSERT_TRUE(
        std::regex_search(svg, size, std::regex(R"re(<svg [^>]*width="([0-9.]+)" height="([0-9.]+)")re")));
    const double width = std::stod(size[1]);
    const double height = std::stod(size[2]);
    /* The plot starts where the time axis does: the row labels left of it
       end before it (the bars and the density band are not written over). */
    std::smatch axis;
    ASSERT_TRUE(std::regex_search(
        svg, axis, std::regex(R"re(<g id="axis"[^>]*>\n<line x1="([0-9.]+)" y1="([0-9.]+)")re")));
    const double plotLeft = std::stod(axis[1]);
    const double plotTop = std::stod(axis[2]);
    const std::vector<Label> all = labels(svg);
    std::string texts;
    for (const Label &l : all) {
      if (l.left < plotLeft && l.top > plotTop && l.bottom < plotTop + 200) {
        EXPECT_LE(l.right, plotLeft) << "'" << l.text << "' runs into the plot";
      }
      texts += l.text + "\n";
      EXPECT_GE(l.left, 0) << l.text;
      EXPECT_LE(l.right, width) << l.text;
      EXPECT_GE(l.top, 0) << l.text;
      EXPECT_LE(l.bottom, height) << l.text;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        const Label &a = all[i];
        const Label &b = all[j];
        const bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        EXPECT_FALSE(overlap) << "'" << a.text << "' runs over '" << b.text << "'";
      }
    }
    for (const std::string &text : p.shown) {
      EXPECT_THAT(texts, HasSubstr(text));
    }
  }
}

/* ---- Usage ----------------------------------------------------------------------- */

struct UsageCase {
  std::vector<std::string> args;
  const char *message;
};

TEST(TraceOptions, BadUseExitsTwoAndLeavesNoTraceFile) {
  const std::string file = scratch("boot.vcd").string();
  const std::vector<UsageCase> cases = {
      {{"--trace-format", "vcd"}, "--trace-out"},
      {{"--trace-out", file, "--trace-format", "pdf"}, "--trace-format"},
      {{"--trace-out", "/nonexistent-folder/boot.vcd"},
       "cannot write the trace to /nonexistent-folder/boot.vcd"},
      {{"--list-scenarios", "--trace-out", file}, "--trace-out does not go with it"},
      /* Found only after the boot ran: the file opened for it goes again. */
      {{"--fail-pool", "99", "--trace-out", file}, "--fail-pool 99"},
  };
  for (const UsageCase &c : cases) {
    const Outcome r = run(ENGINE_BOOT_PATH, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_THAT(r.output, HasSubstr(c.message));
    EXPECT_THAT(r.output, Not(HasSubstr("Boot steps")));
    EXPECT_FALSE(std::filesystem::exists(file)) << c.message;
  }
}

TEST(TraceOptions, TheFormatFollowsTheFileNameUnlessGiven) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"boot.vcd", "$timescale"},
                                                                  {"boot.json", "\"traceEvents\""},
                                                                  {"boot.svg", "<svg"},
                                                                  {"boot.log", "==== step"}};
  for (const auto &[name, opening] : cases) {
    const std::filesystem::path file = scratch(name);
    ASSERT_EQ(run(ENGINE_BOOT_PATH, {"--trace-out", file.string()}).exitCode, 0);
    EXPECT_THAT(readFile(file), HasSubstr(opening)) << name;
  }
  const std::filesystem::path file = scratch("boot.json");
  ASSERT_EQ(run(ENGINE_BOOT_PATH, {"--trace-out", file.string(), "--trace-format", "vcd"}).exitCode, 0);
  EXPECT_THAT(readFile(file), HasSubstr("$timescale"));
}

} // namespace
