// The media runtime's environment as a started process sees it (a copy of a probe program placed
// in an install layout with and without a private runtime beside it), and the relaunch watcher
// against real processes: it starts the command only after the old process has gone, with the
// same arguments, and never while the old one lives on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace velto::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velto-runtime-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  std::vector<std::string> a = args, e = env;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps pid within the deadline; its exit status, or nullopt (then it is killed and reaped).
std::optional<int> reap(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --- The runtime's environment ---------------------------------------------------------------------

// An install layout: <root>/bin/runtime_probe, optionally <root>/lib/velto-monitor with a plug-in
// folder holding only videotestsrc's plug-in, the system's scanner and an empty GIO module folder.
class RuntimeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::copy_file(RUNTIME_PROBE_BIN, probe());
    fs::create_directories(root() / "home");
    fs::create_directories(root() / "cache");
    fs::create_directories(root() / "elsewhere");
  }
  const fs::path& root() const { return tmp_.path(); }
  fs::path probe() const { return root() / "bin" / "runtime_probe"; }
  fs::path privateDir() const { return root() / "lib" / "velto-monitor"; }

  void installPrivateRuntime() {
    fs::create_directories(privateDir() / "gstreamer-1.0");
    fs::create_directories(privateDir() / "gio-modules");
    fs::copy_file(fs::path(GST_SYSTEM_PLUGINS_DIR) / "libgstvideotestsrc.so",
                  privateDir() / "gstreamer-1.0" / "libgstvideotestsrc.so");
    fs::create_symlink(GST_SYSTEM_SCANNER, privateDir() / "gst-plugin-scanner");
  }

  // Runs the probe with every variable the application clears set to somewhere else: a plug-in
  // folder without plug-ins and a registry file of its own.
  nlohmann::json run() {
    const std::string elsewhere = (root() / "elsewhere").string();
    std::vector<std::string> env{
        "HOME=" + (root() / "home").string(),
        "XDG_CACHE_HOME=" + (root() / "cache").string(),
        "PATH=/usr/bin:/bin",
    };
    for (const char* name : kInheritedVariables) {
      const std::string_view n(name);
      const std::string value = n.find("REGISTRY") != std::string_view::npos ? elsewhere + "/registry.bin"
                                : n.find("SCANNER") != std::string_view::npos ? elsewhere + "/no-scanner"
                                                                               : elsewhere;
      env.push_back(std::string(name) + "=" + value);
    }
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = spawn({probe().string()}, env, fds[1]);
    ::close(fds[1]);
    EXPECT_GT(pid, 0);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(reap(pid, 120s), 0);
    try {
      return nlohmann::json::parse(out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "probe output: " << out;
      return {};
    }
  }

  TempDir tmp_;
};

TEST_F(RuntimeEnvTest, WithoutPrivateRuntimeInheritedVariablesAreGoneAndTheSystemRuntimeServes) {
  const auto out = run();
  for (const char* name : kInheritedVariables) EXPECT_TRUE(out["env"][name].is_null()) << name;
  // The inherited empty plug-in folder would have hidden both.
  EXPECT_TRUE(out["elements"]["videotestsrc"]);
  EXPECT_TRUE(out["elements"]["audiotestsrc"]);
  EXPECT_FALSE(fs::exists(root() / "elsewhere" / "registry.bin"));
  EXPECT_FALSE(fs::exists(root() / "cache" / "velto-monitor"));
}

