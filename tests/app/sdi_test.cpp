// The SDI source through the program's bound operations, end to end: the card stand-in in place
// of the DeckLink sources feeds the real capture, whose frames and sound go through the WHIP
// pipeline to the project's test endpoint (or to headless Chromium), which decodes them; the
// device list comes from the tests' device provider. Private HOME, no session bus (the stream
// key stays in the private settings file).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "decklink/test_provider.h"
#include "gstreamer/gstreamer.h"
#include "ingest/capture/card_stand_in.h"
#include "ingest/capture/driver.h"
#include "ingest/sources/aftereffects/adapter.h"
#include "ingest/sources/decklink/adapter.h"
#include "ingest/sources/premiere/adapter.h"
#include "logging/test_env.h"
#include "support/child.h"
#include "support/chromium_receiver.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using ingest::sources::decklink::Adapter;

constexpr const char* kKey = "sdi-test-key";

bool eventually(const std::function<bool()>& pred, std::chrono::seconds deadline = 60s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

struct Yuv {
  int y = -1, u = -1, v = -1;
};

class SdiTest : public ::testing::Test {
 protected:
  SdiTest() {
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home_.set("XDG_RUNTIME_DIR", home_.Path());
    gstreamer::EnsureInit();
  }
  ~SdiTest() override {
    // The sources go before the endpoint they may still be sending to.
    app_.reset();
    sdi_.reset();
    registry_.reset();
    endpoint_.reset();
  }

  // The three sources of the product, the SDI one reading the card stand-in.
  void startApp(const std::string& whipURL, const std::string& pattern = "blue") {
    registry_ = std::make_unique<ingest::sources::Registry>();
    registry_->Register(ingest::sources::premiere::New(nullptr, whipURL));
    registry_->Register(ingest::sources::aftereffects::New(nullptr, whipURL));
    sdi_ = std::make_shared<Adapter>(whipURL, ingest::sources::decklink::Options{
                                                  .RewriteLaunch = [pattern](std::string launch) {
                                                    return ingest::capture::testing::CardStandIn(
                                                        launch, {.pattern = pattern, .extra = ""});
                                                  }});
    registry_->Register(sdi_);
    app_ = std::make_unique<App>(*registry_);
    BindOperations(*app_);
  }
  void startEndpoint() {
    whiptest::Options o;
    o.behaviour.token = kKey;
    o.onFrame = [this](const whiptest::DecodedFrame& f) {
      const int cx = f.width / 2, cy = f.height / 2;
      std::lock_guard lock(centreMu_);
      centre_ = {f.y[cy * f.yStride + cx], f.u[(cy / 2) * f.uStride + cx / 2], f.v[(cy / 2) * f.vStride + cx / 2]};
    };
    auto ep = whiptest::TestEndpoint::Start(std::move(o));
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    endpoint_ = std::move(*ep);
  }
  Yuv centre() {
    std::lock_guard lock(centreMu_);
    return centre_;
  }

  Json ok(std::string_view op, const Json& args = Json::array()) {
    auto r = app_->Call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().Message();
    return r.ok() ? *r : Json();
  }
  std::string fails(std::string_view op, const Json& args = Json::array()) {
    auto r = app_->Call(op, args);
    EXPECT_FALSE(r.ok()) << op << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().Message();
  }
  // A small SDI input (PAL progressive, stereo) and a stream key.
  void storeSettings() {
    ok("SaveIngestSettings", Json::parse(fmt::format(R"([{{"streamKey":"{}","videoKbps":1500}}])", kKey)));
    ok("SavePerformanceSettings",
       Json::parse(R"([{"congestionControl":"disabled","minBitratePct":50,"startBitratePct":100,"encoderPreset":"ultrafast"}])"));
    ok("SaveDeckLinkInputSettings",
       Json::parse(R"([{"deviceNumber":0,"connection":"sdi","audioConnection":"embedded","mode":"pal-p",)"
                   R"("pixelFormat":"8bit-yuv","colorSpace":"bt601","channels":2,"scaleToHD":false}])"));
  }

  velto::testing::TempHome home_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<ingest::sources::Registry> registry_;
  std::shared_ptr<Adapter> sdi_;
  std::unique_ptr<App> app_;
  std::mutex centreMu_;
  Yuv centre_;
};

TEST_F(SdiTest, CapturesPreviewsStreamsSurvivesAnOutageAndClosesWhenSwitchedAway) {
  startEndpoint();
  startApp(endpoint_->Url());
  decklink::testing::TestProvider::Announce(
      {{.name = "DeckLink Mini Recorder 4K",
        .factory = "decklinkvideosrc",
        .caps = decklink::testing::CardMode(720, 576, "25/1") + "; " + decklink::testing::CardMode(1920, 1080, "25/1")}});

  const Json sources = ok("ListSources");
  ASSERT_EQ(sources.size(), 3U);
  EXPECT_EQ(sources[2]["id"], "sdi");
  EXPECT_EQ(sources[2]["displayName"], "SDI IN");
  EXPECT_EQ(sources[2]["vendor"], "Blackmagic Design");
  EXPECT_EQ(sources[2]["requiresPlugin"], false);
  EXPECT_EQ(sources[2]["readiness"], "ready");
  EXPECT_EQ(ok("ListCaptureDevices"),
            Json::parse(R"([{"number":0,"name":"DeckLink Mini Recorder 4K","modes":[{"label":"1080p 25","mode":"1080p25"}]}])"));

  // The stored defaults do not open a capture.
  ok("SwitchSource", {"sdi"});
  EXPECT_EQ(sdi_->Streamer().Capture(), nullptr);
  EXPECT_EQ(fails("StartIngest"),
            "capture settings: pick the source resolution - the card's automatic detection does not reach the encoder");

  storeSettings();  // saving while "sdi" is active reopens the capture
  ASSERT_TRUE(eventually([&] { return !ok("GetLatestPreviewFrame").get<std::string>().empty(); }));
  EXPECT_TRUE(ok("GetLatestPreviewFrame").get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(ok("GetDetectedSourceFormat"), Json::parse(R"({"width":720,"height":576,"fpsLabel":"25"})"));
  Json st = ok("GetIngestStatus");
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["sourceConnected"], true);

  EXPECT_EQ(ok("SetTestPattern", {11}), 0) << "no pattern while idle";
  ok("StartIngest");
  EXPECT_EQ(fails("StartIngest"), "stream already running");
  EXPECT_EQ(ok("SetTestPattern", {11}), 11) << "a running session may show the pattern";
  EXPECT_EQ(ok("SetTestPattern", {0}), 0);
  EXPECT_EQ(fails("SwitchSource", {"premiere"}), "stop the stream before switching the source");
  ASSERT_TRUE(eventually([&] {
    const auto s = endpoint_->GetStats();
    return s.videoFrames >= 50 && s.audioSamples >= 48000;
  })) << endpoint_->StatsJson();
  auto stats = endpoint_->GetStats();
  EXPECT_EQ(stats.width, 720);
  EXPECT_EQ(stats.height, 576);
  EXPECT_EQ(stats.authorizations.front(), std::string("Bearer ") + kKey);
  const Yuv c = centre();  // the stand-in's blue picture
  EXPECT_LT(c.y, 80) << c.y;
  EXPECT_GT(c.u, 200) << c.u;
  EXPECT_LT(c.v, 140) << c.v;
  st = ok("GetIngestStatus");
  EXPECT_EQ(st["state"], "streaming");
  EXPECT_EQ(st["sourceConnected"], true);
  EXPECT_EQ(st["width"], 720);
  EXPECT_EQ(st["height"], 576);
  EXPECT_EQ(st["fpsLabel"], "25");
  EXPECT_EQ(st["scaled"], false);
  EXPECT_EQ(st["videoKbps"], 1500);
  EXPECT_FALSE(st.contains("lastError")) << st.dump();

  // The server drops the session: the reconnect loop builds a new pipeline and frames flow again.
  endpoint_->DropSessions();
  ASSERT_TRUE(eventually([&] { return endpoint_->GetStats().sessions >= 2; })) << endpoint_->StatsJson();
  const int64_t before = endpoint_->GetStats().videoFrames;
  ASSERT_TRUE(eventually([&] { return endpoint_->GetStats().videoFrames >= before + 25; })) << endpoint_->StatsJson();
  ASSERT_TRUE(eventually([&] { return ok("GetIngestStatus")["state"] == "streaming"; }));

  ok("StopIngest");
  st = ok("GetIngestStatus");
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["videoKbps"], 0);
  EXPECT_FALSE(st.contains("endedReason"));
  EXPECT_GE(endpoint_->GetStats().deletes, 1);
  EXPECT_NE(sdi_->Streamer().Capture(), nullptr) << "the capture stays open for the preview";

  // A capture failure during a session ends it with the reason; the next start reopens it.
  ok("StartIngest");
  auto vsrc = sdi_->Streamer().Capture()->Element("vsrc");
  ASSERT_TRUE(vsrc);
  GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "signal lost");
  gst_element_post_message(vsrc.get(), gst_message_new_error(GST_OBJECT(vsrc.get()), err, "card"));
  g_error_free(err);
  ASSERT_TRUE(eventually([&] { return ok("GetIngestStatus")["state"] == "idle"; }));
  EXPECT_EQ(ok("GetIngestStatus")["endedReason"], "The source failed: Output error");
  EXPECT_EQ(sdi_->Streamer().Capture(), nullptr);
  ASSERT_TRUE(eventually([&] {
    auto r = app_->Call("StartIngest", Json::array());
    return r.ok();  // refused with the no-signal text until the reopened capture sends its first frame
  }));
  ok("StopIngest");

  // Switching away closes the capture.
  ok("SwitchSource", {"premiere"});
  EXPECT_EQ(sdi_->Streamer().Capture(), nullptr);
  EXPECT_EQ(sdi_->SourceFormat().Width, 0);

  // Selected again, the card is opened again; shut-down lets it go.
  ok("SwitchSource", {"sdi"});
  EXPECT_NE(sdi_->Streamer().Capture(), nullptr);
  app_->Shutdown();
  EXPECT_EQ(sdi_->Streamer().Capture(), nullptr) << "shut-down releases the card";
}

