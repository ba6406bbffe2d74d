// The transfer side of the Downloader: the queue, names that never overwrite, partial files with
// their entity tags, resume by Range and If-Range, and pause, resume and cancel.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "download/downloader.h"
#include "base/fd.h"
#include "download/keepout.h"
#include "safepath/safepath.h"

namespace velto::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxUnsized = 68719476736;  // 64 GiB
constexpr auto kProgressEvery = 200ms;

// Sizes of 0 or less mean "unknown" and count as nothing in the totals.
std::int64_t known(std::int64_t size) {
  return size > 0 ? size : 0;
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string showPath(const std::string& dir, std::string_view name) {
  return safepath::Clean(dir + "/" + std::string(name));
}

// Where a run writes: the destination folder the user chose, held open for the whole run.
struct Destination {
  std::string path;  // cleaned
  safepath::Dir dir;
  safepath::DirID id;
};

Error destinationGone(const std::string& path) {
  return Error(fmt::format("download: destination folder {} not found", path));
}

// The chosen folder must exist; nothing creates it (a vanished removable disk is not recreated
// on the disk below its mount point).
Result<Destination> openDestination(const std::string& dir) {
  Destination d;
  d.path = safepath::Clean(dir);
  d.dir = safepath::Dir(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.dir) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return destinationGone(d.path);
    return Error::FromErrno("open " + d.path, err);
  }
  auto id = safepath::IdentityOf(d.dir.get());
  if (!id) return std::move(id).error();
  d.id = *id;
  return d;
}

// The chosen folder is still there under its path, and is the one the run opened.
Status stillThere(const Destination& d) {
  struct stat st {};
  if (::stat(d.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      safepath::DirID{st.st_dev, st.st_ino} != d.id) {
    return destinationGone(d.path);
  }
  return Ok();
}

// A path that safepath::Join built below base, relative to base.
std::string below(const std::string& base, const std::string& joined) {
  return joined.substr(std::min(joined.size(), base.size() + 1));
}

// Its folder and name.
std::pair<std::string, std::string> splitBelow(const std::string& base, const std::string& joined) {
  const std::string rel = below(base, joined);
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Status removeAt(int dir, const std::string& name, const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Error::FromErrno("remove " + shown, errno);
  return Ok();
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const long n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The tag file: a first line that marks it as ours, the entity tag (a header value: no line
// breaks), and the name of the file it belongs to. Only a partial file whose tag file names it
// is ours to resume, truncate or delete.
constexpr std::string_view kTagMark = "velto-monitor partial file";

std::string tagText(std::string_view etag, std::string_view name) {
  return fmt::format("{}\n{}\n{}", kTagMark, etag, name);
}

// The entity tag of a tag file that is ours for name; nullopt when it is missing, not ours, or
// cannot be read (a symbolic link counts as that).
std::optional<std::string> readTag(int dir, const std::string& tag, std::string_view name) {
  Fd fd(::openat(dir, tag.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[512];
  long n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 16384) return std::nullopt;  // no tag file of ours is that long
  }
  if (n < 0) return std::nullopt;
  std::string_view rest = text;
  if (!rest.starts_with(kTagMark) || rest.size() == kTagMark.size() || rest[kTagMark.size()] != '\n') {
    return std::nullopt;
  }
  rest.remove_prefix(kTagMark.size() + 1);
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos || rest.substr(nl + 1) != name) return std::nullopt;
  return std::string(rest.substr(0, nl));
}

// 32-bit FNV-1a: a short, stable mark of a name for side files that cannot use the name itself.
std::uint32_t nameHash(std::string_view s) {
  std::uint32_t h = 2166136261U;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

// The longest prefix of s of at most n bytes that does not end inside a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

constexpr std::size_t kNameMax = 255;  // bytes in one file name (Linux file systems)
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kTagSuffix = ".part.etag";
constexpr int kSlots = 8;

Status fitsAName(std::string_view name) {
  if (name.size() <= kNameMax) return Ok();
  return Error(fmt::format("download: file name too long ({} bytes, at most {})", name.size(), kNameMax));
}

struct SideNames {
  std::string part, tag;
};

// Candidate k for the side files of name: "name.part" and "name.part.etag" first, then names
// made of a shortened name and its hash, which are short enough for a name of 255 bytes.
std::optional<SideNames> sideNames(std::string_view name, int k) {
  std::string stem;
  if (k == 0) {
    if (name.size() + kTagSuffix.size() > kNameMax) return std::nullopt;
    stem = name;
  } else {
    stem = fmt::format("{}~{:08x}", cutUTF8(name, 200), nameHash(name));
    if (k > 1) stem += fmt::format("-{}", k);
  }
  return SideNames{stem + std::string(kPartSuffix), stem + std::string(kTagSuffix)};
}

// The side files one attempt uses.
struct Slot {
  SideNames names;
  bool owned = false;    // the tag file is ours
  bool partial = false;  // a partial file of ours exists
  std::int64_t size = 0;
  std::string etag;
};

bool absentAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Our earlier side files for name when there are any, else the first candidate where neither
// side file exists. Candidates taken by files of others are passed over, never touched.
Result<Slot> pickSlot(int dir, const std::string& name) {
  for (int k = 0; k < kSlots; ++k) {
    auto names = sideNames(name, k);
    if (!names) continue;
    auto etag = readTag(dir, names->tag, name);
    if (!etag) continue;
    struct stat st {};
    if (::fstatat(dir, names->part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) continue;  // replaced by something else: no longer ours
      return Slot{std::move(*names), true, true, st.st_size, std::move(*etag)};
    }
    if (errno != ENOENT) continue;
    return Slot{std::move(*names), true, false, 0, std::move(*etag)};
  }
  for (int k = 0; k < kSlots; ++k) {
    auto names = sideNames(name, k);
    if (names && absentAt(dir, names->tag) && absentAt(dir, names->part)) {
      return Slot{std::move(*names), false, false, 0, {}};
    }
  }
  return Error(fmt::format("download: no free name for the partial file of {}", name));
}

// Moves from onto to in dir unless to exists; never replaces anything.
Status renameNoReplace(int dir, const std::string& from, const std::string& to, const std::string& shownDir) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) return removeAt(dir, from, showPath(shownDir, from));
    err = errno;
  }
  if (err == EEXIST) return Error(fmt::format("download: {} already exists", to));
  return Error::FromErrno(fmt::format("rename {} {}", showPath(shownDir, from), to), err);
}

// The partial file: every write moves at and is reported through on.
struct countWriter {
  Fd w;
  std::int64_t at = 0;
  const WriteFunc* on = nullptr;
  std::string path;

  Status write(std::string_view data) {
    if (auto st = writeAll(w.get(), data, path); !st) return st;
    at += static_cast<std::int64_t>(data.size());
    if (on != nullptr && *on) (*on)(at, static_cast<std::int64_t>(data.size()));
    return Ok();
  }
};

Error fetchAgain() {
  return Error(kFetchAgain, "fetch again");
}

// A 403 on the file itself: its signed address expired. Asked again once with a fresh address;
// when that fails the same way, this is what the user reads.
Error linkExpired() {
  return Error(kFetchAgain, "download: the file's link expired and the retry with a fresh link failed too");
}

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || v < 0) return std::nullopt;
  return v;
}

