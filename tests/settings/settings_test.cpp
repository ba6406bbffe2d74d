// Runs inside tests/tools/with-keyring.sh: a private session bus with a real keyring daemon.
#include "settings/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "logging/test_env.h"

namespace velto::settings {
namespace {

using velto::testing::ModeOf;
using velto::testing::ReadText;
using velto::testing::TempHome;
using velto::testing::WriteText;
namespace fs = std::filesystem;

// Looks the item up the way any Secret Service client would, so a changed schema shows here.
std::optional<std::string> keyringItem() {
  // The zeroed struct matters: libsecret ends the attribute list at the first null name, here the
  // second entry. Zero flags also make the schema name part of the match.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "io.velto.monitor.StreamKey";
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  // The table is made without destroy functions, so it never frees its strings and can hold
  // literals. The casts only satisfy the pointer type.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("velto monitor"));
  GError* err = nullptr;
  gchar* secret = secret_password_lookupv_sync(&schema, attrs, nullptr, &err);
  g_hash_table_unref(attrs);
  // A failed lookup and an absent item both give nullopt, but only the failure is recorded against
  // the test. Without that, a broken keyring could pass for a removed key.
  if (err != nullptr) {
    ADD_FAILURE() << "keyring lookup: " << err->message;
    g_error_free(err);
    return std::nullopt;
  }
  if (secret == nullptr) return std::nullopt;
  std::string out(secret);
  // The password came from libsecret and must go back through its own free function, after the
  // copy is taken.
  secret_password_free(secret);
  return out;
}

// Reads the raw JSON, because LoadIngest would also bring in the key from the keyring and hide
// where it is stored. A missing "streamKey" throws and fails the test.
std::string fileKey(const TempHome& home) {
  return nlohmann::json::parse(ReadText(home.VeltoDir() + "/" + kIngestFile))
      .at("streamKey")
      .get<std::string>();
}

TEST(Store, EmptyHomeReadsDefaultsAndCreatesThePrivateFolder) {
  TempHome home;
  ASSERT_TRUE(SaveIngest(IngestSettings{}));  // no item left from another test
  // The save above also wrote a settings file, so the folder is removed to make the loads start
  // from nothing.
  fs::remove_all(home.VeltoDir());
  auto app = LoadApp();
  auto ingest = LoadIngest();
  auto perf = LoadPerformance();
  auto color = LoadColor();
  auto sdi = LoadDeckLinkInput();
  for (const Status* st : {&app.Err, &ingest.Err, &perf.Err, &color.Err, &sdi.Err}) EXPECT_TRUE(*st);
  EXPECT_EQ(app.Value, (AppSettings{0, 0}));
  EXPECT_EQ(ingest.Value, (IngestSettings{"", 0, 0, true, {}}));
  EXPECT_EQ(perf.Value, (PerformanceSettings{"gcc", 20, 100, "veryfast"}));
  EXPECT_EQ(color.Value, (ColorSettings{"full", 0, 1, 1, false}));
  EXPECT_EQ(sdi.Value, (DeckLinkInputSettings{0, "auto", "auto", "auto", "auto", "default", 2, false}));
  EXPECT_EQ(ModeOf(home.VeltoDir()), 0700U);
  // Loading creates the folder but no file: defaults are returned without being saved.
  EXPECT_TRUE(fs::is_empty(home.VeltoDir()));
}

TEST(Store, WritesKeysInFieldOrderIndentedWithMode0600) {
  TempHome home;
  struct Case {
    const char* file;
    std::function<Status()> save;
    const char* want;
  };
  // The first ingest row shows which fields are left out: zero bitrates and an empty offset map
  // disappear, while an empty key and a false audioEnabled are still written. In the second,
  // "premiere" comes before "sdi" although it was given last, because the map sorts its keys.
  const Case cases[] = {
      {kAppFile,
       [] {
         return SaveApp({2, 15});
       },
       "{\n  \"autoStopHours\": 2,\n  \"autoStopSourceGoneMin\": 15\n}"},
      {kIngestFile,
       [] {
         return SaveIngest({"", 0, 0, false, {}});
       },
       "{\n  \"streamKey\": \"\",\n  \"audioEnabled\": false\n}"},
      {kIngestFile,
       [] {
         return SaveIngest({"", 6000, 96, true, {{"sdi", 40}, {"premiere", 120}}});
       },
       "{\n  \"streamKey\": \"\",\n  \"videoKbps\": 6000,\n  \"audioKbps\": 96,\n  \"audioEnabled\": true,\n"
       "  \"videoOffsetMs\": {\n    \"premiere\": 120,\n    \"sdi\": 40\n  }\n}"},
      {kPerformanceFile,
       [] {
         return SavePerformance({"disabled", 30, 80, "medium"});
       },
       "{\n  \"congestionControl\": \"disabled\",\n  \"minBitratePct\": 30,\n  \"startBitratePct\": 80,\n"
       "  \"encoderPreset\": \"medium\"\n}"},
      {kColorFile,
       [] {
         return SaveColor({"legal", -0.25, 1.5, 0.75, true});
       },
       "{\n  \"sourceRange\": \"legal\",\n  \"lift\": -0.25,\n  \"gamma\": 1.5,\n  \"gain\": 0.75,\n  "
       "\"bypass\": true\n}"},
      {kDeckLinkInputFile,
       [] {
         return SaveDeckLinkInput({1, "sdi", "embedded", "1080p25", "8bitYUV", "rec709", 8, true});
       },
       "{\n  \"deviceNumber\": 1,\n  \"connection\": \"sdi\",\n  \"audioConnection\": \"embedded\",\n  "
       "\"mode\": \"1080p25\",\n"
       "  \"pixelFormat\": \"8bitYUV\",\n  \"colorSpace\": \"rec709\",\n  \"channels\": 8,\n  \"scaleToHd\": "
       "true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string path = home.VeltoDir() + "/" + c.file;
    ASSERT_TRUE(c.save());
    // The comparison is byte for byte, so indentation, field order and the missing final newline
    // are all part of the expected format.
    EXPECT_EQ(ReadText(path), c.want);
    EXPECT_EQ(ModeOf(path), 0600U);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  // What was written reads back the same.
  EXPECT_EQ(LoadColor().Value, (ColorSettings{"legal", -0.25, 1.5, 0.75, true}));
  EXPECT_EQ(LoadDeckLinkInput().Value,
            (DeckLinkInputSettings{1, "sdi", "embedded", "1080p25", "8bitYUV", "rec709", 8, true}));
  auto ingest = LoadIngest().Value;
  EXPECT_EQ(ingest.VideoOffsetMs, (std::map<std::string, int64_t>{{"sdi", 40}, {"premiere", 120}}));
}

TEST(Store, DecodesOverDefaultsAndStopsAtTheFirstBadField) {
  TempHome home;
  struct Case {
    const char* text;
    PerformanceSettings want;
    const char* error;  // "" for success
  };
  // Fields are decoded in their own order, not the order of the text. In the row that begins with
  // startBitratePct 50, the bad minBitratePct is met first, so startBitratePct stays at 100.
  // Unknown names are ignored, null leaves the default, and text that does not parse changes
  // nothing, even if a good field came before the break.
  const Case cases[] = {
      {R"({"minBitratePct":50})", {"gcc", 50, 100, "veryfast"}, ""},
      {R"({"startBitratePct":70,"colour":"red","congestionControl":"disabled"})",
       {"disabled", 20, 70, "veryfast"},
       ""},
      {R"({"congestionControl":null})", {"gcc", 20, 100, "veryfast"}, ""},
      {"null", {"gcc", 20, 100, "veryfast"}, ""},
      // Fields before the bad one keep their new values, those after it their defaults.
      {R"({"startBitratePct":50,"congestionControl":"disabled","minBitratePct":"x"})",
       {"disabled", 20, 100, "veryfast"},
       "cannot decode string into field minBitratePct of type integer"},
      {R"({"congestionControl":"disabled","minBitratePct":2.5})",
       {"disabled", 20, 100, "veryfast"},
       "cannot decode number into field minBitratePct of type integer"},
      {R"({"congestionControl":7})",
       {"gcc", 20, 100, "veryfast"},
       "cannot decode number into field congestionControl of type string"},
      {"[1,2]", {"gcc", 20, 100, "veryfast"}, "cannot decode array into a settings object"},
      {R"({"congestionControl":"disabled",)", {"gcc", 20, 100, "veryfast"}, "parse error"},
      {"", {"gcc", 20, 100, "veryfast"}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(home.VeltoDir() + "/" + kPerformanceFile, c.text);
    auto got = LoadPerformance();
    EXPECT_EQ(got.Value, c.want);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got.Err) << got.Err.error().Message();
    } else {
      ASSERT_FALSE(got.Err);
      // A substring is enough here, since a parse error carries further detail around these words.
      EXPECT_NE(got.Err.error().Message().find(c.error), std::string::npos) << got.Err.error().Message();
      // The JSON library starts its own messages with this text, which must not reach the caller.
      EXPECT_EQ(got.Err.error().Message().find("json.exception"), std::string::npos);
    }
  }

  WriteText(home.VeltoDir() + "/" + kIngestFile, R"({"audioEnabled":false,"audioKbps":"x"})");
  auto ingest = LoadIngest();
  EXPECT_FALSE(ingest.Err);
  EXPECT_TRUE(ingest.Value.AudioEnabled);  // comes after audioKbps in field order
  // The bad entry "b" ends the map after "a" was stored, so "c" is lost. The bitrate survives
  // because audioKbps comes before videoOffsetMs in field order, although it stands later in the
  // text.
  WriteText(home.VeltoDir() + "/" + kIngestFile, R"({"videoOffsetMs":{"a":5,"b":"x","c":7},"audioKbps":64})");
  ingest = LoadIngest();
  ASSERT_FALSE(ingest.Err);
  EXPECT_EQ(ingest.Err.error().Message(), "cannot decode string into field videoOffsetMs.b of type integer");
  EXPECT_EQ(ingest.Value.AudioKbps, 64);
  EXPECT_EQ(ingest.Value.VideoOffsetMs, (std::map<std::string, int64_t>{{"a", 5}}));
}

TEST(Store, EncoderPresetIsNormalisedWhateverTheReadGives) {
  TempHome home;
  // Matching is exact, so a leading space turns "ultrafast" into the fallback "veryfast". The last
  // two rows fail to decode and still have to yield a usable preset.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"encoderPreset":"medium"})", "veryfast"},
      {R"({"encoderPreset":"VERYFAST"})", "veryfast"},
      {R"({"encoderPreset":" ultrafast"})", "veryfast"},
      {R"({"encoderPreset":"superfast"})", "superfast"},
      {R"({"encoderPreset":"ultrafast"})", "ultrafast"},
      {R"({"encoderPreset":"slow","minBitratePct":true})", "veryfast"},
      {R"({"encoderPreset":"",)", "veryfast"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    WriteText(home.VeltoDir() + "/" + kPerformanceFile, text);
    EXPECT_EQ(LoadPerformance().Value.EncoderPreset, want);
  }
  // The file itself keeps what the user saved.
  ASSERT_TRUE(SavePerformance({"gcc", 20, 100, "medium"}));
  // Only loading replaces the preset; saving writes "medium" unchanged.
  EXPECT_NE(ReadText(home.VeltoDir() + "/" + kPerformanceFile).find("\"medium\""), std::string::npos);
}

TEST(Store, VideoOffsetRule) {
  IngestSettings s;
  s.VideoOffsetMs = {{"premiere", 900}, {"aftereffects", -5}, {"sdi", 120}, {"resolve", 10}};
  // A stored offset is held within 0 to 350: 900 becomes 350 and -5 becomes 0. With nothing
  // stored, "resolve" falls back to 250 and the other names tried here to 0. A stored 10 for
  // "resolve" wins over that 250.
  const std::pair<std::map<std::string, int64_t>, std::pair<const char*, int64_t>> cases[] = {
      {s.VideoOffsetMs, {"premiere", 350}},
      {s.VideoOffsetMs, {"aftereffects", 0}},
      {s.VideoOffsetMs, {"sdi", 120}},
      {s.VideoOffsetMs, {"resolve", 10}},
      {{}, {"resolve", 250}},
      {{}, {"premiere", 0}},
      {{}, {"", 0}},
  };
  for (const auto& [map, query] : cases) {
    IngestSettings rec;
    rec.VideoOffsetMs = map;
    EXPECT_EQ(rec.VideoOffsetFor(query.first), query.second) << query.first;
  }
}

TEST(Store, DamagedFilesAreNeverOverwrittenByUpdates) {
  TempHome home;
  const std::string ingestPath = home.VeltoDir() + "/" + kIngestFile;
  const std::string appPath = home.VeltoDir() + "/" + kAppFile;
  // This text is cut off and cannot be parsed, while the app file is valid JSON with a wrong type.
  // Either kind of damage must stop an update before its change runs.
  const std::string damaged = R"({"streamKey": "abc", "videoKbps": )";
  WriteText(ingestPath, damaged);
  WriteText(appPath, R"({"autoStopHours": "two"})");
  bool called = false;
  Status st = UpdateIngest([&](IngestSettings& s) {
    called = true;
    s.VideoKbps = 1;
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("parse error"), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadText(ingestPath), damaged);
  st = UpdateApp([&](AppSettings&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot decode string into field autoStopHours of type integer");
  EXPECT_EQ(ReadText(appPath), R"({"autoStopHours": "two"})");
  // Both changes set the same flag, so this one check covers the two updates.
  EXPECT_FALSE(called);
}

TEST(Store, ConcurrentUpdatesLoseNothing) {
  TempHome home;
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(
              UpdateIngest([&](IngestSettings& s) { s.VideoOffsetMs[fmt::format("s{}-{}", t, i)] = i; }));
          // Each increment depends on the value just read, so two updates that overlapped without
          // a lock would lose a count.
          EXPECT_TRUE(UpdateApp([](AppSettings& a) { ++a.AutoStopHours; }));
        }
      });
    }
  }
  // The jthreads joined at the end of the block above, so all writes are finished. Every pair of
  // thread and step has its own name, such as "s2-4", which makes 4 × 5 = 20 entries, and the
  // counter must reach 20 as well.
  EXPECT_EQ(LoadIngest().Value.VideoOffsetMs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(LoadApp().Value.AutoStopHours, kThreads * kEach);
}

TEST(Store, FailedWritesLeaveNoTemporaryFile) {
  TempHome home;
  // A folder in the file's place: the rename fails after the temporary file was written.
  fs::create_directories(home.VeltoDir() + "/" + kColorFile + "/keep");
  Status st = SaveColor({});
  ASSERT_FALSE(st);
  // rfind with position 0 tests only the start of the message, leaving the system's error text
  // after the colon free.
  EXPECT_EQ(st.error().Message().rfind("write " + home.VeltoDir() + "/" + kColorFile + ": ", 0), 0U)
      << st.error().Message();
  // Renaming a regular file over a folder fails with EISDIR, and the save must pass that code on.
  EXPECT_EQ(st.error().Errno(), EISDIR);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.VeltoDir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kColorFile}) << "no temporary file left";

