// The real velto-monitor executable, started as a user would with a private HOME: `call` answers
// on standard output or standard error with its exit status, `rpc` serves overlapping requests
// and ends cleanly when its input closes or a signal arrives, and the bare program runs until
// interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/child.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One temporary folder for the whole suite: a private HOME per test below it and one media
// runtime cache shared by all, so the runtime's registry is built once.
class Sandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velto-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static inline fs::path root;
};

// A spawned velto-monitor (or another program of the build) with pipes on its three standard
// streams and a private HOME: of the test's environment it sees only PATH and the sanitizers'
// settings, so no session bus, display or keyring of the machine. Killed and reaped if the test
// leaves it running.
class Child : public velto::testing::Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& home, const char* program = VELTO_MONITOR_BIN)
      : velto::testing::Child(withProgram(program, args), privateHome(home), {.cleanEnv = true}) {
    EXPECT_TRUE(Started()) << "cannot start " << program;
  }

  void Write(const std::string& text) { ASSERT_TRUE(velto::testing::Child::Write(text)); }

 private:
  static std::vector<std::string> withProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> privateHome(const fs::path& home) {
    return {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_RUNTIME_DIR=" + home.string(),  // no session bus: the real keyring stays untouched
        "XDG_CACHE_HOME=" + (Sandbox::root / "cache").string(),
    };
  }
};

// What a start answers while no plug-in of the active source ("premiere") is connected.
constexpr const char* kPremiereNotConnected =
    "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.";

class E2eTest : public ::testing::Test {
 protected:
  E2eTest() {
    home_ = Sandbox::root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
  }
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome call(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all{"call"};
    all.insert(all.end(), args.begin(), args.end());
    Child child(all, home_);
    if (!input.empty()) child.Write(input);
    child.CloseInput();
    const int status = child.Wait();
    return {status, child.Out(), child.Err()};
  }

  fs::path home_;
};

