/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The files the programs write never cost a user what the path named: each
  kind of target (a new name, an existing file, a symlink to one, a
  read-only file, a directory, device nodes, a fifo, standard output) meets
  each way a run can end (as it should, a usage error found only after the
  boot, a report that cannot be written, a bad option before anything ran).
**/
#include "BootProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#if !defined(ENGINE_CAMPAIGN_PATH) || !defined(EXCHANGE_COSTS_PATH) || !defined(TIMEBASE_DEMO_PATH)
#error "the programs the tests run must be named"
#endif

namespace {

using namespace boot_program;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char *KEPT = "what the user had\n";
/* A user and group nobody of the test is. */
constexpr uid_t OTHER_USER = 4321;
/* The first line of a text trace. */
constexpr const char *TRACE_HEAD = "        tick           time";

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

/* A folder of the running test's own, removed after it. */
class Folder {
public:
  Folder() {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::ranges::replace(name, '/', '-');
    path_ = fs::temp_directory_path() / ("output-files-" + std::to_string(::getpid())) / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_.parent_path()); }
  const fs::path &path() const { return path_; }
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto &entry : fs::directory_iterator(path_)) {
      result.insert(entry.path().filename().string());
    }
    return result;
  }

private:
  fs::path path_;
};

/* How a run ends, and whether its trace should reach the target. */
struct Ending {
  const char *what;
  std::vector<std::string> args;
  std::string redirect;
  int exitCode;
  bool written;
  /* A fifo or device, written in place once the run succeeded, has the trace
     even when the report after it is lost. */
  bool writtenInPlace;
};

const std::vector<Ending> &endings() {
  static const std::vector<Ending> list = {
      {"as it should", {"--no-exchange"}, " >/dev/null 2>&1", 0, true, true},
      {"not as expected",
       {"--no-exchange", "--expect", "status=EFI_TIMEOUT"},
       " >/dev/null 2>&1",
       1,
       true,
       true},
      {"a usage error found after the boot", {"--fail-pool", "3"}, " >/dev/null 2>&1", 2, false, false},
      {"a report that cannot be written",
       {"--no-exchange", "--json"},
       " >/dev/full 2>/dev/null",
       2,
       false,
       true},
      {"a bad option before the boot", {"--exchanges", "1000"}, " >/dev/null 2>&1", 2, false, false},
  };
  return list;
}

/* A kind of target: made in the folder, then checked after each ending. */
struct Target {
  const char *what;
  /* Makes the target; returns the path to give the program. */
  std::function<std::string(const fs::path &folder)> make;
  /* After a run that wrote (or, with `written` false, did not write) the
     trace: the target is as it should be. */
  std::function<void(const fs::path &folder, bool written)> check;
  /* Targets that can never take the trace: every run is a usage error. */
  bool refused = false;
  const char *refusal = "";
};

std::ostream &operator<<(std::ostream &out, const Target &t) {
  return out << t.what;
}

void expectTrace(const fs::path &file) {
  EXPECT_THAT(readFile(file), ::testing::StartsWith(TRACE_HEAD)) << file;
}

