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
#include <filesystem>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "glib/ptr.h"
#include "ingest/sources/common/zip.h"
#include "logging/logging.h"

namespace velto::ingest::sources::common {
namespace {

constexpr const char* kDefaultVersion = "7.0";
// Application.xml is a few kilobytes; a larger file is not the host's description.
constexpr off_t kMaxApplicationXml = off_t{4} << 20;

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

// A regular file's content, at most max bytes; never blocks on a pipe or device.
Result<std::string> readSmallFile(const std::string& path, off_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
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

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::FromErrno("remove " + path, ec.value());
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

  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
    Error err = Error::FromErrno("mkdir " + dir, errno);
    logging::Error("mkdir plugin dir failed: {}", err.Message());
    return Error::Wrap("mkdir plugin dir: ", std::move(err));
  }
  const std::string target = joinPath(dir, kBundleName);
  logging::Debug("target={}", target);

  if (auto removed = removeAll(target); !removed) {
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
    Result<void> extracted = entry ? ExtractZipFile(*entry, dir) : Result<void>(entry.error());
    if (!extracted) {
      const std::string name = entry ? entry->Name : fmt::format("#{}", i);
      logging::Error("extract {} failed: {}", name, extracted.error().Message());
      return Error::Wrap(fmt::format("extract {}: ", name), std::move(extracted).error());
    }
  }

  // The seal check stands where the platform's code-signing tool checks a signed bundle; its
  // findings take the place of that tool's output in the error.
  logging::Debug("checking the seal of {}", target);
  if (auto sealed = seal::Check(target, bundle.Key); !sealed) {
    (void)removeAll(target);
    std::string message = fmt::format("codesign verify failed: {}: {}", sealed.error().Message(), seal::kBroken.name);
    logging::Error("{}", message);
    return Error::WrapWith(std::move(message), std::move(sealed).error());
  }
  logging::Info("InstallPlugin OK: {}", target);
  return Ok();
}

Result<void> UninstallPlugin(const Installation& installation, std::string_view prefix) {
  auto dir = PluginDirFor(installation, prefix);
  if (!dir) return std::move(dir).error();
  return removeAll(joinPath(*dir, kBundleName));
}

bool IsInstalled(const Installation& installation, std::string_view prefix) {
  auto dir = PluginDirFor(installation, prefix);
  if (!dir) return false;
  struct stat st {};
  return ::stat(joinPath(*dir, kBundleName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velto::ingest::sources::common
