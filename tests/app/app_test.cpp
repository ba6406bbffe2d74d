// The core's bound operations, called by name through the App's table as the window calls them,
// against test sources in a private registry and settings in a private HOME.
#include "app/app.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/test_env.h"
#include "settings/settings.h"
#include "ingest/sources/fake_source.h"

namespace velto::app {
namespace {

using ingest::sources::testing::CaptureSource;
using ingest::sources::testing::PluginSource;
using velto::testing::Lines;
using velto::testing::ReadText;
using velto::testing::WriteText;

// A private HOME without any session bus (the stream key stays in the private file), a debug
// logger writing into it, and an App over a registry of its own.
class AppTest : public ::testing::Test {
 protected:
  // The environment is set before the logger and the App are built, so both start under the
  // private HOME. The logger becomes the process-wide default, because the operations log through
  // it and the tests then read its file.
  AppTest() {
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home_.set("XDG_RUNTIME_DIR", home_.Path());
    home_.set("DISPLAY", std::nullopt);
    logging::LoggingConfig cfg;
    cfg.Level = "debug";
    cfg.Directory = home_.Path() + "/logs";
    auto logger = logging::Logger::New(cfg, "monitor");
    EXPECT_TRUE(logger.ok());
    logger_ = *logger;
    // SetDefault hands back the logger it replaces, which is kept so that the destructor can put
    // it back for the next test.
    previous_ = logging::SetDefault(logger_);
    app_ = std::make_unique<App>(registry_);
    // Fills the App's table of operations. Without this step each Call by name would answer
    // "unknown operation".
    BindOperations(*app_);
  }
  // Runs before the members are destroyed. The old default goes back first, so that the
  // process-wide default does not point at a logger that is being closed.
  ~AppTest() override {
    logging::SetDefault(previous_);
    (void)logger_->Close();
  }

  // Calls and expects success.
  Json ok(std::string_view op, const Json& args = Json::array()) {
    // A failed call is recorded without ending the test, and the caller gets a null Json. Lookups
    // such as ok(...)["state"] then yield null and fail their own comparison. The error is read
    // just on the failing path, since gtest evaluates the streamed text only when the check fails.
    auto r = app_->Call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().Message();
    return r.ok() ? *r : Json();
  }
  // Calls and expects failure; answers the error text.
  std::string fails(std::string_view op, const Json& args = Json::array()) {
    // The mirror image of ok: an unexpected success is reported together with its answer and
    // returns an empty text. Tests that check only for some error therefore add
    // EXPECT_FALSE(....empty()).
    auto r = app_->Call(op, args);
    EXPECT_FALSE(r.ok()) << op << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().Message();
  }
  // Reads the file afresh on each call, so lines written since the last check are included.
  std::vector<std::string> logLines() { return Lines(ReadText(logger_->Path())); }
  // Compares just the end of each line, so whatever stands in front of the given text does not
  // matter, while anything after it makes the match fail. Callers therefore pass the complete tail
  // of the line, from the level onwards.
  bool logged(std::string_view text) {
    for (const auto& line : logLines()) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }
  // Parses the file itself rather than asking an operation, so a test sees what was really stored.
  // The ordered parser keeps the keys in file order, which matters where a test compares dump().
  // Malformed text throws and fails the test.
  Json storedIngest() {
    return nlohmann::ordered_json::parse(ReadText(home_.VeltoDir() + "/ingest-settings.json"));
  }

