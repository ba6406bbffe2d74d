/*
 * Tests URL parsing, cancellable contexts and the HTTP client, the last against a fake platform
 * server started inside the test. ClientTest runs its cases once over plain HTTP and once over
 * TLS, while the tests after it cover certificate trust and an HTTPS proxy. A request goes through
 * Client::Do, which hands over the response head and the body chunks through callbacks and returns
 * the head or an error. An HTTP status such as 403 is a normal result; errors stand for requests
 * that got no answer.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connect_proxy.h"
#include "fake_platform.h"
#include "http/client.h"
#include "http/context.h"
#include "http/url.h"
#include "support/scoped_env.h"

namespace velto::http {
namespace {

using namespace std::chrono_literals;
using velto::testing::ScopedEnv;

// The scheme is lowered from VELTO to velto, and of the two url values the first one wins.
TEST(URL, ParsesOpaqueSchemesAndQueries) {
  auto u = ParseURL("VELTO:open?url=https%3A%2F%2Fa%2Fshare%2Fx&url=second#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "velto");
  EXPECT_EQ(u->Opaque, "open");
  EXPECT_EQ(QueryGet(u->RawQuery, "url"), "https://a/share/x");
  EXPECT_TRUE(u->HasFragment);
  EXPECT_EQ(QueryGet("a=1;b=2&b=3", "b"), "3");  // a pair with ";" is dropped
  // A pair with a broken escape is skipped rather than ending the search, so the second x is
  // found.
  EXPECT_EQ(QueryGet("x=%zz&x=ok", "x"), "ok");
  EXPECT_EQ(QueryGet("a=1", "b"), std::nullopt);
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  // An escape needs two hex digits after the percent sign; a cut-off one is an error, not literal
  // text.
  EXPECT_FALSE(QueryUnescape("%4"));
  // Query escaping writes a space as a plus sign and é as its two UTF-8 bytes, C3 and A9. Path
  // escaping writes the space as %20, because a plus sign in a path is just a plus.
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}
// A relative reference replaces the last segment of the base path, so resource/1 against
// /whip/endpoint gives /whip/resource/1. With ../r against /whip the result is /r, and the base's
// query x=1 is not carried over.
TEST(URL, ResolvesLocationsAndKnowsLoopback) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://a.example/whip/endpoint", "/whip/resource/1", "https://a.example/whip/resource/1"},
      {"https://a.example/whip/endpoint", "resource/1", "https://a.example/whip/resource/1"},
      {"https://a.example/whip", "https://b.example/r/2", "https://b.example/r/2"},
      {"http://127.0.0.1:8080/whip?x=1", "../r", "http://127.0.0.1:8080/r"},
  };
  for (auto& c : cases) {
    auto r = ResolveURL(c.base, c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(*r, c.want);
  }
  // A Location the parser refuses is no target, whatever a lenient resolver would make of it.
  EXPECT_FALSE(ResolveURL("https://a.example/whip", "https://b example/r"));
  EXPECT_FALSE(ResolveURL("https://a.example/whip", "/r/%zz"));
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.3.2.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  // The name must match as a whole; a prefix match would take a remote host for the local machine.
  EXPECT_FALSE(IsLoopbackHost("localhost.example.com"));
}

// Where parsers disagree about the host, a credential bound to one origin could reach another:
// such URLs have no host at all here.
TEST(URL, AmbiguousHostsAreRefused) {
  // An origin has its host in lower case and its port written out, so App.Example:443 and
  // app.example compare equal under https, and plain http gets 80. The opaque velto URL names no
  // host either, yet it parses.
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"https://App.Example:443/x", "https://app.example:443"},
      {"http://[::1]:9/q", "http://[::1]:9"},
      {"http://user:pw@10.0.0.1/x", "http://10.0.0.1:80"},
      {"http://a.example\\@b.example/", nullptr},
      {"http://a@b@c.example/", nullptr},
      {"http://a b.example/", nullptr},
      {"http://a.example:99999/", nullptr},
      {"http://[::1/", nullptr},
      {"velto:open?url=x", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    if (c.origin == nullptr) {
      // The message is only evaluated when the check fails, which is when u holds a URL whose host
      // can be printed.
      EXPECT_FALSE(u) << c.url << " -> " << u->Host;
      continue;
    }
    ASSERT_TRUE(u) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->Origin(), c.origin) << c.url;
  }
}

TEST(Context, CancelDeadlineAndSleep) {
  auto [ctx, cancel] = Context::WithCancel(Context{});
  // The child has an hour of its own, so within this test only the parent's cancel can end it, and
  // Err has to say cancelled rather than deadline exceeded.
  const Context child = Context::WithTimeout(ctx, 1h);
  EXPECT_FALSE(child.Done());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.Sleep(10s));  // woken by the parent's cancel
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(child.Err().Is(kCanceled));

  // Here nobody cancels: the context's own 30 ms cut the ten-second sleep short, and the error
  // names the deadline.
  const Context short_ = Context::WithTimeout(Context{}, 30ms);
  EXPECT_FALSE(short_.Sleep(10s));
  EXPECT_TRUE(short_.Err().Is(kDeadlineExceeded));
  // Sleep returns true only when the full time has passed; a plain Context has nothing that could
  // end it.
  EXPECT_TRUE(Context{}.Sleep(1ms));

  // A thread's own stop token ends a context made from it, and the children made after.
  std::jthread worker([](const std::stop_token&) {});
  // The worker's function returns at once, but the jthread keeps its stop state, so request_stop
  // still reaches the context.
  const auto [fromThread, unused] = Context::WithCancel(Context(worker.get_stop_token()));
  EXPECT_FALSE(fromThread.Done());
  worker.request_stop();
  EXPECT_TRUE(fromThread.Done());
  EXPECT_TRUE(fromThread.Err().Is(kCanceled));
  EXPECT_FALSE(fromThread.Sleep(10s));
}

// The parameter says whether the server speaks TLS. Each test gets a fresh server with one share,
// tok, locked by the password pw.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = fake::Server::Start({.tls = GetParam()});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    server->AddShare("tok", {.pages = {{{"files", nlohmann::json::array()}}}, .password = "pw"});
  }
  // The server's certificate is not in the system's trust store, so the client has to be given its
  // CA file.
  ClientOptions opts() const { return {.caFile = server->CAFile()}; }

  Result<Head> get(const Client& c, const std::string& path, std::string* body = nullptr,
                   const Context& ctx = {}) {
    Request r;
    r.url = server->BaseURL() + path;
    return c.Do(ctx, r, nullptr, [body](std::string_view chunk) -> Result<bool> {
      // Chunks are appended, so a caller that reuses a string for a second request has to clear it
      // first.
      if (body != nullptr) body->append(chunk);
      return true;
    });
  }
  std::unique_ptr<fake::Server> server;
};

TEST_P(ClientTest, CookiesPersistPerClientAndRedirectsAreNotFollowed) {
  // The same client makes the requests up to the redirect check, because the access cookie lives
  // in its jar: 403 before the password is posted, 200 after.
  Client c(opts());
  std::string body;
  auto locked = get(c, "/api/share/manifest?share=tok", &body);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_EQ(locked->status, 403);
  EXPECT_EQ(locked->statusLine, "403 Forbidden");

  Request access;
  access.method = "POST";
  access.url = server->BaseURL() + "/api/share/access";
  access.body = R"({"share":"tok","password":"pw"})";
  access.headers.emplace_back("Content-Type", "application/json");
  auto granted = c.Do({}, access, nullptr, nullptr);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 200);
  EXPECT_NE(granted->Get("set-cookie"), "");

  auto open = get(c, "/api/share/manifest?share=tok");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);

  Client fresh(opts());  // a new client has an empty jar
  EXPECT_EQ(get(fresh, "/api/share/manifest?share=tok")->status, 403);

  server->WithFaults([](fake::Faults& f) { f.redirectPrefix = "/api/"; });
  auto moved = get(c, "/api/share/manifest?share=tok");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Get("Location"), server->BaseURL() + "/elsewhere");
  // The redirect points at the same server, so a client that followed it would show up in this
  // count.
  EXPECT_EQ(server->Count("/elsewhere"), 0);
}

// HTTP/2 status lines never carry a reason phrase; error texts still name the status in words.
TEST_P(ClientTest, StatusLineWithoutReasonGetsTheRegisteredPhrase) {
  // 599 has no registered phrase, so the line is the bare number.
  const std::vector<std::pair<int, std::string>> cases = {{409, "409 Conflict"},
                                                          {422, "422 Unprocessable Entity"},
                                                          {503, "503 Service Unavailable"},
                                                          {599, "599"}};
  Client c(opts());
  for (const auto& [status, line] : cases) {
    // The canned answer sets a status and no reason, so the words in the status line must come
    // from the client.
    server->WithFaults([status = status](fake::Faults& f) { f.canned["/api/"] = {.status = status}; });
    auto r = get(c, "/api/share/manifest?share=tok");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->statusLine, line);
  }
}

TEST_P(ClientTest, CancellingAbortsASlowRequestPromptly) {
  // The head is held back for 5 s and the cancel comes after 100 ms, so a result within 1 s shows
  // that the wait was cut short.
  server->WithFaults([](fake::Faults& f) { f.headDelay = 5s; });
  Client c(opts());
  auto [ctx, cancel] = Context::WithCancel(Context{});
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get(c, "/api/share/manifest?share=tok&sig=secret", nullptr, ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_LT(took, 1s);
  // Error texts may end up in logs, so the query with its sig value must not appear in them.
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos);
}

// Bool yields false and then true, which the name function turns into plain and tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ClientTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "tls" : "plain"; });

TEST(ClientTLS, UntrustedCertificateIsRefused) {
  auto s = fake::Server::Start({.tls = true});
  ASSERT_TRUE(s);
  Client c;  // system trust store only
  Request r;
  r.url = (*s)->BaseURL() + "/api/share/manifest?share=x";
  auto res = c.Do({}, r, nullptr, nullptr);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("certificate"), std::string::npos) << res.error().Message();
}


// A folder in OpenSSL's hashed layout holding the one certificate of pem.
std::filesystem::path hashedCertDir(const std::string& pem) {
  // The checks in this function are EXPECT with an early return, since ASSERT only works in
  // functions returning void.
  FILE* f = std::fopen(pem.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EXPECT_NE(cert, nullptr);
  if (cert == nullptr) return {};
  const unsigned long hash = X509_subject_name_hash(cert);
  X509_free(cert);
  std::string tmpl = (std::filesystem::temp_directory_path() / "velto-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, so the folder's real name can be read only
  // after this call.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  // OpenSSL finds a certificate by a file name made of its subject hash in eight hex digits and a
  // counter. A hash of 0x1a2b would give 00001a2b.0, and without the padding the lookup would miss
  // it.
  std::filesystem::copy_file(pem, dir / fmt::format("{:08x}.0", hash));
  return dir;
}

// A private platform's CA is named the way OpenSSL's tools take it, for the whole program.
TEST(ClientTLS, TrustAnchorsFromTheEnvironment) {
  auto s = fake::Server::Start({.tls = true});
  ASSERT_TRUE(s);
  const std::string pem = (*s)->CAFile();
  const std::filesystem::path dir = hashedCertDir(pem);
  // The two variables are tried one at a time, then neither, which must be refused; this shows
  // that the trust came from the variable.
  struct Case {
    const char* file;
    const char* dir;
    bool trusted;
  } cases[] = {
      {pem.c_str(), nullptr, true},
      {nullptr, dir.c_str(), true},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv certs("SSL_CERT_DIR", c.dir);
    Client client;  // reads both when made
    Request r;
    r.url = (*s)->BaseURL() + "/api/share/manifest?share=x";
    auto res = client.Do({}, r, nullptr, nullptr);
    EXPECT_EQ(res.ok(), c.trusted) << (c.file != nullptr ? c.file : "") << (c.dir != nullptr ? c.dir : "")
                                   << (res ? "" : res.error().Message());
    if (res) {
      // The share does not exist, so a 404 proves that the handshake passed and the server itself
      // answered.
      EXPECT_EQ(res->status, 404);
    }
  }
  std::filesystem::remove_all(dir);
}

// Behind an HTTPS proxy the tunnel's "200 Connection established" comes first; the caller must
// see only the server's own answer, whatever its status.
TEST(ClientProxy, OnlyTheServersAnswerIsJudged) {
  auto s = fake::Server::Start({.tls = true});
  ASSERT_TRUE(s);
  auto proxy = fake::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  (*s)->WithFaults([](fake::Faults& f) {
    f.canned["/blob/"] = {403, "Forbidden", R"({"error":"expired"})"};
  });
  ScopedEnv https("https_proxy", (*proxy)->URL().c_str());
  // An inherited exemption list could cover the server's host and send the requests past the
  // proxy, so both spellings are overridden.
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  Client client({.caFile = (*s)->CAFile()});
  for (const char* path : {"/blob/x?sig=1", "/api/share/manifest?share=none"}) {
    // Collects the status of each head given to the callback. Had the tunnel's answer slipped
    // through, the first path would give 200 and 403 instead of 403 alone.
    std::vector<int> judged;
    std::string body;
    Request r;
    r.url = (*s)->BaseURL() + path;
    auto res = client.Do(
        {}, r,
        [&](const Head& h) -> Status {
          judged.push_back(h.status);
          return Ok();
        },
        [&](std::string_view chunk) -> Result<bool> {
          body += chunk;
          return true;
        });
    ASSERT_TRUE(res) << res.error().Message();
    // The second character tells the paths apart: b for the canned 403 under /blob/, a for the
    // unknown share's 404.
    EXPECT_EQ(res->status, path[1] == 'b' ? 403 : 404) << path;
    EXPECT_EQ(judged, std::vector<int>{res->status}) << path;
    EXPECT_NE(body.find(path[1] == 'b' ? "expired" : "share_not_found"), std::string::npos) << body;
  }
  // Both requests may share one tunnel, so one is enough to show that the proxy was used.
  EXPECT_GE((*proxy)->Tunnels(), 1);
}

}  // namespace
}  // namespace velto::http