TEST_F(SdiTest, WithoutTheCardsDriverAStartGivesTheNoSignalMessageAndNoDeviceIsListed) {
  decklink::testing::TestProvider::Announce({});
  registry_ = std::make_unique<ingest::sources::Registry>();
  registry_->Register(ingest::sources::decklink::New("http://127.0.0.1:9/whip"));  // the card's own elements
  app_ = std::make_unique<App>(*registry_);
  BindOperations(*app_);
  std::this_thread::sleep_for(2100ms);  // past the discovery cache of the other test
  EXPECT_EQ(ok("ListSources")[0]["readiness"], "no-device");
  EXPECT_EQ(ok("ListCaptureDevices"), Json::array());
  const bool noDriver = !ingest::capture::DeckLinkDriver().ok();
  // Stored, then the active source reopens its capture: without the driver that fails, saying why.
  auto saved = app_->Call("SaveDeckLinkInputSettings", Json::parse(R"([{"mode":"1080p25"}])"));
  if (noDriver) {
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().Message().starts_with("capture start: DeckLink driver not installed (libDeckLinkAPI.so"))
        << saved.error().Message();
  }
  EXPECT_EQ(ok("GetDeckLinkInputSettings")["mode"], "1080p25");
  ok("SwitchSource", {"sdi"});  // the activation failure is only logged
  const auto t0 = std::chrono::steady_clock::now();
  const std::string refused = fails("StartIngest");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  if (noDriver) {
    EXPECT_EQ(refused, ingest::sources::decklink::kNoSignalMsg);
  }
  EXPECT_EQ(ok("GetIngestStatus")["state"], "idle");
}

