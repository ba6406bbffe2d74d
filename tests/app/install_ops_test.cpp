// The host plug-in installation through the real program's bound operations, as the window calls
// them: hosts in a private applications folder (VELTO_APPLICATIONS_DIR), plug-in folders in a
// private data folder (XDG_DATA_HOME), one `velto-monitor call` per operation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/child.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the host plug-in operations by starting the real program once per call and comparing its
// JSON answer, exit status and error text with the expected ones. No process survives between
// calls, so what an install leaves for a later check or removal has to be on disk. The suite
// shares one temporary root, and each test works in its own home below it, where it builds the
// host folders that the program then finds. An installation reported by detection is passed back
// unchanged to install, check and remove.
class InstallOpsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside tmpl itself, so the string holds the real path only
  // after the call succeeds.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "velto-install-ops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // The test's name becomes its folder, so hosts and plug-ins of one test stay out of another's.
  // The data folder is deliberately left uncreated; the refusal test relies on its absence.
  void SetUp() override {
    home_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    apps_ = home_ / "apps";
    fs::create_directories(apps_);
  }

  struct Outcome {
    int status;
    Json answer;
    std::string err;
  };
  // Arguments after the operation's name are JSON texts, which is why callers pass a string with
  // its quotes. Empty output becomes a null answer, and malformed output becomes a discarded value
  // instead of throwing.
  Outcome call(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELTO_MONITOR_BIN, "call"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Child child(argv, {
                                   "HOME=" + home_.string(),
                                   "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                   "XDG_DATA_HOME=" + (home_ / "data").string(),
                                   "XDG_RUNTIME_DIR=" + home_.string(),
                                   "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                   "VELTO_APPLICATIONS_DIR=" + apps_.string(),
                               });
    child.CloseInput();
    const int status = child.Wait();
    const std::string out = child.Out();
    return {status, out.empty() ? Json() : Json::parse(out, nullptr, false), child.Err()};
  }

  // Callers index the returned map by id; an id that was not listed yields an empty string, so the
  // comparison fails without an exception.
  std::map<std::string, std::string> readiness() {
    auto listed = call({"ListSources"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> out;
    for (const auto& item : listed.answer) out[item.at("id")] = item.at("readiness");
    return out;
  }

  fs::path home_, apps_;
  static inline fs::path root_;
};

TEST_F(InstallOpsTest, InstallCheckAndRemoveThroughTheBoundOperations) {
  // The applications folder exists but is empty here, which is a successful probe that finds no
  // host.
  EXPECT_EQ(readiness()["premiere"], "app-not-found");

  fs::create_directories(apps_ / "Adobe Premiere Pro 2025/Contents");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it. Its APIVersion of 8.0 comes back as the version and as the 8.0 part of
  // pluginDir below.
  std::ofstream(apps_ / "Adobe Premiere Pro 2025/Contents/Application.xml")
      << R"(<?xml version="1.0"?><Application><Plugins APIVersion="8.0"/></Application>)";
  fs::create_directories(apps_ / "Adobe After Effects 2025");
  auto readyBefore = readiness();
  EXPECT_EQ(readyBefore["premiere"], "not-installed");
  EXPECT_EQ(readyBefore["aftereffects"], "not-installed");

  auto detected = call({"DetectSourceInstallations", R"("premiere")"});
  ASSERT_EQ(detected.status, 0) << detected.err;
  const fs::path pluginDir = home_ / "data/Adobe/Common/Plug-ins/8.0/MediaCore";
  // ordered_json compares objects with their key order, so these keys must stay in the order in
  // which the program prints them.
  const Json want = Json::array({Json{{"displayName", "Adobe Premiere Pro 2025"},
                                      {"appPath", (apps_ / "Adobe Premiere Pro 2025").string()},
                                      {"version", "8.0"},
                                      {"pluginDir", pluginDir.string()}}});
  EXPECT_EQ(detected.answer, want);
  const std::string installation = detected.answer.at(0).dump();

  auto installed = call({"InstallSourcePlugin", R"("premiere")", installation});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.answer, Json());
  EXPECT_EQ(call({"IsSourcePluginInstalled", R"("premiere")", installation}).answer, Json(true));
  // After Effects reads no version from its host, so its plug-in folder is the one for 7.0.
  auto readyAfter = readiness();
  EXPECT_EQ(readyAfter["premiere"], "ready");
  EXPECT_EQ(readyAfter["aftereffects"], "not-installed");

  const fs::path program = pluginDir / "veltoTransmit.bundle/Contents/Linux/velto-transmit";
  // Starting the installed copy shows that it is in place and executable, which a check for the
  // file's existence would not.
  testing::Child help({program.string(), "--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(help.Out().starts_with("Usage:\n  velto-transmit")) << help.Out();

  // The second round finds the plug-in already gone and must still exit with 0.
  for (int i = 0; i < 2; ++i) {
    auto removed = call({"UninstallSourcePlugin", R"("premiere")", installation});
    EXPECT_EQ(removed.status, 0) << removed.err;
  }
  EXPECT_FALSE(fs::exists(pluginDir / "veltoTransmit.bundle"));
  EXPECT_EQ(call({"IsSourcePluginInstalled", R"("premiere")", installation}).answer, Json(false));
  EXPECT_EQ(readiness()["premiere"], "not-installed");
}

TEST_F(InstallOpsTest, RefusesInstallationsItDidNotDetect) {
  fs::create_directories(apps_ / "Adobe Premiere Pro 2025");
  // Same folder name as the real host but under another parent, so a match on the name alone would
  // not be refused.
  const std::string elsewhere = (home_ / "elsewhere/Adobe Premiere Pro 2025").string();
  const Json installation{{"displayName", "Adobe Premiere Pro 2025"},
                          {"appPath", elsewhere},
                          {"version", "7.0"},
                          {"pluginDir", (home_ / "chosen").string()}};
  auto refused = call({"InstallSourcePlugin", R"("premiere")", installation.dump()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("no Adobe Premiere Pro installation at {}\n", elsewhere));
  // The refusal must come before anything is written, neither in the usual data folder nor in the
  // pluginDir the caller supplied.
  EXPECT_FALSE(fs::exists(home_ / "data"));
  EXPECT_FALSE(fs::exists(home_ / "chosen"));

  // A missing applications folder is a failed probe, not a missing host.
  fs::remove_all(apps_);
  EXPECT_EQ(readiness()["premiere"], "check-failed");
}

}  // namespace
}  // namespace velto::app
