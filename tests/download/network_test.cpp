// Downloads over the networks users have: through an office's HTTPS proxy (the tunnel's own
// "200 Connection established" must never be taken for the server's answer), with the platform's
// CA named by SSL_CERT_FILE, and from a server that stops sending (the file fails, the queue goes
// on).
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <thread>

#include "connect_proxy.h"
#include "download/fixture.h"
#include "support/scoped_env.h"

namespace velto::download::testing {
namespace {

class NetworkTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    dl.reset();
    start(true);
    // The platform's certificate is trusted only through the variable users set for a private CA.
    env.Set("SSL_CERT_FILE", server->CAFile());
    dl = std::make_unique<Downloader>(http::ClientOptions{.caFile = "", .lowSpeedTime = 1s});
  }
  void TearDown() override {
    PlatformTest::TearDown();
    proxy.reset();
  }
  void useProxy() {
    auto p = fake::ConnectProxy::Start();
    ASSERT_TRUE(p) << p.error().Message();
    proxy = std::move(*p);
    for (const char* v : {"https_proxy", "HTTPS_PROXY"}) env.Set(v, proxy->URL());
    for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(v, std::nullopt);
  }
  Progress runAll(const std::vector<std::string>& ids, Recorder& rec) {
    // A run is still "running" for a moment after its last record: wait for it to end.
    Status st = dl->Start(dest.string(), ids, rec.fn());
    for (int i = 0; i < 500 && !st && st.error().Message() == "a transfer is already running"; ++i) {
      std::this_thread::sleep_for(10ms);
      st = dl->Start(dest.string(), ids, rec.fn());
    }
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {};
    return rec.waitFor({"finished"}, 120s);
  }

  std::unique_ptr<fake::ConnectProxy> proxy;
  velto::testing::ScopedEnv env;  // back as it was once the test's fixture is gone
};

TEST_F(NetworkTest, AResumeThroughAProxyContinuesThePartialFile) {
  useProxy();
  constexpr std::int64_t size = 1 << 20;
  share({file("a", "a.bin", size)});
  blob("a", size);
  open();
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {300000}; });
  Recorder first;
  EXPECT_EQ(runAll({"a"}, first).Index, 0);
  ASSERT_FALSE(fs::exists(dest / "a.bin"));

  Recorder second;
  EXPECT_EQ(runAll({"a"}, second).Index, 1);
  EXPECT_TRUE(holds(dest / "a.bin", "a", size));
  const auto log = server->Log();
  const auto last = std::find_if(log.rbegin(), log.rend(), [](const auto& l) { return l.target.starts_with("/blob/"); });
  ASSERT_NE(last, log.rend());
  EXPECT_EQ(last->range, "bytes=300000-");  // continued, not started over
  EXPECT_GE(proxy->Tunnels(), 1);
  EXPECT_EQ(tree(dest), std::vector<std::string>{"a.bin"});
}

TEST_F(NetworkTest, AnExpiredAddressThroughAProxyIsNeverSavedAsTheFile) {
  useProxy();
  // Without a size nothing else would notice that the body is the server's error text.
  share({file("u", "u.bin", 0), file("k", "k.bin", 5000)});
  blob("u", 5000);
  blob("k", 5000);
  open();
  server->WithFaults([](fake::Faults& f) { f.expireNextAddresses = 4; });  // the retry expires too
  Recorder rec;
  EXPECT_EQ(runAll({"u", "k"}, rec).Index, 0);
  EXPECT_EQ(rec.withState("failed").size(), 2U);
  EXPECT_TRUE(rec.withState("done").empty());
  EXPECT_FALSE(fs::exists(dest / "u.bin"));
  EXPECT_FALSE(fs::exists(dest / "k.bin"));
  for (const auto& f : tree(dest)) EXPECT_EQ(slurp(dest / f).find("signature expired"), std::string::npos) << f;
  EXPECT_GE(proxy->Tunnels(), 1);
}

TEST_F(NetworkTest, AStalledFileFailsAndTheQueueGoesOn) {
  share({file("body", "body.bin", 400000), file("head", "head.bin", 1000), file("ok", "ok.bin", 3000)});
  blob("body", 400000);
  blob("head", 1000);
  blob("ok", 3000);
  open();
  // The first body stops after 100,000 bytes, the second answer never sends its head; neither
  // is retried by the engine (the connection is healthy, the server just went quiet).
  server->WithFaults([](fake::Faults& f) { f.stallAfter = {100000, 0}; });
  Recorder rec;
  const Progress fin = runAll({"body", "head", "ok"}, rec);
  EXPECT_EQ(fin.Index, 1);
  EXPECT_EQ(fin.Total, 3);
  const auto failed = rec.withState("failed");
  ASSERT_EQ(failed.size(), 2U);
  for (const auto& f : failed) {
    EXPECT_NE(f.Message.find("stalled: less than 1024 bytes/s for 1s"), std::string::npos) << f.Message;
  }
  EXPECT_EQ(failed[0].Name, "body.bin");
  EXPECT_EQ(failed[1].Name, "head.bin");
  EXPECT_TRUE(holds(dest / "ok.bin", "ok", 3000));
}

}  // namespace
}  // namespace velto::download::testing
