// The screen source on the desktop's ScreenCast portal through the program's bound operations, end
// to end on a private desktop without a display: a session bus with the fake portal, PipeWire with
// WirePlumber and a cast of one colour. The picked cast streams to the project's test endpoint,
// which decodes its colour; the restore token the source stores brings the cast back without the
// dialog after a restart, and "Pick again" shows the dialog again; the desktop ending the cast ends the session with its text; a refused
// dialog stays refused until the user asks again.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "gstreamer/gstreamer.h"
#include "ingest/portal/screencast.h"
#include "ingest/sources/screen/adapter.h"
#include "ingest/sources/screen/portal_cast.h"
#include "logging/test_env.h"
#include "support/log_capture.h"
#include "support/screencast_desk.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
namespace screen = ingest::sources::screen;

constexpr const char* kKey = "screen-portal-test-key";
constexpr uint32_t kColour = 0xff20c040;
// The colour as the receiver decodes it (BT.601, limited range).
constexpr int kY = 127, kU = 96, kV = 67;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds deadline = 30s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ScreenPortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the test's private HOME: GStreamer keeps its plug-in registry in the real one.
    gstreamer::EnsureInit();
    desk_ = velto::testing::ScreenCastDesk::Start(
                {.portalBin = FAKE_PORTAL_BIN, .castBin = TEST_CAST_BIN, .argb = kColour, .portalArgs = {}})
                .release();
  }
  static void TearDownTestSuite() {
    delete desk_;  // NOLINT(cppcoreguidelines-owning-memory): the suite's one desktop
    desk_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desk_, nullptr);
    for (const auto& var : desk_->Env()) {
      const auto eq = var.find('=');
      home_.set(var.substr(0, eq), var.substr(eq + 1));
    }
    desk_->Command("picker accept");
    desk_->SkipRecords();
    whiptest::Options o;
    o.behaviour.token = kKey;
    o.onFrame = [this](const whiptest::DecodedFrame& f) {
      const int x = f.width / 2, y = f.height / 2;
      const std::lock_guard lock(mu_);
      centre_ = {f.y[y * f.yStride + x], f.u[(y / 2) * f.uStride + x / 2], f.v[(y / 2) * f.vStride + x / 2]};
      size_ = {f.width, f.height};
      ++frames_;
    };
    auto ep = whiptest::TestEndpoint::Start(std::move(o));
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    endpoint_ = std::move(*ep);
    startProgram();
    ok("SaveIngestSettings", Json::parse(fmt::format(R"([{{"streamKey":"{}","videoKbps":800}}])", kKey)));
    ok("SavePerformanceSettings", Json::parse(R"([{"congestionControl":"disabled","minBitratePct":50,)"
                                              R"("startBitratePct":100,"encoderPreset":"ultrafast"}])"));
  }
  ~ScreenPortalTest() override {
    if (HasFailure()) {
      for (const auto& line : log_.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    stopProgram();
    endpoint_.reset();
  }

  // The program's core as start-up builds it for the screen source; a second call after
  // stopProgram is the program started again.
  void startProgram() {
    registry_ = std::make_unique<ingest::sources::Registry>();
    source_ = screen::New(endpoint_->Url(), {.Portal = screen::DesktopPortalHooks(), .RewriteLaunch = {}});
    registry_->Register(source_);
    app_ = std::make_unique<App>(*registry_);
    BindOperations(*app_);
  }
  void stopProgram() {
    app_.reset();
    if (source_) source_->Deactivate();
    source_.reset();
    registry_.reset();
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
  void choosePortal() {
    ok("SaveScreenInputSettings",
       Json::array({{{"target", "portal"}, {"sound", "none"}, {"soundPid", 0}, {"pointer", true}, {"fps", 30}}}));
  }
  bool capturing() { return ok("GetDetectedSourceFormat")["width"] == 320; }
  // Frames of the cast's colour arrive at the endpoint.
  bool receivesTheColour(int64_t more = 30) {
    const int64_t from = frames();
    return eventually([&] {
      const std::lock_guard lock(mu_);
      return frames_ >= from + more && std::abs(centre_[0] - kY) < 12 && std::abs(centre_[1] - kU) < 12 &&
             std::abs(centre_[2] - kV) < 12;
    });
  }
  int64_t frames() {
    const std::lock_guard lock(mu_);
    return frames_;
  }

  static velto::testing::ScreenCastDesk* desk_;
  velto::testing::TempHome home_;
  velto::testing::LogCapture log_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<ingest::sources::Registry> registry_;
  std::shared_ptr<screen::Adapter> source_;
  std::unique_ptr<App> app_;

  std::mutex mu_;
  std::array<int, 3> centre_{};       // guarded by mu_
  std::pair<int, int> size_;          // guarded by mu_
  int64_t frames_ = 0;                // guarded by mu_
};
velto::testing::ScreenCastDesk* ScreenPortalTest::desk_ = nullptr;

TEST_F(ScreenPortalTest, StreamsThePickedCastAndRestoresItWithoutTheDialogAfterARestart) {
  bool listed = false;
  for (const auto& t : ok("ListScreenTargets")) listed = listed || (t["id"] == "portal" && t["kind"] == "portal");
  EXPECT_TRUE(listed) << ok("ListScreenTargets").dump();
  EXPECT_EQ(ok("ListSources")[0]["readiness"], "ready");
  choosePortal();
  ok("SwitchSource", {"screen"});
  EXPECT_TRUE(desk_->Record("picker shown"));
  ASSERT_TRUE(eventually([&] { return capturing(); })) << ok("GetDetectedSourceFormat").dump();
  EXPECT_EQ(ok("GetDetectedSourceFormat"), Json::parse(R"({"width":320,"height":240,"fpsLabel":"30"})"));
  const auto started = desk_->Record("start node=");
  ASSERT_TRUE(started);
  const std::string token = started->substr(started->find("token=") + 6);
  EXPECT_EQ(ok("GetScreenInputSettings")["portalToken"], token) << "the source keeps the portal's token";

  ok("StartIngest");
  ASSERT_TRUE(receivesTheColour()) << endpoint_->StatsJson();
  {
    const std::lock_guard lock(mu_);
    EXPECT_EQ(size_, std::make_pair(320, 240));
  }
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");
  ok("StopIngest");

  // A choice saved from the window keeps the token.
  choosePortal();
  EXPECT_EQ(ok("GetScreenInputSettings")["portalToken"], token);

  // The program again: the stored token restores the pick without the dialog.
  stopProgram();
  EXPECT_TRUE(desk_->Record("session closed by client"));
  startProgram();
  ok("SwitchSource", {"screen"});
  const auto select = desk_->Record("select");
  ASSERT_TRUE(select);
  EXPECT_EQ(*select, "select types=3 cursor=2 persist=2 restore=" + token);
  EXPECT_TRUE(desk_->Record("picker restored"));
  ASSERT_TRUE(eventually([&] { return capturing(); }));
  EXPECT_NE(ok("GetScreenInputSettings")["portalToken"], token) << "each token restores once";
  ok("StartIngest");
  EXPECT_TRUE(receivesTheColour()) << endpoint_->StatsJson();
  ok("StopIngest");

  // "Pick again" forgets the grant: the dialog shows, and the capture follows the new pick.
  desk_->SkipRecords();
  ok("PickScreenAgain");
  EXPECT_EQ(desk_->Record("select"), "select types=3 cursor=2 persist=2 restore=-");
  EXPECT_TRUE(desk_->Record("picker shown"));
  EXPECT_TRUE(eventually([&] { return capturing(); }));
}

TEST_F(ScreenPortalTest, TheDesktopEndingTheCastEndsTheSessionWithItsText) {
  choosePortal();
  ok("SwitchSource", {"screen"});
  ASSERT_TRUE(eventually([&] { return capturing(); }));
  ok("StartIngest");
  ASSERT_TRUE(receivesTheColour(10)) << endpoint_->StatsJson();

  desk_->SkipRecords();
  desk_->Command("close");
  ASSERT_TRUE(eventually([&] { return ok("GetIngestStatus")["state"] == "idle"; }));
  EXPECT_EQ(ok("GetIngestStatus")["endedReason"], ingest::portal::kClosedText);
  EXPECT_TRUE(eventually([&] { return ok("GetDetectedSourceFormat")["width"] == 0; })) << "the capture closed";
  // Nothing asks the portal again by itself; Start does (the stored token spares the dialog).
  for (const auto& line : desk_->RecordsSoFar()) EXPECT_FALSE(line.starts_with("select")) << line;
  EXPECT_EQ(fails("StartIngest"), screen::kPortalPickingText);
  EXPECT_TRUE(desk_->Record("picker restored"));
  ASSERT_TRUE(eventually([&] { return capturing(); }));
  ok("StartIngest");
  EXPECT_TRUE(receivesTheColour(10));
  ok("StopIngest");
}

TEST_F(ScreenPortalTest, ARefusedDialogStaysRefusedUntilTheUserAsksAgain) {
  desk_->Command("picker cancel");
  choosePortal();
  ok("SwitchSource", {"screen"});
  EXPECT_TRUE(desk_->Record("start response=1"));
  ASSERT_TRUE(eventually([&] { return ok("GetIngestStatus").value("endedReason", "") == ingest::portal::kCancelledText; }))
      << ok("GetIngestStatus").dump();
  desk_->Command("picker accept");
  desk_->SkipRecords();
  // Start is the user asking again: the dialog shows, and the pick opens the capture.
  EXPECT_EQ(fails("StartIngest"), screen::kPortalPickingText);
  EXPECT_TRUE(desk_->Record("picker shown"));
  ASSERT_TRUE(eventually([&] { return capturing(); }));
  EXPECT_FALSE(ok("GetIngestStatus").contains("endedReason"));
}

}  // namespace
}  // namespace velto::app
