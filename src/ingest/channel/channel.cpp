#include "ingest/channel/channel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "ingest/channel/callbacks.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/service_dir.h"
#include "ingest/channel/wire.h"
#include "ingest/native/fd.h"
#include "logging/logging.h"

namespace velto::ingest::channel {
namespace detail {
void SetSourceFilter(const char* id);
}  // namespace detail

namespace {

class Service {
 public:
  // The eventfd exists before the thread does, so that a stop racing the start is never lost.
  explicit Service(uint64_t goHandle)
      : goHandle_(goHandle), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::jthread([this] { run(); });
  }

  // True when the service came up within the timeout.
  bool WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return ready_ || finished_; });
    return ready_;
  }

  void Stop() {
    goHandle_.store(0, std::memory_order_release);
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Connection {
    native::Fd fd;
    detail::Peer peer;
  };

  void wake() {
    if (wakeFd_.valid()) {
      const uint64_t one = 1;
      (void)!::write(wakeFd_.get(), &one, sizeof one);
    }
  }

  Status registerName() {
    auto dir = ServiceDir();
    if (!dir) return dir.error();
    lockFd_.reset(::open(LockPath(*dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd_.valid()) return Error::FromErrno("open lock " + LockPath(*dir), errno);
    if (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
      return Error::FromErrno("lock " + LockPath(*dir), errno);
    }
    // We own the name now: a socket file left here belongs to an instance that crashed.
    socketPath_ = SocketPath(*dir);
    (void)::unlink(socketPath_.c_str());

    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) return Error("socket path too long: " + socketPath_);
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listenFd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_.valid()) return Error::FromErrno("socket", errno);
    if (::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error::FromErrno("bind " + socketPath_, errno);
    }
    bound_ = true;
    (void)::chmod(socketPath_.c_str(), 0600);
    if (::listen(listenFd_.get(), 16) != 0) return Error::FromErrno("listen", errno);

    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!wakeFd_.valid() || !epollFd_.valid()) return Error::FromErrno("eventfd/epoll", errno);
    if (!watch(wakeFd_.get()) || !watch(listenFd_.get())) return Error::FromErrno("epoll_ctl", errno);
    return Ok();
  }

  bool watch(int fd) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void acceptAll() {
    while (true) {
      native::Fd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) return;
      const int raw = fd.get();
      if (!watch(raw)) continue;
      detail::Peer peer = detail::PeerOf(raw);
      conns_.emplace(raw, Connection{std::move(fd), std::move(peer)});
    }
  }

  // One datagram per readiness event: the level-triggered epoll reports the connection again at
  // once while more wait, so a frame costs no extra read that only finds the socket empty, and
  // connections take turns.
  void serve(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    const auto got = detail::ReceiveOne(fd, it->second.peer, goHandle_.load(std::memory_order_acquire));
    if (got == detail::Received::kClosed) {
      (void)::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
      conns_.erase(it);
    }
  }

  void run() {
    std::array<char, 16> name{};
    kThreadName.copy(name.data(), name.size() - 1);
    ::pthread_setname_np(::pthread_self(), name.data());

    Status registered = registerName();
    {
      std::lock_guard lock(mu_);
      ready_ = registered.ok();
      finished_ = !ready_;
    }
    cv_.notify_all();
    if (!registered) {
      logging::Debug("channel: {}", registered.error().Message());
      VeltoLogError("mach: NSMachBootstrapServer servicePortWithName failed");
      cleanup();
      return;
    }

    std::array<struct epoll_event, 16> events;
    bool stopping = false;
    while (!stopping) {
      const int n = ::epoll_wait(epollFd_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wakeFd_.get()) {
          stopping = true;
        } else if (fd == listenFd_.get()) {
          acceptAll();
        } else {
          serve(fd);
        }
      }
    }
    cleanup();
    std::lock_guard lock(mu_);
    ready_ = false;
    finished_ = true;
  }

  // The socket file goes before the lock, so that a successor never finds its own socket removed.
  void cleanup() {
    conns_.clear();
    if (bound_) (void)::unlink(socketPath_.c_str());
    listenFd_.reset();
    lockFd_.reset();
  }

  std::atomic<uint64_t> goHandle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;     // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  const native::Fd wakeFd_;
  // Everything below belongs to the receive thread while it runs.
  native::Fd lockFd_;
  native::Fd listenFd_;
  native::Fd epollFd_;
  std::string socketPath_;
  bool bound_ = false;
  std::unordered_map<int, Connection> conns_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

std::mutex gServiceMu;
std::unique_ptr<Service> gService;  // guarded by gServiceMu

}  // namespace

int VeltoMachStartListener(uint64_t goHandle) {
  std::lock_guard lock(gServiceMu);
  if (gService) return 1;
  auto service = std::make_unique<Service>(goHandle);
  service->Start();
  if (!service->WaitReady(std::chrono::seconds(3))) {
    service->Stop();
    return 0;
  }
  gService = std::move(service);
  return 1;
}

void VeltoMachStopListener() {
  std::unique_ptr<Service> service;
  {
    std::lock_guard lock(gServiceMu);
    service = std::move(gService);
  }
  if (service) service->Stop();
}

namespace {
std::atomic<const EntryPoints*> gEntryPoints{nullptr};
}  // namespace

void SetEntryPoints(const EntryPoints* entryPoints) {
  gEntryPoints.store(entryPoints);
}

const EntryPoints* CurrentEntryPoints() {
  return gEntryPoints.load();
}

void VeltoMachSetSelectedSource(const char* id) {
  detail::SetSourceFilter(id);
}

void VeltoLogError(const char* format, ...) {
  std::array<char, 512> buf;
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  if (const EntryPoints* go = CurrentEntryPoints()) go->logError(buf.data());
}

}  // namespace velto::ingest::channel