// A second, independent WebRTC stack as the far end: headless Chromium through the sink tests'
// receiver page, at the card's full HD size.
TEST_F(SdiTest, ChromiumDecodesTheCapturedPictureAndSound) {
  const char* script = velto::testing::ChromiumReceiver::Script();
  if (script == nullptr) GTEST_SKIP() << "run through tests/whipsink/chromium/run.sh";
  velto::testing::ChromiumReceiver receiver(script, kKey);
  const std::string whipURL = receiver.Listen();
  ASSERT_FALSE(whipURL.empty());

  startApp(whipURL);
  storeSettings();
  ok("SaveDeckLinkInputSettings", Json::parse(R"([{"mode":"1080p25","channels":2,"colorSpace":"bt709"}])"));
  ok("SwitchSource", {"sdi"});
  ASSERT_TRUE(eventually([&] { return ok("GetDetectedSourceFormat")["width"] == 1920; }));
  ok("StartIngest");
  nlohmann::json st;
  ASSERT_TRUE(receiver.WaitDecoding(120s, st)) << st.dump();
  EXPECT_EQ(st["video"].value("frameWidth", 0), 1920);
  EXPECT_EQ(st["video"].value("frameHeight", 0), 1080);
  velto::testing::ExpectBlueBars(st);
  ok("StopIngest");
  EXPECT_EQ(receiver.Stop(), 0) << receiver.Err();
}

}  // namespace
}  // namespace velto::app