  // Members are destroyed in reverse order, so the private HOME outlives everything declared below
  // it.
  velto::testing::TempHome home_;
  velto::testing::StderrCapture quiet_;  // the debug logger mirrors every line to standard error
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<logging::Logger> previous_;
  // The App works on this object, not on a copy: tests register sources here after the App was
  // built and the operations find them.
  ingest::sources::Registry registry_;
  // Declared last so that it is destroyed first, while the registry it refers to still exists.
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, WithoutAnySourceEveryIngestOperationAnswersQuietly) {
  // Comparing the dumped text fixes the field names and their order as well as the values.
  EXPECT_EQ(ok("GetIngestStatus").dump(),
            R"({"state":"idle","sourceConnected":false,"width":0,"height":0,"scaled":false,"fpsLabel":"",)"
            R"("videoKbps":0,"audioKbps":0,"framesDropped":0,"audioPeakL":0,"audioPeakR":0})");
  // Starting without a source is an error, but stopping is not: StopIngest answers null.
  EXPECT_EQ(fails("StartIngest"), "no active source");
  EXPECT_EQ(ok("StopIngest"), Json(nullptr));
  EXPECT_EQ(ok("GetLatestPreviewFrame"), "");
  EXPECT_EQ(ok("GetDetectedSourceFormat").dump(), R"({"width":0,"height":0,"fpsLabel":""})");
  EXPECT_EQ(ok("ListSources"), Json::array());
  // The braces build the argument list as a JSON array, here [0]. Clearing and arming both answer
  // 0 without a source, so the log line checked below is what shows that the 5 steps were refused.
  EXPECT_EQ(ok("SetTestPattern", {0}), 0);
  EXPECT_EQ(ok("SetTestPattern", {5}), 0);
  EXPECT_TRUE(logged("[INFO] monitor: test pattern: 5 steps refused, no active source"));
  EXPECT_EQ(ok("GetTestPattern"), 0);
  // The operation takes no id from the caller; the error text shows that it looks up "sdi" itself.
  EXPECT_EQ(fails("ListCaptureDevices"), "unknown source: sdi");
  EXPECT_EQ(fails("SwitchSource", {"premiere"}), "unknown source: premiere");
  EXPECT_EQ(fails("DetectSourceInstallations", {"premiere"}), "unknown source: premiere");
  // An unknown source counts as "not installed" here, whereas DetectSourceInstallations fails for
  // the same id.
  EXPECT_EQ(ok("IsSourcePluginInstalled", Json::parse(R"(["premiere", {"pluginDir": "/x"}])")), false);
}

TEST_F(AppTest, SwitchingWhileStreamingIsRefusedAndChangesNothing) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  auto sdi = std::make_shared<CaptureSource>("sdi");
  registry_.Register(premiere);
  registry_.Register(sdi);
  // No source has been selected yet: premiere, registered first, is the active one.
  ok("StartIngest");

  // All three states block a switch, including "error", so a failed stream has to be stopped as
  // well before the source can change.
  for (const char* state : {"streaming", "reconnecting", "error"}) {
    premiere->SetState(state);
    EXPECT_EQ(fails("SwitchSource", {"sdi"}), "stop the stream before switching the source");
    EXPECT_EQ(registry_.ActiveID(), "premiere");
    EXPECT_EQ(ok("GetIngestStatus")["state"], state);
  }
  // The refusal comes before any side effect: the old source was not stopped and the new one not
  // activated.
  EXPECT_EQ(premiere->stops, 0);
  EXPECT_EQ(sdi->activations, 0);
}

TEST_F(AppTest, SwitchingStopsTheOldSourceSelectsAndActivatesTheNewOne) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  auto sdi = std::make_shared<CaptureSource>("sdi");
  registry_.Register(premiere);
  registry_.Register(sdi);
  std::vector<std::string> selected;
  // Records each id passed to the frame listener, so the order of the selections can be compared
  // at the end.
  app_->SetFrameListener(
      {.SelectSource = [&](const std::string& id) { selected.push_back(id); }, .Stop = {}});

  ok("SwitchSource", {"sdi"});
  // Premiere was not started in this test, yet it gets its stop: the switch does not depend on a
  // running ingest.
  EXPECT_EQ(premiere->stops, 1);
  EXPECT_EQ(registry_.ActiveID(), "sdi");
  EXPECT_EQ(sdi->activations, 1);

  // The same source again: no stop, activated once more.
  ok("SwitchSource", {"sdi"});
  EXPECT_EQ(sdi->activations, 2);
  EXPECT_EQ(sdi->stops, 0);
  EXPECT_EQ(sdi->deactivations, 0);

  // An unknown id leaves the active capture source running and selected.
  EXPECT_EQ(fails("SwitchSource", {"resolve"}), "unknown source: resolve");
  EXPECT_EQ(registry_.ActiveID(), "sdi");
  EXPECT_EQ(sdi->stops, 0);
  EXPECT_EQ(sdi->deactivations, 0);

