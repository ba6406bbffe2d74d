/*
 * Checks how a pasted share link becomes a token plus an invite, and how a velto: deep link yields
 * the share link inside it. Both tests walk a table in which a null expectation means refusal. The
 * first also follows process-wide state: the configured server is read from VELTO_API_URL when
 * api::Init runs, and accepted links then move the base URL.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/endpoint.h"
#include "download/links.h"

namespace velto::download {
namespace {

TEST(Links, ResolvingPastedLinks) {
  setenv("VELTO_API_URL", "http://127.0.0.1:9", 1);
  api::Init();
  struct Case {
    const char* text;
    const char* token;  // nullptr: error
    const char* invite;
    const char* error;
  } cases[] = {
      {"  https://app.velto.io/share/AbC%2F?x=1 \n", "AbC%2F", "", nullptr},
      {"https://APP.velto.io:443/x/share/tok?a=1&invite=Jo%20Do&invite=second", "tok", "Jo Do", nullptr},
      {"http://127.0.0.1:9/share/tok?invite=a+b", "tok", "a b", nullptr},
      {"https://app.velto.io/share/tok?invitee=x&invite=", "tok", "", nullptr},
      {"https://app.velto.io/share/tok?invite=%zz", "tok", "", nullptr},
      {"ftp://app.velto.io/share/tok", nullptr, nullptr, "that is not a link"},
      {"share/tok", nullptr, nullptr, "that is not a link"},
      {"https:///share/tok", nullptr, nullptr, "that is not a link"},
      {"https://app.velto.io/review/tok", nullptr, nullptr,
       "that is not a share link. Paste the full link you were sent"},
      {"https://app.velto.io/share/?invite=x", nullptr, nullptr,
       "that is not a share link. Paste the full link you were sent"},
      {"https://Evil.example:8443/share/tok", nullptr, nullptr, "Evil.example is not a velto meeting server"},
  };
  for (const auto& c : cases) {
    auto r = resolveShareLink(c.text);
    if (c.token == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    // The token keeps its percent-encoding (AbC%2F), while the invite is decoded: Jo%20Do and a+b
    // both gain a space, and a malformed %zz leaves it empty.
    EXPECT_EQ(r->Token, c.token) << c.text;
    EXPECT_EQ(r->Invite, c.invite) << c.text;
  }
  // A link selects its server; a refused one leaves the current server alone.
  ASSERT_FALSE(resolveShareLink("http://localhost:9/share/t"));  // same port, other host
  // Hosts are compared without the port. The loop left the default server current, so this link
  // switches back to port 9, not to its own 1234.
  ASSERT_TRUE(resolveShareLink("http://127.0.0.1:1234/share/t"));
  EXPECT_EQ(api::BaseURL(), "http://127.0.0.1:9");
  ASSERT_TRUE(resolveShareLink("https://app.velto.io/share/t"));
  EXPECT_EQ(api::BaseURL(), api::DefaultBaseURL());
  ASSERT_FALSE(resolveShareLink("https://other.example/share/t"));
  EXPECT_EQ(api::BaseURL(), api::DefaultBaseURL());
  unsetenv("VELTO_API_URL");
  api::Init();
}

TEST(Links, DeepLinks) {
  struct Case {
    const char* url;
    const char* share;  // nullptr: not found
  } cases[] = {
      {"velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Ftok%3Finvite%3Dx",
       "https://app.velto.io/share/tok?invite=x"},
      {"VELTO:open?url=https://app.velto.io/share/tok%23files&url=second", "https://app.velto.io/share/tok"},
      {"velto:?url=https%3A%2F%2Fa%2Fshare%2Ft%23a%23b", "https://a/share/t"},
      {"velto://open?url=not%20a%20url%25zz", "not a url%zz"},
      {"velto://open", nullptr},
      {"velto://open?url=", nullptr},
      {"https://app.velto.io/?url=https://app.velto.io/share/tok", nullptr},
      {"velto://open?url=%zz", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = shareFromDeepLink(c.url);
    // Null is handled apart because comparing a string with a null pointer is undefined.
    if (c.share == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(got, c.share) << c.url;
    }
  }
}

}  // namespace
}  // namespace velto::download
