// Browser mode against a real libsoup client on loopback: the token guards every request, the
// WebSocket accepts only the page's own origin, JSON-RPC answers overlapping calls, the App's
// events arrive as notifications, connections that come and go leave no threads behind, a message
// nested too deep is refused, and nothing listens beyond 127.0.0.1.
#include "shell/browser.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "ingest/sources/registry.h"
#include "shell/soup_client.h"
#include "support/proc_status.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// The server on a thread of its own with its own main context, as the program runs it on its
// main thread; created, driven and destroyed there.
class ServerThread {
 public:
  ServerThread(app::App& app, EventHub& hub, BrowserOptions options) {
    std::promise<void> started;
    thread_ = std::jthread([&, options = std::move(options)]() mutable {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      auto server = BrowserServer::Start(app, hub, std::move(options));
      if (server) {
        port_ = (*server)->Port();
        token_ = (*server)->Token();
        url_ = (*server)->PageURL();
      } else {
        error_ = server.error().Message();
      }
      started.set_value();
      if (server) g_main_loop_run(loop_);
      if (server) server->reset();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    started.get_future().wait();
  }
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    if (error_.empty()) {
      g_main_context_invoke(
          g_main_loop_get_context(loop_),
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  std::jthread thread_;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::string token_, url_, error_;
};

class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() : app_(registry_) {
    app_.Bind("AppVersion", [] { return std::string("1.0.3"); });
    app_.Bind("Slow", [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
    app_.SetEventSink(std::shared_ptr<EventHub>(&hub_, [](EventHub*) {}));
    session_ = soup_session_new();
  }
  ~BrowserTest() override {
    server_.reset();
    app_.SetEventSink(nullptr);
    g_object_unref(session_);
  }

  void start(BrowserOptions options = {}) {
    server_ = std::make_unique<ServerThread>(app_, hub_, std::move(options));
    ASSERT_EQ(server_->error(), "");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  Reply get(const std::string& url, const std::string& cookie = "") { return Get(session_, url, cookie); }
  SoupWebsocketConnection* connect(const std::string& origin, const std::string& cookie, std::string* why) {
    return ConnectRpc(session_, base() + "/rpc", origin, cookie, why);
  }

  std::string cookie() const { return "velto_token=" + server_->token(); }

  ingest::sources::Registry registry_;
  app::App app_;
  EventHub hub_;
  SoupSession* session_ = nullptr;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(BrowserTest, EveryRequestNeedsTheTokenOrItsCookie) {
  start();
  ASSERT_EQ(server_->url(), base() + "/?token=" + server_->token());
  EXPECT_EQ(server_->token().size(), 32u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string wrong(32, '0');
  struct Case {
    std::string url;
    std::string cookie;
    guint status;
  };
  const std::vector<Case> cases = {
      {base() + "/", "", 403},
      {base() + "/index.html", "", 403},
      {base() + "/velto/runtime.js", "", 403},
      {base() + "/?token=" + wrong, "", 403},
      {base() + "/?token=" + server_->token().substr(0, 31), "", 403},
      {base() + "/", "velto_token=" + wrong, 403},
      {base() + "/rpc", "", 403},
      {base() + "/index.html?token=" + server_->token(), "", 200},
      {base() + "/velto/runtime.js", cookie(), 200},
      {base() + "/no-such-file.js", cookie(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " cookie=" + c.cookie);
    EXPECT_EQ(get(c.url, c.cookie).status, c.status);
  }

  // The token's page sets the cookie the page's later requests carry.
  const Reply page = get(server_->url());
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/velto/runtime.js"), std::string::npos);  // the embedded page
  EXPECT_NE(page.setCookie.find(cookie()), std::string::npos) << page.setCookie;
  EXPECT_NE(page.setCookie.find("HttpOnly"), std::string::npos);

  // The generated glue names the App's operations.
  const Reply glue = get(base() + "/velto/bindings.js", cookie());
  EXPECT_EQ(glue.status, 200u);
  EXPECT_NE(glue.body.find("\"AppVersion\""), std::string::npos) << glue.body;
  EXPECT_NE(glue.body.find("\"Slow\""), std::string::npos);
}

TEST_F(BrowserTest, WebSocketOnlyFromThePagesOwnOriginWithTheToken) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string origin;
    std::string cookie;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://evil.example", cookie(), false},
      {"http://localhost:" + std::to_string(server_->port()), cookie(), false},
      {"http://127.0.0.1:1", cookie(), false},
      {"", cookie(), false},
      {own, "", false},
      {own, "velto_token=" + std::string(32, 'f'), false},
      {own, cookie(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("origin=" + c.origin + " cookie=" + c.cookie);
    std::string why;
    SoupWebsocketConnection* conn = connect(c.origin, c.cookie, &why);
    EXPECT_EQ(conn != nullptr, c.accepted) << why;
    if (conn != nullptr) Inbox closeIt(conn);
  }
}

TEST_F(BrowserTest, JsonRpcAnswersOverlappingCallsAndCarriesEvents) {
  std::atomic<int> quits{0};
  BrowserOptions options;
  options.methods.Quit = [&] { quits++; };
  start(std::move(options));
  SoupWebsocketConnection* conn = connect("http://127.0.0.1:" + std::to_string(server_->port()), cookie(), nullptr);
  ASSERT_NE(conn, nullptr);
  Inbox inbox(conn);

  inbox.send(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion","params":[]})");
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages[0].dump(), R"({"jsonrpc":"2.0","id":1,"result":"1.0.3"})");

  // A slow call does not hold up a quick one sent after it.
  inbox.messages.clear();
  inbox.send(R"({"jsonrpc":"2.0","id":2,"method":"Slow","params":[1500]})");
  inbox.send(R"({"jsonrpc":"2.0","id":3,"method":"Slow","params":[0]})");
  inbox.send(R"({"jsonrpc":"2.0","id":4,"method":"NoSuch","params":[]})");
  inbox.send(R"({"jsonrpc":"2.0","id":5,"method":"shell.quit","params":[]})");
  ASSERT_TRUE(inbox.waitFor(4));
  EXPECT_EQ(inbox.messages.back()["id"], 2) << "the slow call answered before a quick one";
  std::set<int> ids;
  for (const auto& m : inbox.messages) ids.insert(m["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{2, 3, 4, 5}));
  for (const auto& m : inbox.messages) {
    if (m["id"] == 4) {
      EXPECT_EQ(m["error"]["code"], -32601);
    }
  }
  EXPECT_EQ(quits.load(), 1);

  // Events reach every connected page as notifications.
  SoupWebsocketConnection* second = connect("http://127.0.0.1:" + std::to_string(server_->port()), cookie(), nullptr);
  ASSERT_NE(second, nullptr);
  Inbox other(second);
  inbox.messages.clear();
  app_.Emit(app::kEventShareOpen, app::Json::array({"https://app.velto.io/share/abc"}));
  app_.Emit(app::kEventAboutOpen);
  ASSERT_TRUE(inbox.waitFor(2));
  ASSERT_TRUE(other.waitFor(2));
  for (const auto* box : {&inbox, &other}) {
    EXPECT_EQ(box->messages[0].dump(),
              R"({"jsonrpc":"2.0","method":"share:open","params":["https://app.velto.io/share/abc"]})");
    EXPECT_EQ(box->messages[1].dump(), R"({"jsonrpc":"2.0","method":"about:open","params":[]})");
  }
}

// Waits until the process runs at most n threads and maps at most kb of address space; true when
// it does within the deadline.
bool settlesTo(int64_t threads, int64_t kb) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (testing::ThreadCount() <= threads && testing::ProcStatus("VmSize") <= kb) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(BrowserTest, ConnectionsThatComeAndGoLeaveNoThreadsBehind) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  auto cycle = [&](int id) {
    SoupWebsocketConnection* conn = connect(own, cookie(), nullptr);
    if (conn == nullptr) return false;
    Inbox inbox(conn);
    inbox.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"AppVersion","params":[]})");
    return inbox.waitFor(1) && inbox.messages[0].value("result", "") == "1.0.3";
  };
  ASSERT_TRUE(cycle(0));  // the client's and the server's own threads are up
  // Once the pool's idle workers have ended.
  std::this_thread::sleep_for(3s);
  const int64_t threads = testing::ThreadCount();
  const int64_t vmKb = testing::ProcStatus("VmSize");
  constexpr int kCycles = 150;
  for (int i = 1; i <= kCycles; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;
  // Each thread left behind kept its 8 MB stack mapped; the C library's cache of freed stacks
  // may keep a few.
  EXPECT_TRUE(settlesTo(threads, vmKb + 64 * 1024))
      << "threads " << threads << " → " << testing::ThreadCount() << ", VmSize " << vmKb << " kB → "
      << testing::ProcStatus("VmSize") << " kB after " << kCycles << " connections";
}

TEST_F(BrowserTest, MessageNestedTooDeepIsRefusedAndTheConnectionServesOn) {
  start();
  SoupWebsocketConnection* conn = connect("http://127.0.0.1:" + std::to_string(server_->port()), cookie(), nullptr);
  ASSERT_NE(conn, nullptr);
  Inbox inbox(conn);
  // 100 KB, within the message limit.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  inbox.send(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion","params":[)" + deep + "]}");
  inbox.send(R"({"jsonrpc":"2.0","id":2,"method":"AppVersion","params":[]})");
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.messages[0].dump(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params nested deeper than 64 levels"}})");
  EXPECT_EQ(inbox.messages[1].dump(), R"({"jsonrpc":"2.0","id":2,"result":"1.0.3"})");
}

// Local addresses of the TCP sockets in LISTEN state on port, from the kernel's tables.
std::vector<std::string> listeners(const std::string& table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.rfind(':');
    if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
  }
  return out;
}

TEST_F(BrowserTest, ListensOnLoopbackOnly) {
  start();
  EXPECT_EQ(listeners("/proc/net/tcp", server_->port()), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(listeners("/proc/net/tcp6", server_->port()).empty());

  // A port that is taken is reported, not silently replaced.
  BrowserOptions taken;
  taken.port = server_->port();
  ServerThread second(app_, hub_, std::move(taken));
  EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << second.error();
}

}  // namespace
}  // namespace velto::shell
