// The transfer side of the Downloader: the queue, names that never overwrite, partial files with
// their entity tags, resume by Range and If-Range, and pause, resume and cancel.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "download/downloader.h"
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the error a close may carry (delayed write failures).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + path, err);
  }
  return Ok();
}

Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove " + path, errno);
  return Ok();
}

// The tag file's content, or nullopt when it cannot be read (a symbolic link counts as that).
std::optional<std::string> readTag(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[512];
  long n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 8192) return std::nullopt;  // no entity tag is that long
  }
  if (n < 0) return std::nullopt;
  return out;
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

Status writeTag(const std::string& path, std::string_view tag) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Error::FromErrno("open " + path, errno);
  if (auto st = writeAll(fd.get(), tag, path); !st) return st;
  if (fd.close() != 0) return Error::FromErrno("close " + path, errno);
  return Ok();
}

// Moves from onto to unless to exists; never replaces anything.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) return removeIfThere(from);
    err = errno;
  }
  if (err == EEXIST) return Error(fmt::format("download: {} already exists", baseName(to)));
  return Error::FromErrno(fmt::format("rename {} {}", from, to), err);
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
  int n = names[key];
  for (;;) {
    std::string candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n + 1, ext);
    auto p = safepath::Join(dir, root, item.Path, candidate);
    if (!p) return candidate;  // the run reports why it cannot be written
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) {
      // Not there: taken. Any other failure (a parent that is a file, no permission) would
      // fail for every candidate alike, so take it and let the run report the failure.
      names[key] = n + 1;
      return candidate;
    }
    ++n;
  }
}

Status fetchOne(const api::Context& ctx, const api::Client& client, const std::string& address,
                const std::string& dest, std::int64_t size, const WriteFunc& onWrite) {
  const std::string part = dest + ".part";
  const std::string tag = dest + ".part.etag";
  if (auto st = mkdirAll(dirName(part), 0755); !st) return st;

  std::int64_t offset = 0;
  std::string savedTag;
  if (struct stat st{}; ::lstat(part.c_str(), &st) == 0) {
    auto t = readTag(tag);
    if (!t || t->empty()) {
      if (auto r = removeIfThere(part); !r) return r;  // nothing to match it against: start over
    } else {
      offset = st.st_size;
      savedTag = std::move(*t);
    }
  }

  api::Request req;
  req.url = address;
  if (offset > 0) {
    req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    req.headers.emplace_back("If-Range", savedTag);
  }

  countWriter cw;
  cw.on = &onWrite;
  cw.path = part;
  std::int64_t limit = 0;
  std::int64_t copied = 0;

  const auto onHead = [&](const api::Head& h) -> Status {
    const std::string etag = h.Get("ETag");
    switch (h.status) {
      case 200:
        offset = 0;
        break;
      case 206:
        if (!savedTag.empty() && !etag.empty() && savedTag != etag) {
          (void)removeIfThere(part);
          (void)removeIfThere(tag);
          return fetchAgain();
        }
        break;
      case 416:
        (void)removeIfThere(part);
        (void)removeIfThere(tag);
        return fetchAgain();
      case 403:
        return fetchAgain();  // the signed address expired; the partial file stays
      default:
        return Error(fmt::format("download: {}", h.statusLine));
    }
    if (!etag.empty()) {
      if (auto st = writeTag(tag, etag); !st) return st;
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
    cw.w = Fd(::open(part.c_str(), flags, 0644));
    if (!cw.w) return Error::FromErrno("open " + part, errno);
    cw.at = offset;
    limit = size > 0 ? size - offset : kMaxUnsized;
    return Ok();
  };
  const auto onBody = [&](std::string_view chunk) -> Result<bool> {
    const std::int64_t room = limit - copied;
    if (room <= 0) return false;
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(chunk.size())));
    if (auto st = cw.write(chunk.substr(0, take)); !st) return std::move(st).error();
    copied += static_cast<std::int64_t>(take);
    return take == chunk.size();
  };

  auto head = client.Do(ctx, req, onHead, onBody);
  if (cw.w && cw.w.close() != 0 && head) return Error::FromErrno("close " + part, errno);
  if (!head) return std::move(head).error();

  if (size > 0 && offset + copied != size) {
    return Error(fmt::format("download: got {} of {} bytes", offset + copied, size));
  }
  if (size <= 0 && copied >= kMaxUnsized) {
    return Error(fmt::format("download: unsized file exceeded {} bytes", kMaxUnsized));
  }
  if (auto st = renameNoReplace(part, dest); !st) return st;
  // The file is complete and in place; a tag file that cannot be removed changes nothing.
  (void)removeIfThere(tag);
  return Ok();
}

