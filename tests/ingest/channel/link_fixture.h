// Shared pieces of the plug-in link tests: a private runtime folder and HOME per test, a raw
// client of the service socket that sends exactly the bytes and descriptors a test gives it,
// descriptor counting and polling for an outcome on the receive thread.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "ingest/channel/datagram_io.h"
#include "ingest/channel/service_dir.h"
#include "support/child.h"
#include "support/scoped_env.h"

namespace velto::testing {

// A temporary folder used as both HOME and XDG_RUNTIME_DIR while it lives.
class PrivateRuntime {
 public:
  PrivateRuntime() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-link-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    env_.Set("XDG_RUNTIME_DIR", dir_);
    env_.Set("HOME", dir_);
  }
  ~PrivateRuntime() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string SocketPath() const { return ingest::channel::SocketPath(dir_); }

 private:
  std::string dir_;
  ScopedEnv env_;
};

// The plug-in stand-in (program: its path) with these arguments, its standard output kept for the
// test; asked to stop with SIGTERM (it then says goodbye on the link) when the handle goes away.
inline std::unique_ptr<Child> StartStandIn(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return std::make_unique<Child>(args, std::vector<std::string>{}, kServerProcess);
}

// Open descriptors of this process.
inline int OpenFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// Polls pred every 2 ms until it holds or the timeout passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The address of a socket file.
inline sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Connects fd to the socket file at path (at once or, for a non-blocking fd, queued); false when
// the service did not take the connection.
inline bool ConnectTo(int fd, const std::string& path) {
  const sockaddr_un addr = SocketAddress(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether the service has closed its end of fd within the timeout: end-of-file or a reset.
inline bool HungUp(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// A client socket of the service that sends what it is given, malformed or not.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)), connected_(ConnectTo(fd_.get(), path)) {}
  bool Connected() const { return connected_; }
  int Fd() const { return fd_.get(); }

  bool Send(std::span<const uint8_t> bytes, std::span<const int> fds = {}) {
    return ingest::channel::SendDatagram(fd_.get(), bytes, fds, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  velto::Fd fd_;
  bool connected_ = false;
};

}  // namespace velto::testing
