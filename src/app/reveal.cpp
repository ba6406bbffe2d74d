/*
 * Asks the desktop's file manager over D-Bus first and falls back to running xdg-open. A missing
 * bus, a path without a URI or an unanswered call only makes the first route return false, so the
 * caller sees a failure from xdg-open alone. Both routes are synchronous and share no state.
 */
#include "app/reveal.h"

#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>

#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::app {
namespace {

constexpr int kFileManagerTimeoutMs = 10000;

using glib::GErrorPtr;

// g_filename_to_uri returns null for a relative path; that becomes an empty string, on which
// viaFileManager1 gives up before calling.
std::string fileURI(const std::string& path) {
  const glib::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

// True when the session bus has a file manager that took the request.
bool viaFileManager1(const std::string& path, bool isFolder) {
  GError* raw = nullptr;
  glib::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!bus) {
    logging::Debug("reveal: no session bus: {}", err ? err->message : "unknown");
    return false;
  }
  const std::string uri = fileURI(path);
  if (uri.empty()) return false;
  // The "^as" format reads a null-terminated array, hence the closing nullptr.
  const gchar* uris[] = {uri.c_str(), nullptr};
  glib::VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      isFolder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kFileManagerTimeoutMs, nullptr, &raw));
  // raw was still null when the call reused it, since a connected bus sets no error; err now owns
  // what the call set.
  err.reset(raw);
  if (!reply) {
    logging::Debug("reveal: file manager did not answer: {}", err ? err->message : "unknown");
    return false;
  }
  return true;
}

Status viaXdgOpen(const std::string& folder) {
  // Its standard output would land in the rpc stream.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder.c_str()), nullptr};  // NOLINT
  gint wait = 0;
  GError* raw = nullptr;
  if (!g_spawn_sync(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, nullptr, &wait, &raw)) {
    GErrorPtr err(raw);
    return Error(fmt::format("xdg-open: {}", err ? err->message : "cannot start"));
  }
  // wait is the raw wait status, not the exit code: on Linux, exit status 4 arrives as 1024, so
  // the macros must decode it.
  if (!WIFEXITED(wait)) return Error(fmt::format("xdg-open: killed by signal {}", WTERMSIG(wait)));
  if (WEXITSTATUS(wait) != 0) return Error(fmt::format("xdg-open: exit status {}", WEXITSTATUS(wait)));
  return Ok();
}

}  // namespace

Status RevealInFileManager(const std::string& path, bool isFolder) {
  if (viaFileManager1(path, isFolder)) return Ok();
  // xdg-open cannot select a file: it opens the folder that holds it.
  return viaXdgOpen(isFolder ? path : std::filesystem::path(path).parent_path().string());
}

}  // namespace velto::app
