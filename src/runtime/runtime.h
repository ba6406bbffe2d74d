// Where the media runtime comes from and how the application comes back after a quit.
// The environment: a private GStreamer runtime installed beside the executable (a relocatable
// install: ../lib/velto-monitor/gstreamer-1.0 with the plug-in scanner and GIO modules beside it)
// when there is one, otherwise the system's, never one named by inherited variables.
// The relaunch: a /bin/sh watcher in a session of its own waits for this process to end and then
// execs the same binary with the same arguments, less the links it was started with.
//
// Threads: ConfigureGStreamerEnv changes the process environment and must run on the main thread
// before any other thread starts and before anything touches GStreamer or GIO. The relaunch flag
// may be set and read from any thread; the rest may be called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::runtime {

// Cleared at start, in this order, so that nothing inherited from the user's shell or a launcher
// redirects the runtime to other plug-ins or another registry.
inline constexpr std::array<const char*, 10> kInheritedVariables = {
    "GST_PLUGIN_PATH",    "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER", "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY",        "GST_REGISTRY_1_0",
    "GIO_EXTRA_MODULES",  "GIO_MODULE_DIR",
};

// The private runtime's places for an executable at exePath.
struct PrivateRuntime {
  std::string pluginDir;   // <exe folder>/../lib/velto-monitor/gstreamer-1.0
  std::string scanner;     // <exe folder>/../lib/velto-monitor/gst-plugin-scanner
  std::string gioModules;  // <exe folder>/../lib/velto-monitor/gio-modules
};
PrivateRuntime PrivateRuntimeBeside(std::string_view exePath);

// The running executable's absolute path, or empty when the system does not tell.
std::string ExecutablePath();

// Clears kInheritedVariables, then adopts the private runtime when its plug-in folder exists:
// GST_PLUGIN_SYSTEM_PATH_1_0, GST_PLUGIN_SCANNER_1_0 and GIO_EXTRA_MODULES point into it and
// GST_REGISTRY_1_0 is $XDG_CACHE_HOME/velto-monitor/gst-registry.bin (folder mode 0700). Nothing
// is reported: a failing step only leaves the runtime with fewer overrides.
void ConfigureGStreamerEnv();

// The "env:" lines of the build and the runtime in effect, only when the default logger writes
// debug lines (the platform server's line comes from the download operations).
void LogEnvironment(std::string_view version, std::string_view arch);

// --- Relaunch ------------------------------------------------------------------------------------

// The process-wide relaunch flag (initially false).
void SetRelaunchRequested(bool on);
bool RelaunchRequested();

struct WatcherOptions {
  int probes = 100;                               // liveness probes before giving up …
  std::chrono::milliseconds interval{200};        // … this far apart (about 20 s in all)
};

// Starts /bin/sh in a new session: it probes pid until it is gone, then execs command (the
// program's absolute path first, then its arguments); if pid still lives after every probe it
// ends without starting anything. Answers the watcher's pid, which becomes the new instance's.
// The caller's child: a caller that outlives it must reap it.
Result<pid_t> StartRelaunchWatcher(pid_t pid, const std::vector<std::string>& command, WatcherOptions opts = {});

// This process's executable and arguments, as it was started (from /proc/self).
Result<std::vector<std::string>> OwnCommand();

// After the shell has returned: when the flag is set, arms the watcher for this process with its
// own command less the arguments dropArg picks (the links it was started with, which the new
// instance must not open again), and logs the outcome ("restart: watcher armed for %s" or the
// failure).
void ArmRelaunch(const std::function<bool(std::string_view)>& dropArg = nullptr);

}  // namespace velto::runtime
