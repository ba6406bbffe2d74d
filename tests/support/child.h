// A spawned program with pipes on its standard streams, for tests and benchmarks that run the real
// executables: lines of output with a deadline, signals, a graceful stop and the exit status.
// Killed and reaped if the test leaves it running. One owner, one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace velto::testing {

// Where one of the program's output streams goes.
enum class Output { kPipe, kInherit, kDiscard };

struct SpawnOptions {
  // Only PATH and the sanitizers' settings come from the test's environment (plus the env given):
  // for programs that must not see the test's session bus, display or home.
  bool cleanEnv = false;
  Output out = Output::kPipe;
  Output err = Output::kPipe;
  // How long the destructor gives the program after closing its input and sending SIGTERM before
  // it sends SIGKILL; zero kills at once.
  std::chrono::milliseconds stopGrace{0};
};

// A program that serves until it is stopped (a test endpoint, a receiver, the plug-in stand-in):
// its standard error goes to the test's, and it is asked to stop with SIGTERM before being killed.
inline constexpr SpawnOptions kServerProcess{.err = Output::kInherit, .stopGrace = std::chrono::seconds(5)};

class Child {
 public:
  // argv[0] is the program (looked up in PATH when it has no slash); env entries replace or add
  // to the inherited environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const SpawnOptions& options = {})
      : stopGrace_(options.stopGrace) {
    if (argv.empty()) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Fd in[2], out[2], err[2];
    const bool piped = makePipe(in) && route(actions, out, options.out, STDOUT_FILENO) &&
                       route(actions, err, options.err, STDERR_FILENO);
    if (piped) posix_spawn_file_actions_adddup2(&actions, in[0].get(), STDIN_FILENO);
    std::vector<std::string> fullEnv = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      const auto name = var.substr(0, var.find('=') + 1);
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || std::string_view(mine).starts_with(name);
      if (!replaced && (!options.cleanEnv || kept(name))) fullEnv.emplace_back(var);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : fullEnv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    running_ = piped && ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0;
    if (!running_) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    in_ = std::move(in[1]);
    out_ = std::move(out[0]);
    err_ = std::move(err[0]);
  }
  ~Child() {
    if (running_ && stopGrace_.count() > 0) (void)Stop(stopGrace_);
    CloseInput();
    if (running_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Started and not yet reaped.
  bool Running() const { return running_; }
  // Its process id, also after it has been reaped (-1 if it never started).
  pid_t Pid() const { return pid_; }
  // Writes text to standard input; false when the program no longer reads it.
  bool Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_.get(), text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseInput() { in_.reset(); }
  void Signal(int sig) const {
    if (running_) ::kill(pid_, sig);
  }

  // The next line of standard output (or of standard error), nullopt at its end or after the
  // deadline. Reading one stream keeps draining the other, so the program never blocks on it.
  std::optional<std::string> Line(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return lineOf(out_, outBuf_, err_, errBuf_, deadline);
  }
  std::optional<std::string> ErrLine(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return lineOf(err_, errBuf_, out_, outBuf_, deadline);
  }

  // True once the process has ended (then Status() is its exit status); reads both streams
  // meanwhile so it never blocks on a full pipe.
  bool Exited(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (!running_) return true;
      if (reaped(WNOHANG)) {
        // A process it left behind may hold the pipes open; what came in a few seconds is enough.
        const auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((out_ || err_) && std::chrono::steady_clock::now() < rest) {
          drain(out_, outBuf_, 100);
          drain(err_, errBuf_, 100);
        }
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      drain(out_, outBuf_, 20);
      drain(err_, errBuf_, 0);
      if (!out_ && !err_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits for the end; its exit status (128 + signal when a signal ended it), or -1 if it did not
  // come within the deadline.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return Exited(deadline) ? status_ : -1;
  }
  // Reaps the process without reading its streams (a process it started may still hold them);
  // its exit status, or -1 if it did not end in time.
  int Reap(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (running_ && !reaped(WNOHANG)) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Closes its input and sends SIGTERM, then SIGKILL if it has not ended after grace; its exit
  // status (-1 if it had already been reaped or never started).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (!running_) return -1;
    CloseInput();
    ::kill(pid_, SIGTERM);
    if (Exited(grace)) return status_;
    ::kill(pid_, SIGKILL);
    (void)reaped(0);
    return status_;
  }
  int Status() const { return status_; }
  const std::string& Out() const { return outBuf_; }
  const std::string& Err() {
    drain(err_, errBuf_, 0);
    return errBuf_;
  }

 private:
  static bool kept(std::string_view name) {
    for (const char* keep : {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="}) {
      if (name == keep) return true;
    }
    return false;
  }
  static bool makePipe(Fd (&ends)[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
    return true;
  }
  // Sets up where stream `target` goes; a pipe's read end stays in ends[0].
  static bool route(posix_spawn_file_actions_t& actions, Fd (&ends)[2], Output how, int target) {
    switch (how) {
      case Output::kPipe:
        if (!makePipe(ends)) return false;
        return posix_spawn_file_actions_adddup2(&actions, ends[1].get(), target) == 0;
      case Output::kDiscard:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0) == 0;
      case Output::kInherit:
        return true;
    }
    return false;
  }
  bool reaped(int flags) {
    int status = 0;
    if (!running_ || ::waitpid(pid_, &status, flags) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running_ = false;
    return true;
  }
  static void drain(Fd& fd, std::string& buf, int timeoutMs) {
    if (!fd) return;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) {
      fd.reset();
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  static std::optional<std::string> lineOf(Fd& fd, std::string& buf, Fd& other, std::string& otherBuf,
                                           std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!fd || std::chrono::steady_clock::now() > until) return std::nullopt;
      drain(fd, buf, 100);
      drain(other, otherBuf, 0);
    }
  }

  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = -1;
  std::chrono::milliseconds stopGrace_;
  Fd in_, out_, err_;
  std::string outBuf_, errBuf_;
};

}  // namespace velto::testing