  ok("SwitchSource", {"premiere"});
  // Leaving the capture source takes both a stop and a deactivation, one of each for this single
  // change.
  EXPECT_EQ(sdi->stops, 1);
  EXPECT_EQ(sdi->deactivations, 1);
  // Selecting the active source again is announced again, hence "sdi" twice. The refused "resolve"
  // left no entry.
  EXPECT_EQ(selected, (std::vector<std::string>{"sdi", "sdi", "premiere"}));

  // A failed activation is only logged.
  sdi->activateError = "device busy";
  ok("SwitchSource", {"sdi"});
  // The selection stands although the activation failed, and SwitchSource itself reported success.
  EXPECT_EQ(registry_.ActiveID(), "sdi");
  EXPECT_TRUE(logged("[ERROR] monitor: source sdi could not be activated: device busy"));
}

TEST_F(AppTest, ListSourcesReportsGroupsActiveAndReadiness) {
  auto premiere = std::make_shared<PluginSource>("premiere", "Host One");
  premiere->SetDetect({{"Host", "/opt/host", "1", "/opt/host/plugins"}});
  // The same folder that the detected installation names, so the plug-in counts as installed there
  // and the source is listed as "ready".
  premiere->SetInstalledIn("/opt/host/plugins");
  registry_.Register(premiere);
  registry_.Register(std::make_shared<CaptureSource>("sdi"));

  EXPECT_EQ(
      ok("ListSources").dump(),
      R"([{"id":"premiere","displayName":"Host One","vendor":"Maker","active":true,"requiresPlugin":true,)"
      R"("pluginGroup":"shared-plugin","readiness":"ready"},)"
      R"({"id":"sdi","displayName":"Capture","vendor":"Maker","active":false,"requiresPlugin":false,)"
      R"("pluginGroup":"sdi","readiness":"no-device"}])");
  // The fake lists a card although its readiness above is "no-device": the two answers do not
  // follow from each other.
  EXPECT_EQ(ok("ListCaptureDevices").dump(), R"([{"index":0,"name":"Card 1"}])");
}

TEST_F(AppTest, ActiveSourceAnswersPreviewTestPatternAndFormat) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  registry_.Register(premiere);
  // An active source that has no picture yet answers the same empty text as having no source at
  // all.
  EXPECT_EQ(ok("GetLatestPreviewFrame"), "");
  // Five bytes, so that the encoding needs padding: FF D8 FF becomes "/9j/" and the remaining E0
  // 00 becomes "4AA=".
  premiere->SetPreview({0xFF, 0xD8, 0xFF, 0xE0, 0x00});
  EXPECT_EQ(ok("GetLatestPreviewFrame"), "data:image/jpeg;base64,/9j/4AA=");
  // The caller gave no arguments, so this pair comes from the operation itself.
  EXPECT_EQ(premiere->PreviewAsked(), std::make_pair(320, 70));
  EXPECT_EQ(ok("SetTestPattern", {7}), 7);
  // With an active source the step count reaches that source, unlike the refusal in the test
  // without one.
  EXPECT_EQ(premiere->armed, 7);
  EXPECT_EQ(ok("GetDetectedSourceFormat").dump(), R"({"width":1920,"height":1080,"fpsLabel":"25"})");
}

