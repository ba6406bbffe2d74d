#include "app/cli.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/core.h"
#include "app/rpc.h"

namespace velto::app {
namespace {

constexpr std::string_view kUsage =
    "usage: velto-monitor                              run the application\n"
    "       velto-monitor call <Operation> [JSON]...   call one operation, print its JSON answer\n"
    "       velto-monitor rpc                          JSON-RPC 2.0 over standard input and output\n";

void printErr(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// SIGINT and SIGTERM as a readable descriptor, so that the process ends through its shut-down
// path. Blocked before any thread starts, so every thread inherits the mask.
class SignalFd {
 public:
  SignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  }
  ~SignalFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;

  int fd() const { return fd_; }
  void Wait() const {
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_ = -1;
};

int runCall(int argc, char** argv) {
  if (argc < 3) {
    printErr(kUsage);
    return 2;
  }
  const std::string op = argv[2];
  Json args = Json::array();
  for (int i = 3; i < argc; ++i) {
    try {
      args.push_back(Json::parse(argv[i]));
    } catch (const std::exception& e) {
      printErr(fmt::format("invalid JSON argument {} ({}): {}\n", i - 2, argv[i], binding::jsonErrorText(e)));
      return 1;
    }
  }
  auto core = Core::Start(RunMode::Call);
  auto result = core->app().Call(op, args);
  core->Stop();
  if (!result) {
    printErr(result.error().Message() + "\n");
    return 1;
  }
  const std::string line = ToLine(*result) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int runRpc() {
  // A reader that goes away must not kill the process before its shut-down has run.
  (void)::signal(SIGPIPE, SIG_IGN);
  const SignalFd signals;
  auto core = Core::Start(RunMode::Rpc);
  const int rc = ServeRpc(core->app(), STDIN_FILENO, STDOUT_FILENO, signals.fd());
  core->Stop();
  return rc;
}

// The desktop shell is not part of this build: the core runs (so the plug-in link and its
// sources stay available once they exist) until SIGINT or SIGTERM, then shuts down in order.
int runShell() {
  const SignalFd signals;
  auto core = Core::Start(RunMode::Shell);
  printErr(
      "velto monitor: this build has no window; the core is running until interrupted (Ctrl+C).\n"
      "Use `velto-monitor call <Operation>` or `velto-monitor rpc` to reach it.\n");
  signals.Wait();
  core->Stop();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) return runShell();
  if (mode == "call") return runCall(argc, argv);
  if (mode == "rpc" && argc == 2) return runRpc();
  if (mode == "-h" || mode == "--help" || mode == "help") {
    (void)std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  printErr(kUsage);
  return 2;
}

}  // namespace velto::app