TEST_F(RuntimeEnvTest, PrivateRuntimeBesideTheExecutableIsTheOnlyOneUsed) {
  installPrivateRuntime();
  // An earlier version left the folder readable by others.
  fs::create_directories(root() / "cache" / "velto-monitor");
  ::chmod((root() / "cache" / "velto-monitor").c_str(), 0755);

  const auto out = run();
  const auto lexical = [](const fs::path& p) { return p.lexically_normal().string(); };
  EXPECT_EQ(out["env"]["GST_PLUGIN_SYSTEM_PATH_1_0"], lexical(privateDir() / "gstreamer-1.0"));
  EXPECT_EQ(out["env"]["GST_PLUGIN_SCANNER_1_0"], lexical(privateDir() / "gst-plugin-scanner"));
  EXPECT_EQ(out["env"]["GIO_EXTRA_MODULES"], lexical(privateDir() / "gio-modules"));
  const fs::path registry = root() / "cache" / "velto-monitor" / "gst-registry.bin";
  EXPECT_EQ(out["env"]["GST_REGISTRY_1_0"], registry.string());
  for (const char* name : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER",
                           "GST_REGISTRY", "GIO_MODULE_DIR"}) {
    EXPECT_TRUE(out["env"][name].is_null()) << name;
  }
  // Only the private plug-in folder is scanned: its one plug-in is there, the system's are not.
  EXPECT_TRUE(out["elements"]["videotestsrc"]);
  EXPECT_FALSE(out["elements"]["audiotestsrc"]);
  EXPECT_TRUE(fs::is_regular_file(registry));
  struct stat st {};
  ASSERT_EQ(::stat(registry.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateRuntimeBeside, LiesInTheLibFolderNextToTheExecutablesFolder) {
  const auto rt = PrivateRuntimeBeside("/opt/velto/bin/velto-monitor");
  EXPECT_EQ(rt.pluginDir, "/opt/velto/lib/velto-monitor/gstreamer-1.0");
  EXPECT_EQ(rt.scanner, "/opt/velto/lib/velto-monitor/gst-plugin-scanner");
  EXPECT_EQ(rt.gioModules, "/opt/velto/lib/velto-monitor/gio-modules");
}

// --- The relaunch watcher --------------------------------------------------------------------------

class RelaunchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, {"PATH=/usr/bin:/bin"});
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    return pid;
  }
  void forget(pid_t pid) { std::erase(children_, pid); }
  // A command that writes its own pid and arguments, one a line, into marker.
  std::vector<std::string> recorder() const {
    return {"/bin/sh", "-c", R"(printf '%s\n' "$$" "$@" > ")" + marker().string() + R"(.tmp" && mv ")" +
                                 marker().string() + R"(.tmp" ")" + marker().string() + "\"",
            "recorder", "two words", "quote'd", "--flag=x"};
  }
  fs::path marker() const { return tmp_.path() / "started"; }
  std::vector<std::string> markerLines() const {
    std::ifstream in(marker());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool waitForMarker(std::chrono::seconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!fs::exists(marker())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TempDir tmp_;
  std::vector<pid_t> children_;
};

TEST_F(RelaunchTest, StartsTheSameCommandOnlyAfterTheOldProcessHasEnded) {
  const pid_t old = start({"/bin/sleep", "60"});
  auto watcher = StartRelaunchWatcher(old, recorder());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  children_.push_back(*watcher);
  // A session of its own, so it outlives the old process's group.
  EXPECT_EQ(::getsid(*watcher), *watcher);

  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(marker())) << "started while the old process was alive";

  // Ended but not yet reaped by its parent: it runs no more, so that counts as gone.
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  ASSERT_TRUE(waitForMarker(30s));
  EXPECT_EQ(markerLines(), (std::vector<std::string>{std::to_string(*watcher), "two words", "quote'd", "--flag=x"}));
  EXPECT_EQ(reap(*watcher, 30s), 0);
  forget(*watcher);
}

TEST_F(RelaunchTest, OldProcessOutlivingEveryProbeMeansNoRelaunch) {
  const pid_t old = start({"/bin/sleep", "60"});
  auto watcher = StartRelaunchWatcher(old, recorder(), {.probes = 5, .interval = 100ms});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  children_.push_back(*watcher);
  EXPECT_EQ(reap(*watcher, 60s), 0);
  forget(*watcher);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(::waitpid(old, nullptr, WNOHANG), 0) << "the old process is still running";
}

TEST(OwnCommand, IsThisExecutableByAbsolutePathWithItsArguments) {
  auto cmd = OwnCommand();
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(fs::path(cmd->front()), fs::canonical("/proc/self/exe"));
  EXPECT_TRUE(fs::path(cmd->front()).is_absolute());
  std::ifstream in("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::vector<std::string>(cmd->begin() + 1, cmd->end()), std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace velto::runtime