TEST_F(E2eTest, CallPrintsTheAnswerOrTheErrorWithItsStatus) {
  auto set = call({"SetIngestVideoOffset", R"("premiere")", "400"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "null\n");
  auto get = call({"IngestVideoOffset", R"("premiere")"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "350\n");
  EXPECT_TRUE(fs::exists(home_ / ".velto-monitor/ingest-settings.json"));

  auto version = call({"AppVersion"});
  EXPECT_EQ(version.out, "\"" APP_VERSION "\"\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> failures = {
      {{"StartIngest"}, 1, std::string(kPremiereNotConnected) + "\n"},
      {{"NoSuchOperation"}, 1, "unknown operation: NoSuchOperation\n"},
      {{"IngestVideoOffset"}, 1, "IngestVideoOffset: expected 1 argument, got 0\n"},
      {{"IngestVideoOffset", "premiere"}, 1, ""},  // not JSON: the text needs its quotes
      {{"IngestVideoOffset", std::string(50000, '[') + std::string(50000, ']')}, 1, ""},  // refused, no crash
      {{"IngestVideoOffset", "-"}, 1, "argument 1 is \"-\" but standard input has no line for it\n"},
      {{}, 2, ""},
  };
  for (const auto& c : failures) {
    auto got = call(c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(got.err, c.err);
    }
    EXPECT_FALSE(got.err.empty());
  }
}

// A secret passed as "-" is read from standard input, one line per "-", and never appears on the
// command line or in an error.
TEST_F(E2eTest, CallReadsArgumentsGivenAsDashFromStandardInput) {
  auto set = call({"SetIngestVideoOffset", "-", "-"}, "\"premiere\"\n120\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(call({"IngestVideoOffset", R"("premiere")"}).out, "120\n");

  auto bad = call({"IngestVideoOffset", "-"}, "hunter2\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "invalid JSON argument 1 from standard input (a text needs its double quotes)\n");
}

// The process holds secrets: a crash writes no core file.
TEST_F(E2eTest, CoreDumpsAreOff) {
  Child rpc({"rpc"}, home_);
  rpc.Write(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion"})"
            "\n");
  ASSERT_TRUE(rpc.Line().has_value()) << rpc.Err();
  std::ifstream limits(fmt::format("/proc/{}/limits", rpc.Pid()));
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max core file size")) std::istringstream(line.substr(18)) >> soft >> hard;
  }
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  rpc.CloseInput();
  EXPECT_EQ(rpc.Wait(), 0) << rpc.Err();
}

TEST_F(E2eTest, StartUpRegistersThePluginSourcesTheSdiInputAndTheScreenWithPremiereActive) {
  for (const char* mode : {"call", "rpc"}) {
    Json sources;
    if (std::string_view(mode) == "call") {
      auto listed = call({"ListSources"});
      ASSERT_EQ(listed.status, 0) << listed.err;
      sources = Json::parse(listed.out);
    } else {
      Child rpc({"rpc"}, home_);
      rpc.Write(R"({"jsonrpc":"2.0","id":1,"method":"ListSources"})"
                "\n");
      auto line = rpc.Line();
      ASSERT_TRUE(line.has_value()) << rpc.Err();
      sources = Json::parse(*line).at("result");
      rpc.CloseInput();
      EXPECT_EQ(rpc.Wait(), 0) << rpc.Err();
    }
    // No host application is installed here, no capture card and no USB capture device.
    EXPECT_EQ(sources.dump(),
              R"([{"id":"premiere","displayName":"Adobe Premiere Pro","vendor":"Adobe","active":true,)"
              R"("requiresPlugin":true,"pluginGroup":"adobe-mediacore","readiness":"app-not-found"},)"
              R"({"id":"aftereffects","displayName":"Adobe After Effects","vendor":"Adobe","active":false,)"
              R"("requiresPlugin":true,"pluginGroup":"adobe-mediacore","readiness":"app-not-found"},)"
              R"({"id":"sdi","displayName":"SDI IN","vendor":"Blackmagic Design","active":false,)"
              R"("requiresPlugin":false,"pluginGroup":"sdi","readiness":"no-device"},)"
              R"({"id":"screen","displayName":"Screen & Window","vendor":"This computer","active":false,)"
              R"("requiresPlugin":false,"pluginGroup":"screen","readiness":"no-device"},)"
              R"({"id":"usb","displayName":"USB Capture","vendor":"Video4Linux","active":false,)"
              R"("requiresPlugin":false,"pluginGroup":"usb","readiness":"no-device"}])")
        << mode;
  }
}

TEST_F(E2eTest, RpcServesOverlappingCallsAndEndsWhenInputCloses) {
  ASSERT_EQ(call({"SetIngestVideoOffset", R"("premiere")", "400"}).status, 0);

  Child rpc({"rpc"}, home_);
  // Everything in one write, so that the calls run at the same time.
  std::string batch;
  std::map<int, std::string> want;
  for (int i = 1; i <= 12; ++i) {
    switch (i % 4) {
      case 0:
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"IngestVideoOffset","params":["premiere"]})";
        want[i] = R"("result":350)";
        break;
      case 1:
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"SetIngestVideoOffset","params":["id)" + std::to_string(i) + R"(",-20]})";
        want[i] = R"("result":null)";
        break;
      case 2:
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"StartIngest"})";
        want[i] = R"("error":{"code":-32000,"message":")" + std::string(kPremiereNotConnected) + R"("})";
        break;
      default:
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"AppArch"})";
        want[i] = R"("result":")" APP_ARCH_LABEL R"(")";
        break;
    }
    batch += "\n";
  }
  rpc.Write(batch);
  std::set<int> answered;
  for (size_t n = 0; n < want.size(); ++n) {
    auto line = rpc.Line();
    ASSERT_TRUE(line.has_value()) << "missing answers; stderr: " << rpc.Err();
    const Json msg = Json::parse(*line);  // one whole message per line
    const int id = msg.at("id").get<int>();
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    EXPECT_NE(line->find(want[id]), std::string::npos) << *line;
  }
  rpc.CloseInput();
  EXPECT_EQ(rpc.Wait(), 0) << rpc.Err();
  EXPECT_EQ(rpc.Out(), "");

  // Every concurrent read-modify-write landed: all four ids are stored, clamped to 0.
  const Json stored = Json::parse(std::ifstream(home_ / ".velto-monitor/ingest-settings.json"));
  EXPECT_EQ(stored["videoOffsetMs"].dump(), R"({"id1":0,"id5":0,"id9":0,"premiere":350})");
}