const std::vector<Target> &targets() {
  static const std::vector<Target> list = {
      {"a_new_name", [](const fs::path &f) { return (f / "new.txt").string(); },
       [](const fs::path &f, bool written) {
         if (written) {
           expectTrace(f / "new.txt");
           /* The mode a new file of the user's umask has, not the private
              one of a temporary file. */
           const mode_t umask = ::umask(0);
           ::umask(umask);
           EXPECT_EQ(fs::status(f / "new.txt").permissions() & fs::perms::all,
                     static_cast<fs::perms>(0666 & ~umask));
         } else {
           EXPECT_FALSE(fs::exists(f / "new.txt"));
         }
       }},
      {"an_existing_file",
       [](const fs::path &f) {
         writeFile(f / "keep.txt", KEPT);
         fs::permissions(f / "keep.txt", fs::perms::owner_read | fs::perms::owner_write);
         /* Another user's file, where the test may give it one (as root). */
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown((f / "keep.txt").c_str(), OTHER_USER, OTHER_USER), 0);
         }
         return (f / "keep.txt").string();
       },
       [](const fs::path &f, bool written) {
         struct stat st {};
         ASSERT_EQ(::stat((f / "keep.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? OTHER_USER : ::geteuid());
         if (written) {
           expectTrace(f / "keep.txt");
           EXPECT_EQ(fs::status(f / "keep.txt").permissions() & fs::perms::all,
                     fs::perms::owner_read | fs::perms::owner_write);
         } else {
           EXPECT_EQ(readFile(f / "keep.txt"), KEPT);
         }
       }},
      {"a_symlink_to_a_file",
       [](const fs::path &f) {
         writeFile(f / "real.txt", KEPT);
         fs::create_symlink("real.txt", f / "link.txt");
         return (f / "link.txt").string();
       },
       [](const fs::path &f, bool written) {
         ASSERT_TRUE(fs::is_symlink(f / "link.txt"));
         EXPECT_EQ(fs::read_symlink(f / "link.txt"), "real.txt");
         if (written) {
           expectTrace(f / "real.txt");
         } else {
           EXPECT_EQ(readFile(f / "real.txt"), KEPT);
         }
       }},
      {"a_read_only_file",
       [](const fs::path &f) {
         writeFile(f / "ro.txt", KEPT);
         fs::permissions(f / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
         return (f / "ro.txt").string();
       },
       [](const fs::path &f, bool) { EXPECT_EQ(readFile(f / "ro.txt"), KEPT); }, true, "read-only"},
      {"a_directory",
       [](const fs::path &f) {
         fs::create_directory(f / "dir");
         writeFile(f / "dir" / "inside.txt", KEPT);
         return (f / "dir").string();
       },
       [](const fs::path &f, bool) {
         EXPECT_TRUE(fs::is_directory(f / "dir"));
         EXPECT_EQ(readFile(f / "dir" / "inside.txt"), KEPT);
       },
       true, "it is a directory"},
      {"a_device_that_takes_everything",
       [](const fs::path &f) {
         EXPECT_EQ(::mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "needs CAP_MKNOD";
         return (f / "null").string();
       },
       [](const fs::path &f, bool) { EXPECT_TRUE(fs::is_character_file(f / "null")); }},
      {"a_device_that_takes_nothing",
       [](const fs::path &f) {
         EXPECT_EQ(::mknod((f / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "needs CAP_MKNOD";
         return (f / "full").string();
       },
       [](const fs::path &f, bool) { EXPECT_TRUE(fs::is_character_file(f / "full")); }, true,
       "No space left on device"},
  };
  return list;
}

class TraceTarget : public ::testing::TestWithParam<Target> {};

TEST_P(TraceTarget, KeepsWhatThePathNamedUnlessTheRunAndItsReportSucceeded) {
  const Target &target = GetParam();
  for (const Ending &ending : endings()) {
    SCOPED_TRACE(ending.what);
    Folder folder;
    const std::string path = target.make(folder.path());
    const std::set<std::string> before = folder.names();
    std::vector<std::string> args = ending.args;
    args.insert(args.end(), {"--trace-out", path, "--trace-format", "text"});
    const BootRun run = runProgram(ENGINE_BOOT_PATH, args, ending.redirect);
    EXPECT_EQ(run.exitCode, target.refused ? 2 : ending.exitCode);
    target.check(folder.path(), ending.written && !target.refused);
    /* Nothing left beside it, nothing taken away. */
    std::set<std::string> after = before;
    if (ending.written && !target.refused) {
      after.insert(fs::path(path).filename().string());
    }
    EXPECT_EQ(folder.names(), after);
  }
  if (target.refused) {
    Folder folder;
    const BootRun run = runProgram(ENGINE_BOOT_PATH, {"--trace-out", target.make(folder.path())}, " 2>&1");
    EXPECT_THAT(run.output, HasSubstr(target.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(EngineBoot, TraceTarget, ::testing::ValuesIn(targets()),
                         [](const auto &row) { return std::string(row.param.what); });

/* A fifo and standard output are written in place: a reader gets the trace,
   and the fifo stays. */
TEST(TraceTarget, AFifoAndStandardOutputAreWrittenInPlace) {
  Folder folder;
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const Ending &ending : endings()) {
    SCOPED_TRACE(ending.what);
    std::vector<std::string> args = ending.args;
    args.insert(args.end(), {"--trace-out", fifo.string(), "--trace-format", "text"});
    EXPECT_EQ(runProgram(ENGINE_BOOT_PATH, args, ending.redirect).exitCode, ending.exitCode);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (ending.writtenInPlace) {
      EXPECT_THAT(got, ::testing::StartsWith(TRACE_HEAD));
    } else {
      EXPECT_EQ(got, "");
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  ::close(reader);

  /* Standard output redirected to a file, through /dev/stdout and through a
     symlink to the process's descriptor: the trace, then the report, in the
     shell's file, and the names stay what they were. */
  fs::create_symlink("/proc/self/fd/1", folder.path() / "out-link");
  for (const std::string &name : {std::string("/dev/stdout"), (folder.path() / "out-link").string()}) {
    SCOPED_TRACE(name);
    const fs::path shellFile = folder.path() / "shell.txt";
    const BootRun run =
        runProgram(ENGINE_BOOT_PATH, {"--no-exchange", "--trace-out", name, "--trace-format", "text"},
                   " >'" + shellFile.string() + "' 2>&1");
    EXPECT_EQ(run.exitCode, 0);
    const std::string text = readFile(shellFile);
    EXPECT_THAT(text, ::testing::StartsWith(TRACE_HEAD));
    EXPECT_THAT(text, HasSubstr("the boot ended as expected"));
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  }
  EXPECT_TRUE(fs::is_symlink(folder.path() / "out-link"));
}

/* The report of every program goes to --output the same way: replaced only
   when the whole run succeeded. */
struct ReportProgram {
  const char *name;
  const char *path;
  std::vector<std::string> run;    /* a short run */
  std::vector<std::string> badRun; /* a usage error */
  const char *reportHead;          /* the report's first text */
};

std::ostream &operator<<(std::ostream &out, const ReportProgram &p) {
  return out << p.name;
}

class ReportFile : public ::testing::TestWithParam<ReportProgram> {};

TEST_P(ReportFile, ReplacesTheFileOnlyWithAWholeReport) {
  const ReportProgram &p = GetParam();
  Folder folder;
  const fs::path file = folder.path() / "report.txt";
  writeFile(file, KEPT);

  std::vector<std::string> bad = p.badRun;
  bad.insert(bad.end(), {"--output", file.string()});
  EXPECT_EQ(runProgram(p.path, bad, " >/dev/null 2>&1").exitCode, 2);
  EXPECT_EQ(readFile(file), KEPT);

  ASSERT_EQ(::mknod((folder.path() / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  std::vector<std::string> full = p.run;
  full.insert(full.end(), {"--output", (folder.path() / "full").string()});
  const BootRun lost = runProgram(p.path, full, " 2>&1");
  EXPECT_EQ(lost.exitCode, 2);
  EXPECT_THAT(lost.output, HasSubstr("No space left on device"));
  EXPECT_TRUE(fs::is_character_file(folder.path() / "full"));
  EXPECT_EQ(folder.names(), (std::set<std::string>{"full", "report.txt"}));

  std::vector<std::string> good = p.run;
  good.insert(good.end(), {"--output", file.string()});
  const BootRun ran = runProgram(p.path, good, " 2>&1");
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_EQ(ran.output, "");
  EXPECT_THAT(readFile(file), ::testing::StartsWith(p.reportHead));
  EXPECT_EQ(folder.names(), (std::set<std::string>{"full", "report.txt"}));
}

/* Two files of one run never replace one file, which would lose the first;
   standard output may take both. */
TEST(ReportFile, TwoFilesOfARunMayNotNameOneFile) {
  Folder folder;
  const std::string file = (folder.path() / "both.txt").string();
  const std::string link = (folder.path() / "link.txt").string();
  writeFile(file, KEPT);
  fs::create_symlink("both.txt", link);
  for (const auto &[program, args] : std::vector<std::pair<const char *, std::vector<std::string>>>{
           {ENGINE_BOOT_PATH, {"--output", file, "--trace-out", link}},
           {ENGINE_CAMPAIGN_PATH, {"--sweep", "pool", "--output", link, "--junit", file}}}) {
    const BootRun run = runProgram(program, args, " 2>&1");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr("name the same file"));
    EXPECT_EQ(readFile(file), KEPT);
  }
  const BootRun both = runProgram(
      ENGINE_BOOT_PATH, {"--no-exchange", "--output", "/dev/stdout", "--trace-out", "/dev/stdout"}, " 2>&1");
  EXPECT_EQ(both.exitCode, 0) << both.output;
  EXPECT_THAT(both.output, HasSubstr("the boot ended as expected"));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ReportFile,
    ::testing::Values(
        ReportProgram{
            "engine_boot", ENGINE_BOOT_PATH, {"--no-exchange"}, {"--fail-pool", "3"}, "Scenario default"},
        ReportProgram{"engine_campaign",
                      ENGINE_CAMPAIGN_PATH,
                      {"--sweep", "pool"},
                      {"--sweep", "weather"},
                      "Campaign over scenario default"},
        ReportProgram{"exchange_costs", EXCHANGE_COSTS_PATH, {"8"}, {"512"}, "Successful SendAndReceive"},
        ReportProgram{"timebase_demo", TIMEBASE_DEMO_PATH, {}, {"--cost", "0"}, "TimerConfig"}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
