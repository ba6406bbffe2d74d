// Browser mode against a real libsoup client and raw sockets on loopback: the token guards every
// request before any body is read, every answer forbids framing, the WebSocket accepts only the
// page's own origin and caps whole messages, JSON-RPC answers overlapping calls, the App's events
// arrive as notifications, connections that come and go leave no threads behind, a message nested
// too deep is refused, stalled and surplus connections are dropped, and nothing listens beyond
// 127.0.0.1.
#include "shell/browser.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <filesystem>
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
#include "shell/raw_client.h"
#include "shell/soup_client.h"
#include "support/proc_status.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// The server on a thread of its own with its own main context, as the program runs it on its
// main thread; created, driven and destroyed there.
class ServerThread {
 public:
  // Blocks the caller until the server has started or failed. port_, token_, url_, error_ and
  // loop_ are written before the promise is fulfilled and not assigned again, so the getters can
  // read them from the test's thread without a lock. app and hub are captured by reference and
  // must outlive the thread; options is moved into the lambda, which hands it on to Start.
  ServerThread(app::App& app, EventHub& hub, BrowserOptions options) {
    std::promise<void> started;
    thread_ = std::jthread([&, options = std::move(options)]() mutable {
      GMainContext* ctx = g_main_context_new();
      // Pushed before Start, so that whatever the server attaches to the thread-default context
      // lands on ctx, the one context loop_ iterates.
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
      // After a failed Start the loop never runs: the thread goes straight on to the cleanup and
      // ends by itself.
      if (server) g_main_loop_run(loop_);
      // The server is destroyed on the thread that created it, while its context is still pushed
      // and alive. The loop and the context are released only afterwards.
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

  // Can be called twice: after the first join the thread is no longer joinable and the call
  // returns at once. It must come from a thread other than the server's, which cannot join itself.
  // Once it returns, loop_ points to a released loop and must not be used again.
  void Stop() {
    if (!thread_.joinable()) return;
    if (error_.empty()) {
      // A quit called directly from here could come before g_main_loop_run has begun, which would
      // then mark the loop as running and go on forever. Queued as a source on the loop's own
      // context, it is dispatched only once the loop iterates. When Start failed there is no
      // running loop to quit, so only the join is left.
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
  // Created and released on the server's thread; the test's thread uses it only in Stop, before
  // the join.
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::string token_, url_, error_;
};

class BrowserTest : public ::testing::Test {
 protected:
  // Binds the two operations the tests call: AppVersion answers at once with a fixed string, Slow
  // sleeps for as many milliseconds as it is given and returns that number, so a test can choose
  // which answer comes last.
  BrowserTest() : app_(registry_) {
    app_.Bind("AppVersion", [] { return std::string("1.0.3"); });
    app_.Bind("Slow", [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
    // hub_ is a member, so the shared_ptr gets a deleter that does nothing. It therefore does not
    // keep the hub alive either: the sink has to be taken off app_ before hub_ is destroyed.
    app_.SetEventSink(std::shared_ptr<EventHub>(&hub_, [](EventHub*) {}));
    session_ = soup_session_new();
  }
  ~BrowserTest() override {
    // The server goes first: its thread works with app_ and hub_ by reference, and the join in
    // Stop ends that. The sink is cleared next, because hub_ is declared after app_ and so is
    // destroyed before it.
    server_.reset();
    app_.SetEventSink(nullptr);
    g_object_unref(session_);
  }

  // Has to run before base, cookie and connect, which all read server_.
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

  // app_ is constructed from registry_, so registry_ must stay declared before it.
  ingest::sources::Registry registry_;
  app::App app_;
  EventHub hub_;
  SoupSession* session_ = nullptr;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(BrowserTest, EveryRequestNeedsTheTokenOrItsCookie) {
  start();
  ASSERT_EQ(server_->url(), base() + "/?token=" + server_->token());
  // 32 lower-case hex digits of four bits each, 128 bits in all.
  EXPECT_EQ(server_->token().size(), 32u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  // As long as a real token, so a refusal is due to the digits and not to the length. The case
  // with the token's first 31 digits checks the reverse: a correct beginning is not enough.
  const std::string wrong(32, '0');
  struct Case {
    std::string url;
    std::string cookie;
    guint status;
  };
  // A missing file gives 404 only to a client with the cookie. Without a token even paths that
  // exist answer 403, so a stranger cannot tell from the status which files there are.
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
  // HttpOnly hides the cookie from the page's scripts; the browser still sends it along with their
  // requests.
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
  // Atomic because the callback runs on the server's side while the test's thread reads the count.
  std::atomic<int> quits{0};
  BrowserOptions options;
  options.methods.Quit = [&] { quits++; };
  start(std::move(options));
  SoupWebsocketConnection* conn = connect("http://127.0.0.1:" + std::to_string(server_->port()), cookie(), nullptr);
  ASSERT_NE(conn, nullptr);
  Inbox inbox(conn);

  inbox.send(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion","params":[]})");
  ASSERT_TRUE(inbox.waitFor(1));
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(inbox.messages[0].dump(), R"({"jsonrpc":"2.0","id":1,"result":"1.0.3"})");

  // A slow call does not hold up a quick one sent after it.
  inbox.messages.clear();
  // Id 2 sleeps for 1500 ms and the three calls after it have nothing to wait for. Answered one
  // after another, id 2 would come first; it has to come last of the four.
  inbox.send(R"({"jsonrpc":"2.0","id":2,"method":"Slow","params":[1500]})");
  inbox.send(R"({"jsonrpc":"2.0","id":3,"method":"Slow","params":[0]})");
  inbox.send(R"({"jsonrpc":"2.0","id":4,"method":"NoSuch","params":[]})");
  inbox.send(R"({"jsonrpc":"2.0","id":5,"method":"shell.quit","params":[]})");
  ASSERT_TRUE(inbox.waitFor(4));
  EXPECT_EQ(inbox.messages.back()["id"], 2) << "the slow call answered before a quick one";
  std::set<int> ids;
  // Four messages with four different ids mean that each call was answered exactly once; a
  // repeated answer would leave the set one short.
  for (const auto& m : inbox.messages) ids.insert(m["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{2, 3, 4, 5}));
  for (const auto& m : inbox.messages) {
    // -32601 is JSON-RPC's code for a method that does not exist. The unknown name fails its own
    // call only, not its neighbours.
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
  // Both events are emitted from the test's thread, not the server's. The second page has made no
  // call of its own and must still receive them.
  app_.Emit(app::kEventShareOpen, app::Json::array({"https://app.velto.io/share/abc"}));
  app_.Emit(app::kEventAboutOpen);
  ASSERT_TRUE(inbox.waitFor(2));
  ASSERT_TRUE(other.waitFor(2));
  for (const auto* box : {&inbox, &other}) {
    // Checking by index pins the order too: each page sees the events as they were emitted. A
    // notification has no id, and one emitted without arguments still carries an empty params
    // array.
    EXPECT_EQ(box->messages[0].dump(),
              R"({"jsonrpc":"2.0","method":"share:open","params":["https://app.velto.io/share/abc"]})");
    EXPECT_EQ(box->messages[1].dump(), R"({"jsonrpc":"2.0","method":"about:open","params":[]})");
  }
}

// Waits until the process runs at most n threads and maps at most kb of address space; true when
// it does within the deadline.
bool settlesTo(int64_t threads, int64_t kb) {
  // Both figures must be low enough in the same round. They are sampled every 50 ms for up to 20
  // s, because threads end some time after their connection does.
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
    // value gives "" when there is no result, so an error answer makes the cycle return false
    // instead of throwing.
    return inbox.waitFor(1) && inbox.messages[0].value("result", "") == "1.0.3";
  };
  ASSERT_TRUE(cycle(0));  // the client's and the server's own threads are up
  // Once the pool's idle workers have ended.
  std::this_thread::sleep_for(3s);
  // The baseline, taken after the warm-up cycle so that threads which start once and stay are not
  // counted as left behind.
  const int64_t threads = testing::ThreadCount();
  const int64_t vmKb = testing::ProcStatus("VmSize");
  // If every cycle left one 8 MB stack mapped, 150 of them would add about 1200 MB, far beyond the
  // 64 MB (eight stacks) allowed below. The thread count gets no such allowance: it must return to
  // the baseline.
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
  // With the params array itself this nests 50001 levels deep. The next message follows on the
  // same connection without waiting for this answer.
  inbox.send(R"({"jsonrpc":"2.0","id":1,"method":"AppVersion","params":[)" + deep + "]}");
  inbox.send(R"({"jsonrpc":"2.0","id":2,"method":"AppVersion","params":[]})");
  ASSERT_TRUE(inbox.waitFor(2));
  // The error still carries id 1, so the caller can match it to its call. -32602 is JSON-RPC's
  // code for invalid params.
  EXPECT_EQ(inbox.messages[0].dump(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params nested deeper than 64 levels"}})");
  EXPECT_EQ(inbox.messages[1].dump(), R"({"jsonrpc":"2.0","id":2,"result":"1.0.3"})");
}

// Local addresses of the TCP sockets in LISTEN state on port, from the kernel's tables.
std::vector<std::string> listeners(const std::string& table, int port) {
  // A table that cannot be opened gives an empty list, so a machine without IPv6 passes the tcp6
  // check.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // A local column reads like 0100007F:1F90. What follows the last colon is the port in hex,
    // here 0x1F90 = 8080; what precedes it is the address, returned as it stands. State 0A is
    // LISTEN.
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
  // Start fails here, so this thread ends without running a loop and the destructor only joins it.
  ServerThread second(app_, hub_, std::move(taken));
  EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << second.error();
}

}  // namespace
}  // namespace velto::shell

namespace velto::shell {
namespace {

std::string pad(size_t n) {
  return std::string(n, 'x');
}

// A request as it goes over the wire: the request line, then header lines.
std::string request(const std::string& line, const std::vector<std::string>& headers) {
  // The empty line at the end completes the headers: "GET / HTTP/1.1" with one header "Host: a"
  // becomes "GET / HTTP/1.1\r\nHost: a\r\n\r\n". A request meant to stay unfinished has to be
  // written out by hand.
  std::string r = line + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

TEST_F(BrowserTest, RefusesBeforeReadingAnyBody) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::string host = "Host: 127.0.0.1:" + port;
  const std::string withToken = "/?token=" + server_->token();
  const std::string gib = "Content-Length: 1073741824";
  // Each announces a body and sends none of it: an answer means the body was never waited for.
  struct Case {
    std::string what, request;
    int status;
  };
  // The first three cases also announce a body and yet answer 403, so the token, the Host and the
  // sending site are checked before the body is. The last three pass those checks and get 413,
  // even for ten bytes on a GET.
  const std::vector<Case> cases = {
      {"no token", request("POST / HTTP/1.1", {host, gib}), 403},
      {"another Host", request("POST " + withToken + " HTTP/1.1", {"Host: evil.example:" + port, gib}), 403},
      {"another site's page", request("POST " + withToken + " HTTP/1.1", {host, "Sec-Fetch-Site: cross-site", gib}), 403},
      {"a body with the token", request("POST " + withToken + " HTTP/1.1", {host, gib}), 413},
      {"a chunked body with the cookie",
       request("POST / HTTP/1.1", {host, "Cookie: " + cookie(), "Transfer-Encoding: chunked"}), 413},
      {"a body on a GET", request("GET " + withToken + " HTTP/1.1", {host, "Content-Length: 10"}), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const raw::Answer a = raw::Exchange(server_->port(), c.request, 10s);
    EXPECT_EQ(a.status, c.status);
    // The announced body was never read, so the connection cannot carry another request: bytes
    // arriving late would be taken for its beginning.
    EXPECT_TRUE(a.closed) << "the connection stays open";
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
  }
  EXPECT_EQ(get(server_->url()).status, 200u);
}

TEST_F(BrowserTest, EveryAnswerForbidsFramingAndOtherSitesGetNothing) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::string host = "Host: 127.0.0.1:" + port;
  const std::string local = "Host: localhost:" + port;
  const std::string withToken = "/?token=" + server_->token();
  const std::string cookieLine = "Cookie: " + cookie();
  struct Case {
    std::string what, request;
    int status;
    std::string location;
  };
  // Only the two 307 rows expect a location; it keeps the path and the token, so the redirected
  // request passes the check too. localhost without a token gets 403 and no redirect, which shows
  // that the token is checked first.
  const std::vector<Case> cases = {
      {"the token's page", request("GET " + withToken + " HTTP/1.1", {host}), 200, ""},
      {"a typed address", request("GET " + withToken + " HTTP/1.1", {host, "Sec-Fetch-Site: none"}), 200, ""},
      {"the page's own file", request("GET /index.html HTTP/1.1", {host, cookieLine, "Sec-Fetch-Site: same-origin"}),
       200, ""},
      {"a missing file", request("GET /nope.js HTTP/1.1", {host, cookieLine}), 404, ""},
      {"no token", request("GET / HTTP/1.1", {host}), 403, ""},
      {"another method", request("DELETE / HTTP/1.1", {host, cookieLine}), 405, ""},
      // Other ports of 127.0.0.1 are the same site: the strict cookie goes along, so only this
      // header tells such a page (or its frame) from our own.
      {"a page on another port", request("GET / HTTP/1.1", {host, cookieLine, "Sec-Fetch-Site: same-site"}), 403, ""},
      {"a page of another site", request("GET / HTTP/1.1", {host, cookieLine, "Sec-Fetch-Site: cross-site"}), 403, ""},
      // The WebSocket takes only the origin 127.0.0.1: a page opened as localhost goes on there.
      {"the token's page as localhost", request("GET " + withToken + " HTTP/1.1", {local}), 307,
       "http://127.0.0.1:" + port + withToken},
      {"a file as localhost", request("GET /velto/runtime.js?token=" + server_->token() + " HTTP/1.1", {local}), 307,
       "http://127.0.0.1:" + port + "/velto/runtime.js?token=" + server_->token()},
      {"localhost without the token", request("GET / HTTP/1.1", {local}), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const raw::Answer a = raw::Exchange(server_->port(), c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("location"), c.location);
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    const std::string csp = a.header("content-security-policy");
    // The semicolon after 'self' matters: it proves the list of sources ends there, with nothing
    // such as 'unsafe-inline' behind it. The literals are wrapped in std::string because the last
    // part is one, and a braced list needs a single element type.
    for (const std::string& part : {std::string("frame-ancestors 'none'"), std::string("default-src 'none'"),
                                    std::string("script-src 'self';"), std::string("style-src 'self';"),
                                    "connect-src 'self' ws://127.0.0.1:" + port + ";"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
    }
  }
}

// The state of the server's end of a loopback connection, from the kernel's table ("01" is
// established); empty once it is gone.
std::string serverSideState(int serverPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
    // A loopback connection has two rows in the table, one for each end. The server's end is the
    // one with the server's port as local and the client's as remote.
    if (port(local) == serverPort && port(remote) == clientPort) return state;
  }
  return "";
}

// The kernel picks the client's port, and it is what tells one connection's row from another's.
// ntohs turns it into the plain number that the hex in the table parses to.
int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);  // NOLINT
  return ntohs(addr.sin_port);
}

TEST_F(BrowserTest, DropsConnectionsThatStall) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velto-browser-page-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "index.html") << "<!doctype html>";
  constexpr size_t kBig = 32u << 20;
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the server starts. At 32 MiB (33554432 bytes) the answer is too large to vanish into
  // the socket buffers, and sending it has to stall.
  std::ofstream(dir / "big.bin", std::ios::binary) << pad(kBig);
  BrowserOptions options;
  options.files = PageFiles::FromFolder(dir.string());
  // Shortened to one second so that the drops come well within the 20 s the reads below allow.
  options.limits.headers = 1s;
  options.limits.request = 1s;
  start(std::move(options));
  const int port = server_->port();

  const Fd silent = raw::Dial(port);
  const Fd halfHeaders = raw::Dial(port);
  ASSERT_TRUE(raw::Send(halfHeaders.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
  // A client that asks for a large file and never reads it.
  const Fd nonReader = raw::Dial(port, 4096);
  ASSERT_TRUE(raw::Send(nonReader.get(), request("GET /big.bin HTTP/1.1",
                                                 {"Host: 127.0.0.1:" + std::to_string(port), "Cookie: " + cookie()})));

  // Neither client completed its headers: one sent nothing, the other left out the closing empty
  // line. Both are closed without a single byte of answer.
  for (const Fd* fd : {&silent, &halfHeaders}) {
    const raw::Received r = raw::ReadToEnd(fd->get(), 20s);
    EXPECT_TRUE(r.closed) << "an incomplete request is held";
    EXPECT_EQ(r.bytes, "");
  }
  // The wait must come before the read. Reading sooner would empty the client's buffer, the
  // stalled answer would move on, and the time limit would not be what ends it.
  EXPECT_TRUE(iterateUntil([&] { return serverSideState(port, localPort(nonReader.get())) != "01"; }))
      << "an unread answer holds its connection";
  const raw::Received partial = raw::ReadToEnd(nonReader.get(), 20s);
  EXPECT_TRUE(partial.closed);
  // A complete answer would hold the file's 33554432 bytes and its headers on top, so fewer bytes
  // show that it was cut off.
  EXPECT_LT(partial.bytes.size(), kBig);

  // Meanwhile the server serves.
  EXPECT_EQ(get(server_->url()).status, 200u);
  // With an error code remove_all does not throw, so a failed cleanup cannot fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(BrowserTest, OldestUnfinishedConnectionsGiveWayAtTheLimit) {
  BrowserOptions options;
  options.limits.connections = 8;
  options.limits.headers = 10min;  // only the limit closes anything here
  start(std::move(options));
  // With 20 opened and a limit of 8, 12 must close: indexes 0 to 11, the oldest, while 12 to 19
  // stay.
  constexpr size_t kOpened = 20;
  std::vector<Fd> conns;
  for (size_t i = 0; i < kOpened; ++i) conns.push_back(raw::Dial(server_->port()));
  // Looks without waiting or consuming anything: poll has a timeout of 0 and MSG_PEEK leaves the
  // data in place, so it can be called again and again. An idle connection has no event and is
  // skipped; a recv of 0 is an orderly close, a negative one a reset.
  const auto closedOnes = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < conns.size(); ++i) {
      pollfd p{conns[i].get(), POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 0) == 1 && ::recv(conns[i].get(), &c, 1, MSG_PEEK) <= 0) out.push_back(i);
    }
    return out;
  };
  ASSERT_TRUE(iterateUntil([&] { return closedOnes().size() >= kOpened - 8; })) << closedOnes().size();
  const std::vector<size_t> closed = closedOnes();
  // The wait above stops at 12 or more; this rules out that the server closed more than it had to.
  EXPECT_EQ(closed.size(), kOpened - 8);
  for (size_t i : closed) EXPECT_LT(i, kOpened - 8) << "a newer connection gave way before an older one";
  // A real request still gets its turn.
  const raw::Answer a =
      raw::Exchange(server_->port(), request("GET " + std::string("/?token=") + server_->token() + " HTTP/1.1",
                                             {"Host: 127.0.0.1:" + std::to_string(server_->port())}));
  // The eight survivors still hold every place, so the 200 shows that a newcomer is let in at
  // their expense and not turned away.
  EXPECT_EQ(a.status, 200);
}

TEST_F(BrowserTest, WebSocketMessagesAreCappedWholeNotPerFrame) {
  start();
  const std::string port = std::to_string(server_->port());
  // Does the handshake by hand, to control each frame and to offer compression, which the server
  // must leave unanswered. Bytes that arrive right behind the response headers already belong to
  // the first frames, so they go to rest instead of being lost.
  const auto open = [&](std::string* rest) {
    Fd fd = raw::Dial(server_->port());
    EXPECT_TRUE(raw::Send(fd.get(), request("GET /rpc HTTP/1.1",
                                            {"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port,
                                             "Cookie: " + cookie(), "Upgrade: websocket", "Connection: Upgrade",
                                             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"})));
    raw::Received r = raw::ReadUntil(fd.get(), 20s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    const raw::Answer a = raw::Parse(r);
    // EXPECT and not ASSERT: the lambda returns the descriptor, and ASSERT works only in functions
    // that return void.
    EXPECT_EQ(a.status, 101);
    // No compression: a small compressed frame could inflate past any cap.
    EXPECT_EQ(a.header("sec-websocket-extensions"), "");
    *rest = a.body;
    return fd;
  };
  // Server frames until one of kind opcode, or the end.
  const auto next = [](int fd, std::string& buffered, uint8_t opcode) -> std::optional<raw::ServerFrame> {
    // Takes the complete frames already buffered before it reads on; a partial frame stays in
    // buffered for the next round or the next call. Frames of another kind are dropped, and a read
    // that brings nothing, through timeout or close, ends the search with nullopt.
    for (;;) {
      while (auto f = raw::TakeFrame(buffered)) {
        if (f->opcode == opcode) return f;
      }
      const raw::Received more = raw::ReadUntil(fd, 20s, [](const std::string& b) { return !b.empty(); });
      buffered += more.bytes;
      if (more.bytes.empty()) return std::nullopt;
    }
  };

  std::string buffered;
  const Fd ws = open(&buffered);
  // A message in three frames, with a ping between them, is one call.
  ASSERT_TRUE(raw::Send(ws.get(), raw::Frame(false, 1, R"({"jsonrpc":"2.0",)") + raw::Frame(true, 9, "ping") +
                                      raw::Frame(false, 0, R"("id":1,"method":"AppVersion",)") +
                                      raw::Frame(true, 0, R"("params":[]})")));
  // Opcode 1 is text, 0 continues a message and 9 is a ping; the flag marks a message's last
  // frame. A control frame may stand between the pieces without ending the message. The search for
  // opcode 1 passes over the pong.
  auto answer = next(ws.get(), buffered, 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, R"({"jsonrpc":"2.0","id":1,"result":"1.0.3"})");

  // Just under the cap in 64 KiB frames: still one call.
  constexpr size_t kFrame = 64 * 1024;
  const auto fragmented = [&](int id, size_t total) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"AppVersion","params":[],"pad":")";
    // The 2 leaves room for the closing quote and brace, so the message is exactly total bytes
    // long. total must be at least the envelope's length plus 2, or the unsigned subtraction wraps
    // round.
    msg += pad(total - msg.size() - 2) + R"("})";
    std::string frames;
    for (size_t at = 0; at < msg.size(); at += kFrame) {
      // The first frame is text and the later ones continue it; only the last carries the final
      // flag. For 128 * 1024 bytes there are two, at 0 and 65536, and the second is final because
      // 65536 + 65536 reaches 131072.
      frames += raw::Frame(at + kFrame >= msg.size(), at == 0 ? 1 : 0, std::string_view(msg).substr(at, kFrame));
    }
    return frames;
  };
  ASSERT_TRUE(raw::Send(ws.get(), fragmented(2, 128 * 1024)));
  answer = next(ws.get(), buffered, 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->payload.find(R"("id":2)"), std::string::npos) << answer->payload;

  // Over it, in frames each well under the frame limit: the connection ends, unanswered.
  (void)raw::Send(ws.get(), fragmented(3, 10 * kFrame));
  // The server may close before all ten frames are out, so the send's own result says nothing;
  // what counts is how the connection ends.
  const raw::Received end = raw::ReadToEnd(ws.get(), 20s);
  EXPECT_TRUE(end.closed);
  // Appended to what was left over, so that a frame split across the two reads is still whole.
  buffered += end.bytes;
  while (auto f = raw::TakeFrame(buffered)) {
    EXPECT_NE(f->opcode, 1) << "answered: " << f->payload.substr(0, 200);
    if (f->opcode == 8) {
      ASSERT_GE(f->payload.size(), 2u);
      // A close frame begins with its status in two bytes, high byte first: 03 F1 is 3 * 256 + 241
      // = 1009, message too big. Without the casts a signed char would turn F1 negative.
      EXPECT_EQ((static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]), 1009);
    }
  }

  // The server is fine.
  SoupWebsocketConnection* conn = connect("http://127.0.0.1:" + port, cookie(), nullptr);
  ASSERT_NE(conn, nullptr);
  Inbox inbox(conn);
  inbox.send(R"({"jsonrpc":"2.0","id":4,"method":"AppVersion","params":[]})");
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages[0]["result"], "1.0.3");
}

}  // namespace
}  // namespace velto::shell