  // An intact target beside a stale temporary file from a crash reads as usual, and a file that
  // was readable by others is replaced by one of mode 0600.
  const std::string target = home.VeltoDir() + "/" + kAppFile;
  // The leftover holds incomplete JSON, so a load that looked at it would fail instead of
  // returning 3. The save below must also cope with its name being taken.
  WriteText(target + ".tmp", "{\"autoStopHours\":");
  WriteText(target, R"({"autoStopHours": 3})");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  EXPECT_EQ(LoadApp().Value.AutoStopHours, 3);
  ASSERT_TRUE(SaveApp({4, 0}));
  EXPECT_EQ(ModeOf(target), 0600U);
  EXPECT_EQ(LoadApp().Value.AutoStopHours, 4);
}

// Many threads save the same file while others read it: every read is a whole document, and the
// file ends as one writer's record.
TEST(Store, OverlappingSavesLeaveAWholeFile) {
  TempHome home;
  const std::string path = home.VeltoDir() + "/" + kColorFile;
  ASSERT_TRUE(SaveColor({}));
  // Two reader threads add to this count, hence the atomic.
  std::atomic<int> torn{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 40; ++i) {
          ColorSettings c;
          // The value tells which thread and step wrote it: thread 2 at step 7 saves 2007.
          c.Lift = t * 1000 + i;
          EXPECT_TRUE(SaveColor(c));
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // Err is true on success, so this counts the reads that failed, as a half-written
          // document would.
          if (!LoadColor().Err) torn.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  const double lift = LoadColor().Value.Lift;
  // The last writer is not predictable, only its form: the remainder by 1000 is a step below 40
  // and the whole is below 4000. A mix of two records could break this.
  EXPECT_EQ(static_cast<int>(lift) % 1000 < 40 && lift < 4000, true) << lift;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.VeltoDir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kColorFile});
}

