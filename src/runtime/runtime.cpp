/*
 * Prepares the process environment that GStreamer and GIO read, and reports it.
 * ConfigureGStreamerEnv first clears the inherited variables, then derives the private
 * installation's folders from the executable's own path and exports them if the plug-in folder is
 * there. The result is kept in the environment itself, from which LogEnvironment later reads it
 * back.
 */
#include "runtime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <glib.h>

#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::runtime {
namespace {

namespace fs = std::filesystem;

using glib::GCharPtr;

// A variable set to the empty string counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Points the runtime at the private installation beside exePath, when there is one.
void adoptPrivateRuntime(const std::string& exePath) {
  if (exePath.empty()) return;
  const PrivateRuntime rt = PrivateRuntimeBeside(exePath);
  // Only the plug-in folder decides; the scanner and module paths are exported without a check of
  // their own.
  if (!g_file_test(rt.pluginDir.c_str(), G_FILE_TEST_IS_DIR)) return;
  (void)::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", rt.pluginDir.c_str(), 1);
  (void)::setenv("GST_PLUGIN_SCANNER_1_0", rt.scanner.c_str(), 1);
  (void)::setenv("GIO_EXTRA_MODULES", rt.gioModules.c_str(), 1);

  // Without a cache folder the runtime keeps its default registry.
  const char* cache = g_get_user_cache_dir();
  if (cache == nullptr || *cache == '\0') return;
  const std::string dir = (fs::path(cache) / "velto-monitor").string();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return;
  // It may have existed with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return;
  // Cached apart from any other GStreamer installation's registry.
  (void)::setenv("GST_REGISTRY_1_0", (fs::path(dir) / "gst-registry.bin").c_str(), 1);
}

}  // namespace

// Works on the text of the path alone: /opt/velto/bin/app gives /opt/velto/lib/velto-monitor as
// the base.
PrivateRuntime PrivateRuntimeBeside(std::string_view exePath) {
  const fs::path base = fs::path(exePath).parent_path().parent_path() / "lib" / "velto-monitor";
  return {
      .pluginDir = (base / "gstreamer-1.0").string(),
      .scanner = (base / "gst-plugin-scanner").string(),
      .gioModules = (base / "gio-modules").string(),
  };
}

std::string ExecutablePath() {
  GCharPtr target(g_file_read_link("/proc/self/exe", nullptr));
  // An unreadable link or a relative target gives the empty string, on which adoptPrivateRuntime
  // returns early.
  if (!target || !g_path_is_absolute(target.get())) return {};
  return target.get();
}

void ConfigureGStreamerEnv() {
  // Clearing must come first, as the list includes the variables adoptPrivateRuntime sets.
  for (const char* name : kInheritedVariables) (void)::unsetenv(name);
  adoptPrivateRuntime(ExecutablePath());
}

void LogEnvironment(std::string_view version, std::string_view arch) {
  auto logger = logging::Default();
  if (logger == nullptr || logger->Level() != logging::kDebug) return;
  logging::Debug("env: version={} arch={} os=linux numcpu={}", version, arch, std::thread::hardware_concurrency());
  logging::Debug("env: gst-plugins={} registry={}", envOr("GST_PLUGIN_SYSTEM_PATH_1_0", "(system default)"),
                 envOr("GST_REGISTRY_1_0", "(default)"));
}

}  // namespace velto::runtime
