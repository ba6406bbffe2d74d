// The frame services behind the core's colour and test-pattern operations, end to end: the
// operations called by name reach the process-wide colour state, and start-up restores the stored
// correction.
#include "app/color_ops.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/core.h"
#include "ingest/frames/color.h"
#include "logging/test_env.h"

namespace velto::app {
namespace {

namespace frames = ingest::frames;

class ColorOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home_.set("XDG_RUNTIME_DIR", home_.Path());
    frames::VeltoColorSetCurve(nullptr, 0);
    frames::VeltoColorSetTestPattern(0);
  }
  void TearDown() override {
    frames::VeltoColorSetCurve(nullptr, 0);
    frames::VeltoColorSetTestPattern(0);
  }
  Json call(App& app, std::string_view op, const Json& args = Json::array()) {
    auto r = app.Call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().Message();
    return r.ok() ? *r : Json();
  }

  velto::testing::TempHome home_;
  velto::testing::StderrCapture quiet_;
};

// Start-up applies the stored correction; the live and saved operations then drive it, and with no
// active source the native test pattern can only be cleared. Core::Start runs once per process,
// so this is one test.
TEST_F(ColorOpsTest, StartUpAndOperationsDriveTheNativeColourState) {
  velto::testing::WriteText(home_.VeltoDir() + "/color-settings.json",
                            R"({"sourceRange":"legal","lift":0,"gamma":1,"gain":1,"bypass":false})");
  auto core = Core::Start(RunMode::Call);
  App& app = core->app();
  EXPECT_TRUE(frames::VeltoColorIsActive()) << "the stored legal-range expansion is on after start-up";
  std::uint8_t px[4] = {16, 126, 235, 200};
  frames::VeltoColorApplyBGRA(px, 1, 1);
  EXPECT_EQ((std::vector<int>(px, px + 4)), (std::vector<int>{0, 128, 255, 200}));

  call(app, "ApplyColorLive",
       Json::parse(R"([{"sourceRange":"full","lift":0,"gamma":1,"gain":1,"bypass":false}])"));
  EXPECT_FALSE(frames::VeltoColorIsActive()) << "neutral full range installs nothing";
  call(app, "ApplyColorLive", Json::parse(R"([{"sourceRange":"full","lift":0.1}])"));
  EXPECT_TRUE(frames::VeltoColorIsActive());
  call(app, "SaveColorSettings", Json::parse(R"([{"sourceRange":"legal","bypass":true}])"));
  EXPECT_FALSE(frames::VeltoColorIsActive()) << "bypass switches the correction off once stored";

  // No active source: 11 is refused and answers what is armed; 0 reaches the native pattern.
  EXPECT_EQ(call(app, "SetTestPattern", {11}), 0);
  EXPECT_EQ(frames::VeltoColorTestPatternSteps(), 0);
  frames::VeltoColorSetTestPattern(21);  // as a source would have left it
  EXPECT_EQ(call(app, "GetTestPattern"), 21);
  EXPECT_EQ(call(app, "SetTestPattern", {11}), 21);
  EXPECT_EQ(call(app, "SetTestPattern", {0}), 0);
  EXPECT_EQ(frames::VeltoColorTestPatternSteps(), 0);
  EXPECT_EQ(call(app, "GetTestPattern"), 0);
  core->Stop();
}

}  // namespace
}  // namespace velto::app