struct ContentRange {
  std::int64_t first = 0, last = 0;
  std::optional<std::int64_t> total;  // nullopt for "*"
};

// "bytes first-last/total" (RFC 9110 14.4); nullopt for anything else.
std::optional<ContentRange> parseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number(v.substr(0, dash));
  const auto last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  if (const auto t = v.substr(slash + 1); t != "*") {
    r.total = number(t);
    if (!r.total || r.last >= *r.total) return std::nullopt;
  }
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

struct Downloader::transfer {
  std::string dir;
  std::string base, token, root;
  std::vector<std::string> empty;
  std::vector<Item> queue;
  std::vector<std::string> names;
  std::size_t at = 0;
  std::int64_t doneAll = 0;
  std::int64_t ofAll = 0;
  int okCount = 0;
};

std::string uniqueName(NameTable& names, const std::string& dir, const std::string& root, const Item& item) {
  const std::string name = baseName(item.Name);
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string key = item.Path;
  key.push_back('\0');
  key += name;
  // Every name handed out, per folder: no two items of a transfer share one, even when one
  // item's own name is another's numbered name ("a (2).txt" beside two "a.txt").
  const auto given = [&](const std::string& candidate) {
    std::string k(1, '\0');
    k += item.Path;
    k.push_back('\0');
    k += candidate;
    return k;
  };
  int n = names[key];
  for (;;) {
    std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n + 1, ext);
    if (names.contains(given(candidate))) {
      ++n;
      continue;
    }
    auto p = safepath::Join(dir, root, item.Path, candidate);
    if (!p) return candidate;  // the run reports why it cannot be written
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) {
      // Not there: taken. Any other failure (a parent that is a file, no permission) would
      // fail for every candidate alike, so take it and let the run report the failure.
      names[key] = n + 1;
      names[given(candidate)] = 1;
      return candidate;
    }
    ++n;
  }
}

