#include "ingest/sources/common/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "glib/ptr.h"
#include "ingest/sources/common/zip.h"
#include "logging/logging.h"
#include "safepath/safepath.h"

namespace velto::ingest::sources::common {
namespace {

constexpr const char* kDefaultVersion = "7.0";
// Application.xml is a few kilobytes; a larger file is not the host's description.
constexpr off_t kMaxApplicationXml = off_t{4} << 20;
// No seal of ours comes near this.
constexpr off_t kMaxSealBytes = off_t{1} << 20;

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.ends_with('/')) return fmt::format("{}{}", a, b);
  return fmt::format("{}/{}", a, b);
}

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. An
// unknown home is ignored, leaving the path relative.
std::string userDataDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only use of the environment
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  auto home = logging::HomeDir();
  return joinPath(home ? *home : std::string(), ".local/share");
}

// The content of the regular file open at fd, at most max bytes; shown names it in errors.
Result<std::string> readSmallFd(const Fd& fd, const std::string& path, off_t max) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (st.st_size > max) return Error(path + ": too large");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// A regular file's content, at most max bytes; never blocks on a pipe or device.
Result<std::string> readSmallFile(const std::string& path, off_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  return readSmallFd(fd, path, max);
}

// APIVersion of the <Plugins> children of the root <Application>, as a decoder into
// Application{Plugins{APIVersion attr}} reads it: the last occurrence carrying the attribute wins.
struct ApplicationXml {
  int depth = 0;
  std::string apiVersion;
};

void startElement(GMarkupParseContext* /*ctx*/, const gchar* name, const gchar** attrNames, const gchar** attrValues,
                  gpointer data, GError** error) {
  auto* doc = static_cast<ApplicationXml*>(data);
  if (doc->depth == 0 && std::string_view(name) != "Application") {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "root element is %s", name);
  } else if (doc->depth == 1 && std::string_view(name) == "Plugins") {
    for (size_t i = 0; attrNames[i] != nullptr; ++i) {
      if (std::string_view(attrNames[i]) == "APIVersion") doc->apiVersion = attrValues[i];
    }
  }
  ++doc->depth;
}

void endElement(GMarkupParseContext* /*ctx*/, const gchar* /*name*/, gpointer data, GError** /*error*/) {
  --static_cast<ApplicationXml*>(data)->depth;
}

std::optional<std::string> parseApplicationXml(const std::string& text) {
  static constexpr GMarkupParser parser{startElement, endElement, nullptr, nullptr, nullptr};
  ApplicationXml doc;
  std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> ctx(
      g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &doc, nullptr), &g_markup_parse_context_free);
  GError* raw = nullptr;
  const bool ok = g_markup_parse_context_parse(ctx.get(), text.data(), static_cast<gssize>(text.size()), &raw) &&
                  g_markup_parse_context_end_parse(ctx.get(), &raw);
  const glib::GErrorPtr error(raw);  // a file that does not parse names no version
  if (!ok) return std::nullopt;
  return doc.apiVersion;
}

