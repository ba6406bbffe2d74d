#include "ingest/channel/channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/fd.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/service_dir.h"
#include "ingest/channel/wire.h"
#include "logging/logging.h"

namespace velto::ingest::channel {
namespace {

// Plug-in connections served at once: every host instance holds one, so this is generous; further
// ones are accepted and closed at once, so their senders see a hangup instead of waiting.
constexpr std::size_t kMaxConnections = 64;
// A connection that has sent nothing valid this long after connecting is closed: the plug-in
// sends its connect message at once.
constexpr std::chrono::seconds kFirstMessageTimeout{5};
// How long accepting rests when the descriptor table is full and the spare could not help.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// mu_ guards the start-up handshake and joinMu_ serialises Stop's join; neither is held while the
// other is taken. The sink pointer is atomic and the filter locks itself. Everything else belongs
// to the receive thread.
class Service::Impl {
 public:
  // The eventfd exists before the thread does, so that a stop racing the start is never lost.
  explicit Impl(Sink& sink) : sink_(&sink), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { Stop(); }

  void Start() {
    thread_ = std::jthread([this] { run(); });
  }

  // Ok when the service came up within the timeout, else why not.
  Status WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return ready_ || finished_; })) {
      return Error(fmt::format("channel: {} did not come up within {}s", kServiceName,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    if (ready_) return Ok();
    return startError_;
  }

  void Stop() {
    sink_.store(nullptr, std::memory_order_release);
    wake();
    std::lock_guard lock(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

  void SetSelectedSource(std::string_view id) { filter_.Set(id); }

 private:
  struct Connection {
    Fd fd;
    detail::Peer peer;
    uint64_t serial = 0;  // tells a connection from a later one on the same descriptor number
  };
  struct Pending {
    SteadyClock::time_point deadline;
    int fd;
    uint64_t serial;
  };

  void wake() {
    if (wakeFd_.valid()) {
      const uint64_t one = 1;
      (void)!::write(wakeFd_.get(), &one, sizeof one);
    }
  }

  detail::Route route() const { return {sink_.load(std::memory_order_acquire), &filter_}; }

  Status registerName() {
    auto dir = ServiceDir();
    if (!dir) return dir.error();
    dir_ = *dir;
    lockFd_.reset(::open(LockPath(dir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd_.valid()) return Error::FromErrno("open lock " + LockPath(dir_), errno);
    if (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
      return Error::FromErrno("lock " + LockPath(dir_), errno);
    }
    socketPath_ = SocketPath(dir_);
    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wakeFd_.valid() || !epollFd_.valid()) return Error::FromErrno("eventfd/epoll", errno);
    if (!watch(wakeFd_.get())) return Error::FromErrno("epoll_ctl", errno);
    // Kept for the moment the descriptor table is full: closing it makes room to accept and close
    // a waiting connection, so the listening socket stops reporting it.
    spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    watchFolder();
    return bindSocket();
  }

  // Binds a new listening socket at the socket path, replacing whatever is there: we own the name.
  // A socket file left by an instance that crashed goes the same way.
  Status bindSocket() {
    (void)::unlink(socketPath_.c_str());
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) return Error("socket path too long: " + socketPath_);
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Error::FromErrno("socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error::FromErrno("bind " + socketPath_, errno);
    }
    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0) {
      socketFile_ = {st.st_dev, st.st_ino};
      bound_ = true;
    }
    (void)::chmod(socketPath_.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) return Error::FromErrno("listen", errno);
    if (listenFd_.valid() && !acceptResumeAt_) (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr);
    listenFd_ = std::move(fd);
    acceptResumeAt_.reset();
    if (!watch(listenFd_.get())) return Error::FromErrno("epoll_ctl", errno);
    return Ok();
  }

  // The socket file can be deleted under us (a cleaner of the runtime folder, a user): without it
  // no new sender finds the service, so the folder is watched and the socket made again.
  void watchFolder() {
    inotifyFd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotifyFd_.valid() ||
        ::inotify_add_watch(inotifyFd_.get(), dir_.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF) < 0 ||
        !watch(inotifyFd_.get())) {
      logging::Warn("channel: cannot watch {} ({}), a removed socket will not be made again", dir_,
                    std::strerror(errno));
      inotifyFd_.reset();
    }
  }

  bool socketIsOurs() const {
    struct stat st {};
    return bound_ && ::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketFile_.first &&
           st.st_ino == socketFile_.second;
  }

  // The name is ours while the lock file at the lock path is the one we hold locked. When it was
  // removed too, take the name again unless another instance has done so meanwhile.
  bool stillOwnName() {
    struct stat held {};
    struct stat there {};
    const std::string lockPath = LockPath(dir_);
    if (::fstat(lockFd_.get(), &held) == 0 && ::stat(lockPath.c_str(), &there) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
      return true;
    }
    Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lockFd_ = std::move(fd);
    return true;
  }

  void onFolderEvents() {
    alignas(struct inotify_event) std::array<char, 4096> buf;
    bool touched = false;
    ssize_t n;
    while ((n = ::read(inotifyFd_.get(), buf.data(), buf.size())) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + at);
        if ((ev->mask & (IN_DELETE_SELF | IN_IGNORED)) != 0 ||
            (ev->len > 0 && std::string_view(ev->name) == kServiceName)) {
          touched = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    if (!touched || socketIsOurs() || !listenFd_.valid()) return;
    struct stat dir {};
    if (::stat(dir_.c_str(), &dir) != 0) {
      logging::Error("channel: runtime folder {} was removed, no plug-in can reach this instance until it restarts",
                     dir_);
      stopListening();
      return;
    }
    if (!stillOwnName()) {
      logging::Error("channel: {} was removed and another instance owns the name now; this one takes no new plug-in connections",
                     socketPath_);
      stopListening();
      return;
    }
    if (Status st = bindSocket(); !st) {
      logging::Error("channel: socket {} was removed and cannot be made again: {}", socketPath_,
                     st.error().Message());
      stopListening();
      return;
    }
    logging::Info("channel: socket {} was removed, made it again", socketPath_);
  }

  void stopListening() {
    if (listenFd_.valid() && !acceptResumeAt_) (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr);
    listenFd_.reset();
    acceptResumeAt_.reset();
    bound_ = false;
  }

  bool watch(int fd) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void acceptAll() {
    while (listenFd_.valid() && !acceptResumeAt_) {
      Fd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) outOfDescriptors(err);
        return;
      }
      outOfFds_ = false;
      if (conns_.size() >= kMaxConnections) {
        if (!atCap_) {
          logging::Warn("channel: {} plug-in connections open, further ones are refused", kMaxConnections);
          atCap_ = true;
        }
        continue;  // closes it: the sender sees the hangup at once
      }
      const int raw = fd.get();
      if (!watch(raw)) continue;
      Connection c{std::move(fd), detail::PeerOf(raw), ++serial_};
      pending_.push_back({SteadyClock::now() + kFirstMessageTimeout, raw, c.serial});
      conns_.insert_or_assign(raw, std::move(c));
    }
  }

  // accept failed for want of descriptors. The listening socket stays readable while a connection
  // waits, so without this the thread would spin and the sender hang in connect.
  void outOfDescriptors(int err) {
    if (!outOfFds_) {
      logging::Error("channel: out of file descriptors ({}), new plug-in connections are refused until some are free",
                     std::strerror(err));
      outOfFds_ = true;
    }
    bool drained = false;
    if (spareFd_.valid()) {
      spareFd_.reset();
      int fd;
      while ((fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(fd);
      drained = errno == EAGAIN || errno == EWOULDBLOCK;
      spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    if (drained && spareFd_.valid()) return;
    // Another thread took the freed slot, or the system table is full: rest, then try again.
    (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr);
    acceptResumeAt_ = SteadyClock::now() + kAcceptBackoff;
  }

  void resumeAccepting() {
    if (!acceptResumeAt_ || SteadyClock::now() < *acceptResumeAt_) return;
    acceptResumeAt_.reset();
    if (!spareFd_.valid()) spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!watch(listenFd_.get())) acceptResumeAt_ = SteadyClock::now() + kAcceptBackoff;
  }

  void close(std::unordered_map<int, Connection>::iterator it) {
    (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, it->first, nullptr);
    detail::Hangup(it->second.peer, claims_, sink_.load(std::memory_order_acquire));
    conns_.erase(it);
    if (conns_.size() < kMaxConnections) atCap_ = false;
  }

  // Connections that sent nothing valid in time are closed (they hold a descriptor each).
  void expire() {
    const auto now = SteadyClock::now();
    while (!pending_.empty() && pending_.front().deadline <= now) {
      const Pending p = pending_.front();
      pending_.pop_front();
      auto it = conns_.find(p.fd);
      if (it == conns_.end() || it->second.serial != p.serial || it->second.peer.valid) continue;
      logging::Debug("channel: connection of pid={} closed, nothing valid within {}s", it->second.peer.pid,
                     kFirstMessageTimeout.count());
      close(it);
    }
  }

  // Milliseconds until the next deadline (first-message timeout or accept back-off), -1 for none.
  int waitMs() const {
    std::optional<SteadyClock::time_point> next;
    if (!pending_.empty()) next = pending_.front().deadline;
    if (acceptResumeAt_ && (!next || *acceptResumeAt_ < *next)) next = acceptResumeAt_;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
  }

  // One datagram per readiness event: the level-triggered epoll reports the connection again at
  // once while more wait, so a frame costs no extra read that only finds the socket empty, and
  // connections take turns.
  void serve(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    const auto got = detail::ReceiveOne(fd, it->second.peer, claims_, route());
    if (got == detail::Received::kClosed) close(it);
  }

  void run() {
    std::array<char, 16> name{};
    kThreadName.copy(name.data(), name.size() - 1);
    ::pthread_setname_np(::pthread_self(), name.data());

    Status registered = registerName();
    if (!registered) {
      // Told before the starter learns of the failure, which stops this service and its sink.
      logging::Debug("channel: {}", registered.error().Message());
      detail::LogError(sink_.load(std::memory_order_acquire),
                       "mach: NSMachBootstrapServer servicePortWithName failed");
    }
    {
      std::lock_guard lock(mu_);
      ready_ = registered.ok();
      finished_ = !ready_;
      if (!registered) startError_ = registered;
    }
    cv_.notify_all();
    if (!registered) {
      cleanup();
      return;
    }

    std::array<struct epoll_event, 16> events;
    bool stopping = false;
    while (!stopping) {
      const int n = ::epoll_wait(epollFd_.get(), events.data(), static_cast<int>(events.size()), waitMs());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wakeFd_.get()) {
          stopping = true;
        } else if (listenFd_.valid() && fd == listenFd_.get()) {
          acceptAll();
        } else if (inotifyFd_.valid() && fd == inotifyFd_.get()) {
          onFolderEvents();
        } else {
          serve(fd);
        }
      }
      expire();
      resumeAccepting();
    }
    cleanup();
    std::lock_guard lock(mu_);
    ready_ = false;
    finished_ = true;
  }

  // The socket file goes before the lock, so that a successor never finds its own socket removed;
  // a socket file that is no longer ours is left alone.
  void cleanup() {
    conns_.clear();
    inotifyFd_.reset();
    if (socketIsOurs()) (void)::unlink(socketPath_.c_str());
    listenFd_.reset();
    lockFd_.reset();
    spareFd_.reset();
  }

  std::atomic<Sink*> sink_;  // null once stopping
  detail::SourceFilter filter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;     // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  Status startError_;      // guarded by mu_; why the name could not be taken
  std::mutex joinMu_;      // one joiner at a time
  const Fd wakeFd_;
  // Everything below belongs to the receive thread while it runs.
  std::string dir_;
  Fd lockFd_;
  Fd listenFd_;
  Fd epollFd_;
  Fd inotifyFd_;
  Fd spareFd_;
  std::string socketPath_;
  std::pair<dev_t, ino_t> socketFile_{};  // the socket file we bound
  bool bound_ = false;
  std::optional<SteadyClock::time_point> acceptResumeAt_;  // accepting rests until then
  bool outOfFds_ = false;  // logged for the current shortage
  bool atCap_ = false;     // logged for the current time at the connection limit
  uint64_t serial_ = 0;
  std::unordered_map<int, Connection> conns_;
  std::deque<Pending> pending_;  // in order of arrival, so of deadline
  detail::SourceClaims claims_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

Result<std::unique_ptr<Service>> Service::Start(Sink& sink) {
  auto impl = std::make_unique<Impl>(sink);
  impl->Start();
  if (Status up = impl->WaitReady(std::chrono::seconds(3)); !up) {
    impl->Stop();
    return std::move(up).error();
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() = default;

void Service::Stop() {
  impl_->Stop();
}

void Service::SetSelectedSource(std::string_view id) {
  impl_->SetSelectedSource(id);
}

void Sink::OnChannelError(std::string_view message) {
  logging::Error("{}", message);
}

}  // namespace velto::ingest::channel
