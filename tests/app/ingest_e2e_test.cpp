// The product's main job, end to end with the real programs: the plug-in stand-in (velto-transmit)
// feeds the running application (velto-monitor rpc), a start through the bound operations sends
// picture and sound to the project's test WHIP endpoint (VELTO_WHIP_URL), which decodes them.
// Runs inside tests/tools/with-keyring.sh: the stream key goes through a real keyring daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/chromium_receiver.h"
#include "support/whip_endpoint.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using velto::testing::Child;

constexpr const char* kStreamKey = "live_e2e_key";
constexpr const char* kRefusedNotice =
    "The streaming server refused this ingest. It stays refused until it is allowed again on the server.";

// Polls pred every 200 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The colour at the centre of a decoded picture, as luma and the two chroma values.
struct Yuv {
  int y = -1, u = -1, v = -1;
};

class IngestE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velto-ingest-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    startEndpoint({});
  }
  void TearDown() override {
    standIn_.reset();
    if (app_) {
      app_->CloseInput();
      EXPECT_EQ(app_->Wait(), 0) << app_->Err();
      app_.reset();
    }
    endpoint_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void startEndpoint(whiptest::Behaviour behaviour) {
    behaviour.token = kStreamKey;
    whiptest::Options options;
    options.behaviour = behaviour;
    options.onFrame = [this](const whiptest::DecodedFrame& f) {
      const int cx = f.width / 2, cy = f.height / 2;
      const Yuv c{f.y[cy * f.yStride + cx], f.u[(cy / 2) * f.uStride + cx / 2], f.v[(cy / 2) * f.vStride + cx / 2]};
      std::lock_guard lock(centreMu_);
      centre_ = c;
    };
    endpoint_ = velto::testing::StartTestEndpoint(std::move(options));
    ASSERT_TRUE(endpoint_);
  }

  std::vector<std::string> env() const {
    return {
        "HOME=" + dir_.string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "VELTO_WHIP_URL=" + (whipURL_.empty() ? endpoint_->Url() : whipURL_),
    };
  }

  void startApp() {
    app_ = std::make_unique<Child>(std::vector<std::string>{VELTO_MONITOR_BIN, "rpc"}, env());
    ASSERT_TRUE(app_->Started());
  }
  // The stand-in with a solid blue picture at 30 frames a second and a tone.
  void startStandIn() {
    standIn_ = std::make_unique<Child>(
        std::vector<std::string>{VELTO_TRANSMIT_BIN, "--size", "640x360", "--fps", "30", "--audio", "--wait", "30",
                                 "--launch", "videotestsrc is-live=true pattern=blue"},
        env());
    ASSERT_TRUE(standIn_->Started());
  }

  // One operation through rpc: its result, or {"error": message}.
  Json call(const std::string& method, Json params = Json::array()) {
    const int id = ++nextId_;
    const Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!app_->Write(req.dump() + "\n")) return {{"error", "the application is gone"}};
    while (auto line = app_->Line(60s)) {
      Json msg = Json::parse(*line);
      if (!msg.contains("id") || msg["id"] != id) continue;  // a notification
      if (msg.contains("error")) return {{"error", msg["error"]["message"]}};
      return msg["result"];
    }
    return {{"error", "no answer; stderr: " + app_->Err()}};
  }
  Json status() { return call("GetIngestStatus"); }

  // The application, the stand-in streaming into it and the stream key stored.
  void readyToStream() {
    startApp();
    ASSERT_EQ(call("SaveIngestSettings", Json::array({{{"streamKey", kStreamKey}}})), nullptr);
    startStandIn();
    ASSERT_TRUE(eventually([&] { return call("GetDetectedSourceFormat")["width"] == 640; }, 60s))
        << "no frame of the stand-in arrived: " << app_->Err();
  }

  fs::path dir_;
  std::string whipURL_;  // when set, the application sends here instead of to endpoint_
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Child> standIn_;
  Yuv centre() {
    std::lock_guard lock(centreMu_);
    return centre_;
  }

  std::mutex centreMu_;
  Yuv centre_;  // guarded by centreMu_; of the latest decoded picture
  int nextId_ = 0;
};