namespace {

// One download attempt of one file, step by step: the folder is opened and remembered, the slot
// for the partial file picked, the answer's head judged, the tag and partial files opened, the
// body copied, and the complete file moved into place.
class Fetch {
 public:
  Fetch(const Place& place, std::int64_t size, const WriteFunc& onWrite) : place_(place), size_(size) {
    cw_.on = &onWrite;
  }

  // Opens the destination folder and picks the partial file to write (or resume).
  Status open() {
    if (auto st = fitsAName(place_.name); !st) return st;
    shownDir_ =
        place_.folder.empty() ? safepath::Clean(place_.basePath) : showPath(place_.basePath, place_.folder);
    auto dir = safepath::OpenDir(place_.base, place_.basePath, place_.folder, /*create=*/true);
    if (!dir) return std::move(dir).error();
    auto id = safepath::IdentityOf(dir->get());
    if (!id) return std::move(id).error();
    dir_ = std::move(*dir);
    dirID_ = *id;
    auto picked = pickSlot(dir_.get(), place_.name);
    if (!picked) return std::move(picked).error();
    slot_ = std::move(*picked);
    partPath_ = showPath(shownDir_, slot_.names.part);
    tagPath_ = showPath(shownDir_, slot_.names.tag);
    cw_.path = partPath_;
    // An owned partial without an entity tag cannot be matched with the server's file: it is
    // started over (truncated when opened).
    if (slot_.partial && !slot_.etag.empty()) {
      offset_ = slot_.size;
      savedTag_ = slot_.etag;
    }
    return Ok();
  }

  http::Request request(const std::string& address) const {
    http::Request req;
    req.url = address;
    // A body stored encoded must not be saved as is or resumed into: ask for the bytes themselves.
    req.headers.emplace_back("Accept-Encoding", "identity");
    if (offset_ > 0) {
      req.headers.emplace_back("Range", fmt::format("bytes={}-", offset_));
      req.headers.emplace_back("If-Range", savedTag_);
    }
    return req;
  }

  // The head decides whether the body is taken and where it goes.
  Status onHead(const http::Head& h) {
    const std::string etag = h.Get("ETag");
    if (auto st = judgeStatus(h, etag); !st) return st;
    if (auto st = judgeBody(h); !st) return st;
    if (auto st = samePlace(); !st) return st;
    if (auto st = writeTag(etag); !st) return st;
    return openPart();
  }