TEST_F(AppTest, VideoOffsetIsClampedStoredPerIdAndAppliedLive) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  registry_.Register(premiere);

  // An id that is not the active source is stored, and the live offset of premiere is not affected
  // by it.
  ok("SetIngestVideoOffset", {"aftereffects", 120});
  ok("SetIngestVideoOffset", {"premiere", -20});
  // Offsets are held between 0 and 350: -20 is stored and applied as 0, and 400 below becomes 350.
  EXPECT_EQ(storedIngest()["videoOffsetMs"]["premiere"], 0);
  EXPECT_EQ(premiere->offsetMs, 0);
  ok("SetIngestVideoOffset", {"premiere", 400});
  EXPECT_EQ(premiere->offsetMs, 350);
  ok("SetIngestVideoOffset", {"resolve", 90});  // stored although no such source is registered

  EXPECT_EQ(storedIngest()["videoOffsetMs"].dump(), R"({"aftereffects":120,"premiere":350,"resolve":90})");
  EXPECT_EQ(ok("IngestVideoOffset", {"premiere"}), 350);
  // Nothing is stored for this id, so the answer falls back to 0.
  EXPECT_EQ(ok("IngestVideoOffset", {"sdi"}), 0);
  // The default ignores the stored value: resolve has 90 on file and still answers 250.
  EXPECT_EQ(ok("IngestVideoOffsetDefault", {"resolve"}), 250);
  EXPECT_EQ(ok("IngestVideoOffsetDefault", {"premiere"}), 0);
  // The log names the clamped value, not the requested one: 350 for 400, and 0 for -20 in the next
  // check.
  EXPECT_TRUE(logged("[INFO] monitor: ingest video offset for premiere set to 350 ms"));
  EXPECT_TRUE(logged("[INFO] monitor: ingest video offset for premiere set to 0 ms"));

  // A damaged file is never overwritten, and nothing is applied.
  WriteText(home_.VeltoDir() + "/ingest-settings.json", "{broken");
  // Changing one offset means reading the other stored ones first, so an unreadable file fails the
  // call before the write and before the live source is touched.
  EXPECT_FALSE(fails("SetIngestVideoOffset", {"premiere", 10}).empty());
  EXPECT_EQ(premiere->offsetMs, 350);
  EXPECT_EQ(ReadText(home_.VeltoDir() + "/ingest-settings.json"), "{broken");
}

TEST_F(AppTest, SaveIngestSettingsKeepsStoredOffsets) {
  // Offsets belong to SetIngestVideoOffset alone. The two saves below send an empty map and then a
  // different one, and neither may change this 200.
  ok("SetIngestVideoOffset", {"premiere", 200});
  ok("SaveIngestSettings",
     Json::parse(R"([{"streamKey":"k1","videoKbps":6000,"audioKbps":96,"audioEnabled":false,)"
                 R"("videoOffsetMs":{}}])"));
  ok("SaveIngestSettings",
     Json::parse(R"([{"streamKey":"k2","videoKbps":7000,"audioKbps":64,"audioEnabled":true,)"
                 R"("videoOffsetMs":{"premiere":5,"sdi":9}}])"));
  const Json got = ok("GetIngestSettings");
  EXPECT_EQ(got["streamKey"], "k2");
  EXPECT_EQ(got["videoKbps"], 7000);
  EXPECT_EQ(got["audioKbps"], 64);
  EXPECT_EQ(got["audioEnabled"], true);
  // The sent 5 did not replace the 200 and the sent "sdi" entry was not added, while the other
  // fields of the second save were taken over.
  EXPECT_EQ(got["videoOffsetMs"].dump(), R"({"premiere":200})");
}

TEST_F(AppTest, SettingsGroupReadsOverDefaultsAndWrites) {
  // Nothing has been saved yet, so the answer consists of defaults.
  EXPECT_EQ(ok("GetAppSettings").dump(), R"({"autoStopHours":0,"autoStopSourceGoneMin":0})");
  ok("SaveAppSettings", Json::parse(R"([{"autoStopHours":3,"autoStopSourceGoneMin":15}])"));
  EXPECT_EQ(ok("GetAppSettings").dump(), R"({"autoStopHours":3,"autoStopSourceGoneMin":15})");

  ok("SavePerformanceSettings", Json::parse(R"([{"congestionControl":"disabled","minBitratePct":0,)"
                                            R"("startBitratePct":150,"encoderPreset":"medium"}])"));
  // Reads the file directly, because the getter below would show the normalised values instead of
  // the stored ones.
  const Json stored = Json::parse(ReadText(home_.VeltoDir() + "/performance-settings.json"));
  EXPECT_EQ(stored["encoderPreset"], "medium");  // written unchanged
  EXPECT_EQ(stored["startBitratePct"], 150);
  const Json perf = ok("GetPerformanceSettings");
  EXPECT_EQ(perf["encoderPreset"], "veryfast");  // normalised when read
  EXPECT_EQ(perf["congestionControl"], "disabled");

  // Read failures of the tolerant readers are not reported; the SDI input reports them.
  WriteText(home_.VeltoDir() + "/color-settings.json", R"({"gamma": 1.5, "gain": "x"})");
  // The wrongly typed gain does not spoil the record: gamma is still taken from the file.
  EXPECT_EQ(ok("GetColorSettings")["gamma"], 1.5);
  WriteText(home_.VeltoDir() + "/sdi-input-settings.json", "{not json");
  EXPECT_FALSE(fails("GetDeckLinkInputSettings").empty());
  std::filesystem::remove(home_.VeltoDir() + "/sdi-input-settings.json");
  // A missing file is not an error, unlike the malformed one before it; the defaults apply.
  EXPECT_EQ(ok("GetDeckLinkInputSettings")["channels"], 2);
}

