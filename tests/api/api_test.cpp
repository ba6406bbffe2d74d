#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "api/endpoint.h"
#include "api/url.h"
#include "connect_proxy.h"
#include "fake_platform.h"

namespace velto::api {
namespace {

using namespace std::chrono_literals;

class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (value != nullptr) {
      setenv("VELTO_API_URL", value, 1);
    } else {
      unsetenv("VELTO_API_URL");
    }
    Init();
  }
  ~EnvGuard() {
    unsetenv("VELTO_API_URL");
    Init();
  }
};

TEST(URL, HostOfIgnoresCaseAndPortAndRejectsGarbage) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://App.Velto.IO:8443/share/x", "app.velto.io"},
      {"http://[::1]:8080/", "::1"},
      {"http://user:pw@host.example/", "host.example"},
      {"not a url", ""},
      {"http://host:port/", ""},
      {"http://bad host/", ""},
      {"https://a\x01.example/", ""},
      {"https://x/%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.url), c.host) << c.url;
}

TEST(URL, ParsesOpaqueSchemesAndQueries) {
  auto u = ParseURL("VELTO:open?url=https%3A%2F%2Fa%2Fshare%2Fx&url=second#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "velto");
  EXPECT_EQ(u->Opaque, "open");
  EXPECT_EQ(QueryGet(u->RawQuery, "url"), "https://a/share/x");
  EXPECT_TRUE(u->HasFragment);
  EXPECT_EQ(QueryGet("a=1;b=2&b=3", "b"), "3");  // a pair with ";" is dropped
  EXPECT_EQ(QueryGet("x=%zz&x=ok", "x"), "ok");
  EXPECT_EQ(QueryGet("a=1", "b"), std::nullopt);
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_FALSE(QueryUnescape("%4"));
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Endpoint, OverrideRules) {
  struct Case {
    const char* env;
    const char* base;  // current base URL after start-up
    bool rejected;
  } cases[] = {
      {"http://localhost:8080/", "http://localhost:8080", false},
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api", false},
      {"http://[::1]:9", "http://[::1]:9", false},
      {"https://staging.example.com//", "https://staging.example.com", false},
      {"http://staging.example.com", nullptr, true},
      {"ftp://localhost", nullptr, true},
      {"::not a url", nullptr, true},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EnvGuard env(c.env);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(BaseURL(), c.base != nullptr ? c.base : DefaultBaseURL()) << c.env;
    EXPECT_EQ(err.find("VELTO_API_URL rejected (https, or http on loopback, required)") != std::string::npos,
              c.rejected)
        << c.env << ": " << err;
  }
}

TEST(Endpoint, WhipOverrideTakesHttpsOrLoopbackOnly) {
  constexpr const char* kBuiltIn = "https://live.example/w";
  struct Case {
    const char* env;
    const char* url;  // nullptr: the built-in one
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"https://ingest.example.com/whip", "https://ingest.example.com/whip"},
      {"http://127.0.0.1:41234/whip", "http://127.0.0.1:41234/whip"},
      {"http://127.3.2.1:9/whip", "http://127.3.2.1:9/whip"},  // all of 127.0.0.0/8 is loopback
      {"http://[::1]:9/whip", "http://[::1]:9/whip"},
      {"http://LocalHost:9/whip", "http://LocalHost:9/whip"},
      {"http://ingest.example.com/whip", nullptr},
      {"http://128.0.0.1/whip", nullptr},
      {"http://127.0.0.1.example.com/whip", nullptr},
      {"ws://127.0.0.1/whip", nullptr},
      {"https:///whip", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      setenv("VELTO_WHIP_URL", c.env, 1);
    } else {
      unsetenv("VELTO_WHIP_URL");
    }
    testing::internal::CaptureStderr();
    const std::string got = WhipURL(kBuiltIn);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.url != nullptr ? c.url : kBuiltIn) << (c.env ? c.env : "(unset)");
    const bool rejected = c.env != nullptr && *c.env != '\0' && c.url == nullptr;
    EXPECT_EQ(err.find("VELTO_WHIP_URL rejected (https, or http on loopback, required)") != std::string::npos,
              rejected)
        << c.env << ": " << err;
  }
  unsetenv("VELTO_WHIP_URL");
}