TEST_F(IngestE2e, StreamsThePluginsPictureAndToneAndStopsWithDelete) {
  readyToStream();
  EXPECT_EQ(call("GetDetectedSourceFormat"), (Json{{"width", 640}, {"height", 360}, {"fpsLabel", "30"}}));

  ASSERT_EQ(call("StartIngest"), nullptr);
  EXPECT_EQ(call("StartIngest"), (Json{{"error", "stream already running"}}));

  Json st;
  ASSERT_TRUE(eventually(
      [&] {
        st = status();
        return st["state"] == "streaming" && st["videoKbps"].get<int>() > 0 && st["audioKbps"].get<int>() > 0;
      },
      60s))
      << st.dump();
  EXPECT_EQ(st["sourceConnected"], true);
  EXPECT_EQ(st["width"], 640);
  EXPECT_EQ(st["height"], 360);
  EXPECT_EQ(st["fpsLabel"], "30");
  EXPECT_FALSE(st.contains("endedReason"));

  // The endpoint decodes the stand-in's picture (blue: low luma, chroma far to the blue side) and
  // its sound.
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = endpoint_->GetStats();
        return s.videoFrames >= 60 && s.audioSamples >= 48000;
      },
      60s))
      << endpoint_->StatsJson();
  const auto s = endpoint_->GetStats();
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  ASSERT_FALSE(s.authorizations.empty());
  EXPECT_EQ(s.authorizations.front(), std::string("Bearer ") + kStreamKey);
  const Yuv c = centre();
  EXPECT_LT(c.y, 80) << c.y;
  EXPECT_GT(c.u, 200) << c.u;
  EXPECT_LT(c.v, 140) << c.v;
  EXPECT_TRUE(call("GetLatestPreviewFrame").get<std::string>().starts_with("data:image/jpeg;base64,"));

  ASSERT_EQ(call("StopIngest"), nullptr);
  EXPECT_EQ(endpoint_->GetStats().deletes, 1) << "StopIngest ends the WHIP session with DELETE";
  st = status();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["videoKbps"], 0);
  EXPECT_EQ(st["sourceConnected"], true);
  EXPECT_EQ(call("StopIngest"), nullptr);
}

// A second, independent WebRTC stack as the far end: headless Chromium, through the sink tests'
// receiver page (tests/whipsink/chromium).
TEST_F(IngestE2e, ChromiumDecodesThePictureAndTheTone) {
  const char* script = velto::testing::ChromiumReceiver::Script();
  ASSERT_NE(script, nullptr) << "run through tests/whipsink/chromium/run.sh";
  velto::testing::ChromiumReceiver receiver(script, kStreamKey);
  whipURL_ = receiver.Listen();
  ASSERT_FALSE(whipURL_.empty());

  readyToStream();
  ASSERT_EQ(call("StartIngest"), nullptr);
  Json st;
  ASSERT_TRUE(receiver.WaitDecoding(90s, st)) << st.dump();
  EXPECT_EQ(st["video"].value("frameWidth", 0), 640);
  EXPECT_EQ(st["video"].value("frameHeight", 0), 360);
  velto::testing::ExpectBlueBars(st);
  ASSERT_EQ(call("StopIngest"), nullptr);
  EXPECT_EQ(receiver.Stats().value("deletes", 0), 1);
  EXPECT_EQ(receiver.Stop(), 0) << receiver.Err();
}