TEST_F(AppTest, ColourIsAppliedOnlyAfterItWasStored) {
  std::vector<settings::ColorSettings> applied;
  // Replaces the service that the colour operations call, so each applied correction is recorded
  // here instead of reaching the real colour state.
  app_->services().ApplyColor = [&](const settings::ColorSettings& c) { applied.push_back(c); };

  ok("SaveColorSettings",
     Json::parse(R"([{"sourceRange":"legal","lift":0.1,"gamma":1.2,"gain":0.9,"bypass":true}])"));
  // ASSERT rather than EXPECT, because the next lines index into the vector.
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0].SourceRange, "legal");
  EXPECT_EQ(applied[0].Gamma, 1.2);
  EXPECT_EQ(ok("GetColorSettings")["sourceRange"], "legal");

  // A folder in the file's place makes the write fail (the rename cannot replace it).
  std::filesystem::remove(home_.VeltoDir() + "/color-settings.json");
  // The earlier save left a regular file at this path; it has to be removed first, since a folder
  // cannot be created where a file stands.
  std::filesystem::create_directories(home_.VeltoDir() + "/color-settings.json/x");
  EXPECT_FALSE(fails("SaveColorSettings", Json::parse(R"([{"gamma":2}])")).empty());
  // Still one entry: the failed save applied nothing.
  EXPECT_EQ(applied.size(), 1U);

  // Succeeds while the folder still blocks the settings file, so applying live does not depend on
  // storing.
  ok("ApplyColorLive", Json::parse(R"([{"lift":-0.2}])"));
  ASSERT_EQ(applied.size(), 2U);
  EXPECT_EQ(applied[1].Lift, -0.2);
  EXPECT_EQ(applied[1].Gamma, 1);  // fields not sent keep their defaults
}

TEST_F(AppTest, SavingTheSdiInputChecksTheActiveSourceValidatesAndRestarts) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  auto sdi = std::make_shared<CaptureSource>("sdi");
  registry_.Register(premiere);
  registry_.Register(sdi);
  const std::string file = home_.VeltoDir() + "/sdi-input-settings.json";
  const Json input = Json::parse(R"([{"deviceNumber":1,"mode":"1080p25","channels":8}])");

  // The stream of any active source blocks the change, even though premiere does not use the
  // capture input.
  premiere->SetState("streaming");
  EXPECT_EQ(fails("SaveDeckLinkInputSettings", input),
            "capture settings: stop the stream before changing the input");
  EXPECT_FALSE(std::filesystem::exists(file));
  premiere->SetState("idle");

  // Checked as a capture configuration before anything is stored.
  EXPECT_EQ(fails("SaveDeckLinkInputSettings", Json::parse(R"([{"mode":"1080p25","channels":5}])")),
            "capture settings: 5 audio channels");
  // Leaving out the mode means automatic detection, which is refused here, so a resolution has to
  // be named.
  EXPECT_EQ(fails("SaveDeckLinkInputSettings", Json::parse(R"([{"channels":2}])")),
            "capture settings: pick the source resolution - the card's automatic detection does not reach the "
            "encoder");
  EXPECT_FALSE(std::filesystem::exists(file));

  ok("SaveDeckLinkInputSettings", input);  // premiere active: stored, nothing restarted
  // The restart concerns the active source; sdi is registered but not selected, so it is left
  // alone.
  EXPECT_EQ(sdi->restarts, 0);
  EXPECT_EQ(ok("GetDeckLinkInputSettings")["mode"], "1080p25");

  ok("SwitchSource", {"sdi"});
  sdi->restartError = "no signal";
  // The record is stored first and the restart comes second, so the call can report "no signal"
  // although the new settings are on file. The channels are left out and take their default.
  EXPECT_EQ(fails("SaveDeckLinkInputSettings", Json::parse(R"([{"deviceNumber":2,"mode":"720p50"}])")), "no signal");
  EXPECT_EQ(sdi->restarts, 1);
  EXPECT_EQ(ok("GetDeckLinkInputSettings")["deviceNumber"], 2);  // kept although the restart failed
}