Status Downloader::one(const api::Context& ctx, const std::string& base, const std::string& token,
                       const std::string& dest, const Item& item, const WriteFunc& onWrite) {
  const auto address = [&]() -> Result<std::string> {
    auto a = presign(ctx, base, token, item.ID);
    if (!a && waitOut(ctx, a.error())) a = presign(ctx, base, token, item.ID);
    return a;
  };
  auto a = address();
  if (!a) return std::move(a).error();
  auto cl = client();
  auto st = fetchOne(ctx, *cl, *a, dest, item.Size, onWrite);
  if (st || !st.error().Is(kFetchAgain)) return st;
  a = address();
  if (!a) return std::move(a).error();
  return fetchOne(ctx, *cl, *a, dest, item.Size, onWrite);
}

api::Context Downloader::arm() {
  auto [ctx, cancel] = api::Context::WithCancel(api::Context{});
  cancel_ = std::move(cancel);
  running_ = true;
  pausing_ = false;
  paused_.reset();
  return ctx;
}

void Downloader::launch(std::unique_ptr<transfer> t, ProgressFunc progress, std::jthread& previous) {
  api::Context ctx = arm();
  // The previous run has sent its last record and only has to return; it is joined by the
  // caller once mu_ is released.
  previous = std::move(runner_);
  runner_ = std::jthread([this, ctx, t = std::move(t), progress = std::move(progress)]() mutable {
    run(ctx, std::move(t), progress);
  });
}

Status Downloader::Start(const std::string& dir, const std::vector<std::string>& ids, ProgressFunc progress) {
  std::jthread previous;
  std::lock_guard lock(mu_);
  if (link_.Token.empty()) return Error("open a share link first");
  if (running_) return Error("a transfer is already running");
  if (paused_) return Error("a transfer is paused. Resume it, or cancel it first");

  auto t = std::make_unique<transfer>();
  t->dir = dir;
  t->base = base_;
  t->token = link_.Token;
  t->root = root_;
  t->empty = empty_;
  for (const auto& id : ids) {
    if (const auto it = items_.find(id); it != items_.end()) {
      t->queue.push_back(it->second);
      t->ofAll += known(it->second.Size);
    }
  }
  NameTable names;
  for (const auto& item : t->queue) t->names.push_back(uniqueName(names, dir, root_, item));
  launch(std::move(t), std::move(progress), previous);
  return Ok();
}

Status Downloader::Resume(ProgressFunc progress) {
  std::jthread previous;
  std::lock_guard lock(mu_);
  if (running_) return Error("a transfer is already running");
  if (!paused_) return Error("nothing to resume");
  auto t = std::move(paused_);
  launch(std::move(t), std::move(progress), previous);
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

void Downloader::run(const api::Context& ctx, std::unique_ptr<transfer> t, const ProgressFunc& progress) {
  const int total = static_cast<int>(t->queue.size());
  const auto send = [&](const Progress& p) {
    if (progress) progress(p);
  };
  const auto finish = [&] {
    std::lock_guard lock(mu_);
    cancel_ = nullptr;
    running_ = false;
  };

  if (t->at == 0) {
    for (const auto& folder : t->empty) {
      auto p = safepath::Join(t->dir, t->root, folder);
      Status st = p ? mkdirAll(*p, 0755) : Status(std::move(p).error());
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

    auto dest = safepath::Join(t->dir, t->root, item.Path, name);
    if (!dest) {
      Progress f = record("failed");
      f.Message = dest.error().Message();
      send(complete(f));
      continue;
    }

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
    auto st = one(ctx, t->base, t->token, *dest, item, onWrite);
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
      send(h);
      finish();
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
  send(fin);
  finish();
}

Downloader::Downloader(api::ClientOptions opts)
    : opts_(std::move(opts)), cl_(std::make_shared<api::Client>(opts_)) {}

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
