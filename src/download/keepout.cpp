/*
 * Builds the set of folders that shared files must stay out of, and tests paths against it.
 * ForUser takes a snapshot: it reads the environment, collects candidate folders and passes each
 * through resolved, so later changes to variables or links go unnoticed. Holding then compares
 * text only and never touches the disk, so its argument must already have its links resolved,
 * which is the form RealPathOf gives for an open descriptor.
 */
#include "download/keepout.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "safepath/safepath.h"

namespace velto::download {
namespace {

std::string env(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only use of the environment
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The real path of path, whose tail may not exist yet: the longest existing head is resolved and
// the rest appended as it is.
std::string resolved(const std::string& path) {
  // With only /home/a existing, "/home/a/.config/x" fails twice in realpath; head shrinks to
  // "/home/a" while tail grows to ".config/x", and the two are joined again.
  std::string head = safepath::Clean(path);
  std::string tail;
  for (;;) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr), &std::free);
    if (real) {
      std::string out = real.get();
      if (!tail.empty()) out = safepath::Clean(out + "/" + tail);
      return out;
    }
    const auto slash = head.rfind('/');
    // Nothing is left to cut off here; without this exit a failing "/" would be tried forever.
    if (slash == std::string::npos || head == "/") return safepath::Clean(path);
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The "/" after the prefix matters: "/home/a/.configs" is not within "/home/a/.config". The root
// needs its own case because it already ends in that slash.
bool within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

KeepOut KeepOut::ForUser() {
  KeepOut k;
  std::string home = env("HOME");
  // A relative HOME counts as unknown, which drops both the default folders and the hidden-entry
  // rule.
  if (home.empty() || home.front() != '/') home.clear();
  std::vector<std::string> named;
  // Each XDG folder as its variable names it (only an absolute path counts) and at its default.
  const std::pair<const char*, const char*> xdg[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CACHE_HOME", ".cache"},
      {"XDG_STATE_HOME", ".local/state"},
  };
  for (const auto& [var, fallback] : xdg) {
    if (const std::string v = env(var); !v.empty() && v.front() == '/') named.push_back(v);
    if (!home.empty()) named.push_back(home + "/" + fallback);
  }
  std::string systemDirs = env("XDG_CONFIG_DIRS");
  if (systemDirs.empty()) systemDirs = "/etc/xdg";
  // "/etc/xdg:/opt/x" yields "/etc/xdg/autostart" and "/opt/x/autostart"; empty and relative
  // pieces are skipped.
  for (std::string_view rest = systemDirs; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.starts_with('/')) named.push_back(std::string(dir) + "/autostart");
  }
  if (!home.empty()) k.home_ = resolved(home);
  for (const auto& f : named) k.folders_.push_back(resolved(f));
  return k;
}

std::optional<std::string> KeepOut::Holding(std::string_view raw) const {
  // A destination that resolves to "/" gives "//home/…": only the clean form compares.
  const std::string clean = safepath::Clean(raw);
  const std::string_view path = clean;
  for (const auto& f : folders_) {
    if (within(path, f)) return f;
  }
  // Below the home folder, everything hidden is the user's own configuration.
  if (!home_.empty() && within(path, home_) && path.size() > home_.size()) {
    // For home "/home/a" and path "/home/a/.ssh/key", from is 8 and first is ".ssh", so
    // "/home/a/.ssh" is returned. Only this first component is tested: "/home/a/work/.git" passes.
    const std::size_t from = home_ == "/" ? 1 : home_.size() + 1;
    const std::string_view first = path.substr(from, path.find('/', from) - from);
    if (first.starts_with('.')) return safepath::Clean(home_ + "/" + std::string(first));
  }
  return std::nullopt;
}

Error keptOut(const std::string& path) {
  return Error(
      fmt::format("download: {} not saved: a share may not write the user's settings, data or start-up files", path));
}

Error keptOutDestination(const std::string& folder) {
  return Error(
      fmt::format("download: {} holds the user's settings, data or start-up files; choose another folder", folder));
}

Result<std::string> RealPathOf(int dirFd) {
  const std::string link = fmt::format("/proc/self/fd/{}", dirFd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Error::FromErrno("readlink " + link, errno);
  // readlink cuts a long path silently, so a completely filled buffer is refused as possibly
  // incomplete.
  if (static_cast<std::size_t>(n) >= sizeof buf) return Error("readlink " + link + ": path too long");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velto::download
