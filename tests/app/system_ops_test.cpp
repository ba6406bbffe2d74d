// The operations of About, update, statistics, relaunch and the log's folder, called by name
// through the App's table: against a notice file and the stand-in update host on loopback TLS,
// and, inside a private session bus, against a file manager serving FileManager1 on that bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/about.h"
#include "app/app.h"
#include "fake_platform.h"
#include "logging/logging.h"
#include "logging/test_env.h"
#include "runtime/runtime.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using velto::testing::Lines;
using velto::testing::ReadText;

// A file manager on the session bus: owns org.freedesktop.FileManager1 on a connection of its
// own, served by a thread of its own, and records each call.
class FakeFileManager {
 public:
  // One received request, held as owned strings because the GVariant it came from does not outlive
  // the callback.
  struct Call {
    std::string method;
    std::vector<std::string> uris;
  };

  // Blocks until run() has left Starting, so Serving() gives its final answer as soon as the
  // object exists and a test can assert on it straight away.
  FakeFileManager() {
    thread_ = std::jthread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ != State::Starting; });
  }
  // The quit happens under mu_ because run() clears loop_ under the same lock before it drops the
  // loop, so the pointer used here is never a freed one. After a failed start run() ends by itself
  // and only the join remains.
  ~FakeFileManager() {
    {
      std::lock_guard lock(mu_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool Serving() const {
    std::lock_guard lock(mu_);
    return state_ == State::Serving;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Starting changes once, to Serving or Failed, and is not set again, not even when the loop
  // ends.
  enum class State { Starting, Serving, Failed };

  // GDBus checks incoming calls against this description before it calls onCall, so both methods
  // arrive with the same argument shape, a string array and a string. Neither has an out argument,
  // which is why an empty reply is enough.
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
      <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    </interface></node>)";

  // Runs on the thread of run(), from its main loop, while the test thread may be reading calls_.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // The iterator is newly allocated and has to be freed below. The & in the format borrows the
    // string from params without copying it, so startup must not be freed.
    g_variant_get(params, "(as&s)", &iter, &startup);
    Call call{method, {}};
    for (const gchar* uri = nullptr; g_variant_iter_next(iter, "&s", &uri);) call.uris.emplace_back(uri);
    g_variant_iter_free(iter);
    {
      // The call is stored before the reply goes out, so a caller that waits for the reply finds
      // it in Calls() afterwards.
      std::lock_guard lock(fm->mu_);
      fm->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Body of the serving thread: connects, registers the object, claims the name, reports the
  // outcome to the constructor, then serves until the destructor quits the loop. A failure at any
  // of the bus steps leaves ok false, and the function skips the loop and goes on to the same
  // clean-up.
  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls in the context that is the thread's default at the time of
    // registration. The push therefore has to come before the object is registered, or onCall
    // would be queued on a context that this loop does not run.
    g_main_context_push_thread_default(ctx);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Null without a session bus. The state then becomes Failed, which the test reports through
    // Serving().
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection made from the address is separate from the shared one that g_bus_get_sync hands
    // out in this process. The message bus flag makes GDBus send the Hello that a bus expects
    // before other requests such as RequestName.
    GDBusConnection* conn =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    g_free(address);
    bool ok = false;
    if (conn != nullptr) {
      static const GDBusInterfaceVTable vtable{&FakeFileManager::onCall, nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever sees the name owned also finds the
      // object. Calls that arrive before the loop runs wait in ctx.
      const guint id = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // An id of 0 means the registration failed. As the request does not queue, a name that
        // already belongs to another file manager gives a result other than 1, and the fake counts
        // as failed.
        ok = id != 0 && result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    {
      // The loop and the state are published together, so once the constructor wakes up the
      // destructor has a loop to quit.
      std::lock_guard lock(mu_);
      loop_ = loop;
      state_ = ok ? State::Serving : State::Failed;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop);
    {
      // Has to come before the unref below, since the destructor uses loop_ whenever it is not
      // null.
      std::lock_guard lock(mu_);
      loop_ = nullptr;
    }
    // Closing the connection makes the bus drop the name, which leaves it free for a later owner
    // and absent for a test that wants no file manager.
    if (conn != nullptr) {
      (void)g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;  // guarded by mu_
  GMainLoop* loop_ = nullptr;      // guarded by mu_
  std::vector<Call> calls_;        // guarded by mu_
  std::jthread thread_;
};

// Gives each test a temporary home, a recording xdg-open, a file logger as the process default and
// an App with the system operations bound.
class SystemOpsTest : public ::testing::Test {
 protected:
  SystemOpsTest() {
    // An xdg-open of our own first on the path: it records its arguments and answers with the
    // status in its folder's "status" file (0 when missing).
    fs::create_directories(bin());
    // Each argument becomes one line of "calls". The script finds its folder through $0, so it
    // depends on no variable from the test.
    std::ofstream(bin() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                                         "exit \"$(cat \"$(dirname \"$0\")/status\" 2>/dev/null || echo 0)\"\n";
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    // The system folders stay on the path because the script itself needs dirname and cat.
    home_.set("PATH", bin().string() + ":/usr/bin:/bin");
    home_.set("DISPLAY", std::nullopt);
    logging::LoggingConfig cfg;
    cfg.Level = "debug";
    // Kept apart from logDir(), so that the tests of RevealLogFile decide for themselves when that
    // folder and its monitor.log exist.
    cfg.Directory = home_.Path() + "/testlog";
    auto logger = logging::Logger::New(cfg, "monitor");
    EXPECT_TRUE(logger.ok());
    logger_ = *logger;
    previous_ = logging::SetDefault(logger_);
    BindSystemOps(app_);
  }
  // The default logger and the relaunch flag belong to the process, not to the fixture, so both
  // are put back for the next test. The default is replaced before the logger behind it is closed.
  ~SystemOpsTest() override {
    logging::SetDefault(previous_);
    (void)logger_->Close();
    runtime::SetRelaunchRequested(false);
  }

  fs::path bin() const { return fs::path(home_.Path()) / "fakebin"; }
  // One entry per argument, not per call. The two counts agree as long as xdg-open is given a
  // single path.
  std::vector<std::string> xdgOpenCalls() const { return Lines(ReadText((bin() / "calls").string())); }
  // Compares line endings only, so callers can leave out whatever the logger writes ahead of the
  // text.
  bool logged(std::string_view text) {
    for (const auto& line : Lines(ReadText(logger_->Path()))) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }
  std::string logDir() const { return home_.VeltoDir() + "/logs"; }

  velto::testing::TempHome home_;
  velto::testing::StderrCapture quiet_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<logging::Logger> previous_;
  ingest::sources::Registry registry_;
  // Built on a reference to registry_, so it must stay declared after it.
  App app_{registry_};
};

TEST_F(SystemOpsTest, RevealLogFileSelectsTheLogOrOpensItsFolderInTheFileManager) {
  FakeFileManager fm;
  ASSERT_TRUE(fm.Serving()) << "no session bus? run inside dbus-run-session";

  // No log file exists yet, so this call makes the folder and shows it. The second call finds
  // monitor.log and selects the file instead.
  auto r = app_.Call("RevealLogFile", Json::array());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(logDir()));
  std::ofstream(logDir() + "/monitor.log") << "line\n";
  r = app_.Call("RevealLogFile", Json::array());
  ASSERT_TRUE(r) << r.error().Message();

  const auto calls = fm.Calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].method, "ShowFolders");
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file://" + logDir()});
  EXPECT_EQ(calls[1].method, "ShowItems");
  EXPECT_EQ(calls[1].uris, std::vector<std::string>{"file://" + logDir() + "/monitor.log"});
  EXPECT_TRUE(xdgOpenCalls().empty());
}

TEST_F(SystemOpsTest, WithoutAFileManagerOnTheBusXdgOpenOpensTheFolderAndItsFailureIsReturned) {
  ASSERT_TRUE(app_.Call("RevealLogFile", Json::array()));
  std::ofstream(logDir() + "/monitor.log") << "line\n";
  ASSERT_TRUE(app_.Call("RevealLogFile", Json::array()));
  // The fallback passes a plain path rather than a file URI, and passes the folder both times,
  // even though the log file exists by the second call.
  EXPECT_EQ(xdgOpenCalls(), (std::vector<std::string>{logDir(), logDir()}));

  std::ofstream(bin() / "status") << "4\n";
  auto r = app_.Call("RevealLogFile", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "xdg-open: exit status 4");

  // With the script gone and the path cut down to its folder, a real xdg-open on the machine
  // cannot step in. This is a failure to start rather than an exit status, so only the prefix of
  // the message is checked.
  fs::remove(bin() / "xdg-open");
  home_.set("PATH", bin().string());
  r = app_.Call("RevealLogFile", Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("xdg-open: ")) << r.error().Message();
}

TEST_F(SystemOpsTest, RevealLogFileReportsALogFolderThatCannotBeMade) {
  // A regular file at this path makes it impossible to create "logs" below it. The operation has
  // to fail there, without trying to open anything.
  std::ofstream(home_.VeltoDir()) << "a file where the folder belongs";
  auto r = app_.Call("RevealLogFile", Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(xdgOpenCalls().empty());
}

TEST_F(SystemOpsTest, RestartForNewHardwareArmsTheRelaunchAndQuits) {
  int quits = 0;
  // Stands in for the shell's quit, so the test can count the request and carry on.
  app_.services().QuitShell = [&] { ++quits; };
  ASSERT_FALSE(runtime::RelaunchRequested());
  ASSERT_TRUE(app_.Call("RestartForNewHardware", Json::array()));
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(runtime::RelaunchRequested());
  EXPECT_TRUE(logged("[INFO] monitor: restart requested to detect new hardware"));
}

TEST_F(SystemOpsTest, GetSystemStatsAnswersTheFiveFiguresOfTheFooter) {
  auto r = app_.Call("GetSystemStats", Json::array());
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_number()) << k;
  }
  // The expected order is not alphabetical, so this also checks that Json keeps the keys in the
  // order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuPercent", "appCpuPercent", "appMemMB", "memUsedMB", "memTotalMB"}));
  // Only the memory figures are certain to be above zero; a CPU percentage can rightly be 0.
  EXPECT_GT((*r)["memTotalMB"].get<double>(), 0.0);
  EXPECT_GT((*r)["appMemMB"].get<double>(), 0.0);
}

// --- About and update ------------------------------------------------------------------------------

class AboutTest : public SystemOpsTest {
 protected:
  // The update operations are bound here rather than in the constructor because they need the
  // address and the CA file of a running server. They join the system operations in the same App.
  void SetUp() override {
    auto s = fake::Server::Start({.tls = true});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    BindAboutOps(app_, notice().string(), {.host = server_->BaseURL(), .caFile = server_->CAFile()});
  }
  fs::path notice() const { return fs::path(home_.Path()) / "share" / "velto-monitor" / "NOTICE.txt"; }
  void writeNotice(const std::string& text) {
    fs::create_directories(notice().parent_path());
    std::ofstream(notice()) << text;
  }
  std::unique_ptr<fake::Server> server_;
};

TEST_F(AboutTest, AboutInfoCarriesTheNoticeAndItsFirstParagraph) {
  struct Case {
    std::optional<std::string> notice;
    std::string copyright;
  } cases[] = {
      {"velto monitor\nCopyright 2026 velto\n\nlibfoo: MIT\n\nlibbar: LGPL\n", "velto monitor\nCopyright 2026 velto"},
      {"one paragraph only\nno blank line\n", ""},
      {std::nullopt, ""},
  };
  struct utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  for (const auto& c : cases) {
    // Clears the file of the previous case, so the last one really runs without a notice. Removing
    // a file that is not there is no error.
    fs::remove(notice());
    if (c.notice) writeNotice(*c.notice);
    auto r = app_.Call("AboutInfo", Json::array());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["version"], APP_VERSION);
    EXPECT_EQ((*r)["arch"], APP_ARCH_LABEL);
    EXPECT_EQ((*r)["machine"], host.machine);
    EXPECT_EQ((*r)["released"], APP_RELEASE_DATE);
    EXPECT_EQ((*r)["notice"], c.notice.value_or(""));
    EXPECT_EQ((*r)["copyright"], c.copyright);
    EXPECT_EQ((*r)["changelog"], std::string(Changelog()));
  }
  // Written by the case without a file: the missing notice is logged, while the operation still
  // succeeds with empty texts.
  EXPECT_TRUE(logged("about: no NOTICE.txt beside the binary (Failed to open file “" + notice().string() +
                     "”: No such file or directory)"));
}

TEST(Changelog, NewestReleaseFirstAndItIsThisBuild) {
  const std::string log(Changelog());
  EXPECT_TRUE(log.starts_with("# velto monitor\n\nWhat changed in each release, newest first.\n")) << log.substr(0, 80);
  // A heading that breaks this pattern is not collected, so it shows up as a missing entry in the
  // comparison of releases below.
  const std::regex heading(R"(^## (\d+\.\d+\.\d+) - (\d{4}-\d{2}-\d{2})$)");
  const std::regex item(R"(^- (Added|Changed|Fixed|Improved|Removed): [A-Z].*\.$)");
  std::vector<std::string> releases;
  int items = 0;
  for (const auto& line : Lines(log)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      releases.push_back(m[1].str() + " " + m[2].str());
    } else if (line.starts_with("- ")) {
      EXPECT_TRUE(std::regex_match(line, item)) << line;
      ++items;
    }
  }
  ASSERT_FALSE(releases.empty());
  EXPECT_EQ(releases.front(), std::string(APP_VERSION) + " " + APP_RELEASE_DATE);
  // The whole history is pinned, so a new release needs its entry at the front of this list as
  // well as in the changelog.
  EXPECT_EQ(releases, (std::vector<std::string>{"1.0.3 2026-09-14", "1.0.2 2026-09-11", "1.0.1 2026-09-07",
                                                "1.0.0 2026-08-18"}));
  // A total over the four releases, at least 12 items, not a minimum of three for each.
  EXPECT_GE(items, 4 * 3);
}

TEST_F(AboutTest, CheckForUpdateAnswersTheResultAndLogsIt) {
  const std::string base = server_->BaseURL();
  server_->SetLatest(R"({"version":"1.0.4","released":"2026-10-01","arm64":")" + base +
                     R"(/app/arm.deb","x86_64":")" + base + R"(/app/amd.deb"})");
  auto r = app_.Call("CheckForUpdate", Json::array());
  ASSERT_TRUE(r) << r.error().Message();
  // The manifest offers one package per architecture, and the answer must carry the one for this
  // build: amd.deb for the INTEL label, arm.deb for any other.
  const std::string own = std::string(APP_ARCH_LABEL) == "INTEL" ? "/app/amd.deb" : "/app/arm.deb";
  // Comparing the dumped text makes the order of the keys count as well as their values.
  EXPECT_EQ(r->dump(), Json({{"current", APP_VERSION},
                             {"latest", "1.0.4"},
                             {"released", "2026-10-01"},
                             {"available", true},
                             {"url", base + own}})
                           .dump());
  EXPECT_TRUE(logged("[INFO] monitor: update: current " APP_VERSION ", latest 1.0.4"));

  // From here on the server answers 404 in place of the manifest. The caller gets the bare error,
  // and the log line puts its own prefix before the same text.
  server_->WithFaults([](fake::Faults& f) { f.canned["/app/"] = {.status = 404, .reason = "Not Found", .body = ""}; });
  r = app_.Call("CheckForUpdate", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "manifest: http 404");
  EXPECT_TRUE(logged("[ERROR] monitor: update: manifest unreachable: manifest: http 404"));
}

}  // namespace
}  // namespace velto::app