TEST(Endpoint, LinksSwitchBetweenDefaultAndOverride) {
  EnvGuard env("https://Staging.Example.com:8443/");
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
  ASSERT_TRUE(UseEndpointFor(hostOf(DefaultBaseURL())));
  EXPECT_EQ(BaseURL(), DefaultBaseURL());
  ASSERT_TRUE(UseEndpointFor("STAGING.example.COM"));
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
  auto refused = UseEndpointFor("Evil.Example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Evil.Example is not a velto meeting server");
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
}

TEST(Context, CancelDeadlineAndSleep) {
  auto [ctx, cancel] = Context::WithCancel(Context{});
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

  const Context short_ = Context::WithTimeout(Context{}, 30ms);
  EXPECT_FALSE(short_.Sleep(10s));
  EXPECT_TRUE(short_.Err().Is(kDeadlineExceeded));
  EXPECT_TRUE(Context{}.Sleep(1ms));
}

class ClientTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = fake::Server::Start({.tls = GetParam()});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    server->AddShare("tok", {.pages = {{{"files", nlohmann::json::array()}}}, .password = "pw"});
  }
  ClientOptions opts() const { return {.caFile = server->CAFile()}; }

  Result<Head> get(const Client& c, const std::string& path, std::string* body = nullptr,
                   const Context& ctx = {}) {
    Request r;
    r.url = server->BaseURL() + path;
    return c.Do(ctx, r, nullptr, [body](std::string_view chunk) -> Result<bool> {
      if (body != nullptr) body->append(chunk);
      return true;
    });
  }
  std::unique_ptr<fake::Server> server;
};

TEST_P(ClientTest, CookiesPersistPerClientAndRedirectsAreNotFollowed) {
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
  EXPECT_EQ(server->Count("/elsewhere"), 0);
}

// HTTP/2 status lines never carry a reason phrase; error texts still name the status in words.
TEST_P(ClientTest, StatusLineWithoutReasonGetsTheRegisteredPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {{409, "409 Conflict"},
                                                          {422, "422 Unprocessable Entity"},
                                                          {503, "503 Service Unavailable"},
                                                          {599, "599"}};
  Client c(opts());
  for (const auto& [status, line] : cases) {
    server->WithFaults([status = status](fake::Faults& f) { f.canned["/api/"] = {.status = status}; });
    auto r = get(c, "/api/share/manifest?share=tok");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->statusLine, line);
  }
}

TEST_P(ClientTest, CancellingAbortsASlowRequestPromptly) {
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
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ClientTest, testing::Bool(),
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

// Sets (or, for nullptr, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder in OpenSSL's hashed layout holding the one certificate of pem.
std::filesystem::path hashedCertDir(const std::string& pem) {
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
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::copy_file(pem, dir / fmt::format("{:08x}.0", hash));
  return dir;
}

// A private platform's CA is named the way OpenSSL's tools take it, for the whole program.
TEST(ClientTLS, TrustAnchorsFromTheEnvironment) {
  auto s = fake::Server::Start({.tls = true});
  ASSERT_TRUE(s);
  const std::string pem = (*s)->CAFile();
  const std::filesystem::path dir = hashedCertDir(pem);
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
  (*s)->WithFaults([](fake::Faults& f) { f.canned["/blob/"] = {403, "Forbidden", R"({"error":"expired"})"}; });
  ScopedEnv https("https_proxy", (*proxy)->URL().c_str());
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  Client client({.caFile = (*s)->CAFile()});
  for (const char* path : {"/blob/x?sig=1", "/api/share/manifest?share=none"}) {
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
    EXPECT_EQ(res->status, path[1] == 'b' ? 403 : 404) << path;
    EXPECT_EQ(judged, std::vector<int>{res->status}) << path;
    EXPECT_NE(body.find(path[1] == 'b' ? "expired" : "share_not_found"), std::string::npos) << body;
  }
  EXPECT_GE((*proxy)->Tunnels(), 1);
}

}  // namespace
}  // namespace velto::api