TEST(Store, UnusableHomeIsAnError) {
  {
    TempHome home;
    // The folder's own path is taken by a regular file, so whatever is opened below it fails with
    // ENOTDIR.
    WriteText(home.VeltoDir(), "a file where the folder belongs");
    auto app = LoadApp();
    ASSERT_FALSE(app.Err);
    EXPECT_EQ(app.Err.error().Errno(), ENOTDIR);
    EXPECT_FALSE(SaveApp({}));
    EXPECT_FALSE(UpdateApp([](AppSettings&) {}));
  }
  {
    TempHome home;
    home.set("HOME", home.Path() + "/gone");
    // A HOME that does not exist is an error even for reading, unlike a missing settings file,
    // which gives defaults.
    EXPECT_FALSE(LoadColor().Err);
    EXPECT_FALSE(SaveColor({}));
  }
}

TEST(StreamKey, LivesInTheKeyringNotInTheFile) {
  TempHome home;
  ASSERT_TRUE(SaveIngest({"live_abc123", 0, 0, true, {}}));
  // The field stays in the file but is empty, so the key itself is never on disk in plain JSON.
  EXPECT_EQ(fileKey(home), "");
  EXPECT_EQ(keyringItem(), "live_abc123");
  EXPECT_EQ(StreamKeyNotice(), "");  // nothing for the page to warn of
  auto got = LoadIngest();
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Value.StreamKey, "live_abc123");

  // The locked update sees and keeps the key.
  ASSERT_TRUE(UpdateIngest([](IngestSettings& s) {
    // The key was taken out of the file, so seeing it here means the update fetched it from the
    // keyring before running the change.
    EXPECT_EQ(s.StreamKey, "live_abc123");
    s.VideoKbps = 4000;
  }));
  EXPECT_EQ(fileKey(home), "");
  EXPECT_EQ(keyringItem(), "live_abc123");
  EXPECT_EQ(LoadIngest().Value.VideoKbps, 4000);

  // An empty key removes the item.
  ASSERT_TRUE(UpdateIngest([](IngestSettings& s) { s.StreamKey.clear(); }));
  EXPECT_EQ(keyringItem(), std::nullopt);
  EXPECT_EQ(LoadIngest().Value.StreamKey, "");
}

