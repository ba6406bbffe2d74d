// `velto-monitor browser` as a user starts it: the first line is the page's address with a fresh
// token, the real core answers over the WebSocket, the process listens on loopback only, keeps
// accepting after its descriptor table was full, and the page's quit, a signal, or bad options
// end it with the right status.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/raw_client.h"
#include "shell/soup_client.h"
#include "support/child.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

class BrowserE2eTest : public ::testing::Test {
 protected:
  BrowserE2eTest() {
    std::string tmpl = (fs::temp_directory_path() / "velto-browser-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    session_ = soup_session_new();
  }
  ~BrowserE2eTest() override {
    g_object_unref(session_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
            "XDG_RUNTIME_DIR=" + home_.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(),
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
  }

  // Starts browser mode and reads its first line: the address, its port and token.
  struct Started {
    std::string url, origin, token;
  };
  Started start(Child& child) {
    Started s;
    auto line = child.Line();
    EXPECT_TRUE(line.has_value()) << child.Err();
    if (!line) return s;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(*line, m, std::regex(R"((http://127\.0\.0\.1:[0-9]+)/\?token=([0-9a-f]{32}))")))
        << *line;
    if (m.empty()) return s;
    s.url = *line;
    s.origin = m[1];
    s.token = m[2];
    return s;
  }

  fs::path home_;
  SoupSession* session_ = nullptr;
};

// Socket inodes the process holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Local addresses of listening TCP sockets among inodes, from the kernel's tables.
std::vector<std::string> listeningAddresses(const std::set<std::string>& inodes) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) out.push_back(local.substr(0, local.rfind(':')));
    }
  }
  return out;
}

TEST_F(BrowserE2eTest, ServesTheCoreOnLoopbackUntilThePageQuits) {
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / "Saved");
  std::ofstream(home_ / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n";
  Child child({VELTO_MONITOR_BIN, "browser", "--port", "0"}, env());
  ASSERT_TRUE(child.Started());
  const Started s = start(child);
  ASSERT_FALSE(s.token.empty()) << child.Err();

  EXPECT_EQ(listeningAddresses(socketInodes(child.Pid())), std::vector<std::string>{"0100007F"});

  EXPECT_EQ(Get(session_, s.origin + "/").status, 403u);
  const Reply page = Get(session_, s.url);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/velto/bindings.js"), std::string::npos);

  SoupWebsocketConnection* conn = ConnectRpc(session_, s.origin + "/rpc", s.origin, "velto_token=" + s.token, nullptr);
  ASSERT_NE(conn, nullptr);
  {
    Inbox inbox(conn);
    inbox.send(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion","params":[]})");
    inbox.send(R"({"jsonrpc":"2.0","id":2,"method":"SetIngestVideoOffset","params":["premiere",400]})");
    // No display here, so the folder chooser answers the user's XDG download folder.
    inbox.send(R"({"jsonrpc":"2.0","id":3,"method":"PickDownloadDir","params":[]})");
    ASSERT_TRUE(inbox.waitFor(3)) << child.Err();
    for (const auto& m : inbox.messages) {
      const auto& want = m["id"] == 1   ? nlohmann::ordered_json(APP_VERSION)
                         : m["id"] == 2 ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json((home_ / "Saved").string());
      EXPECT_EQ(m["result"], want) << m.dump();
    }
    inbox.send(R"({"jsonrpc":"2.0","id":4,"method":"shell.quit","params":[]})");
    EXPECT_EQ(child.Wait(), 0) << child.Err();
  }
  // The call went through the real core: its settings file holds the clamped value.
  const auto stored = nlohmann::json::parse(std::ifstream(home_ / ".velto-monitor/ingest-settings.json"));
  EXPECT_EQ(stored["videoOffsetMs"]["premiere"], 350) << stored.dump();
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(BrowserE2eTest, AcceptsAgainAfterTheDescriptorTableWasFull) {
  constexpr size_t kDescriptors = 96;
  Child child({"prlimit", "--nofile=" + std::to_string(kDescriptors), VELTO_MONITOR_BIN, "browser"}, env());
  const Started s = start(child);
  ASSERT_FALSE(s.token.empty()) << child.Err();
  const int port = std::stoi(s.origin.substr(s.origin.rfind(':') + 1));

  // Connections that never finish their headers, more than the process has descriptors for.
  std::vector<Fd> stalled;
  for (size_t i = 0; i < kDescriptors + 32; ++i) {
    Fd fd = raw::Dial(port, 0, 2s);
    if (!fd) break;  // the backlog is full too
    (void)raw::Send(fd.get(), "GET / HTTP/1.1\r\n");
    stalled.push_back(std::move(fd));
  }
  EXPECT_TRUE(iterateUntil([&] { return openDescriptors(child.Pid()) >= kDescriptors - 1; }))
      << openDescriptors(child.Pid());
  stalled.clear();

  const Reply page = Get(session_, s.url);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/velto/bindings.js"), std::string::npos);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Err();
}

TEST_F(BrowserE2eTest, EndsOnSignalsAndRefusesBadOptions) {
  {
    Child child({VELTO_MONITOR_BIN, "browser"}, env());
    const Started s = start(child);
    ASSERT_FALSE(s.token.empty()) << child.Err();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0) << child.Err();
  }
  // Two runs never share a token.
  {
    Child a({VELTO_MONITOR_BIN, "browser"}, env());
    Child b({VELTO_MONITOR_BIN, "browser"}, env());
    const Started sa = start(a), sb = start(b);
    EXPECT_NE(sa.token, sb.token);
    EXPECT_NE(sa.origin, sb.origin);
    a.Signal(SIGINT);
    b.Signal(SIGINT);
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"browser", "--port", "http"}, {"browser", "--port", "70000"}, {"browser", "--port"}, {"browser", "-x"}}) {
    std::vector<std::string> argv{VELTO_MONITOR_BIN};
    argv.insert(argv.end(), bad.begin(), bad.end());
    Child child(argv, env());
    EXPECT_EQ(child.Wait(), 2) << bad.back();
    EXPECT_EQ(child.Out(), "");
  }
}

}  // namespace
}  // namespace velto::shell
