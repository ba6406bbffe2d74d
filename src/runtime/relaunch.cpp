/*
 * Restarts the application by leaving a shell behind that outlasts it. A process-wide flag records
 * the request; ArmRelaunch checks it, rebuilds this process's command line from /proc, drops the
 * unwanted arguments and spawns the watcher with the current pid. The watcher probes that pid and
 * execs the command once it is gone, so the flag must be set before ArmRelaunch runs, and the
 * process must end within the probing time.
 */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "glib/ptr.h"
#include "logging/logging.h"
#include "runtime/runtime.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace velto::runtime {
namespace {

std::atomic<bool> relaunchRequested{false};

// $1 pid, $2 probes, $3 seconds between probes, then the command. A zombie counts as gone: its
// parent may reap it late, but it runs no more.
constexpr const char* kWatcherScript = R"sh(pid=$1 probes=$2 interval=$3
shift 3
alive() {
  kill -0 "$pid" 2>/dev/null || return 1
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
i=0
while [ "$i" -lt "$probes" ]; do
  alive || break
  sleep "$interval"
  i=$((i + 1))
done
alive && exit 0
exec "$@"
)sh";

// Destroys the attributes on every return path of StartRelaunchWatcher; copying is off because two
// owners would destroy them twice.
struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

void SetRelaunchRequested(bool on) {
  relaunchRequested.store(on, std::memory_order_release);
}

bool RelaunchRequested() {
  return relaunchRequested.load(std::memory_order_acquire);
}

Result<pid_t> StartRelaunchWatcher(pid_t pid, const std::vector<std::string>& command, WatcherOptions opts) {
  if (command.empty()) return Error("relaunch: empty command");
  // After -c and the script, sh takes the next word as $0, so "velto-relaunch" only names the
  // shell and pid arrives as $1. An interval of 200 ms is written as "0.200" for sleep.
  std::vector<std::string> args{
      "/bin/sh", "-c", kWatcherScript, "velto-relaunch", std::to_string(pid), std::to_string(opts.probes),
      fmt::format("{}.{:03}", opts.interval.count() / 1000, opts.interval.count() % 1000)};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv borrows the strings' buffers, so args must be complete before this loop and must outlive
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr attr;
  // A session of its own: it outlives this process and is not in its process group.
  if (int rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID); rc != 0) {
    return Error::FromErrno("relaunch: spawn attributes", rc);
  }
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno. Success says only that the
  // shell was started, not that the command can run.
  if (int rc = ::posix_spawn(&child, "/bin/sh", nullptr, &attr.attr, argv.data(), environ); rc != 0) {
    return Error::FromErrno("relaunch: start /bin/sh", rc);
  }
  return child;
}

Result<std::vector<std::string>> OwnCommand() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return Error("relaunch: the executable's path is unknown");
  gchar* raw = nullptr;
  gsize len = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &len, nullptr)) {
    return Error("relaunch: cannot read this process's arguments");
  }
  const glib::GCharPtr owned(raw);
  std::vector<std::string> cmd{std::move(exe)};
  // NUL-separated, argv[0] first; it is replaced by the absolute path above.
  bool first = true;
  // Each string ends at its NUL and the step of size plus one skips it, so empty arguments are
  // kept. GLib puts a NUL after the data, which bounds the last string too.
  for (gsize at = 0; at < len;) {
    const std::string arg(raw + at);
    at += arg.size() + 1;
    if (!first) cmd.push_back(arg);
    first = false;
  }
  return cmd;
}

void ArmRelaunch(const std::function<bool(std::string_view)>& dropArg) {
  if (!RelaunchRequested()) return;
  auto cmd = OwnCommand();
  if (!cmd) {
    logging::Error("restart failed: {}", cmd.error().Message());
    return;
  }
  if (dropArg) {
    // The executable itself (first) always stays.
    cmd->erase(std::remove_if(cmd->begin() + 1, cmd->end(), [&](const std::string& a) { return dropArg(a); }),
               cmd->end());
  }
  if (auto watcher = StartRelaunchWatcher(::getpid(), *cmd); !watcher) {
    logging::Error("restart failed to start the watcher: {}", watcher.error().Message());
    return;
  }
  logging::Info("restart: watcher armed for {}", cmd->front());
}

}  // namespace velto::runtime