TEST_F(E2eTest, RpcAndTheBareProgramShutDownOnSignals) {
  {
    Child rpc({"rpc"}, home_);
    rpc.Write(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion"})"
              "\n");
    auto line = rpc.Line();
    ASSERT_TRUE(line.has_value()) << rpc.Err();
    EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"result":")" APP_VERSION R"("})");
    rpc.Signal(SIGTERM);
    EXPECT_EQ(rpc.Wait(), 0) << rpc.Err();
  }
  {
    Child shell({}, home_);
    auto banner = shell.ErrLine();
    ASSERT_TRUE(banner.has_value());
    EXPECT_NE(banner->find("no window"), std::string::npos) << *banner;
    shell.Signal(SIGINT);
    EXPECT_EQ(shell.Wait(), 0) << shell.Err();
  }
}

TEST_F(E2eTest, AfterRestartForNewHardwareTheSameCommandComesBack) {
  // The relaunched instance is orphaned when the old one exits; it becomes our child to reap.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Child rpc({"rpc"}, home_);
  rpc.Write(R"({"jsonrpc":"2.0","id":1,"method":"RestartForNewHardware"})"
            "\n");
  auto line = rpc.Line();
  ASSERT_TRUE(line.has_value()) << rpc.Err();
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"result":null})");
  // rpc mode has no shell to quit: it ends through its normal shut-down path on a signal.
  rpc.Signal(SIGTERM);
  EXPECT_EQ(rpc.Reap(), 0) << rpc.Err();

  // The new instance serves the same standard streams, again in rpc mode.
  rpc.Write(R"({"jsonrpc":"2.0","id":2,"method":"AppVersion"})"
            "\n");
  line = rpc.Line();
  ASSERT_TRUE(line.has_value()) << "no relaunched instance; stderr: " << rpc.Err();
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":2,"result":")" APP_VERSION R"("})");

  rpc.CloseInput();  // ends the new instance
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + 60s;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(-1, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(E2eTest, AboutInfoReadsTheNoticeInstalledBesideTheProgram) {
  auto about = call({"AboutInfo"});
  ASSERT_EQ(about.status, 0) << about.err;
  const Json a = Json::parse(about.out);
  EXPECT_EQ(a["version"], APP_VERSION);
  EXPECT_TRUE(a["copyright"].get<std::string>().starts_with("velto monitor " APP_VERSION "\nCopyright")) << a["copyright"];
  // The notice names the Debian packages of the libraries the program loads.
  EXPECT_NE(a["notice"].get<std::string>().find("==== libglib2.0-0 ===="), std::string::npos);
  EXPECT_NE(a["notice"].get<std::string>().find("==== libgstreamer1.0-0 ===="), std::string::npos);
  EXPECT_TRUE(a["changelog"].get<std::string>().starts_with("# velto monitor\n"));
}

// Whole-document check of a settings or configuration file read while writers replace it.
// Returns the parsed document, or a failure naming what the reader saw.
::testing::AssertionResult readsWhole(const fs::path& path, Json& doc) {
  std::ifstream in(path);
  if (!in) return ::testing::AssertionSuccess();  // not written yet
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return ::testing::AssertionFailure() << "a reader saw a torn file: \"" << text << "\"";
  }
  return ::testing::AssertionSuccess();
}

// A reader thread that reads the file over and over while writers replace it, keeping the first
// torn document it saw.
class WatchedFile {
 public:
  explicit WatchedFile(fs::path path)
      : path_(std::move(path)), thread_([this](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            Json doc;
            auto whole = readsWhole(path_, doc);
            std::lock_guard lock(mu_);
            if (!doc.is_null()) ++reads_;
            if (!whole && torn_.empty()) torn_ = whole.message();
          }
        }) {}
  // Stops reading and checks that every read saw a whole document.
  void Check() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    EXPECT_EQ(torn_, "");
    EXPECT_GT(reads_, 0) << "the reader never saw the file";
  }

 private:
  fs::path path_;
  std::mutex mu_;
  int reads_ = 0;
  std::string torn_;
  std::jthread thread_;
};