  Result<bool> onBody(std::string_view chunk) {
    const std::int64_t room = limit_ - copied_;
    if (size_ > 0 && static_cast<std::int64_t>(chunk.size()) > room) {
      tooLong_ = true;
      return Error(fmt::format("download: the server sent more than the file's {} bytes", size_));
    }
    if (room <= 0) return false;
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(chunk.size())));
    if (auto st = cw_.write(chunk.substr(0, take)); !st) return std::move(st).error();
    copied_ += static_cast<std::int64_t>(take);
    return take == chunk.size();
  }

  // After the exchange: a complete file goes into place under its name.
  Status finish(Result<http::Head> head) {
    if (cw_.w && cw_.w.close() != 0 && head) return Error::FromErrno("close " + partPath_, errno);
    if (tooLong_) dropOurs();  // what it holds cannot be trusted to be the file's beginning
    if (!head) return std::move(head).error();
    if (size_ > 0 && offset_ + copied_ != size_) {
      return Error(fmt::format("download: got {} of {} bytes", offset_ + copied_, size_));
    }
    if (size_ <= 0 && copied_ >= kMaxUnsized) {
      return Error(fmt::format("download: unsized file exceeded {} bytes", kMaxUnsized));
    }
    if (auto st = samePlace(); !st) return st;
    if (auto st = renameNoReplace(dir_.get(), slot_.names.part, place_.name, shownDir_); !st) return st;
    // The file is complete and in place; a tag file that cannot be removed changes nothing.
    (void)removeAt(dir_.get(), slot_.names.tag, tagPath_);
    return Ok();
  }

 private:
  // The folder is written through its descriptor; if its path no longer leads to it (moved, or
  // replaced by a link), the file would land somewhere the user did not pick: it fails instead.
  Status samePlace() const {
    auto again = safepath::OpenDir(place_.base, place_.basePath, place_.folder, /*create=*/false);
    if (!again) return std::move(again).error();
    auto id = safepath::IdentityOf(again->get());
    if (!id || *id != dirID_)
      return Error(fmt::format("download: folder {} changed during the download", shownDir_));
    return Ok();
  }

  void dropOurs() const {
    (void)removeAt(dir_.get(), slot_.names.part, partPath_);
    (void)removeAt(dir_.get(), slot_.names.tag, tagPath_);
  }

  // Whether the answer continues our partial file, replaces it, or asks for a fresh address.
  Status judgeStatus(const http::Head& h, const std::string& etag) {
    switch (h.status) {
      case 200:
        offset_ = 0;
        return Ok();
      case 206: {
        if (!savedTag_.empty() && !etag.empty() && savedTag_ != etag) break;
        // Bytes from elsewhere than asked for (a cache answering from byte 0), or of a file of
        // another size, must not be appended: the whole file is taken when that is what came,
        // anything else starts over from byte 0.
        const auto range = parseContentRange(h.Get("Content-Range"));
        const bool sized = range && (range->total ? size_ <= 0 || *range->total == size_ : size_ <= 0);
        if (sized && range->first == offset_) return Ok();
        if (sized && range->total && range->first == 0 && range->last + 1 == *range->total) {
          offset_ = 0;
          return Ok();
        }
        break;
      }
      case 416:
        break;
      case 403:
        return linkExpired();  // the partial file stays
      default:
        return Error(fmt::format("download: {}", h.statusLine));
    }
    dropOurs();
    return fetchAgain();
  }

  Status judgeBody(const http::Head& h) const {
    if (const std::string enc = h.Get("Content-Encoding"); !enc.empty() && !equalFold(enc, "identity")) {
      return Error(fmt::format("download: the server sent the file encoded ({}); only unencoded files can be saved",
                               enc));
    }
    if (const auto length = number(h.Get("Content-Length"));
        length && size_ > 0 && *length > size_ - offset_) {
      return Error(
          fmt::format("download: the server sent {} bytes for a file of {} bytes", offset_ + *length, size_));
    }
    return Ok();
  }

  // The tag file says the partial file is ours and which entity it holds.
  Status writeTag(const std::string& etag) {
    if (slot_.owned && slot_.etag == etag) return Ok();
    const int fd = dir_.get();
    const std::string& tag = slot_.names.tag;
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (slot_.owned ? O_TRUNC : O_CREAT | O_EXCL);
    Fd t(::openat(fd, tag.c_str(), flags, 0644));
    if (!t) return Error::FromErrno("open " + tagPath_, errno);
    madeTag_ = !slot_.owned;
    Status st = writeAll(t.get(), tagText(etag, place_.name), tagPath_);
    if (st && t.close() != 0) st = Error::FromErrno("close " + tagPath_, errno);
    if (st) return st;
    // A tag file that does not say it is ours (a full disk leaves it empty) would orphan the
    // partial file for good: both go.
    if (slot_.owned) {
      dropOurs();
    } else {
      (void)removeAt(fd, tag, tagPath_);
    }
    return st;
  }

  Status openPart() {
    const int fd = dir_.get();
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (slot_.partial ? (offset_ > 0 ? O_APPEND : O_TRUNC) : O_CREAT | O_EXCL);
    cw_.w = Fd(::openat(fd, slot_.names.part.c_str(), flags, 0644));
    if (!cw_.w) {
      const int err = errno;
      if (madeTag_) (void)removeAt(fd, slot_.names.tag, tagPath_);
      return Error::FromErrno("open " + partPath_, err);
    }
    cw_.at = offset_;
    limit_ = size_ > 0 ? size_ - offset_ : kMaxUnsized;
    return Ok();
  }

  const Place& place_;
  const std::int64_t size_;
  std::string shownDir_;
  Fd dir_;
  safepath::DirID dirID_{};
  Slot slot_;
  std::string partPath_, tagPath_;
  std::int64_t offset_ = 0;  // where the body starts in the file
  std::string savedTag_;     // the entity tag the partial file holds
  bool madeTag_ = false;
  countWriter cw_;
  std::int64_t limit_ = 0;
  std::int64_t copied_ = 0;
  bool tooLong_ = false;
};

}  // namespace

