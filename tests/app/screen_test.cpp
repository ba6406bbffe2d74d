// The screen source through the program's bound operations, end to end on a private X display
// (Xvfb with a real window manager) and a private PulseAudio: a test application's window with the
// wedge and a moving counter, playing 1000 Hz, while this process plays 440 Hz; the capture goes
// through the WHIP pipeline to the project's test endpoint, which decodes picture and sound.
// Private HOME, no session bus (the stream key stays in the private settings file).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "gstreamer/gstreamer.h"
#include "ingest/sources/screen/adapter.h"
#include "ingest/tap/pulse_fixture.h"
#include "logging/test_env.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
namespace screen = ingest::sources::screen;

constexpr const char* kKey = "screen-test-key";
constexpr const char* kTitle = "Grading Viewer";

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

// The colour nearest to a decoded pixel among the wedge's bars and the letter-box black.
std::string colourName(const Yuv& c) {
  struct Ref {
    const char* name;
    int y, u, v;
  };
  static constexpr Ref refs[] = {{"red", 81, 90, 240},  {"green", 145, 54, 34}, {"blue", 41, 240, 110},
                                 {"white", 235, 128, 128}, {"black", 16, 128, 128}};
  const Ref* best = nullptr;
  int bestD = 1 << 30;
  for (const Ref& r : refs) {
    const int d = (c.y - r.y) * (c.y - r.y) + (c.u - r.u) * (c.u - r.u) + (c.v - r.v) * (c.v - r.v);
    if (d < bestD) {
      bestD = d;
      best = &r;
    }
  }
  return bestD < 50 * 50 ? best->name : "unclear";
}

class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() {
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    gstreamer::EnsureInit();
  }
  ~ScreenTest() override {
    if (HasFailure()) {
      for (const auto& line : log_.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    // The sources go before the endpoint they may still be sending to, the windows before the WM.
    app_.reset();
    source_.reset();
    registry_.reset();
    endpoint_.reset();
    window_.reset();
    wm_.reset();
  }

  void SetUp() override {
    // A window manager as on a desktop: it keeps the client list the source reads.
    wm_ = std::make_unique<velto::testing::Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                  std::vector<std::string>{}, velto::testing::kServerProcess);
    ASSERT_TRUE(wm_->Running());
    whiptest::Options o;
    o.behaviour.token = kKey;
    o.onFrame = [this](const whiptest::DecodedFrame& f) { onFrame(f); };
    o.onAudio = [this](const int16_t* s, std::size_t n, int channels) {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= n; i += static_cast<std::size_t>(channels)) {
        mono_.push_back(static_cast<float>(s[i]) / 32768.0f);
      }
    };
    auto ep = whiptest::TestEndpoint::Start(std::move(o));
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    endpoint_ = std::move(*ep);
    registry_ = std::make_unique<ingest::sources::Registry>();
    source_ = screen::New(endpoint_->Url());
    registry_->Register(source_);
    app_ = std::make_unique<App>(*registry_);
    BindOperations(*app_);
    ok("SaveIngestSettings", Json::parse(fmt::format(R"([{{"streamKey":"{}","videoKbps":1500}}])", kKey)));
    ok("SavePerformanceSettings", Json::parse(R"([{"congestionControl":"disabled","minBitratePct":50,)"
                                              R"("startBitratePct":100,"encoderPreset":"ultrafast"}])"));
  }

  // The test application's window; its pid once it is mapped.
  void openWindow(const std::string& size = "640x360") {
    window_ = std::make_unique<velto::testing::Child>(std::vector<std::string>{
        SCREEN_TEST_WINDOW, "--title", kTitle, "--size", size, "--tone", "1000"});
    const auto line = window_->Line(30s);
    ASSERT_TRUE(line && line->starts_with("window ")) << line.value_or("no line");
  }

  void onFrame(const whiptest::DecodedFrame& f) {
    std::lock_guard lock(mu_);
    const auto at = [&](int x, int y) {
      return Yuv{f.y[y * f.yStride + x], f.u[(y / 2) * f.uStride + x / 2], f.v[(y / 2) * f.vStride + x / 2]};
    };
    lastSize_ = {f.width, f.height};
    // Mid-height of each bar, and the letter-box band at the top.
    bars_.clear();
    for (int i = 0; i < 4; ++i) bars_.push_back(colourName(at(f.width * (2 * i + 1) / 8, f.height / 2)));
    top_ = colourName(at(f.width / 2, 8));
    ++frames_;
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
  Json windowTarget() {
    for (const auto& t : ok("ListScreenTargets")) {
      if (t["title"] == kTitle) return t;
    }
    return Json();
  }

  velto::testing::TempHome home_;
  velto::testing::LogCapture log_;
  velto::testing::PulseServer pulse_;
  std::unique_ptr<velto::testing::Child> wm_;
  std::unique_ptr<velto::testing::Child> window_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<ingest::sources::Registry> registry_;
  std::shared_ptr<screen::Adapter> source_;
  std::unique_ptr<App> app_;

  std::mutex mu_;
  std::vector<float> mono_;           // guarded by mu_
  std::vector<std::string> bars_;     // guarded by mu_
  std::string top_;                   // guarded by mu_
  std::pair<int, int> lastSize_;      // guarded by mu_
  int64_t frames_ = 0;                // guarded by mu_
};