// Files in the folder other than the expected ones: temporary files left behind.
std::vector<std::string> strayFiles(const fs::path& dir, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!expected.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// Collects one answer per id from an rpc child; answers missing after the deadline are reported.
std::map<int, Json> answers(Child& rpc, size_t count) {
  std::map<int, Json> got;
  while (got.size() < count) {
    auto line = rpc.Line();
    if (!line) {
      ADD_FAILURE() << "missing answers; stderr: " << rpc.Err();
      break;
    }
    Json msg = Json::parse(*line);
    if (!msg.contains("id")) continue;  // a notification
    const int id = msg.at("id").get<int>();
    got[id] = std::move(msg);
  }
  return got;
}

TEST_F(E2eTest, OverlappingSavesNeverTearTheSettingsFile) {
  const fs::path file = home_ / ".velto-monitor/color-settings.json";
  constexpr int kProcesses = 2;
  constexpr int kSaves = 150;  // per process, all in flight at once
  std::vector<std::unique_ptr<Child>> rpcs;
  std::vector<std::string> batches(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kSaves; ++i) {
      const int id = p * kSaves + i;
      Json color = {{"sourceRange", id % 2 == 0 ? "full" : "legal"},
                    {"lift", id / 10000.0},
                    {"gamma", 1.0},
                    {"gain", 1.0},
                    {"bypass", false}};
      batches[p] += Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "SaveColorSettings"},
                         {"params", Json::array({color})}}
                        .dump() +
                    "\n";
      if (i % 10 == 0) {
        batches[p] +=
            Json{{"jsonrpc", "2.0"}, {"id", 100000 + id}, {"method", "GetColorSettings"}}.dump() + "\n";
      }
    }
    rpcs.push_back(std::make_unique<Child>(std::vector<std::string>{"rpc"}, home_));
  }

  WatchedFile watch(file);
  for (int p = 0; p < kProcesses; ++p) rpcs[p]->Write(batches[p]);
  std::set<double> sent;
  for (int p = 0; p < kProcesses; ++p) {
    const auto got = answers(*rpcs[p], kSaves + kSaves / 10);
    for (const auto& [id, msg] : got) {
      EXPECT_FALSE(msg.contains("error")) << msg.dump();
      if (id >= 100000) {
        // An overlapping read answers one whole record that some save wrote (or the defaults).
        EXPECT_EQ(msg.at("result").size(), 5U) << msg.dump();
      }
    }
  }
  watch.Check();
  for (auto& rpc : rpcs) {
    rpc->CloseInput();
    EXPECT_EQ(rpc->Wait(), 0) << rpc->Err();
  }

  Json last;
  ASSERT_TRUE(readsWhole(file, last));
  ASSERT_TRUE(last.is_object());
  const int winner = static_cast<int>(std::lround(last.at("lift").get<double>() * 10000));
  EXPECT_GE(winner, 0);
  EXPECT_LT(winner, kProcesses * kSaves);
  EXPECT_EQ(last.at("sourceRange"), winner % 2 == 0 ? "full" : "legal") << "one save's whole record";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(strayFiles(home_ / ".velto-monitor",
                       {"color-settings.json", "velto-monitor.config", "velto-monitor.config.lock", "logs"}),
            std::vector<std::string>{});
}

TEST_F(E2eTest, ConcurrentDebugSwitchesKeepTheLoggingConfigurationWhole) {
  const fs::path config = home_ / ".velto-monitor/velto-monitor.config";
  // A configuration the user tuned: the switches must keep every other field.
  fs::create_directories(home_ / ".velto-monitor/logs");
  const std::string logDir = (home_ / ".velto-monitor/logs").string();
  {
    std::ofstream out(config);
    out << Json{{"logging",
                 {{"enabled", true},
                  {"level", "off"},
                  {"directory", logDir},
                  {"rotateBytes", 777777},
                  {"rotateGenerations", 5}}}}
               .dump(2);
  }
  constexpr int kProcesses = 2;
  constexpr int kSwitches = 60;
  std::vector<std::unique_ptr<Child>> rpcs;
  std::vector<std::string> batches(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kSwitches; ++i) {
      batches[p] += Json{{"jsonrpc", "2.0"},
                         {"id", i},
                         {"method", "SetDebugLogging"},
                         {"params", Json::array({i % 2 == 0})}}
                        .dump() +
                    "\n";
    }
    rpcs.push_back(std::make_unique<Child>(std::vector<std::string>{"rpc"}, home_));
  }
  WatchedFile watch(config);
  for (int p = 0; p < kProcesses; ++p) rpcs[p]->Write(batches[p]);
  for (int p = 0; p < kProcesses; ++p) {
    for (const auto& [id, msg] : answers(*rpcs[p], kSwitches)) {
      EXPECT_EQ(msg.value("result", Json("missing")), nullptr) << msg.dump();
    }
  }
  watch.Check();

  // Still usable afterwards: one more switch succeeds and every tuned field is kept.
  rpcs[0]->Write(R"({"jsonrpc":"2.0","id":999,"method":"SetDebugLogging","params":[true]})"
                 "\n");
  const auto last = answers(*rpcs[0], 1);
  ASSERT_EQ(last.count(999), 1U);
  EXPECT_EQ(last.at(999).value("result", Json("missing")), nullptr) << last.at(999).dump();
  for (auto& rpc : rpcs) {
    rpc->CloseInput();
    EXPECT_EQ(rpc->Wait(), 0) << rpc->Err();
  }
  Json doc;
  ASSERT_TRUE(readsWhole(config, doc));
  EXPECT_EQ(doc, (Json{{"logging",
                        {{"enabled", true},
                         {"level", "debug"},
                         {"directory", logDir},
                         {"rotateBytes", 777777},
                         {"rotateGenerations", 5}}}}));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(
      strayFiles(home_ / ".velto-monitor", {"velto-monitor.config", "velto-monitor.config.lock", "logs"}),
      std::vector<std::string>{});
}

