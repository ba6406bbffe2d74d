/*
 * Checks which environment overrides the endpoint code accepts, which it refuses with a message on
 * stderr, and how it matches host names. Most tests walk a table: each row sets a variable,
 * captures stderr, and compares both the resulting URL and the presence of the rejection text. The
 * base URL is process-wide state set up by Init, so its tests go through EnvGuard; WhipURL and
 * UpdateHost are tested by setting their variables directly before each call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/endpoint.h"

namespace velto::api {
namespace {

// Sets VELTO_API_URL, or unsets it for null, and runs Init so that the endpoint state follows. The
// destructor unsets the variable and runs Init again, so the next row or test starts from the
// default; checks must therefore run while the guard lives.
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

// User info, port and IPv6 brackets are not part of the host. One bad piece spoils the whole URL:
// "%zz" in the path already gives "".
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
    // Capture has to begin before the guard exists, because its constructor runs Init, which
    // prints the rejection.
    testing::internal::CaptureStderr();
    EnvGuard env(c.env);
    const std::string err = testing::internal::GetCapturedStderr();
    // Trailing slashes are dropped, but a path such as /api stays; a refused override falls back
    // to the default.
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
    // Unset and empty both mean no override and must stay silent; only a non-empty value that fell
    // back to the built-in URL counts as rejected.
    const bool rejected = c.env != nullptr && *c.env != '\0' && c.url == nullptr;
    EXPECT_EQ(err.find("VELTO_WHIP_URL rejected (https, or http on loopback, required)") != std::string::npos,
              rejected)
        << c.env << ": " << err;
  }
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("VELTO_WHIP_URL");
}

TEST(Endpoint, UpdateHostFromTheEnvironmentOnlyOverHttps) {
  constexpr const char* kBuiltIn = "https://download.example.com";
  struct Case {
    const char* env;
    const char* host;  // nullptr: the built-in host
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"https://updates.example.com", "https://updates.example.com"},
      {"http://127.0.0.1:8080", nullptr},  // the download prefix is https, so the host must be too
      {"https:///app", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      setenv("VELTO_UPDATE_HOST", c.env, 1);
    } else {
      unsetenv("VELTO_UPDATE_HOST");
    }
    testing::internal::CaptureStderr();
    const std::string got = UpdateHost(kBuiltIn);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.host != nullptr ? c.host : kBuiltIn) << (c.env ? c.env : "(unset)");
    // Plain http on loopback is among the rejected values here, unlike for the WHIP override.
    const bool rejected = c.env != nullptr && *c.env != '\0' && c.host == nullptr;
    EXPECT_EQ(err.find("VELTO_UPDATE_HOST rejected (an https URL required)") != std::string::npos, rejected)
        << c.env << ": " << err;
  }
  unsetenv("VELTO_UPDATE_HOST");
}

TEST(Endpoint, LinksSwitchBetweenDefaultAndOverride) {
  // Hosts match without regard to case, while the base URL keeps the override's own spelling and
  // port.
  EnvGuard env("https://Staging.Example.com:8443/");
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
  ASSERT_TRUE(UseEndpointFor(hostOf(DefaultBaseURL())));
  EXPECT_EQ(BaseURL(), DefaultBaseURL());
  ASSERT_TRUE(UseEndpointFor("STAGING.example.COM"));
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
  auto refused = UseEndpointFor("Evil.Example");
  // An assertion and not an expectation, since the next line reads the error, which exists only on
  // failure.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Evil.Example is not a velto meeting server");
  // A refused host leaves the endpoint chosen before it in place.
  EXPECT_EQ(BaseURL(), "https://Staging.Example.com:8443");
}
}  // namespace
}  // namespace velto::api
