#include "app/cli.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/core.h"
#include "base/fd.h"
#include "download/links.h"
#include "glib/ptr.h"
#include "app/rpc.h"
#include "shell/bridge.h"
#include "shell/browser.h"
#include "shell/folder.h"
#include "shell/page.h"
#include "shell/window.h"

namespace velto::app {
namespace {

constexpr std::string_view kUsage =
    "usage: velto-monitor [velto:…]                    run the application (a link goes to the running one)\n"
    "       velto-monitor call <Operation> [JSON]...   call one operation, print its JSON answer\n"
    "                                                  (an argument \"-\" is read as a line of standard input)\n"
    "       velto-monitor rpc                          JSON-RPC 2.0 over standard input and output\n"
    "       velto-monitor browser [--port N]           serve the page on 127.0.0.1 for a web browser\n"
    "                                                  (velto: links as lines on standard input)\n"
    "Options of the window and browser mode:\n"
    "       --page-dir DIR   serve the page from DIR instead of the built-in one (page development)\n";

void printErr(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// SIGINT and SIGTERM as a readable descriptor, so that the process ends through its shut-down
// path. A handler writes to a pipe rather than the signals being blocked for a signalfd: the
// window's libraries start threads of their own before main(), and a signal that lands on one of
// those must still end up here.
class SignalFd {
 public:
  SignalFd() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(p[0]);
    write_.reset(p[1]);
    writeFd_ = write_.get();
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      const char c = 1;
      (void)!::write(writeFd_, &c, 1);
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ~SignalFd() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    writeFd_ = -1;  // before the pipe closes
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;

  int fd() const { return read_.get(); }
  void Wait() const {
    pollfd p{read_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  Fd read_, write_;
  // The handler's copy of write_: a signal handler reads no object.
  static inline volatile sig_atomic_t writeFd_ = -1;
};

// The next line of standard input, without its line end, for an argument given as "-": a secret
// such as a share's password stays off the command line, which every user can read in /proc. On
// a terminal the line is asked for and not echoed. nullopt at the end of the input.
std::optional<std::string> argumentFromInput(int n) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    printErr(fmt::format("argument {} (JSON, not shown): ", n));
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
  }
  char* raw = nullptr;
  size_t size = 0;
  const ssize_t got = ::getline(&raw, &size, stdin);
  const std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
  if (quiet) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    printErr("\n");
  }
  if (got < 0) return std::nullopt;
  std::string_view line(raw, static_cast<size_t>(got));
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

int runCall(int argc, char** argv) {
  if (argc < 3) {
    printErr(kUsage);
    return 2;
  }
  const std::string op = argv[2];
  Json args = Json::array();
  for (int i = 3; i < argc; ++i) {
    const int n = i - 2;
    std::optional<std::string> text(argv[i]);
    const bool fromInput = text == "-";
    if (fromInput) text = argumentFromInput(n);
    if (!text) {
      printErr(fmt::format("argument {} is \"-\" but standard input has no line for it\n", n));
      return 1;
    }
    auto value = ParseJson(*text);
    if (!value) {
      // What came from standard input may be a secret: neither it nor the parser's quote of it is
      // repeated.
      printErr(fromInput ? fmt::format("invalid JSON argument {} from standard input (a text needs its double quotes)\n", n)
                         : fmt::format("invalid JSON argument {} ({}): {}\n", n, *text, value.error().Message()));
      return 1;
    }
    args.push_back(std::move(*value));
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

// Browser mode's stand-in for the desktop's link handler: velto: links written to standard input,
// one a line, reach the core as the system's would (before the page is up: its launch link).
class LinkReader {
 public:
  explicit LinkReader(App& app) : app_(app) {
    watch_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, this);
  }
  ~LinkReader() {
    if (watch_ != 0) g_source_remove(watch_);
  }
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  static gboolean onReadable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<LinkReader*>(data);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    self->buf_.append(chunk, static_cast<size_t>(n));
    for (size_t nl = self->buf_.find('\n'); nl != std::string::npos; nl = self->buf_.find('\n')) {
      std::string_view line(self->buf_.data(), nl);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      if (download::IsDeepLink(line)) self->app_.handleDeepLink(line);
      self->buf_.erase(0, nl + 1);
    }
    if (self->buf_.size() > kMaxLine) self->buf_.clear();  // no line that long is a link
    return G_SOURCE_CONTINUE;
  }

  App& app_;
  std::string buf_;
  guint watch_ = 0;
};

struct ShellArgs {
  std::optional<int> port;
  std::string pageDir;
};

// The options after the mode's name; nullopt (usage printed) on anything unknown or malformed.
std::optional<ShellArgs> parseShellArgs(int argc, char** argv, int first, bool allowPort) {
  ShellArgs out;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && allowPort && hasValue) {
      char* end = nullptr;
      const long port = std::strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0' || port < 0 || port > 65535) {
        printErr(fmt::format("invalid port: {}\n", argv[i + 1]));
        return std::nullopt;
      }
      out.port = static_cast<int>(port);
      ++i;
    } else if (arg == "--page-dir" && hasValue) {
      out.pageDir = argv[++i];
    } else {
      printErr(kUsage);
      return std::nullopt;
    }
  }
  return out;
}