TEST(StreamKey, KeyFoundInTheFileMovesToTheKeyringAtTheNextWrite) {
  TempHome home;
  ASSERT_TRUE(SaveIngest({"older", 0, 0, true, {}}));
  const std::string path = home.VeltoDir() + "/" + kIngestFile;
  WriteText(path, R"({"streamKey": "from_file", "audioKbps": 64})");
  auto got = LoadIngest();
  EXPECT_EQ(got.Value.StreamKey, "from_file");  // the file's copy is the newer one
  EXPECT_EQ(got.Value.AudioKbps, 64);
  // Loading prefers the file's key but moves nothing; the keyring still has the old one.
  EXPECT_EQ(keyringItem(), "older");
  EXPECT_NE(StreamKeyNotice().find("the stream key is kept in " + path), std::string::npos);

  // A change that does nothing still causes a write, and that write moves the key and clears it
  // from the file.
  ASSERT_TRUE(UpdateIngest([](IngestSettings&) {}));
  EXPECT_EQ(StreamKeyNotice(), "");
  EXPECT_EQ(fileKey(home), "");
  EXPECT_EQ(keyringItem(), "from_file");
  EXPECT_EQ(LoadIngest().Value.StreamKey, "from_file");
  EXPECT_EQ(ModeOf(path), 0600U);
  // The keyring outlives the temporary home, so the item is removed here to keep it from later
  // tests.
  ASSERT_TRUE(SaveIngest({}));
}