TEST_F(AppTest, ArgumentsAreCheckedWithClearTexts) {
  struct Case {
    const char* op;
    const char* args;
    const char* want;
  };
  // The numbers probe the conversion to an integer. 4294967296 is a JSON integer but too large for
  // the parameter, so it is "out of range", whereas 1e12 is a JSON float and gets the "expected
  // integer" text. 9.223372036854775807e18 rounds to 2^63 as a double, one more than the largest
  // 64-bit signed value, and casting that would be undefined behaviour, so the range has to be
  // checked before any cast.
  const std::vector<Case> cases = {
      {"SetIngestVideoOffset", R"(["premiere"])", "SetIngestVideoOffset: expected 2 arguments, got 1"},
      {"AppVersion", R"([1])", "AppVersion: expected 0 arguments, got 1"},
      {"SwitchSource", R"([7])", "SwitchSource: argument 1: expected string, got integer"},
      {"SetIngestVideoOffset", R"(["premiere", "400"])",
       "SetIngestVideoOffset: argument 2: expected integer, got string"},
      {"SetIngestVideoOffset", R"(["premiere", 3.5])",
       "SetIngestVideoOffset: argument 2: expected integer, got 3.5"},
      {"SetTestPattern", R"([1e12])", "SetTestPattern: argument 1: expected integer, got 1000000000000.0"},
      {"SetTestPattern", R"([4294967296])", "SetTestPattern: argument 1: integer out of range"},
      {"SetIngestVideoOffset", R"(["premiere", 1e30])",
       "SetIngestVideoOffset: argument 2: expected integer, got 1e+30"},
      {"SetIngestVideoOffset", R"(["premiere", -1e300])",
       "SetIngestVideoOffset: argument 2: expected integer, got -1e+300"},
      {"SetTestPattern", R"([9.223372036854775807e18])",
       "SetTestPattern: argument 1: expected integer, got 9.223372036854776e+18"},
      {"SetDebugLogging", R"([1])", "SetDebugLogging: argument 1: expected boolean, got integer"},
      {"SaveAppSettings", R"(["x"])", "SaveAppSettings: argument 1: expected object, got string"},
      {"SetIngestVideoOffset", R"({"id": "premiere"})",
       "SetIngestVideoOffset: arguments must be a JSON array"},
      {"NoSuchOperation", R"([])", "unknown operation: NoSuchOperation"},
  };
  for (const auto& c : cases) {
    // Adds the operation's name to a failure, since all cases share the same checks.
    SCOPED_TRACE(c.op);
    auto r = app_->Call(c.op, Json::parse(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    // Callers can tell the two kinds of error apart without reading the text: an operation missing
    // from the table is one kind, and all the other cases are the other.
    EXPECT_TRUE(r.error().Is(c.op == std::string("NoSuchOperation") ? kUnknownOperation : kInvalidArguments));
  }
  // A record's field of the wrong type is refused, nothing is stored.
  auto bad = app_->Call("SaveAppSettings", Json::parse(R"([{"autoStopHours":"two"}])"));
  ASSERT_FALSE(bad.ok());
  // Just the prefix naming the operation and the argument is fixed; the rest of the text may vary.
  EXPECT_TRUE(bad.error().Message().starts_with("SaveAppSettings: argument 1: ")) << bad.error().Message();
  EXPECT_FALSE(std::filesystem::exists(home_.VeltoDir() + "/app-settings.json"));
  // No arguments may be given as null.
  EXPECT_EQ(app_->Call("AppArch", nullptr).value_or(Json()), Json(APP_ARCH_LABEL));
}

TEST_F(AppTest, BoundOperationsFromOtherModulesAndTheirFailures) {
  // Keeps each event as an object with the event's name as its single key and the argument list as
  // its value.
  struct Recorder : EventSink {
    void Event(std::string_view name, const Json& args) override {
      seen.push_back(Json{{std::string(name), args}});
    }
    std::vector<Json> seen;
  };
  auto sink = std::make_shared<Recorder>();
  app_->SetEventSink(sink);
  // Bind takes the parameter and result types from the callable. An Error returned from it reaches
  // the caller unchanged, without the operation's name in front.
  app_->Bind("OpenShare", [this](std::string link) -> Result<Json> {
    // Emitted before the link is checked, so the empty link below also leaves an event although
    // its call fails.
    app_->Emit(kEventShareOpen, link);
    if (link.empty()) return Error("share link empty");
    return Json{{"name", link}};
  });
  // An exception must not escape from Call: it becomes an ordinary error made of the operation's
  // name, "internal error" and the exception's text.
  app_->Bind("Explode", []() -> int { throw std::runtime_error("boom"); });

  EXPECT_EQ(ok("OpenShare", {"abc"}).dump(), R"({"name":"abc"})");
  EXPECT_EQ(fails("OpenShare", {""}), "share link empty");
  app_->Emit(kEventAboutOpen);
  // Event arguments arrive as an array, which is empty when Emit was given none.
  EXPECT_EQ(Json(sink->seen).dump(), R"([{"share:open":["abc"]},{"share:open":[""]},{"about:open":[]}])");
  EXPECT_EQ(fails("Explode"), "Explode: internal error: boom");
  // Without a sink Emit drops the event, so the recorder still holds three.
  app_->SetEventSink(nullptr);
  app_->Emit(kEventAboutOpen);
  EXPECT_EQ(sink->seen.size(), 3U);
}

TEST_F(AppTest, CloseAndShutdownStopIngestAndTheListenerOnce) {
  auto premiere = std::make_shared<PluginSource>("premiere");
  registry_.Register(premiere);
  ok("StartIngest");
  std::vector<std::string> order;
  app_->SetFrameListener({.SelectSource = {}, .Stop = [&] { order.push_back("listener"); }});
  app_->OnShutdown([&] { order.push_back("first"); });
  // Shutdown handlers run in reverse order of registration, so what was set up last is taken down
  // first.
  app_->OnShutdown([&] { order.push_back("second"); });

  app_->BeforeClose();
  EXPECT_EQ(ok("GetIngestStatus")["state"], "idle");
  // Called twice on purpose: the source is stopped by BeforeClose and by both Shutdown calls, 3
  // stops in all, while the listener and the handlers run a single time.
  app_->Shutdown();
  app_->Shutdown();
  EXPECT_EQ(premiere->stops, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"listener", "second", "first"}));
}