shell::PageFiles pageFiles(const ShellArgs& args) {
  return args.pageDir.empty() ? shell::PageFiles() : shell::PageFiles::FromFolder(args.pageDir);
}

// Browser mode: the page and the bridge on 127.0.0.1 until SIGINT, SIGTERM or the page's quit.
// The first line of standard output is the page's address with its access token.
int runBrowser(int argc, char** argv) {
  auto args = parseShellArgs(argc, argv, 2, true);
  if (!args) return 2;
  (void)::signal(SIGPIPE, SIG_IGN);
  const SignalFd signals;
  auto core = Core::Start(RunMode::Shell);
  auto hub = std::make_shared<shell::EventHub>();
  core->app().SetEventSink(hub);

  const glib::LoopPtr owned(g_main_loop_new(nullptr, FALSE));
  GMainLoop* loop = owned.get();
  shell::BrowserOptions options;
  options.port = args->port.value_or(0);
  options.files = pageFiles(*args);
  // The page's quit and the core's own (a relaunch) end the loop the same way.
  options.methods.Quit = [loop] {
    g_main_context_invoke(
        nullptr,
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  };
  core->app().services().QuitShell = options.methods.Quit;
  // With a display the folder chooser is the desktop's own dialog (GTK runs on this loop);
  // without one PickDownloadDir answers the download folder.
  std::shared_ptr<shell::FolderChooser> chooser;
  if (gtk_init_check()) chooser = std::make_shared<shell::FolderChooser>([]() -> GtkWindow* { return nullptr; });
  shell::BindPickDownloadDir(core->app(), chooser);
  auto server = shell::BrowserServer::Start(core->app(), *hub, std::move(options));
  int rc = 0;
  if (!server) {
    printErr(server.error().Message() + "\n");
    rc = 1;
  } else {
    const std::string line = (*server)->PageURL() + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    const LinkReader links(core->app());
    const guint watch = g_unix_fd_add(
        signals.fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_CONTINUE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(watch);
    server->reset();
  }
  if (chooser) chooser->CancelAll();
  core->app().services().QuitShell = [] {};
  core->app().SetEventSink(nullptr);
  core->Stop();
  return rc;
}

// No display to open a window on: the core runs (so the plug-in link and its sources stay
// available) until SIGINT or SIGTERM, then shuts down in order.
int runHeadless() {
  const SignalFd signals;
  auto core = Core::Start(RunMode::Shell);
  printErr(
      "velto monitor: no display, so no window; the core is running until interrupted (Ctrl+C).\n"
      "Use `velto-monitor browser` to reach its page from a web browser.\n");
  signals.Wait();
  core->Stop();
  return 0;
}

// The window: `velto-monitor [--page-dir DIR] [velto:…?url=LINK]...`. A start while the
// application runs hands its links to the running instance and ends.
int runShell(int argc, char** argv) {
  std::vector<std::string> links;
  ShellArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (download::IsDeepLink(arg)) {
      links.emplace_back(arg);
    } else if (arg == "--page-dir" && i + 1 < argc) {
      args.pageDir = argv[++i];
    } else {
      printErr(kUsage);
      return 2;
    }
  }
  if (!gtk_init_check()) return runHeadless();
  std::unique_ptr<Core> core;
  shell::WindowOptions options;
  options.files = pageFiles(args);
  options.startCore = [&core]() -> App& {
    core = Core::Start(RunMode::Shell);
    return core->app();
  };
  const int rc = shell::RunWindow(links, std::move(options));
  if (core) core->Stop();
  return rc;
}

}  // namespace

int Main(int argc, char** argv) {
  // The process holds secrets (the stream key, a share's password, browser mode's token): a crash
  // must not leave them in a core file.
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "--page-dir" || download::IsDeepLink(mode)) return runShell(argc, argv);
  if (mode == "call") return runCall(argc, argv);
  if (mode == "rpc" && argc == 2) return runRpc();
  if (mode == "browser") return runBrowser(argc, argv);
  if (mode == "-h" || mode == "--help" || mode == "help") {
    (void)std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  printErr(kUsage);
  return 2;
}

}  // namespace velto::app
