// A spawned program with pipes on its three standard streams, for tests that run the real
// executables: lines of output with a deadline, signals, and the exit status. Killed and reaped
// if the test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace velto::testing {

class Child {
 public:
  // argv[0] is the program's path; env entries replace or add to the inherited environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> fullEnv = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      const auto name = var.substr(0, var.find('=') + 1);
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || std::string_view(mine).starts_with(name);
      if (!replaced) fullEnv.emplace_back(var);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : fullEnv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Writes text to standard input; false when the program no longer reads it.
  bool Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The next line of standard output, nullopt at its end or after the deadline.
  std::optional<std::string> Line(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
      drain(out_, outBuf_, 100);
      drain(err_, errBuf_, 0);
    }
  }

  // True once the process has ended (then Status() is its exit status); reads both streams
  // meanwhile so it never blocks on a full pipe.
  bool Exited(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (pid_ <= 0) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        // A process it left behind may hold the pipes open; what came in a few seconds is enough.
        const auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < rest) {
          drain(out_, outBuf_, 100);
          drain(err_, errBuf_, 100);
        }
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      drain(out_, outBuf_, 20);
      drain(err_, errBuf_, 0);
    }
  }
  // Waits for the end; -1 if it did not come within the deadline.
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return Exited(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)) ? status_ : -1;
  }
  int Status() const { return status_; }
  const std::string& Out() const { return outBuf_; }
  const std::string& Err() {
    drain(err_, errBuf_, 0);
    return errBuf_;
  }

 private:
  static void drain(int& fd, std::string& buf, int timeoutMs) {
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

}  // namespace velto::testing
