/*
 * Checks the source registry, the readiness probe, the run-time capability lookup and the JSON
 * form of the source records. The registry and probe tests drive the fake sources through the same
 * adapter interface that real ones implement, then compare ids, error texts and readiness words
 * exactly. The probe test also swaps the process's default logger for one writing into a temporary
 * home and puts the old one back before it reads the log. The JSON tests compare whole dumps, so a
 * change in key order fails them just as a changed value does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest/sources/adapter.h"
#include "ingest/sources/registry.h"
#include "logging/logging.h"
#include "logging/test_env.h"
#include "ingest/sources/fake_source.h"

namespace velto::ingest::sources {
namespace {

using testing::CaptureSource;
using testing::FakeSource;

TEST(Registry, RegistrationOrderFirstActiveAndDuplicatesIgnored) {
  Registry reg;
  EXPECT_EQ(reg.Active(), nullptr);
  EXPECT_EQ(reg.ActiveID(), "");
  auto premiere = std::make_shared<FakeSource>("premiere", "first");
  // The first registration also makes the source active; no SetActive call follows, yet Active
  // must return this very object.
  reg.Register(premiere);
  reg.Register(std::make_shared<FakeSource>("aftereffects"));
  // Taken between registrations on purpose: it must still hold 2 entries once the registry has 3.
  auto before = reg.List();
  reg.Register(std::make_shared<CaptureSource>("sdi"));
  // Same id, different display name: the name shows later which of the two objects the registry
  // kept.
  reg.Register(std::make_shared<FakeSource>("premiere", "second"));
  reg.Register(nullptr);

  std::vector<std::string> ids;
  for (const auto& s : reg.List()) ids.push_back(s->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"premiere", "aftereffects", "sdi"}));
  EXPECT_EQ(before.size(), 2U) << "a list handed out must not grow";
  EXPECT_EQ(reg.Active(), premiere);
  EXPECT_EQ((*reg.Get("premiere"))->DisplayName(), "first");
}

TEST(Registry, UnknownIdFailsAndKeepsActive) {
  Registry reg;
  reg.Register(std::make_shared<FakeSource>("premiere"));
  reg.Register(std::make_shared<FakeSource>("sdi"));

  auto got = reg.Get("resolve");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "unknown source: resolve");
  // A failed switch must leave the previous choice in place, hence the check of ActiveID after it.
  auto set = reg.SetActive("resolve");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Message(), "unknown source: resolve");
  EXPECT_EQ(reg.ActiveID(), "premiere");

  ASSERT_TRUE(reg.SetActive("sdi").ok());
  EXPECT_EQ(reg.Active()->ID(), "sdi");
}

TEST(Registry, ConcurrentSwitchingAndReadingSeesWholeIds) {
  Registry reg;
  reg.Register(std::make_shared<FakeSource>("premiere"));
  reg.Register(std::make_shared<FakeSource>("aftereffects"));
  std::atomic<bool> bad{false};
  {
    // A jthread joins in its destructor, so the end of this block waits for all three threads and
    // the final check of bad sees their whole work.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // Even i picks aftereffects, so the first pass already moves away from the default premiere.
      for (int i = 0; i < 2000; ++i) (void)reg.SetActive(i % 2 ? "premiere" : "aftereffects");
    });
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // The id and the source come from two separate calls, and a switch may fall between
          // them. The test therefore checks each for validity and does not require them to match.
          const std::string id = reg.ActiveID();
          auto active = reg.Active();
          if ((id != "premiere" && id != "aftereffects") || !active) bad = true;
          if (reg.List().size() != 2) bad = true;
        }
      });
    }
  }
  EXPECT_FALSE(bad);
}

TEST(ReadinessOf, ProbeResults) {
  velto::testing::TempHome home;
  auto logger = logging::Logger::New({.Enabled = true, .Level = "debug", .Directory = home.Path() + "/logs"},
                                     "monitor");
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  // The default logger is shared by the whole process, so the previous one is kept to be restored
  // below.
  auto previous = logging::SetDefault(*logger);
  velto::testing::StderrCapture quiet;

  const Installation host{"Host 2025", "/opt/host", "25.0", "/opt/host/plugins"};
  FakeSource failing("premiere");
  failing.SetDetect({}, "permission denied");
  FakeSource absent("aftereffects");
  FakeSource installed("premiere");
  // Two installations with the plug-in in just one of them: a single match is enough for ready.
  installed.SetDetect({host, {"Old", "/opt/old", "1", "/opt/old/plugins"}});
  installed.SetInstalledIn(host.PluginDir);
  FakeSource missing("premiere");
  missing.SetDetect({host});
  CaptureSource capture("sdi");
  // This source reports its own readiness. If Detect were used instead, the stored error would
  // change the answer from no-device.
  capture.SetDetect({}, "must not be probed");

  EXPECT_EQ(ReadinessOf(failing), "check-failed");
  EXPECT_EQ(ReadinessOf(absent), "app-not-found");
  EXPECT_EQ(ReadinessOf(installed), "ready");
  EXPECT_EQ(ReadinessOf(missing), "not-installed");
  EXPECT_EQ(ReadinessOf(capture), "no-device");

  quiet.Stop();
  logging::SetDefault(previous);
  const auto lines = velto::testing::Lines(velto::testing::ReadText(home.Path() + "/logs/monitor.log"));
  // Five probes but one line: a missing host, a missing plug-in or a self-checked source is not
  // logged as an error.
  ASSERT_EQ(lines.size(), 1U);
  // Compares the end of the line, so the text before the level may vary from run to run.
  EXPECT_TRUE(lines[0].ends_with(" [ERROR] monitor: readiness probe for premiere failed: permission denied"))
      << lines[0];
}

TEST(Capability, DiscoveredAtRunTime) {
  CaptureSource capture("sdi");
  FakeSource plain("premiere");
  // Looked up through the base type, so the result has to come from the object's dynamic type.
  SourceAdapter& a = capture;
  SourceAdapter& b = plain;
  EXPECT_NE(Capability<Activatable>(a), nullptr);
  EXPECT_NE(Capability<Restartable>(a), nullptr);
  EXPECT_EQ(Capability<TestPatternArmer>(a), nullptr);
  EXPECT_EQ(Capability<SelfChecking>(b), nullptr);
}

TEST(Json, StatusKeysInOrderAndOptionalKeysLeftOut) {
  // A default status writes its zeros and empty fpsLabel, but lastError and endedReason are
  // absent.
  const nlohmann::ordered_json idle = Status{};
  EXPECT_EQ(idle.dump(),
            R"({"state":"idle","sourceConnected":false,"width":0,"height":0,"scaled":false,"fpsLabel":"",)"
            R"("videoKbps":0,"audioKbps":0,"framesDropped":0,"audioPeakL":0,"audioPeakR":0})");

  Status live;
  live.State = "streaming";
  live.SourceConnected = true;
  live.Width = 1920;
  live.Height = 1080;
  live.FpsLabel = "29.97";
  // Above the 32-bit unsigned limit of 4294967295, so a narrower type anywhere on the way would
  // change the number.
  live.FramesDropped = 5000000000;
  // Widened to double, this float would print as 0.10000000149011612; the check below expects the
  // short form 0.1.
  live.AudioPeakL = 0.1F;
  live.AudioPeakR = 1;
  live.LastError = "The stream was cut.";
  live.EndedReason = "gone";
  const nlohmann::ordered_json j = live;
  EXPECT_EQ(j["audioPeakL"].dump(), "0.1");
  EXPECT_EQ(j["framesDropped"].get<int64_t>(), 5000000000);
  EXPECT_EQ(j["lastError"], "The stream was cut.");
  // back() is the last value in insertion order, which pins endedReason as the final key.
  EXPECT_EQ(j.back(), "gone");
  EXPECT_EQ(j.get<Status>(), live);
}

TEST(Json, RecordsRoundTripWithWindowKeys) {
  const SourceListItem item{"premiere", "Adobe Premiere Pro", "Adobe", true,
                            true,       "adobe-mediacore",    "ready"};
  // Kept in an ordered_json because the plain json type sorts its keys, which would break the
  // comparison with the dump.
  const nlohmann::ordered_json ji = item;
  EXPECT_EQ(ji.dump(),
            R"({"id":"premiere","displayName":"Adobe Premiere Pro","vendor":"Adobe","active":true,)"
            R"("requiresPlugin":true,"pluginGroup":"adobe-mediacore","readiness":"ready"})");
  EXPECT_EQ(ji.get<SourceListItem>(), item);

  const Installation inst{"Host", "/opt/host", "25.1", "/opt/host/plugins"};
  const nlohmann::ordered_json jn = inst;
  EXPECT_EQ(
      jn.dump(),
      R"({"displayName":"Host","appPath":"/opt/host","version":"25.1","pluginDir":"/opt/host/plugins"})");
  EXPECT_EQ(jn.get<Installation>(), inst);

  const nlohmann::ordered_json jf = SourceFormat{3840, 2160, "25"};
  EXPECT_EQ(jf.dump(), R"({"width":3840,"height":2160,"fpsLabel":"25"})");

  // A value of the wrong type is an exception the caller turns into an error.
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"width":"wide"})").get<SourceFormat>(),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace velto::ingest::sources
