/*
 * Exercises the logging library against real files: how the configuration is seeded, read and
 * repaired, how lines are formatted, rotated and rate limited, and how the debug switch behaves.
 * The tests that touch files run in a temporary home, capture standard error where lines are
 * written, and read the results back from disk. Init and SetDebug work on one default logger
 * shared by the whole process, so tests that use them also hold a DefaultGuard; the others create
 * a logger of their own. The guard is declared after the home, so the default logger is closed
 * before the home goes away.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "logging/test_env.h"

// Records that a suppressed line formatted its arguments, which it must not.
struct Tripwire {
  // Points to a flag owned by the test, which has to outlive the log call.
  bool* hit;
};
// Inheriting the string_view formatter supplies the parsing of the format specification, so a
// plain {} works and just format() has to be written.
template <>
struct fmt::formatter<Tripwire> : fmt::formatter<std::string_view> {
  // The argument arrives as const, so the hit is recorded through the pointer and not in the
  // object itself.
  auto format(const Tripwire& t, fmt::format_context& ctx) const {
    *t.hit = true;
    return fmt::formatter<std::string_view>::format("tripped", ctx);
  }
};

namespace velto::logging {
namespace {

using velto::testing::Lines;
using velto::testing::ModeOf;
using velto::testing::ReadText;
using velto::testing::StderrCapture;
using velto::testing::TempHome;
using velto::testing::WriteText;
namespace fs = std::filesystem;

// Every logger a test installs is removed again so suites do not leak state into each other.
struct DefaultGuard {
  // SetDefault hands back the logger it replaces, or nothing if there was none. Closing it here
  // ends its use of the test's files; a close error has nowhere to go from a destructor.
  ~DefaultGuard() {
    if (auto old = SetDefault(nullptr)) (void)old->Close();
  }
};

// The shape of every log line: local time with an optional fraction of one to nine digits, Z or a
// numeric offset, the level in brackets, then the program name in lower case and a colon.
const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d) \[(ERROR|WARN|INFO|DEBUG)\] [a-z]+: .*$)");

// The seeded level is off, so even an error line leaves no trace, yet the log file is created,
// empty and private to the user.
TEST(LoggingConfig, FirstStartSeedsTheFileAndWritesNothing) {
  TempHome home;
  DefaultGuard guard;
  StderrCapture err;
  auto logger = Init("monitor");
  ASSERT_TRUE(logger) << logger.error().Message();
  (*logger)->Error("should not appear {}", 1);
  Info("nor this");

  const std::string cfgPath = home.VeltoDir() + "/velto-monitor.config";
  const auto doc = nlohmann::ordered_json::parse(ReadText(cfgPath));
  const std::string logDir = home.VeltoDir() + "/logs";
  // Doubled braces are how fmt writes a literal brace; the single {} takes the log directory.
  // 5242880 bytes is 5 * 1024 * 1024. An ordered_json keeps keys in the order they were read,
  // which is what lets the dump below compare their order too.
  const auto want = nlohmann::ordered_json::parse(fmt::format(
      R"({{"logging":{{"enabled":true,"level":"off","directory":"{}","rotateBytes":5242880,"rotateGenerations":3}}}})",
      logDir));
  EXPECT_EQ(doc.dump(), want.dump());  // same keys in the same order
  // The parsed comparison ignores white space, so the two-space indentation is checked on the raw
  // text.
  EXPECT_NE(ReadText(cfgPath).find("\n  \"logging\": {\n    \"enabled\": true"), std::string::npos);
  EXPECT_EQ(ModeOf(cfgPath), 0600U);
  EXPECT_EQ(ModeOf(home.VeltoDir()), 0700U);
  EXPECT_EQ(ModeOf(logDir), 0700U);
  EXPECT_EQ(ModeOf(logDir + "/monitor.log"), 0600U);
  EXPECT_EQ(ReadText(logDir + "/monitor.log"), "");
  EXPECT_EQ(err.Stop(), "");
}

// A key that is present replaces the seeded value and the others keep theirs. Unusable values fall
// back: 0 rotation bytes gives 5242880, -1 generations gives 3, a blank directory gives the
// default one, and the level info counts as off.
TEST(LoggingConfig, DecodesOverSeededValuesAndNormalises) {
  struct Case {
    const char* name;
    const char* json;  // the "logging" object
    int32_t level;
    const char* dir;  // relative to HOME; "" → default log dir
    int64_t bytes;
    int generations;
  };
  const Case cases[] = {
      {"debug in capitals with blanks", R"({"level":"  DEBUG "})", kDebug, "", 5242880, 3},
      {"info writes nothing", R"({"level":"info"})", kOff, "", 5242880, 3},
      {"zero rotation and blank directory", R"({"level":"debug","rotateBytes":0,"directory":"  "})", kDebug,
       "", 5242880, 3},
      {"negative generations, own directory",
       R"({"rotateGenerations":-1,"directory":" HOME/x ","rotateBytes":7})", kOff, "x", 7, 3},
      {"unknown keys ignored", R"({"colour":"red","rotateGenerations":5})", kOff, "", 5242880, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string json = c.json;
    // The temporary home is known just at run time, so the table writes HOME and the real path is
    // put in here.
    if (auto pos = json.find("HOME"); pos != std::string::npos) json.replace(pos, 4, home.Path());
    // After fmt has dealt with the braces, the result is one outer object whose logging key holds
    // the case's JSON.
    WriteText(home.VeltoDir() + "/velto-monitor.config", fmt::format(R"({{"logging":{}}})", json));
    auto loaded = LoadOrSeedConfig();
    // Err converts to true when loading succeeded, the reverse of what its name suggests.
    ASSERT_TRUE(loaded.Err) << loaded.Err.error().Message();
    EXPECT_EQ(ParseLevel(loaded.Config.Level), c.level);
    EXPECT_EQ(loaded.Config.Directory,
              std::string(c.dir).empty() ? home.VeltoDir() + "/logs" : home.Path() + "/" + c.dir);
    EXPECT_EQ(loaded.Config.RotateBytes, c.bytes);
    EXPECT_EQ(loaded.Config.RotateGenerations, c.generations);
    EXPECT_TRUE(loaded.Config.Enabled);
  }
}

// The four texts fail at different depths: not JSON at all, a field of the wrong type, a section
// of the wrong type, and a document that is not an object. All of them have to be reported as
// parse errors and leave the file untouched.
TEST(LoggingConfig, DamagedFileIsReportedAndInitKeepsThePreviousDefault) {
  const char* damaged[] = {"{not json", R"({"logging":{"enabled":"yes"}})", R"({"logging":[]})", "[]"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    TempHome home;
    DefaultGuard guard;
    // A disabled logger opens no file, so it can stand as the earlier default without touching the
    // home under test.
    auto first = Logger::New(LoggingConfig{.Enabled = false, .Level = "off", .Directory = ""}, "monitor");
    ASSERT_TRUE(first);
    SetDefault(*first);
    WriteText(home.VeltoDir() + "/velto-monitor.config", text);
    auto loaded = LoadOrSeedConfig();
    ASSERT_FALSE(loaded.Err);
    // rfind with position 0 can match just at the start, so a result of 0 means that the message
    // begins with this prefix.
    EXPECT_EQ(loaded.Err.error().Message().rfind("parse config: ", 0), 0U) << loaded.Err.error().Message();
    auto again = Init("monitor");
    ASSERT_FALSE(again);
    // Compares the logger objects themselves: a failed Init must leave the very same one
    // installed.
    EXPECT_EQ(Default(), *first);
    // The switch refuses too rather than overwrite what the user wrote.
    EXPECT_FALSE(SetDebug(true));
    EXPECT_EQ(ReadText(home.VeltoDir() + "/velto-monitor.config"), text);
  }
}

TEST(LoggingConfig, HomeFolderProblemsAreErrors) {
  {
    TempHome home;
    // A home that doesn't exist gives ENOENT, which Init passes on as a failure.
    home.set("HOME", home.Path() + "/missing");
    auto dir = VeltoDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Errno(), ENOENT);
    EXPECT_FALSE(fs::exists(home.Path() + "/missing"));  // the home is never created
    EXPECT_FALSE(Init("monitor"));
  }
  {
    TempHome home;
    // With a plain file where the folder belongs, the path below it can't be walked, hence ENOTDIR
    // and not ENOENT.
    WriteText(home.VeltoDir(), "a file where the folder belongs");
    auto loaded = LoadOrSeedConfig();
    ASSERT_FALSE(loaded.Err);
    EXPECT_EQ(loaded.Err.error().Errno(), ENOTDIR);
  }
  {
    TempHome home;
    home.set("HOME", std::nullopt);
    auto dir = HomeDir();  // falls back to the password database
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_FALSE(dir->empty());
  }
  {
    TempHome home;
    // A folder in place of the configuration exists but can't be read as a file, so it must show
    // up as a read error and must not be mistaken for a first start.
    fs::create_directories(home.VeltoDir() + "/velto-monitor.config");
    auto loaded = LoadOrSeedConfig();
    ASSERT_FALSE(loaded.Err);
    EXPECT_EQ(loaded.Err.error().Message().rfind("read config: ", 0), 0U) << loaded.Err.error().Message();
  }
  {
    // A seed that cannot be completed still hands back the seeded values.
    TempHome home;
    // Seeding also creates the log directory, and this file blocks it. The configuration file must
    // then not be left behind either.
    WriteText(home.VeltoDir() + "/logs", "a file where the folder belongs");
    auto loaded = LoadOrSeedConfig();
    ASSERT_FALSE(loaded.Err);
    EXPECT_EQ(loaded.Err.error().Message().rfind("seed default config: ", 0), 0U)
        << loaded.Err.error().Message();
    EXPECT_TRUE(loaded.Config.Enabled);
    EXPECT_EQ(loaded.Config.Level, "off");
    EXPECT_FALSE(fs::exists(home.VeltoDir() + "/velto-monitor.config"));
  }
}

// Both obstacles are files or folders of the wrong kind and not missing permissions, so the test
// fails in the same places when it runs as root.
TEST(Logger, UnusableLogDirectoryIsReported) {
  TempHome home;
  WriteText(home.Path() + "/blocked", "x");
  LoggingConfig cfg;
  cfg.Directory = home.Path() + "/blocked/logs";
  auto logger = Logger::New(cfg, "monitor");
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().Message().rfind("mkdir log dir: ", 0), 0U) << logger.error().Message();

  fs::create_directories(home.Path() + "/logs/monitor.log");  // a folder where the file belongs
  cfg.Directory = home.Path() + "/logs";
  logger = Logger::New(cfg, "monitor");
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().Message().rfind("open log file: ", 0), 0U) << logger.error().Message();
}

// One call has to put identical bytes into the file and on standard error, so the two captures are
// compared with each other before the content is checked.
TEST(Logger, WritesLinesToFileAndStandardError) {
  TempHome home;
  LoggingConfig cfg;
  cfg.Level = "debug";
  cfg.Directory = home.Path() + "/logs";
  auto logger = Logger::New(cfg, "monitor");
  ASSERT_TRUE(logger) << logger.error().Message();
  StderrCapture err;
  (*logger)->Error("capture: failed err={}", "boom");
  (*logger)->Warn("w");
  (*logger)->Info("i {}", 3);
  (*logger)->Debug("d");
  const std::string errText = err.Stop();
  const std::string fileText = ReadText(cfg.Directory + "/monitor.log");
  EXPECT_EQ(errText, fileText);
  const auto lines = Lines(fileText);
  ASSERT_EQ(lines.size(), 4U);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  EXPECT_NE(lines[0].find(" [ERROR] monitor: capture: failed err=boom"), std::string::npos);
  EXPECT_NE(lines[1].find(" [WARN] monitor: w"), std::string::npos);
  EXPECT_NE(lines[2].find(" [INFO] monitor: i 3"), std::string::npos);
  EXPECT_NE(lines[3].find(" [DEBUG] monitor: d"), std::string::npos);

  // Off: nothing at all, and the arguments are not even formatted.
  bool formatted = false;
  (*logger)->SetLevel(kOff);
  (*logger)->Error("{}", Tripwire{&formatted});
  EXPECT_FALSE(formatted);
  EXPECT_EQ(ReadText(cfg.Directory + "/monitor.log"), fileText);
  (*logger)->SetLevel(kDebug);
  (*logger)->Debug("{}", Tripwire{&formatted});
  // The counterpart of the check above: with the level at debug the same argument does get
  // formatted, which proves that the tripwire works.
  EXPECT_TRUE(formatted);
}

TEST(Logger, TimeIsLocalRfc3339WithTrimmedNanoseconds) {
  struct Case {
    const char* tz;
    int64_t sec;
    int64_t nsec;
    const char* want;
  };
  // In a POSIX TZ string the sign counts west of UTC, the reverse of the printed offset: CEST-2
  // gives +02:00 and NST3:30 gives -03:30. Trailing zeros of the fraction are dropped, so
  // 500000000 ns prints as .5, 1000 ns as .000001, and 0 prints no fraction at all.
  const Case cases[] = {
      {"UTC0", 1789380672, 500000000, "2026-09-14T10:11:12.5Z"},
      {"CEST-2", 1789380672, 500000000, "2026-09-14T12:11:12.5+02:00"},
      {"NST3:30", 1789380672, 0, "2026-09-14T06:41:12-03:30"},
      {"UTC0", 1789380672, 123456789, "2026-09-14T10:11:12.123456789Z"},
      {"UTC0", 1789380672, 1000, "2026-09-14T10:11:12.000001Z"},
  };
  TempHome env;  // restores TZ afterwards
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // The C library caches the zone, so a changed TZ takes effect after the tzset call that
    // follows.
    env.set("TZ", std::string(c.tz));
    ::tzset();
    EXPECT_EQ(FormatTime(c.sec, c.nsec), c.want);
  }
  // The zone is cleared and read again here so that the last case's setting doesn't stay cached in
  // the C library.
  env.set("TZ", std::nullopt);
  ::tzset();
}

TEST(Logger, RotatesBeforeTheLineThatCrossesTheLimit) {
  TempHome home;
  LoggingConfig cfg;
  cfg.Level = "debug";
  cfg.Directory = home.Path() + "/logs";
  cfg.RotateBytes = 200;
  cfg.RotateGenerations = 2;
  const std::string path = cfg.Directory + "/monitor.log";
  WriteText(path, std::string(150, 'p') + "\n");  // an earlier session's content counts
  auto logger = Logger::New(cfg, "monitor");
  ASSERT_TRUE(logger) << logger.error().Message();
  StderrCapture quiet;
  for (int i = 0; i < 6; ++i) (*logger)->Info("line {} {}", i, std::string(40, 'x'));
  quiet.Stop();

  // Each line is ~100 bytes: the first crosses 200 with the earlier content, then every second one.
  const auto current = Lines(ReadText(path));
  const auto first = Lines(ReadText(path + ".1"));
  const auto second = Lines(ReadText(path + ".2"));
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(current.front().find("line 4 "), std::string::npos) << current.front();
  EXPECT_NE(first.front().find("line 2 "), std::string::npos) << first.front();
  EXPECT_NE(second.front().find("line 0 "), std::string::npos) << second.front();
  EXPECT_FALSE(fs::exists(path + ".3"));  // the oldest generation was overwritten
  // The limit holds for rotated files as well, because the check comes before the write and not
  // after it. Rotation must keep the files private too.
  for (const auto& f : {path, path + ".1", path + ".2"}) {
    EXPECT_LE(fs::file_size(f), 200U) << f;
    EXPECT_EQ(ModeOf(f), 0600U) << f;
  }

  // A line longer than the limit into an empty file does not shuffle away a good generation.
  ASSERT_TRUE((*logger)->ResetFile());
  // ResetFile removes the rotated generations along with the current content, which gives the next
  // check a clean start.
  EXPECT_FALSE(fs::exists(path + ".1"));
  StderrCapture quiet2;
  (*logger)->Info("{}", std::string(300, 'y'));
  quiet2.Stop();
  EXPECT_FALSE(fs::exists(path + ".1"));
  // The line is longer than the limit of 200 and is still written whole, neither cut nor dropped.
  EXPECT_GT(fs::file_size(path), 300U);
}

// With no file behind it the logger still honours its level, and resetting or closing it counts as
// success.
TEST(Logger, DisabledLoggerWritesToStandardErrorOnly) {
  TempHome home;
  auto logger = Logger::New(LoggingConfig{.Enabled = false, .Level = "debug", .Directory = ""}, "monitor");
  ASSERT_TRUE(logger);
  (*logger)->SetLevel(kDebug);
  StderrCapture err;
  (*logger)->Info("only here");
  EXPECT_NE(err.Stop().find("[INFO] monitor: only here\n"), std::string::npos);
  EXPECT_TRUE((*logger)->ResetFile());
  EXPECT_TRUE((*logger)->Close());
  // The empty directory in the configuration must not make a disabled logger fall back to the
  // default location.
  EXPECT_FALSE(fs::exists(home.VeltoDir() + "/logs/monitor.log"));
}

TEST(SetDebug, BothDirectionsStartTheLogsAfresh) {
  TempHome home;
  DefaultGuard guard;
  auto logger = Init("monitor");
  ASSERT_TRUE(logger) << logger.error().Message();
  const std::string dir = home.VeltoDir() + "/logs";
  // Plants the leftovers of earlier sessions. The transmit files show that the switch clears
  // another program's logs in the same folder, not just those of the logger in use.
  WriteText(dir + "/monitor.log", "old line\n");
  for (const char* name : {"monitor.log.1", "monitor.log.3", "transmit.log", "transmit.log.1",
                           "transmit.log.3", "transmit.log.4"}) {
    WriteText(dir + "/" + name, "old\n");
  }

  StderrCapture err;
  ASSERT_TRUE(SetDebug(true));
  // The switch acts on the running default logger at once, without another Init.
  EXPECT_EQ(Default()->Level(), kDebug);
  EXPECT_EQ(ReadText(dir + "/monitor.log"), "");
  for (const char* name :
       {"monitor.log.1", "monitor.log.3", "transmit.log", "transmit.log.1", "transmit.log.3"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir + "/transmit.log.4"));  // beyond the configured generations
  Info("first after switch");
  const auto lines = Lines(ReadText(dir + "/monitor.log"));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("[INFO] monitor: first after switch"), std::string::npos);
  // The new level has to be on disk as well as in memory, or it would be lost at the next start.
  auto cfg = LoadOrSeedConfig();
  ASSERT_TRUE(cfg.Err);
  EXPECT_EQ(cfg.Config.Level, "debug");
  EXPECT_EQ(ModeOf(home.VeltoDir() + "/velto-monitor.config"), 0600U);

  ASSERT_TRUE(SetDebug(false));
  Error("after off");
  EXPECT_EQ(ReadText(dir + "/monitor.log"), "");
  EXPECT_EQ(LoadOrSeedConfig().Config.Level, "off");
  // The one captured line is the one logged while debug was on. The line after switching off was
  // held back here too, and the switch itself prints nothing.
  EXPECT_EQ(Lines(err.Stop()).size(), 1U);

  // A fresh process picks the stored switch up.
  ASSERT_TRUE(SetDebug(true));
  auto reopened = Init("monitor");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Level(), kDebug);
  // The first logger is still held here, so its address can't have been reused and different
  // pointers do mean a new object.
  EXPECT_NE(*reopened, *logger);
}

// Many threads log while the switch and resets run: every line in the file stays whole.
TEST(LoggerConcurrency, LinesStayWholeUnderSwitchingAndRotation) {
  TempHome home;
  DefaultGuard guard;
  LoggingConfig cfg;
  cfg.Directory = home.VeltoDir() + "/logs";
  cfg.RotateBytes = 4096;
  // Saved before Init, so that Init finds the small limit of 4096 bytes instead of seeding the
  // default one, and rotation happens often during the test.
  ASSERT_TRUE(SaveConfig(cfg));
  auto logger = Init("monitor");
  ASSERT_TRUE(logger);
  StderrCapture quiet;
  ASSERT_TRUE(SetDebug(true));
  {
    // At the end of this block each jthread asks its thread to stop and joins it, so no writer is
    // left when the files are read below.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t](const std::stop_token& stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
          // The tail grows from 0 to 49 characters and starts over, so lines end at changing
          // offsets and rotation meets them at different places.
          Info("thread={} i={} {}", t, i, std::string(static_cast<size_t>(i % 50), 'z'));
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (int round = 0; round < 20; ++round) {
      // Switches debug off in every third round and on in the others: rounds 0 and 1 are on, 2 is
      // off, 3 is on again.
      EXPECT_TRUE(SetDebug(round % 3 != 2));
      EXPECT_TRUE(Default()->ResetFile());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Switching starts the logs afresh, so the short pause after it gives the writers time to
    // leave some lines for the check.
    ASSERT_TRUE(SetDebug(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  quiet.Stop();
  // Lines of one shape beyond the rate limit are reported as left out.
  const std::regex line(
      R"re(^\S+ \[INFO\] monitor: (thread=[0-3] i=\d+ z*|logging: repeated lines left out \(count=\d+, last="thread=[0-3] i=\d+ z*"\))$)re");
  size_t count = 0;
  for (const auto& f : {"monitor.log", "monitor.log.1", "monitor.log.2", "monitor.log.3"}) {
    // The current file and the three generations of the default setting; those that rotation
    // hasn't reached are skipped.
    const std::string path = cfg.Directory + "/" + f;
    if (!fs::exists(path)) continue;
    for (const auto& l : Lines(ReadText(path))) {
      ++count;
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    }
  }
  // Without this the loop above would also pass on empty files.
  EXPECT_GT(count, 0U);
}

// A sender reconnecting in a loop once wrote 500,000 connect lines in 2 s, and rotation pushed the
// whole history out. Lines of one shape (numbers aside) now pass up to a burst and then at a steady
// rate: the history survives, other lines still pass, and report lines count every line left out.
TEST(LoggerRateLimit, AFloodOfOneShapeLeavesTheHistoryAndOtherLinesInPlace) {
  TempHome home;
  LoggingConfig cfg;
  cfg.Level = "debug";
  cfg.Directory = home.Path() + "/logs";
  auto logger = Logger::New(cfg, "monitor");
  ASSERT_TRUE(logger) << logger.error().Message();
  StderrCapture quiet;
  (*logger)->Info("app: started before the flood");
  constexpr int kFlood = 500000;
  const auto start = std::chrono::steady_clock::now();
  // The pid changes from line to line, but numbers don't count towards the shape, so all 500,000
  // lines draw on one allowance. The warning has a different shape and is sent at i = 0, 100000,
  // 200000, 300000 and 400000, five times in all.
  for (int i = 0; i < kFlood; ++i) {
    (*logger)->Info("plugin connected (version=1.0.0, source=premiere, pid={})", 1000 + i);
    if (i % 100000 == 0) (*logger)->Warn("whip: another line {}", i);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closing has to come before reading, since the final count of left-out lines is written just
  // then and the sum below would fall short without it.
  ASSERT_TRUE((*logger)->Close());  // reports what is still pending
  quiet.Stop();

  const std::string path = cfg.Directory + "/monitor.log";
  EXPECT_FALSE(fs::exists(path + ".1")) << "the flood rotated the log";
  const auto lines = Lines(ReadText(path));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("app: started before the flood"), std::string::npos);
  // Captures the count so that the reports can be added up. The pid in the sample is left open, as
  // it depends on which line was held back last.
  const std::regex report(
      R"re(logging: repeated lines left out \(count=(\d+), last="plugin connected \(version=1\.0\.0, source=premiere, pid=\d+\)"\)$)re");
  int64_t written = 0, leftOut = 0, others = 0;
  for (const auto& l : lines) {
    std::smatch m;
    // Report lines quote a flood line as their sample. Matching the text right after the program
    // name keeps them from being counted as written lines.
    if (l.find("] monitor: plugin connected (") != std::string::npos) ++written;
    if (l.find("] monitor: whip: another line ") != std::string::npos) ++others;
    if (std::regex_search(l, m, report)) leftOut += std::stoll(m[1]);
  }
  EXPECT_EQ(others, 5) << "a line of another shape is not held back by the flood";
  EXPECT_EQ(written + leftOut, kFlood) << "every line is either written or counted";
  const RatePolicy policy;
  // The most the policy can let through: the burst, plus the steady rate over the measured time
  // with one second to spare.
  EXPECT_LE(written, static_cast<int64_t>(policy.Burst + policy.PerSecond * (seconds + 1)));
  // The lower bound shows that the burst really gets through, so a limiter that blocks everything
  // would fail here.
  EXPECT_GE(written, static_cast<int64_t>(policy.Burst));
}

TEST(LoggerRateLimit, ShapesTakeEveryRunOfDigitsAsOne) {
  // A run of digits becomes one mark whatever its length, so 4242 gives a single #. The point in
  // 1.5 separates two runs and gives #.#.
  EXPECT_EQ(RateLimiter::Shape("pid=4242 took 1.5s"), "pid=# took #.#s");
  EXPECT_EQ(RateLimiter::Shape("no digits"), "no digits");
  // A shape that fell quiet reports its left-out lines once it has been quiet for a second.
  RateLimiter limiter(RatePolicy{.Burst = 2, .PerSecond = 1, .Shapes = 2});
  RateLimiter::LeftOut before;
  // The limiter takes the time from its caller, in nanoseconds, so the test moves the clock by
  // arithmetic and never has to sleep.
  int64_t t = 5'000'000'000;
  EXPECT_TRUE(limiter.Admit(kInfo, "x 1", t, &before));
  EXPECT_TRUE(limiter.Admit(kInfo, "x 2", t, &before));
  EXPECT_FALSE(limiter.Admit(kInfo, "x 3", t, &before));
  // The level is not part of the shape: an error of the form x # draws on the same used-up
  // allowance as the info lines and is held back with them.
  EXPECT_FALSE(limiter.Admit(kError, "x 4", t, &before));
  // Half a second after the last line is too soon for a report. At 1.5 s the shape has been quiet
  // for more than a second, and its two held-back lines come out as one entry.
  EXPECT_TRUE(limiter.TakeQuiet(t + 500'000'000).empty());
  const auto quiet = limiter.TakeQuiet(t + 1'500'000'000);
  ASSERT_EQ(quiet.size(), 1U);
  EXPECT_EQ(quiet[0].Count, 2U);
  EXPECT_EQ(quiet[0].Level, kError) << "the report carries the most severe level it stands for";
  EXPECT_EQ(quiet[0].Sample, "x 4");
  // More shapes than tracked share one allowance instead of growing without bound.
  EXPECT_TRUE(limiter.Admit(kInfo, "y", t, &before));
  // The limiter tracks two shapes, and x still takes up one of them. So y gets the second place, z
  // and w use up the shared burst of two, and v is the first to be refused.
  EXPECT_TRUE(limiter.Admit(kInfo, "z", t, &before));
  EXPECT_TRUE(limiter.Admit(kInfo, "w", t, &before));
  EXPECT_FALSE(limiter.Admit(kInfo, "v", t, &before));
}

}  // namespace
}  // namespace velto::logging