// "8.0", "12", "1.2.3": dot-separated decimal numbers.
bool isDottedNumber(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '.') {
      if (v[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A folder of ours or root's; any other owner could swap what is in it while we work.
Result<void> ownedByUs(int dirFd, const std::string& shown) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return Error::FromErrno("stat " + shown, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Error(fmt::format("{} belongs to another user", shown));
  }
  return Ok();
}

// The plug-in folder dir (which lies below the user's data folder), walked one folder at a time
// through descriptors: a symbolic link anywhere below the data folder, or a folder of another
// user, is refused. With create, missing folders are made (the data folder 0700, the rest 0755).
Result<safepath::Dir> openPluginDir(const std::string& dir, bool create) {
  std::string data = userDataDir();
  while (data.size() > 1 && data.ends_with('/')) data.pop_back();
  const std::string below = data == "/" ? data : data + "/";
  if (!dir.starts_with(below)) return Error(fmt::format("{} is not below {}", dir, data));
  if (create && g_mkdir_with_parents(data.c_str(), 0700) != 0) {
    return Error::FromErrno("mkdir " + data, errno);
  }
  // The data folder itself may be reached through a link (a home on another disk).
  safepath::Dir cur(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Error::FromErrno("open " + data, errno);
  if (auto owned = ownedByUs(cur.get(), data); !owned) return std::move(owned).error();
  std::string shown = data;
  for (std::string_view rest = std::string_view(dir).substr(below.size()); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty()) continue;
    auto next = safepath::OpenDir(cur.get(), shown, seg, create);
    shown = joinPath(shown, seg);
    if (!next) return std::move(next).error();
    if (auto owned = ownedByUs(next->get(), shown); !owned) return std::move(owned).error();
    cur = std::move(*next);
  }
  return cur;
}

constexpr int kMaxTreeDepth = 64;

// Removes name below the folder parent with everything in it. A link is removed itself, never
// followed; every step is relative to the descriptor of the folder above.
Result<void> removeTree(int parent, const std::string& name, const std::string& shown, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Error::FromErrno("remove " + shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Error::FromErrno("remove " + shown, errno);
    }
    return Ok();
  }
  if (depth >= kMaxTreeDepth) return Error(fmt::format("remove {}: folders nested too deep", shown));
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Error::FromErrno("open " + shown, errno);
  std::vector<std::string> names;
  {
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return Error::FromErrno("open " + shown, errno);
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    const std::unique_ptr<DIR, DirCloser> d(::fdopendir(listed));
    if (!d) {
      ::close(listed);
      return Error::FromErrno("open " + shown, errno);
    }
    errno = 0;
    while (const dirent* ent = ::readdir(d.get())) {
      const std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return Error::FromErrno("read " + shown, errno);
  }
  for (const auto& n : names) {
    if (auto removed = removeTree(dir.get(), n, joinPath(shown, n), depth + 1); !removed) return removed;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove " + shown, errno);
  }
  return Ok();
}

// The bundle folder below the plug-in folder; nullopt when there is none. A link in its place
// is refused, not followed.
Result<std::optional<safepath::Dir>> openBundle(int pluginDir, const std::string& target) {
  const std::string name(kBundleName);
  safepath::Dir bundle(::openat(pluginDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (bundle) return std::optional<safepath::Dir>(std::move(bundle));
  const int err = errno;
  if (err == ENOENT) return std::optional<safepath::Dir>();
  struct stat st {};
  if (::fstatat(pluginDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error("path crosses a symlink: " + target);
  }
  return Error::FromErrno("open " + target, err);
}

// The seal's text, read through the bundle's descriptor.
Result<std::string> readSealAt(int bundle, const std::string& target) {
  const std::string_view sealPath = seal::kSealPath;
  const size_t slash = sealPath.rfind('/');
  auto folder = safepath::OpenDir(bundle, target, sealPath.substr(0, slash), /*create=*/false);
  if (!folder) return std::move(folder).error();
  const std::string shown = joinPath(target, sealPath);
  Fd fd(::openat(folder->get(), std::string(sealPath.substr(slash + 1)).c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error::FromErrno("open " + shown, errno);
  return readSmallFd(fd, shown, kMaxSealBytes);
}

// Removes path (relative to the bundle, "/"-separated) when it is a regular file, or, with
// folder, when it is an empty folder; anything else, or nothing there, is left alone.
Result<void> removeSealed(int bundle, const std::string& target, std::string_view path, bool folder) {
  const size_t slash = path.rfind('/');
  const std::string_view above = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto dir = safepath::OpenDir(bundle, target, above, /*create=*/false);
  if (!dir) return dir.error().IsNotExist() ? Ok() : Result<void>(std::move(dir).error());
  const std::string shown = joinPath(target, path);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Ok() : Result<void>(Error::FromErrno("stat " + shown, errno));
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Ok();
  if (::unlinkat(dir->get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    if (err == ENOENT || (folder && (err == ENOTEMPTY || err == EEXIST))) return Ok();
    return Error::FromErrno("remove " + shown, err);
  }
  return Ok();
}

}  // namespace

std::string ApplicationsDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only use of the environment
  if (const char* dir = std::getenv("VELTO_APPLICATIONS_DIR"); dir != nullptr && dir[0] != '\0') return dir;
  return "/opt";
}

std::string ReadPluginAPIVersion(const std::string& appPath) {
  const std::string file = joinPath(appPath, "Contents/Application.xml");
  auto text = readSmallFile(file, kMaxApplicationXml);
  if (!text) return kDefaultVersion;
  const auto version = parseApplicationXml(*text);
  if (!version || version->empty()) return kDefaultVersion;
  if (isDottedNumber(*version)) return *version;
  logging::Info("premiere: ignoring APIVersion {} from {}", Quote(*version), file);
  return kDefaultVersion;
}

Result<std::vector<Installation>> DetectInstallations(std::string_view prefix) {
  const std::string apps = ApplicationsDir();
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(apps.c_str()));
  if (!dir) return Error::Wrap(fmt::format("read {}: ", apps), Error::FromErrno("open " + apps, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(dir.get())) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
  }
  if (errno != 0) return Error::Wrap(fmt::format("read {}: ", apps), Error::FromErrno("readdir " + apps, errno));
  std::sort(names.begin(), names.end());

  const std::string pluginRoot = joinPath(userDataDir(), "Adobe/Common/Plug-ins");
  std::vector<Installation> found;
  for (const auto& name : names) {
    Installation inst;
    inst.DisplayName = name;
    inst.AppPath = joinPath(apps, name);
    inst.Version = ReadPluginAPIVersion(inst.AppPath);
    inst.PluginDir = joinPath(joinPath(pluginRoot, inst.Version), "MediaCore");
    found.push_back(std::move(inst));
  }
  return found;
}

Result<std::string> PluginDirFor(const Installation& installation, std::string_view prefix) {
  auto detected = DetectInstallations(prefix);
  if (!detected) return std::move(detected).error();
  for (const auto& inst : *detected) {
    if (inst.AppPath == installation.AppPath) return inst.PluginDir;
  }
  return Error(fmt::format("no {} installation at {}", prefix, installation.AppPath));
}

Result<void> InstallPlugin(const Installation& installation, std::string_view prefix) {
  return InstallPlugin(installation, prefix, EmbeddedPluginBundle());
}

Result<void> InstallPlugin(const Installation& installation, std::string_view prefix, const PluginBundle& bundle) {
  auto pluginDir = PluginDirFor(installation, prefix);
  if (!pluginDir) return std::move(pluginDir).error();
  const std::string& dir = *pluginDir;
  logging::Info("InstallPlugin start: pluginDir={} display={}", dir, installation.DisplayName);

  auto pluginFd = openPluginDir(dir, /*create=*/true);
  if (!pluginFd) {
    logging::Error("mkdir plugin dir failed: {}", pluginFd.error().Message());
    return Error::Wrap("mkdir plugin dir: ", std::move(pluginFd).error());
  }
  const int at = pluginFd->get();
  const std::string target = joinPath(dir, kBundleName);
  logging::Debug("target={}", target);

  // The bundle folder is replaced whole; a link in its place is refused, not removed.
  auto existing = openBundle(at, target);
  auto removed = existing ? removeTree(at, std::string(kBundleName), target) : Result<void>(existing.error());
  if (!removed) {
    logging::Error("remove existing failed: {}", removed.error().Message());
    return Error::Wrap("remove existing: ", std::move(removed).error());
  }

  if (bundle.Archive.empty()) {
    Error err("the program carries no plug-in bundle");
    logging::Error("read embedded bundle failed: {}", err.Message());
    return Error::Wrap("read embedded bundle: ", std::move(err));
  }
  logging::Debug("embedded bundle size={} bytes", bundle.Archive.size());

  auto archive = ZipArchive::Open(bundle.Archive);
  if (!archive) {
    logging::Error("open zip failed: {}", archive.error().Message());
    return Error::Wrap("open zip: ", std::move(archive).error());
  }
  logging::Debug("zip entries={}", archive->size());

  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto entry = archive->Entry(i);
    Result<void> extracted = entry ? ExtractZipFile(*entry, at, dir) : Result<void>(entry.error());
    if (!extracted) {
      const std::string name = entry ? entry->Name : fmt::format("#{}", i);
      logging::Error("extract {} failed: {}", name, extracted.error().Message());
      // A half-extracted bundle would still be loaded by the host and read as installed.
      (void)removeTree(at, std::string(kBundleName), target);
      return Error::Wrap(fmt::format("extract {}: ", name), std::move(extracted).error());
    }
  }

  // The seal check stands where the platform's code-signing tool checks a signed bundle; its
  // findings take the place of that tool's output in the error.
  logging::Debug("checking the seal of {}", target);
  if (auto sealed = seal::Check(target, bundle.Key); !sealed) {
    (void)removeTree(at, std::string(kBundleName), target);
    std::string message = fmt::format("codesign verify failed: {}: {}", sealed.error().Message(), seal::kBroken.name);
    logging::Error("{}", message);
    return Error::WrapWith(std::move(message), std::move(sealed).error());
  }
  logging::Info("InstallPlugin OK: {}", target);
  return Ok();
}

Result<void> UninstallPlugin(const Installation& installation, std::string_view prefix) {
  return UninstallPlugin(installation, prefix, EmbeddedPluginBundle().Key);
}

Result<void> UninstallPlugin(const Installation& installation, std::string_view prefix,
                             const seal::PublicKey& key) {
  auto dir = PluginDirFor(installation, prefix);
  if (!dir) return std::move(dir).error();
  const std::string target = joinPath(*dir, kBundleName);
  const auto failed = [&](Error cause) {
    return Error::Wrap(fmt::format("remove {}: ", target), std::move(cause));
  };
  auto pluginFd = openPluginDir(*dir, /*create=*/false);
  if (!pluginFd) {
    return pluginFd.error().IsNotExist() ? Ok() : Result<void>(failed(std::move(pluginFd).error()));
  }
  auto bundle = openBundle(pluginFd->get(), target);
  if (!bundle) return failed(std::move(bundle).error());
  if (!*bundle) return Ok();
  const int at = (*bundle)->get();

  // Only what the seal names goes: a folder that holds no seal of ours is not our bundle.
  auto text = readSealAt(at, target);
  auto sealed = text ? seal::Entries(*text, key) : Result<std::vector<seal::Entry>>(text.error());
  if (!sealed) {
    return Error::Wrap(fmt::format("remove {}: it holds no plug-in this program installed, so it was left in place: ",
                                   target),
                       std::move(sealed).error());
  }
  std::set<std::string, std::greater<>> folders;  // deepest first
  const auto noteFolders = [&](std::string_view path) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      folders.emplace(path.substr(0, slash));
    }
  };
  for (const auto& e : *sealed) {
    if (auto removed = removeSealed(at, target, e.Path, /*folder=*/false); !removed) return failed(removed.error());
    noteFolders(e.Path);
  }
  if (auto removed = removeSealed(at, target, seal::kSealPath, /*folder=*/false); !removed) {
    return failed(removed.error());
  }
  noteFolders(seal::kSealPath);
  for (const auto& f : folders) {
    if (auto removed = removeSealed(at, target, f, /*folder=*/true); !removed) return failed(removed.error());
  }
  if (::unlinkat(pluginFd->get(), std::string(kBundleName).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (errno == ENOTEMPTY || errno == EEXIST) {
      return Error(fmt::format("remove {}: it also holds files this program did not install; they were left in place",
                               target));
    }
    return failed(Error::FromErrno("remove " + target, errno));
  }
  return Ok();
}

bool IsInstalled(const Installation& installation, std::string_view prefix) {
  auto dir = PluginDirFor(installation, prefix);
  if (!dir) return false;
  auto pluginFd = openPluginDir(*dir, /*create=*/false);
  if (!pluginFd) return false;
  auto bundle = openBundle(pluginFd->get(), joinPath(*dir, kBundleName));
  return bundle && bundle->has_value();
}

}  // namespace velto::ingest::sources::common