TEST_F(AppTest, DiagnosticsSwitchAndIdentity) {
  // A logger installed the way start-up does it, with the configuration in the private HOME.
  auto installed = logging::Init("monitor");
  // The logger is used through this result at the end, so the test cannot go on without it.
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_EQ(ok("GetDebugLogging"), false);
  ok("SetDebugLogging", {true});
  EXPECT_EQ(ok("GetDebugLogging"), true);
  const std::string path = ok("LogFilePath");
  EXPECT_EQ(path, home_.VeltoDir() + "/logs/monitor.log");
  const auto lines = Lines(ReadText(path));
  // Switching on leaves exactly one line, the notice of the switch itself.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("[INFO] monitor: debug logging ON")) << lines[0];
  ok("SetDebugLogging", {false});
  EXPECT_EQ(ok("GetDebugLogging"), false);
  // Switching off empties the log file, so the "debug logging ON" line is gone as well.
  EXPECT_EQ(ReadText(path), "");
  (void)(*installed)->Close();

  EXPECT_EQ(ok("AppVersion"), APP_VERSION);
  EXPECT_EQ(ok("AppArch"), APP_ARCH_LABEL);
  // What the user reads is the architecture as this system names it, not the manifest's label.
  struct utsname host{};
  // The comparison below reads the structure that uname fills, so a failed call ends the test
  // here.
  ASSERT_EQ(::uname(&host), 0);
  EXPECT_EQ(ok("AppMachine"), host.machine);
}

}  // namespace
}  // namespace velto::app