// Waits for a line of standard error that starts with prefix; false after the deadline.
bool errLineStartingWith(Child& c, std::string_view prefix, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto line = c.ErrLine(
        std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()) + 1s);
    if (!line) return false;
    // The log line's message follows "[LEVEL] monitor: ".
    if (const auto at = line->find("monitor: ");
        at != std::string::npos && line->substr(at + 9).starts_with(prefix))
      return true;
  }
  return false;
}

// Times the main thread of a process went to sleep of its own accord.
int64_t voluntarySwitches(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/status", pid, pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
  }
  ADD_FAILURE() << "no context switch count for " << pid;
  return 0;
}

// The plug-in stand-in against the real application stopped and started again: while the
// application is gone it renders nothing and waits with a growing pause instead of waking for
// every frame; when it is back the stand-in announces itself again (connect, then its control
// state).
TEST_F(E2eTest, StandInWaitsForARestartedApplicationAndAnnouncesItselfAgain) {
  ASSERT_EQ(call({"SetDebugLogging", "true"}).status, 0);
  auto app = std::make_unique<Child>(std::vector<std::string>{}, home_);
  ASSERT_TRUE(errLineStartingWith(*app, "Mach listener started", 60s)) << app->Err();

  Child standIn({"--size", "320x180", "--fps", "60", "--control", "1", "--wait", "30", "--stats"}, home_,
                VELTO_TRANSMIT_BIN);
  ASSERT_TRUE(errLineStartingWith(*app, "plugin connected", 60s)) << app->Err();
  std::this_thread::sleep_for(1s);  // frames flow

  app->Signal(SIGINT);
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  app.reset();
  std::this_thread::sleep_for(1s);  // the stand-in notices and makes its first attempts
  const int64_t before = voluntarySwitches(standIn.Pid());
  std::this_thread::sleep_for(3s);
  const int64_t wakeups = voluntarySwitches(standIn.Pid()) - before;
  // Pacing 60 frames a second would take some 180 sleeps; waiting out the pauses takes a few.
  EXPECT_LT(wakeups, 30) << "the stand-in kept waking while the application was gone";

  app = std::make_unique<Child>(std::vector<std::string>{}, home_);
  EXPECT_TRUE(errLineStartingWith(*app, "plugin connected", 30s))
      << "no connect after the restart: " << app->Err();

  standIn.Signal(SIGINT);
  ASSERT_EQ(standIn.Wait(), 0) << standIn.Err();
  const Json stats = Json::parse(standIn.Out());
  EXPECT_EQ(stats["connections"], 2) << stats.dump();
  EXPECT_EQ(stats["connectSent"], 2) << stats.dump();
  EXPECT_EQ(stats["controlSent"], 2) << "the control state is told to the new instance too: " << stats.dump();
  EXPECT_GT(stats["videoSkipped"].get<int64_t>(), 0) << stats.dump();
  // Only frames for a connected application are rendered (a send may fail as it goes away).
  EXPECT_LE(stats["videoRendered"].get<int64_t>(), stats["videoSent"].get<int64_t>() + 2) << stats.dump();
  app->Signal(SIGINT);
  EXPECT_EQ(app->Wait(), 0) << app->Err();
}

}  // namespace
}  // namespace velto::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new velto::app::Sandbox);  // NOLINT(cppcoreguidelines-owning-memory): gtest owns it
  return RUN_ALL_TESTS();
}
