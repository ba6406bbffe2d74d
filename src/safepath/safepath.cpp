/*
 * Turns relative names into paths or open folders below a base, refusing symbolic links on the
 * way. Clean and Rel work on text alone; Join builds on them, then has noSymlinks check the
 * components that exist at that moment. OpenDir works on descriptors instead: it first tries one
 * openat2 call for the whole path and otherwise walks one folder at a time, which can also create
 * missing folders and name the component that failed.
 */
#include "safepath/safepath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"

namespace velto::safepath {

// Normalises without touching the file system, in one pass over the input. "/a/b/../c" drops "/b"
// at the dots and ends as "/a/c"; "a/../../b" has only one name to drop and becomes "../b";
// "/../a" gives "/a", as nothing lies above the root.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can no longer be backtracked by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // A dot ending the path is taken here, so the next test can read path[r + 1] within bounds.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps the ".." it cannot resolve, and moving dotdot past it stops a
        // later ".." from removing it.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Skips the segments both cleaned paths share, then climbs once per base segment left. From "/a/b"
// to "/a/c/d" the shared part is "/a", b0 stops at "b", and the result is "../c/d".
Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  const std::string targ = Clean(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targRooted = !targ.empty() && targ.front() == '/';
  if (baseRooted != targRooted) {
    return Error(fmt::format("Rel: can't make {} relative to {}", targetPath, basePath));
  }
  const std::string_view b = base;
  const std::string_view t = targ;
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < b.size() && b[bi] != '/') ++bi;
    while (ti < t.size() && t[ti] != '/') ++ti;
    // Equal paths returned earlier, so the loop ends at a differing segment, which is empty for a
    // path that has run out.
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < b.size()) ++bi;
    if (ti < t.size()) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // An unshared ".." in the base stands for a folder whose name the text does not tell, so no way
  // back down can be written.
  if (b.substr(b0, bi - b0) == "..") {
    return Error(fmt::format("Rel: can't make {} relative to {}", targetPath, basePath));
  }
  if (b0 != b.size()) {
    std::string up = "..";
    for (char c : b.substr(b0)) {
      if (c == '/') up += "/..";
    }
    if (t0 != t.size()) {
      up += '/';
      up += t.substr(t0);
    }
    return up;
  }
  return std::string(t.substr(t0));
}

// Walks from base to target with lstat, which looks at a link itself instead of what it points to.
// The base is not checked.
Result<void> noSymlinks(std::string_view base, std::string_view target) {
  auto rel = Rel(base, target);
  if (!rel) return std::move(rel).error();
  std::string cur(base);
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg == "." || seg.empty()) continue;
    cur += '/';
    cur += seg;
    cur = Clean(cur);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      const int err = errno;
      // Nothing below a missing component can be a link yet.
      if (err == ENOENT) return Ok();
      return Error::FromErrno("lstat " + cur, err);
    }
    if (S_ISLNK(st.st_mode)) return Error(fmt::format("path crosses a symlink: {}", cur));
  }
  return Ok();
}

Result<std::string> Join(std::string_view base, std::span<const std::string> parts) {
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (part.front() == '/') return Error(fmt::format("absolute path not allowed: {}", part));
    std::string_view rest = part;
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      // A NUL would cut the name short once it is passed on as a C string.
      if (seg == ".." || seg == "." || seg.find('\0') != std::string_view::npos) {
        return Error(fmt::format("path segment not allowed: {}", Quote(seg)));
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }

  const std::string cleanBase = Clean(base);
  std::string joinedParts;  // the parts alone, as the refusal names them
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joinedParts.empty()) joinedParts += '/';
    joinedParts += part;
  }
  // Clean would turn an empty string into ".".
  if (!joinedParts.empty()) joinedParts = Clean(joinedParts);

  std::string result = Clean(cleanBase + "/" + joinedParts);
  // The trailing slash keeps "/srv/ab" from counting as inside "/srv/a".
  const std::string prefix = cleanBase + "/";
  if (!result.starts_with(prefix)) {
    return Error(fmt::format("path escapes {}: {}", cleanBase, joinedParts));
  }
  if (auto ok = noSymlinks(cleanBase, result); !ok) return std::move(ok).error();
  return result;
}

Result<DirID> IdentityOf(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return Error::FromErrno("stat folder", errno);
  return DirID{st.st_dev, st.st_ino};
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Kernels before 5.6 (or a seccomp filter) lack openat2; remembered after the first refusal.
std::atomic<bool> noOpenat2{false};

// The whole relative path in one call, refusing links and anything resolving above dirFd.
int openBeneath(int dirFd, const std::string& rel) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how));
}

}  // namespace

Result<Dir> OpenDir(int baseFd, std::string_view basePath, std::string_view rel, bool create) {
  std::vector<std::string_view> segs;
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos) {
      return Error(fmt::format("path segment not allowed: {}", Quote(seg)));
    }
    segs.push_back(seg);
  }

  // With no segments this is skipped, and the code below returns a duplicate of baseFd.
  if (!segs.empty() && !noOpenat2.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto seg : segs) {
      if (!joined.empty()) joined += '/';
      joined += seg;
    }
    const int fd = openBeneath(baseFd, joined);
    if (fd >= 0) return Dir(fd);
    if (errno == ENOSYS || errno == EPERM) noOpenat2.store(true, std::memory_order_relaxed);
    // Otherwise a component is missing or refused: the walk below creates it or names it.
  }

  std::string shown = Clean(basePath);
  // A duplicate, so that closing cur leaves the caller's descriptor open.
  Dir cur(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Error::FromErrno("open " + shown, errno);
  for (const auto seg : segs) {
    const std::string name(seg);
    shown += '/';
    shown += name;
    int fd = ::openat(cur.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means the name was created in between; the second open then decides whether it is a
      // usable folder.
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Error::FromErrno("mkdir " + shown, errno);
      }
      fd = ::openat(cur.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) {
      // fstatat may overwrite errno, so the open's error is kept first. The extra look tells a
      // link, which O_NOFOLLOW refuses, from other failures.
      const int err = errno;
      struct stat st {};
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Error(fmt::format("path crosses a symlink: {}", shown));
      }
      return Error::FromErrno("open " + shown, err);
    }
    // The next segment is looked up in the folder just opened, so renaming a parent meanwhile does
    // not redirect the walk.
    cur = Dir(fd);
  }
  return cur;
}

}  // namespace velto::safepath
