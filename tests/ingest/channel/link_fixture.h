// Shared pieces of the plug-in link tests: a private runtime folder and HOME per test, a raw
// client of the service socket that sends exactly the bytes and descriptors a test gives it,
// descriptor counting and polling for an outcome on the receive thread.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ingest/channel/datagram_io.h"
#include "ingest/channel/service_dir.h"
#include "base/fd.h"

namespace velto::testing {

// A temporary folder used as both HOME and XDG_RUNTIME_DIR while it lives.
class PrivateRuntime {
 public:
  PrivateRuntime() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-link-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    saveAndSet("XDG_RUNTIME_DIR", oldXdg_);
    saveAndSet("HOME", oldHome_);
  }
  ~PrivateRuntime() {
    restore("XDG_RUNTIME_DIR", oldXdg_);
    restore("HOME", oldHome_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string SocketPath() const { return ingest::channel::SocketPath(dir_); }

 private:
  void saveAndSet(const char* name, std::optional<std::string>& old) {
    if (const char* v = std::getenv(name)) old = v;
    ::setenv(name, dir_.c_str(), 1);
  }
  static void restore(const char* name, const std::optional<std::string>& old) {
    if (old) {
      ::setenv(name, old->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string dir_;
  std::optional<std::string> oldXdg_;
  std::optional<std::string> oldHome_;
};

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

// A client socket of the service that sends what it is given, malformed or not.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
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