Status fetchOne(const http::Context& ctx, const http::Client& client, const std::string& address,
                const Place& place, std::int64_t size, const WriteFunc& onWrite) {
  Fetch f(place, size, onWrite);
  if (auto st = f.open(); !st) return st;
  auto head = client.Do(
      ctx, f.request(address), [&](const http::Head& h) { return f.onHead(h); },
      [&](std::string_view chunk) { return f.onBody(chunk); });
  return f.finish(std::move(head));
}

Status Downloader::one(const http::Context& ctx, const std::string& base, const std::string& token,
                       const Place& place, const Item& item, const WriteFunc& onWrite) {
  const auto address = [&]() -> Result<std::string> {
    auto a = presign(ctx, base, token, item.ID);
    if (!a && waitOut(ctx, a.error())) a = presign(ctx, base, token, item.ID);
    return a;
  };
  auto a = address();
  if (!a) return std::move(a).error();
  auto cl = client();
  auto st = fetchOne(ctx, *cl, *a, place, item.Size, onWrite);
  if (st || !st.error().Is(kFetchAgain)) return st;
  a = address();
  if (!a) return std::move(a).error();
  return fetchOne(ctx, *cl, *a, place, item.Size, onWrite);
}

http::Context Downloader::arm() {
  auto [ctx, cancel] = http::Context::WithCancel(http::Context{});
  cancel_ = std::move(cancel);
  running_ = true;
  pausing_ = false;
  paused_.reset();
  return ctx;
}

void Downloader::launch(std::unique_ptr<transfer> t, ProgressFunc progress) {
  http::Context ctx = arm();
  // The previous run is idle but may still be sending its last record (perhaps the very record
  // this start answers, on this thread): the new run waits for it, so that records never
  // interleave and no thread joins itself.
  runner_ = std::jthread([this, ctx, previous = std::move(runner_), t = std::move(t),
                          progress = std::move(progress)]() mutable {
    if (previous.joinable()) previous.join();
    run(ctx, std::move(t), progress);
  });
}

Status Downloader::Start(const std::string& dir, const std::vector<std::string>& ids, ProgressFunc progress) {
  std::lock_guard lock(mu_);
  if (link_.Token.empty()) return Error("open a share link first");
  if (running_) return Error("a transfer is already running");
  if (paused_) return Error("a transfer is paused. Resume it, or cancel it first");
  if (struct stat st {}; ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return destinationGone(safepath::Clean(dir));
  }
  // A destination inside the user's own folders would only fail file by file.
  using CPath = std::unique_ptr<char, decltype(&std::free)>;
  if (const CPath real(::realpath(dir.c_str(), nullptr), &std::free); real) {
    if (auto folder = KeepOut::ForUser().Holding(real.get())) return keptOutDestination(*folder);
  }

  auto t = std::make_unique<transfer>();
  t->dir = dir;
  t->base = base_;
  t->token = link_.Token;
  t->root = root_;
  t->empty = empty_;
  auto queue = queueOf(ids);
  if (!queue) return std::move(queue).error();
  t->queue = std::move(*queue);
  for (const auto& item : t->queue) t->ofAll = SaturatingAdd(t->ofAll, known(item.Size));
  NameTable names;
  for (const auto& item : t->queue) t->names.push_back(uniqueName(names, dir, root_, item));
  launch(std::move(t), std::move(progress));
  return Ok();
}

Status Downloader::Resume(ProgressFunc progress) {
  std::lock_guard lock(mu_);
  if (running_) return Error("a transfer is already running");
  if (!paused_) return Error("nothing to resume");
  auto t = std::move(paused_);
  launch(std::move(t), std::move(progress));
  return Ok();
}

void Downloader::Pause() {
  std::lock_guard lock(mu_);
  if (running_ && cancel_) {
    pausing_ = true;
    cancel_();
  }
}

void Downloader::Cancel() {
  std::lock_guard lock(mu_);
  pausing_ = false;
  paused_.reset();
  if (cancel_) cancel_();
}

bool Downloader::halted(std::unique_ptr<transfer>& t) {
  std::lock_guard lock(mu_);
  if (!pausing_) return false;
  pausing_ = false;
  paused_ = std::move(t);
  return true;
}

