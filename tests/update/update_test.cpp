// The update check against the stand-in update host over TLS on loopback: which build is
// offered, which download address reaches the page, and how each failure reads.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fake_platform.h"
#include "update/update.h"

namespace velto::update {
namespace {

// Newer(a, b) is true only if both have exactly three dot-separated numbers and a is the higher.
// The parts compare as numbers, not text, so 1.0.10 beats 1.0.9 and 01.0.4 still counts as 1.0.4.
// A string of another shape gives false even where it looks higher, as 1.1 and 2.0.0-beta do here.
TEST(Newer, ComparesThreeNumberVersionsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.0.10", "1.0.9", true},   {"1.0.3", "1.0.3", false},     {"1.1", "1.0.3", false},
      {"2.0.0-beta", "1.0.3", false}, {"1.0.4", "1.0", false},    {"1.0.2", "1.0.3", false},
      {"2.0.0", "1.9.9", true},    {"1.10.0", "1.9.99", true},    {"01.0.4", "1.0.3", true},
      {"1.0.4.1", "1.0.3", false}, {"1..4", "1.0.3", false},      {"-1.0.4", "1.0.3", false},
      {"1.0.+4", "1.0.3", false},  {"", "1.0.3", false},          {"1.0.4 ", "1.0.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

class CheckTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies may use server_ without a
  // null check.
  void SetUp() override {
    auto s = fake::Server::Start({.tls = true});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  Options opts() const { return {.host = server_->BaseURL(), .caFile = server_->CAFile()}; }
  std::string download(const std::string& name) const { return server_->BaseURL() + "/app/" + name; }
  // Takes the x86 address before the arm one, though the JSON names arm64 first. Both are plain
  // strings, so swapped arguments would still compile.
  void publish(const std::string& version, const std::string& x86, const std::string& arm) {
    server_->SetLatest(
        nlohmann::json{{"version", version}, {"released", "2026-10-01"}, {"arm64", arm}, {"x86_64", x86}}.dump());
  }
  std::unique_ptr<fake::Server> server_;
};

TEST_F(CheckTest, OffersTheDownloadOfThisArchitectureOnlyWhenNewer) {
  struct Case {
    const char* latest;
    const char* arch;
    bool available;
    const char* file;  // expected download, "" for none
  } cases[] = {
      {"1.0.4", "INTEL", true, "velto-monitor_1.0.4_amd64.deb"},
      {"1.0.4", "ARM", true, "velto-monitor_1.0.4_arm64.deb"},
      {"1.0.3", "INTEL", false, "velto-monitor_1.0.3_amd64.deb"},
      {"1.0.2", "INTEL", false, "velto-monitor_1.0.2_amd64.deb"},
      {"1.1", "INTEL", false, "velto-monitor_1.1_amd64.deb"},
  };
  for (const auto& c : cases) {
    const std::string v = c.latest;
    publish(v, download("velto-monitor_" + v + "_amd64.deb"), download("velto-monitor_" + v + "_arm64.deb"));
    // 1.0.3 plays the running build in each case. The address is filled in even when nothing newer
    // is available, so Available alone tells whether there is an update.
    auto r = Check(opts(), "1.0.3", c.arch);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Current, "1.0.3");
    EXPECT_EQ(r->Latest, v);
    EXPECT_EQ(r->Released, "2026-10-01");
    EXPECT_EQ(r->Available, c.available) << v << " " << c.arch;
    EXPECT_EQ(r->URL, download(c.file)) << v << " " << c.arch;
  }
  // One manifest request per Check: five cases, five requests.
  EXPECT_EQ(server_->Count("/app/latest.json"), 5);
}

TEST_F(CheckTest, DownloadOutsideTheHostsAppFolderNeverReachesThePage) {
  const std::string base = server_->BaseURL();
  // In order: another host, the right host but another folder, the right address over http
  // (substr(5) drops "https" and keeps "://" and the rest), a host name that merely begins with
  // the base address, and no address. The fourth would pass a prefix test that left out the slash
  // after the host.
  for (const std::string& url : {std::string("https://evil.example/app/x.deb"), base + "/other/x.deb",
                                 "http" + base.substr(5) + "/app/x.deb", base + ".evil.example/app/x.deb",
                                 std::string()}) {
    publish("9.0.0", url, download("ok.deb"));
    auto r = Check(opts(), "1.0.3", "INTEL");
    ASSERT_TRUE(r) << r.error().Message();
    // 9.0.0 is newer than 1.0.3, so only the refused address can make this false. The latest
    // version is still reported.
    EXPECT_FALSE(r->Available) << url;
    EXPECT_EQ(r->URL, "") << url;
    EXPECT_EQ(r->Latest, "9.0.0");
  }
}

TEST_F(CheckTest, FailuresAreErrors) {
  // Nothing published yet.
  auto r = Check(opts(), "1.0.3", "INTEL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "manifest: http 404");

  for (const std::string& body : {std::string("{\"version\": "), std::string("<html>maintenance</html>"),
                                  std::string("[\"1.0.4\"]"), std::string("{\"version\": 104}"),
                                  // Only the first 64 KiB are read: the rest of the object is cut off.
                                  "{\"released\": \"" + std::string(70000, 'x') + "\", \"version\": \"1.0.4\"}"}) {
    server_->SetLatest(body);
    auto bad = Check(opts(), "1.0.3", "INTEL");
    EXPECT_FALSE(bad) << body.substr(0, 40);
    // error() may be read only on a failed result. Skipping on lets the remaining bodies run.
    if (!bad) continue;
    EXPECT_TRUE(bad.error().Message().starts_with("manifest: ")) << bad.error().Message();
  }

  // The canned body is valid JSON, so the failure has to come from the status.
  server_->WithFaults([](fake::Faults& f) { f.canned["/app/"] = {.status = 503, .reason = "Busy", .body = "{}"}; });
  auto busy = Check(opts(), "1.0.3", "INTEL");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "manifest: http 503");
}

TEST_F(CheckTest, HostDownOrNotHttpsIsAnError) {
  // Taken before the reset, because opts() reads server_.
  const Options o = opts();
  server_.reset();  // nothing listens on its port any more
  auto down = Check(o, "1.0.3", "INTEL");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("127.0.0.1"), std::string::npos) << down.error().Message();

  auto plain = Check({.host = "http://127.0.0.1:9"}, "1.0.3", "INTEL");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "update host http://127.0.0.1:9 does not use https");
}

TEST_F(CheckTest, TheServersCertificateIsVerified) {
  publish("1.0.4", download("a.deb"), download("b.deb"));
  // The same kind of manifest is accepted when caFile is given, so the missing CA file is what
  // makes this check fail.
  auto r = Check({.host = server_->BaseURL()}, "1.0.3", "INTEL");  // the system's trust anchors only
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace velto::update