TEST_F(ScreenTest, ListsTheWindowAndRefusesChoicesItCannotCapture) {
  openWindow();
  const Json sources = ok("ListSources");
  ASSERT_EQ(sources.size(), 1U);
  EXPECT_EQ(sources[0]["id"], "screen");
  EXPECT_EQ(sources[0]["displayName"], "Screen & Window");
  EXPECT_EQ(sources[0]["vendor"], "This computer");
  EXPECT_EQ(sources[0]["requiresPlugin"], false);
  EXPECT_EQ(sources[0]["readiness"], "ready");

  Json win;
  ASSERT_TRUE(eventually([&] { return !(win = windowTarget()).is_null(); }, 10s)) << ok("ListScreenTargets").dump();
  EXPECT_EQ(win["kind"], "window");
  EXPECT_EQ(win["app"], "ScreenTestWindow");
  EXPECT_EQ(win["pid"], window_->Pid());
  EXPECT_EQ(win["width"], 640);
  EXPECT_EQ(win["height"], 360);
  EXPECT_TRUE(win["id"].get<std::string>().starts_with("window:0x"));
  Json monitor;
  for (const auto& t : ok("ListScreenTargets")) {
    EXPECT_NE(t["kind"], "portal") << "no portal answers here";
    if (t["kind"] == "monitor") monitor = t;
  }
  ASSERT_FALSE(monitor.is_null());
  EXPECT_EQ(monitor["width"], 1920);
  EXPECT_EQ(monitor["height"], 1080);
  EXPECT_TRUE(ok("GetScreenTargetPreview", Json::array({win["id"]})).get<std::string>().starts_with("data:image/jpeg;base64,"));

  // The window's application is among those playing sound.
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : ok("ListSoundApps")) {
      if (a["pid"] == window_->Pid()) return a["name"] == "screen-test-window";
    }
    return false;
  }, 10s)) << ok("ListSoundApps").dump();

  const std::string id = win["id"];
  const std::string mon = monitor["id"];
  const struct {
    const char* choice;
    const char* refusal;
  } refused[] = {
      {R"({"target":""})", screen::kPickTarget},
      {R"({"target":"window:0x1"})", screen::kTargetGone},
      {R"({"target":"portal"})", screen::kNoPortal},
      {R"({"target":"@W","sound":"loud"})", screen::kBadSound},
      {R"({"target":"@M","sound":"app"})", screen::kPickSoundApp},
      {R"({"target":"@M","sound":"app","soundPid":999999999})", screen::kSoundAppGone},
      {R"({"target":"@W","fps":25})", screen::kBadFps},
  };
  for (const auto& c : refused) {
    std::string choice = c.choice;
    if (auto at = choice.find("@W"); at != std::string::npos) choice.replace(at, 2, id);
    if (auto at = choice.find("@M"); at != std::string::npos) choice.replace(at, 2, mon);
    EXPECT_EQ(fails("SaveScreenInputSettings", Json::array({Json::parse(choice)})), c.refusal) << choice;
  }
  EXPECT_EQ(ok("GetScreenInputSettings"), Json::parse(R"({"target":"","sound":"app","soundPid":0,"pointer":true,"fps":30})"))
      << "nothing refused was stored";

  const Json choice = {{"target", mon}, {"sound", "system"}, {"soundPid", 0}, {"pointer", false}, {"fps", 60}};
  ok("SaveScreenInputSettings", Json::array({choice}));
  EXPECT_EQ(ok("GetScreenInputSettings"), choice);
}

