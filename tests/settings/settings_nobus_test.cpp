// Without any session bus the stream key stays in the settings file, with one warning per process
// and a notice for the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "logging/test_env.h"
#include "settings/settings.h"

namespace velto::settings {
namespace {

using velto::testing::Lines;
using velto::testing::ModeOf;
using velto::testing::ReadText;
using velto::testing::StderrCapture;
using velto::testing::TempHome;

TEST(StreamKeyWithoutCredentialStore, StaysInThePrivateFileWithOneWarning) {
  TempHome home;
  // The address variable and the runtime folder are both ways to find a session bus, and DISPLAY
  // allows a lookup through X11. All three are closed off so that a bus on the developer's machine
  // cannot answer.
  home.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.set("XDG_RUNTIME_DIR", home.Path());  // no "bus" socket in it
  home.set("DISPLAY", std::nullopt);
  logging::LoggingConfig cfg;
  cfg.Level = "debug";
  cfg.Directory = home.Path() + "/logs";
  auto logger = logging::Logger::New(cfg, "monitor");
  ASSERT_TRUE(logger);
  auto previous = logging::SetDefault(*logger);
  StderrCapture quiet;

  const std::string path = home.VeltoDir() + "/" + kIngestFile;
  // The page says so before any key is saved, and after.
  const std::string notice =
      "No keyring is available, so the stream key is kept in " + path + " (readable only by you).";
  EXPECT_EQ(StreamKeyNotice(), notice);
  ASSERT_TRUE(SaveIngest({"live_secret_1", 0, 0, true, {}}));
  EXPECT_EQ(StreamKeyNotice(), notice);
  EXPECT_EQ(nlohmann::json::parse(ReadText(path)).at("streamKey"), "live_secret_1");
  EXPECT_EQ(ModeOf(path), 0600U);
  EXPECT_EQ(ModeOf(home.VeltoDir()), 0700U);
  EXPECT_EQ(LoadIngest().Value.StreamKey, "live_secret_1");
  // The change receives the key read back from the file, then replaces it.
  ASSERT_TRUE(UpdateIngest([](IngestSettings& s) {
    EXPECT_EQ(s.StreamKey, "live_secret_1");
    s.StreamKey = "live_secret_2";
  }));
  EXPECT_EQ(LoadIngest().Value.StreamKey, "live_secret_2");
  ASSERT_TRUE(SaveIngest({}));
  EXPECT_EQ(LoadIngest().Value.StreamKey, "");

  quiet.Stop();
  // The earlier default returns before this logger is closed, so later messages do not go to a
  // closed one. The log is read only after the close.
  logging::SetDefault(previous);
  (void)(*logger)->Close();
  const std::string log = ReadText((*logger)->Path());
  const auto lines = Lines(log);
  // Even at debug level, all the notices, loads and saves above add up to a single line.
  ASSERT_EQ(lines.size(), 1U) << log;
  EXPECT_NE(
      lines[0].find("[WARN] monitor: settings: credential store unavailable, keeping the stream key in the "
                    "settings file: no session bus"),
      std::string::npos)
      << lines[0];
  // The shared prefix covers both keys used above, live_secret_1 and live_secret_2.
  EXPECT_EQ(log.find("live_secret"), std::string::npos);
}

}  // namespace
}  // namespace velto::settings