void Downloader::run(const http::Context& ctx, std::unique_ptr<transfer> t, const ProgressFunc& progress) {
  const int total = static_cast<int>(t->queue.size());
  const auto send = [&](const Progress& p) {
    if (progress) progress(p);
  };
  // Before the last record: whoever acts on it (a new start, a resume of the paused transfer)
  // finds the engine idle.
  const auto finish = [&] {
    std::lock_guard lock(mu_);
    cancel_ = nullptr;
    running_ = false;
  };

  // Held for the whole run: every folder and file is made through it.
  auto dest = openDestination(t->dir);
  const KeepOut keepOut = KeepOut::ForUser();
  // Where the descriptor really leads, whatever links the chosen path went through.
  Result<std::string> realDest = dest ? RealPathOf(dest->dir.get()) : Result<std::string>(dest.error());
  // joined: a path safepath::Join built below the destination.
  const auto reachable = [&](const std::string& joined) -> Status {
    if (!dest) return dest.error();
    if (auto st = stillThere(*dest); !st) return st;
    if (!realDest) return realDest.error();
    if (keepOut.Holding(*realDest + "/" + below(dest->path, joined))) return keptOut(joined);
    return Ok();
  };

  if (t->at == 0) {
    for (const auto& folder : t->empty) {
      auto p = safepath::Join(t->dir, t->root, folder);
      Status st = p ? reachable(*p) : Status(std::move(p).error());
      if (st) {
        auto made = safepath::OpenDir(dest->dir.get(), dest->path, below(dest->path, *p), /*create=*/true);
        if (!made) st = std::move(made).error();
      }
      if (!st) {
        Progress f;
        f.Total = total;
        f.Name = folder;
        f.State = "failed";
        f.Message = st.error().Message();
        send(f);
      }
    }
  }

  const auto started = Clock::now();
  std::int64_t moved = 0;
  const auto complete = [&](Progress p) {
    p.DoneAll = t->doneAll + p.Done;
    p.OfAll = t->ofAll;
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (elapsed > 500ms && moved > 0) {
      p.Speed = static_cast<std::int64_t>(static_cast<double>(moved) / elapsed.count());
      if (p.Speed > 0) p.Eta = (p.OfAll - p.DoneAll) / p.Speed;
    }
    return p;
  };
  bool firstWrite = true;
  Clock::time_point lastSent{};

  for (std::size_t i = t->at; i < t->queue.size(); ++i) {
    const Item item = t->queue[i];
    const std::string name = t->names[i];
    const int index = static_cast<int>(i) + 1;
    const auto record = [&](const char* state) {
      Progress p;
      p.Index = index;
      p.Total = total;
      p.Name = name;
      p.State = state;
      return p;
    };

    Progress running = record("running");
    running.Of = known(item.Size);
    send(complete(running));

    Status ready = fitsAName(name);
    auto path = safepath::Join(t->dir, t->root, item.Path, name);
    if (ready) ready = path ? reachable(*path) : Status(std::move(path).error());
    if (!ready) {
      Progress f = record("failed");
      f.Message = ready.error().Message();
      send(complete(f));
      continue;
    }
    auto [folder, file] = splitBelow(dest->path, *path);
    const Place place{dest->dir.get(), dest->path, std::move(folder), std::move(file)};

    const WriteFunc onWrite = [&](std::int64_t at, std::int64_t n) {
      running.Done = at;
      moved += n;
      const auto now = Clock::now();
      if (firstWrite || now - lastSent >= kProgressEvery) {
        firstWrite = false;
        lastSent = now;
        send(complete(running));
      }
    };
    auto st = one(ctx, t->base, t->token, place, item, onWrite);
    if (st) {
      ++t->okCount;
      Progress d = record("done");
      d.Done = known(item.Size);
      d.Of = known(item.Size);
      send(complete(d));
      t->doneAll += known(item.Size);
      continue;
    }
    if (ctx.Done()) {
      t->at = i;
      Progress h = complete(record("cancelled"));
      if (halted(t)) h.State = "paused";  // t now belongs to the paused slot
      finish();
      send(h);
      return;
    }
    Progress f = record("failed");
    f.Message = st.error().Message();
    send(complete(f));
  }

  Progress fin;
  fin.State = "finished";
  fin.Index = t->okCount;
  fin.Total = total;
  fin.DoneAll = t->doneAll;
  fin.OfAll = t->ofAll;
  finish();
  send(fin);
}

Downloader::Downloader(http::ClientOptions opts)
    : opts_(std::move(opts)), cl_(std::make_shared<http::Client>(opts_)) {}

Downloader::~Downloader() { Shutdown(); }

void Downloader::Shutdown() {
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    pausing_ = false;
    paused_.reset();
    if (cancel_) cancel_();
    last = std::move(runner_);
  }
}

}  // namespace velto::download