TEST_F(ScreenTest, StreamsTheWindowWithItsOwnSoundAndLetterBoxesAResize) {
  openWindow();
  velto::testing::TonePlayer other(440);  // another application, playing at the same time
  Json win;
  ASSERT_TRUE(eventually([&] { return !(win = windowTarget()).is_null(); }, 10s));
  ok("SaveScreenInputSettings",
     Json::array({{{"target", win["id"]}, {"sound", "app"}, {"soundPid", 0}, {"pointer", false}, {"fps", 30}}}));
  ok("SwitchSource", {"screen"});
  ASSERT_TRUE(eventually([&] { return ok("GetDetectedSourceFormat")["width"] == 640; }, 20s));
  EXPECT_EQ(ok("GetDetectedSourceFormat"), Json::parse(R"({"width":640,"height":360,"fpsLabel":"30"})"));
  ok("StartIngest");

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return frames_ >= 30 && mono_.size() >= 3 * 48000;
  })) << endpoint_->StatsJson();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastSize_, std::make_pair(640, 360));
    EXPECT_EQ(bars_, (std::vector<std::string>{"red", "green", "blue", "white"}));
    // The last second: the window's tone, not the other application's.
    const std::span<const float> tail(mono_.data() + mono_.size() - 48000, 48000);
    const double mine = velto::testing::ToneLevel(tail, 1000), theirs = velto::testing::ToneLevel(tail, 440);
    EXPECT_GT(mine, 0.1) << mine;
    EXPECT_LT(theirs, mine / 10) << theirs;
  }
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");

  // Wider and flatter: scaled into the session's size with bands above and below, never stretched.
  window_->Write("resize 800 300\n");
  const int64_t before = [&] {
    std::lock_guard lock(mu_);
    return frames_;
  }();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return top_ == "black" && frames_ > before + 30;
  }, 20s)) << endpoint_->StatsJson();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastSize_, std::make_pair(640, 360));
    EXPECT_EQ(bars_, (std::vector<std::string>{"red", "green", "blue", "white"}));
  }
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");

  // Minimised, the window keeps its last picture in the stream.
  window_->Write("minimise\n");
  const int64_t atMinimise = [&] {
    std::lock_guard lock(mu_);
    return frames_;
  }();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return frames_ > atMinimise + 30;
  }, 20s)) << endpoint_->StatsJson();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastSize_, std::make_pair(640, 360));
    EXPECT_EQ(bars_, (std::vector<std::string>{"red", "green", "blue", "white"}));
  }
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");

  // Closed: the session stays up with the last picture (the capture's X errors about the window
  // that went away do not end the program).
  window_->Write("close\n");
  ASSERT_EQ(window_->Line(10s), "closed");
  const int64_t atClose = [&] {
    std::lock_guard lock(mu_);
    return frames_;
  }();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return frames_ > atClose + 30;
  }, 20s)) << endpoint_->StatsJson();
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");
  ok("StopIngest");
}

}  // namespace
}  // namespace velto::app