// A credential store that does not answer a read must not lose the key at the write that follows,
// even when it answers again by then.
TEST(StreamKey, UpdateAfterAFailedLookupKeepsTheStoredItem) {
  TempHome home;
  ASSERT_TRUE(SaveIngest({"live_kept", 0, 0, true, {}}));
  // Returns a copy, since the pointer from getenv may not survive the changes to the environment
  // below. An unset variable stays distinct from an empty one.
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto bus = env("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = env("XDG_RUNTIME_DIR");
  home.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.set("XDG_RUNTIME_DIR", home.Path());  // no "bus" socket in it

  // The change runs after the key lookup and before the write. Restoring the bus inside it gives
  // exactly the case in question: the lookup fails, then the write finds a working keyring.
  ASSERT_TRUE(UpdateIngest([&](IngestSettings& s) {
    // This empty key means "not known". Elsewhere an empty key removes the item, so the update has
    // to tell the two apart or it would delete live_kept.
    EXPECT_EQ(s.StreamKey, "");
    s.VideoKbps = 5000;
    home.set("DBUS_SESSION_BUS_ADDRESS", bus);
    home.set("XDG_RUNTIME_DIR", runtime);
  }));
  EXPECT_EQ(keyringItem(), "live_kept");
  EXPECT_EQ(fileKey(home), "");
  const auto got = LoadIngest();
  EXPECT_EQ(got.Value.StreamKey, "live_kept");
  EXPECT_EQ(got.Value.VideoKbps, 5000);

  // A key set by the change itself is stored as usual.
  home.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.set("XDG_RUNTIME_DIR", home.Path());
  // The lookup fails again, but now the change supplies a key, which must replace live_kept rather
  // than be set aside with the failed read.
  ASSERT_TRUE(UpdateIngest([&](IngestSettings& s) {
    s.StreamKey = "live_new";
    home.set("DBUS_SESSION_BUS_ADDRESS", bus);
    home.set("XDG_RUNTIME_DIR", runtime);
  }));
  EXPECT_EQ(keyringItem(), "live_new");
  ASSERT_TRUE(SaveIngest({}));
}

}  // namespace
}  // namespace velto::settings