// A receiver that ends the session says so (DTLS close_notify, or RTCP BYE) and the application
// shows "reconnecting" within 2 s of it, then rebuilds and streams again.
TEST_F(IngestE2e, AReceiverThatHangsUpShowsReconnectingWithinTwoSeconds) {
  readyToStream();
  ASSERT_EQ(call("StartIngest"), nullptr);
  struct Goodbye {
    const char* name;
    bool bye, closeNotify;
  };
  int sessions = 1;
  for (const Goodbye g : {Goodbye{"close_notify", false, true}, Goodbye{"RTCP BYE", true, false}}) {
    ASSERT_TRUE(eventually(
        [&] {
          const auto s = endpoint_->GetStats();
          return s.sessions == sessions && s.active == 1 && s.videoFrames > 30 * sessions;
        },
        60s))
        << g.name << ": " << endpoint_->StatsJson();
    ASSERT_EQ(status()["state"], "streaming") << g.name;
    const auto hungUp = std::chrono::steady_clock::now();
    ASSERT_EQ(endpoint_->HangUp(g.bye, g.closeNotify), 1) << g.name;
    Json st;
    while ((st = status())["state"] == "streaming" && std::chrono::steady_clock::now() - hungUp < 10s) {
      std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hungUp);
    EXPECT_EQ(st["state"], "reconnecting") << g.name << ": " << st.dump();
    EXPECT_LT(took, 2s) << g.name;
    EXPECT_EQ(st.value("lastError", ""), "The connection to the streaming server was closed. Reconnecting now.")
        << g.name;
    // The reconnect loop ends the old session (DELETE) and builds a new one after its 1 s pause.
    ++sessions;
    ASSERT_TRUE(eventually([&] { return status()["state"] == "streaming"; }, 30s)) << g.name;
  }
  ASSERT_EQ(call("StopIngest"), nullptr);
}

TEST_F(IngestE2e, AFinalRefusalEndsTheSessionAndItsNoticeShowsWhileIdle) {
  endpoint_.reset();
  whiptest::Behaviour refused;
  refused.failStatus = 403;
  refused.failBody = "This session is disabled";
  startEndpoint(refused);
  readyToStream();

  ASSERT_EQ(call("StartIngest"), nullptr);
  Json st;
  ASSERT_TRUE(eventually(
      [&] {
        st = status();
        return st["state"] == "idle";
      },
      60s))
      << st.dump();
  EXPECT_EQ(st["endedReason"], kRefusedNotice);
  EXPECT_EQ(endpoint_->GetStats().posts, 1) << "a final refusal is not retried";

  // Allowed again: the next start clears the notice.
  whiptest::Behaviour allowed;
  allowed.token = kStreamKey;
  endpoint_->SetBehaviour(allowed);
  ASSERT_EQ(call("StartIngest"), nullptr);
  st = status();
  EXPECT_NE(st["state"], "idle");
  EXPECT_FALSE(st.contains("endedReason")) << st.dump();
  ASSERT_EQ(call("StopIngest"), nullptr);
}

TEST_F(IngestE2e, AutoStopEndsASessionWhosePluginVanished) {
  readyToStream();
  ASSERT_EQ(call("SaveAppSettings", Json::array({{{"autoStopHours", 0}, {"autoStopSourceGoneMin", 1}}})), nullptr);
  ASSERT_EQ(call("StartIngest"), nullptr);
  ASSERT_TRUE(eventually([&] { return endpoint_->GetStats().videoFrames > 0; }, 60s)) << endpoint_->StatsJson();

  // A host that crashes: its connection closes without a goodbye.
  standIn_->Signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return status()["sourceConnected"] == false; }, 30s));
  // Gone on one 15 s check, then for a whole minute more.
  Json st;
  ASSERT_TRUE(eventually(
      [&] {
        st = status();
        return st["state"] == "idle";
      },
      150s))
      << st.dump();
  EXPECT_FALSE(st.contains("endedReason")) << "the automatic stop is a stop, not a cut: " << st.dump();
  EXPECT_EQ(endpoint_->GetStats().deletes, 1);
}

}  // namespace
}  // namespace velto::app
