/*
 * Exercises opening a share: fetching its manifest page by page, the limits on size and number,
 * rate limits, password access and what the downloader remembers afterwards. Each test registers
 * shares or faults on the fake server, calls the downloader and then inspects the result, the
 * error text or the server's request log. Much of it turns on one piece of state, the current
 * share: a successful Manifest or Unlock records it, Reload and Start use it, and Forget clears
 * it. Faults stay set on the server until a test changes them, so later steps in a test build on
 * earlier ones.
 */
#include <fmt/format.h>

#include <limits>
#include <thread>

#include "download/fixture.h"

namespace velto::download::testing {
namespace {

using ShareTest = PlatformTest;

TEST_F(ShareTest, APIErrorsCarryTheServersText) {
  struct Case {
    fake::Canned answer;
    std::string message;
  } cases[] = {
      {{403, "Forbidden", R"({"reason":"share_expired","error":"ignored"})"}, "share_expired"},
      {{404, "Not Found", R"({"error":"no such share"})"}, "no such share"},
      {{403, "Forbidden", ""}, "api: 403 Forbidden"},
      {{403, "", "not json"}, "api: 403 Forbidden"},
      {{503, "Service Unavailable", R"({"reason":""})"}, "api: 503 Service Unavailable"},
      {{204, "No Content", ""}, "api: 204 No Content"},
      // An error body is read up to 4096 bytes only; a longer one does not decode.
      {{403, "Forbidden", nlohmann::json{{"reason", std::string(5000, 'x')}}.dump()}, "api: 403 Forbidden"},
  };
  // The text is taken from "reason", then "error", then the status line. An empty reason counts as
  // missing, and a 403 sent without status text still reads "403 Forbidden". A 204 fails too, as
  // it carries no manifest.
  for (const auto& c : cases) {
    server->WithFaults([&](fake::Faults& f) { f.canned = {{"/api/share/manifest", c.answer}}; });
    auto m = dl->Manifest({"tok", ""});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.message) << c.answer.body.substr(0, 40);
  }
}

TEST_F(ShareTest, RedirectsFailTheCallAndAreNotFollowed) {
  share({file("a", "a.mov", 1)});
  server->WithFaults([](fake::Faults& f) { f.redirectPrefix = "/api/share/manifest"; });
  auto m = dl->Manifest({"tok", ""});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "api: 302 Found");
  // The message alone would not show whether a second request went out, so the log is checked for
  // it as well.
  EXPECT_EQ(server->Count("/elsewhere"), 0);
}

TEST_F(ShareTest, SuccessBodiesAreCappedAt8MiB) {
  const auto page = [](std::size_t pad) {
    return nlohmann::json{{"files", nlohmann::json::array()}, {"root", std::string(pad, 'r')}}.dump();
  };
  // The JSON around an empty root is measured first, so padding with 8388608 - overhead letters
  // gives a body of exactly 8 MiB. The letter 'r' needs no escaping, so one character stays one
  // byte. The second page is a single byte longer and must fail.
  const std::size_t overhead = page(0).size();
  server->WithFaults([&](fake::Faults& f) {
    f.canned = {{"/api/share/manifest", {200, "OK", page(8388608 - overhead)}}};
  });
  auto fits = dl->Manifest({"tok", ""});
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->Root.size(), 8388608 - overhead);
  server->WithFaults([&](fake::Faults& f) {
    f.canned = {{"/api/share/manifest", {200, "OK", page(8388609 - overhead)}}};
  });
  auto over = dl->Manifest({"tok", ""});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "api: response too large (over 8388608 bytes)");
}

// Memory is bounded by the listing as a whole, not just per request: by files and by bytes
// across pages. A large real share still opens.
TEST_F(ShareTest, TheWholeListingIsBounded) {
  // Builds the page as text with a comma before each entry but the first. File number i gets the
  // id f followed by i and the size i, so ids never repeat across pages and merging cannot lower
  // the count.
  const auto pageOf = [](int from, int count) {
    std::string text = R"({"files":[)";
    for (int i = from; i < from + count; ++i) {
      text += fmt::format(R"({}{{"id":"f{}","size":{}}})", i == from ? "" : ",", i, i);
    }
    return text + "]}";
  };
  // 100,000 files in four pages open.
  server->AddShare("big", {.rawPages = {pageOf(0, 25000), pageOf(25000, 25000), pageOf(50000, 25000),
                                        pageOf(75000, 25000)}});
  auto big = dl->Manifest({"big", ""});
  ASSERT_TRUE(big) << big.error().Message();
  ASSERT_EQ(big->Files.size(), 100000U);
  EXPECT_EQ(big->Files.back().ID, "f99999");
  EXPECT_EQ(big->Files.back().Size, 99999);
  share({file("a", "a.mov", 1)});
  open();

  // One more file than the limit, spread over pages that are each small.
  const int half = static_cast<int>(kMaxManifestFiles / 2);
  server->AddShare("many", {.rawPages = {pageOf(0, half), pageOf(half, half), pageOf(2 * half, 1)}});
  auto many = dl->Manifest({"many", ""});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), fmt::format("share manifest has more than {} files", kMaxManifestFiles));

  // Pages that each fit the per-request cap but keep coming.
  server->AddShare("fat", {.rawPages = {R"({"files":[])" + std::string(8000000, ' ') + "}"}, .endless = true});
  auto heavy = dl->Manifest({"fat", ""});
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().Message(), "share manifest is larger than 67108864 bytes");
  // A page is just over 8,000,000 bytes: eight come to about 64 million, still below 67108864, and
  // the ninth takes the total to about 72 million. Fetching has to stop right there, although the
  // share would go on without end.
  EXPECT_EQ(server->Count("/api/share/manifest?share=fat"), 9);

  auto r = dl->Reload();  // the failed listings recorded nothing
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Files.at(0).ID, "a");
}

// Numbers from the server are not trusted to fit: each is refused or saturated, never undefined.
TEST_F(ShareTest, HostileNumbersSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct SizeCase {
    const char* json;
    std::int64_t size;
    int rank;
  } sizes[] = {
      {R"({"size": 1e300, "versionRank": 1e300})", kMax, std::numeric_limits<int>::max()},
      {R"({"size": -1e300, "versionRank": -9223372036854775808})", kMin, std::numeric_limits<int>::min()},
      {R"({"size": 18446744073709551615, "versionRank": 4294967297})", kMax, std::numeric_limits<int>::max()},
      {R"({"size": 9223372036854775807, "versionRank": 2})", kMax, 2},
      {R"({"size": 12.9, "versionRank": 1.5})", 12, 1},
      {R"({"size": 9.3e18})", kMax, 0},
  };
  // Values out of range clamp to the nearest limit and fractions are cut off. For example
  // 4294967297 is 2^32 + 1 and must become the largest int, where a plain 32-bit conversion would
  // give 1. A missing rank reads as 0.
  for (const auto& c : sizes) {
    auto m = ManifestFromText(fmt::format(R"({{"files": [{}]}})", c.json), 10);
    ASSERT_TRUE(m) << c.json << ": " << m.error().Message();
    EXPECT_EQ(m->Files.at(0).Size, c.size) << c.json;
    EXPECT_EQ(m->Files.at(0).VersionRank, c.rank) << c.json;
  }

  // A "reset" beyond any time point waits the usual 2 s instead of overflowing.
  for (const char* reset : {"9223372036854775807", "-9223372036854775808", "18446744073709551615", "1e300",
                            "-1e300", "\"soon\""}) {
    server->WithFaults([&](fake::Faults& f) {
      f.canned = {{"/api/share/manifest", {429, "Too Many Requests", fmt::format(R"({{"reset": {}}})", reset)}}};
    });
    // doJSON is called directly because Manifest would wait out the limit and try again, hiding
    // the error whose reset time is examined here.
    auto st = dl->doJSON({}, "GET", server->BaseURL() + "/api/share/manifest?share=tok", nullptr, nullptr);
    ASSERT_FALSE(st);
    const auto until = rateLimitUntil(st.error());
    ASSERT_TRUE(until) << reset;
    EXPECT_EQ(rateLimitWait(*until), 2s) << reset;
  }
  server->WithFaults([](fake::Faults& f) { f.canned.clear(); });

  // Two sizes near 2^62 sum to more than a signed 64-bit total holds.
  EXPECT_EQ(SaturatingAdd(kMax - 1, 2), kMax);
  EXPECT_EQ(SaturatingAdd(kMin + 1, -2), kMin);
  // 2^62 + 2^62 is 2^63, one more than the largest signed 64-bit value, so the total stays at that
  // maximum.
  share({file("a", "a.bin", std::int64_t{1} << 62), file("b", "b.bin", std::int64_t{1} << 62)});
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest.string(), {"a", "b"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"running"}).OfAll, kMax);
  EXPECT_EQ(rec.waitFor({"finished"}).OfAll, kMax);  // both fail: the platform has no such files
}

// One badly encoded name affects its own file only; the rest of the share opens unchanged.
TEST_F(ShareTest, AnInvalidNameIsRepairedAndTheShareOpens) {
  const std::string body = std::string(R"({"files": [)") + R"({"id": "bad", "name": "clip-)" + "\xff\xfe" +
                           R"(.mov", "path": "a\ud800b"},)" + R"({"id": "lone", "name": "x\udc00y.mov"},)" +
                           R"({"id": "ok", "name": "smile\ud83d\ude00.mov", "path": "\u00e9"}]})";
  server->WithFaults([&](fake::Faults& f) { f.canned = {{"/api/share/manifest", {200, "OK", body}}}; });
  auto m = dl->Manifest({"tok", ""});
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Files.size(), 3U);
  // Each bad byte becomes its own U+FFFD, hence two of them for \xff\xfe.
  const std::string bad = "clip-\xEF\xBF\xBD\xEF\xBF\xBD.mov";
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  const std::string badPath = "a\xEF\xBF\xBD" "b";
  EXPECT_EQ(m->Files[0].Name, bad);
  EXPECT_EQ(m->Files[0].Path, badPath);
  EXPECT_EQ(m->Files[1].Name, "x\xEF\xBF\xBDy.mov");
  EXPECT_EQ(m->Files[2].Name, "smile\xF0\x9F\x98\x80.mov");  // a proper pair stays
  EXPECT_EQ(m->Files[2].Path, "\xC3\xA9");
  EXPECT_NO_THROW((void)ToJSON(*m).dump());  // the window gets valid UTF-8

  // The repaired file downloads under its repaired name.
  server->WithFaults([](fake::Faults& f) { f.canned.clear(); });
  blob("bad", 100);
  // Start works from the manifest recorded above. The share is registered from that same manifest,
  // so the server knows the file under the id the downloader will ask for.
  server->AddShare("tok", {.pages = {nlohmann::json::parse(ToJSON(*m).dump())}});
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest.string(), {"bad"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 1);
  EXPECT_TRUE(holds(dest / badPath / bad, "bad", 100));
}

TEST_F(ShareTest, StartRefusesIdsThatAreNotInTheShare) {
  share({file("a", "a.bin", 10)});
  blob("a", 10);
  open();
  Recorder rec;
  // One unknown id refuses the whole start, even though "a" is valid. The message names each
  // unknown id once, in the order given, with quotes inside an id escaped.
  auto st = dl->Start(dest.string(), {"a", "gone", "x\"y", "gone"}, rec.fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(not in the open share: "gone", "x\"y")");
  std::vector<std::string> many;
  // Of twelve unknown ids, n0 to n9 are named and the other two are only counted, which keeps the
  // message short.
  for (int i = 0; i < 12; ++i) many.push_back(fmt::format("n{}", i));
  auto st2 = dl->Start(dest.string(), many, rec.fn());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Message().ends_with(R"("n9" and 2 more)")) << st2.error().Message();
  EXPECT_TRUE(rec.records().empty());  // nothing ran

  // Repeating a valid id is allowed: the file is fetched twice and the second copy gets a numbered
  // name.
  ASSERT_TRUE(dl->Start(dest.string(), {"a", "a"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 2);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"a (2).bin", "a.bin"}));
}

TEST_F(ShareTest, RateLimits) {
  const auto now = std::chrono::system_clock::now();
  // A reset 30 s ahead is used as it is, with a tolerance because the clock moves on between the
  // two readings. The epoch, a past time and one five minutes ahead all fall back to 2 s.
  EXPECT_NEAR(std::chrono::duration<double>(rateLimitWait(now + 30s)).count(), 30.0, 0.5);
  EXPECT_EQ(rateLimitWait(std::chrono::system_clock::time_point{}), 2s);
  EXPECT_EQ(rateLimitWait(now - 1s), 2s);
  EXPECT_EQ(rateLimitWait(now + 5min), 2s);

  // A limited page is retried once after the wait; a second limit ends the fetch.
  share({file("a", "a.mov", 1)});
  // A function rather than a value, so that each use counts its 150 ms from the moment the faults
  // are set.
  const auto resetMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() + 150ms).time_since_epoch())
        .count();
  };
  server->WithFaults([&](fake::Faults& f) {
    f.rateLimitPrefix = "/api/share/manifest";
    f.rateLimitCount = 1;
    f.rateLimitResetMs = resetMs();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto m = dl->Manifest({"tok", ""});
  ASSERT_TRUE(m) << m.error().Message();
  // The bound is 100 ms, not 150, since part of the wait may have passed before t0 was read.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(server->Count("/api/share/manifest"), 2);

  // The prefix set above is still in force. With two limited answers the retry is refused as well,
  // and the fetch gives up.
  server->WithFaults([&](fake::Faults& f) {
    f.rateLimitCount = 2;
    f.rateLimitResetMs = resetMs();
  });
  auto limited = dl->Manifest({"tok", ""});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "rate limit reached");
  EXPECT_TRUE(limited.error().Is(kRateLimited));

  // waitOut returns false at once for other errors and when the context ends first.
  EXPECT_FALSE(waitOut({}, Error("share_expired")));
  // The context is cancelled before the call, so waitOut has to return without sitting through the
  // 30 s.
  auto [ctx, cancel] = http::Context::WithCancel({});
  cancel();
  EXPECT_FALSE(waitOut(ctx, rateLimited(std::chrono::system_clock::now() + 30s)));
  // The limit is still recognised when the error is wrapped in another message.
  EXPECT_TRUE(waitOut({}, Error::Wrap("presign: ", rateLimited(std::chrono::system_clock::now() + 20ms))));
}

TEST_F(ShareTest, PagesMergeFirstOccurrenceWins) {
  nlohmann::json p1{{"files", {file("a", "a.mov", 1), file("b", "b.mov", 2, "sub")}},
                    {"emptyFolders", {"empty/"}},
                    {"lockedFolders", {{{"id", "L"}, {"path", "secret"}}}},
                    {"root", "Projects/Spring"}};
  nlohmann::json p2{{"files", {file("c", "c.mov", 3), file("a", "renamed.mov", 9)}},
                    {"emptyFolders", {"other"}},
                    {"root", "Other"}};
  nlohmann::json p3{{"files", {file("d", "d.mov", 4)}}, {"lockedFolders", {{{"id", "M"}, {"path", "m"}}}}};
  // The second page repeats "a" under another name and both later pages bring folders or a root of
  // their own. The repeated file is dropped, and the folder lists and root come from the first
  // page alone, with "Projects/Spring" cut to its last part.
  server->AddShare("tok", {.pages = {p1, p2, p3}});
  auto m = dl->Manifest({"tok", "inv ite"});
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> ids;
  for (const auto& f : m->Files) ids.push_back(f.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m->Files[0].Name, "a.mov");
  EXPECT_EQ(m->Files[1].Path, "sub");
  EXPECT_EQ(m->EmptyFolders, std::vector<std::string>{"empty/"});
  ASSERT_EQ(m->LockedFolders.size(), 1U);
  EXPECT_EQ(m->LockedFolders[0].Path, "secret");
  EXPECT_EQ(m->Root, "Spring");
  EXPECT_EQ(m->NextCursor, "");

  // Exactly three requests: the first has no cursor, the next two pass on the one they were given,
  // and the invite goes along each time.
  const auto log = server->Log();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].target, "/api/share/manifest?share=tok&invite=inv+ite");
  EXPECT_EQ(log[1].target, "/api/share/manifest?share=tok&invite=inv+ite&cursor=c1");
  EXPECT_EQ(log[2].target, "/api/share/manifest?share=tok&invite=inv+ite&cursor=c2");
}

TEST_F(ShareTest, AManifestThatNeverEndsStopsAfter200Requests) {
  // Each page holds the same single file, so neither the file limit nor the byte limit is reached
  // and the page count is what stops the fetch.
  server->AddShare("tok", {.pages = {{{"files", {file("a", "a.mov", 1)}}}}, .endless = true});
  auto m = dl->Manifest({"tok", ""});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "share manifest has more than 200 pages");
  EXPECT_EQ(server->Count("/api/share/manifest"), 200);
  auto r = dl->Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open a share link first");  // nothing was recorded
}

TEST_F(ShareTest, RootFolderNames) {
  struct Case {
    const char* root;
    const char* want;
  } cases[] = {{"", ""},     {"Projects/Spring", "Spring"}, {"/", ""},          {".", ""}, {"..", ""},
               {"a/..", ""}, {"Share/", "Share"},           {"Share", "Share"}, {"//", ""}};
  // The last path component is used, with one trailing slash ignored. Where that component is ".",
  // ".." or nothing, there is no root folder: "a/.." gives an empty name, not "a".
  for (const auto& c : cases) EXPECT_EQ(rootFolder(c.root), c.want) << c.root;
}

TEST_F(ShareTest, UnlockCarriesTheAccessCookieUntilForgotten) {
  share({file("a", "a.mov", 1)});
  server->AddShare("locked", {.pages = {{{"files", {file("s", "s.mov", 1)}}}}, .password = "sesame"});
  // Nothing has been opened yet, so there is no share to load again.
  ASSERT_FALSE(dl->Reload());
  open();

  auto wrong = dl->Unlock({"locked", ""}, "guess");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), fake::kWrongPasswordSentence) << "the sentence, not the code";
  auto again = dl->Reload();  // the earlier share is still the current one
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Files.at(0).ID, "a");

  // The failed unlock must not have granted access, so the plain request is still refused.
  auto locked = dl->Manifest({"locked", ""});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "share_passphrase_required");

  auto unlocked = dl->Unlock({"locked", "inv"}, "sesame");
  ASSERT_TRUE(unlocked) << unlocked.error().Message();
  EXPECT_EQ(unlocked->Files.at(0).ID, "s");
  const auto log = server->Log();
  // Searched from the end because the wrong guess sent a POST too, and the successful one is
  // wanted.
  auto access = std::find_if(log.rbegin(), log.rend(), [](const auto& l) { return l.method == "POST"; });
  ASSERT_NE(access, log.rend());
  EXPECT_EQ(nlohmann::json::parse(access->body),
            (nlohmann::json{{"share", "locked"}, {"invite", "inv"}, {"password", "sesame"}}));
  EXPECT_NE(log.back().cookie, "");
  ASSERT_TRUE(dl->Reload());

  // Forget drops both the current share and the access cookie; the two checks below look at them
  // in turn.
  ASSERT_TRUE(dl->Forget());
  auto gone = dl->Reload();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "open a share link first");
  auto fresh = dl->Manifest({"locked", ""});  // a new client: no cookie any more
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Message(), "share_passphrase_required");
}

TEST_F(ShareTest, ForgetDuringASlowFetchRecordsNothing) {
  share({file("a", "a.mov", 1)});
  server->WithFaults([](fake::Faults& f) { f.headDelay = 400ms; });
  // Starts out as an error, so the check after the join passes only if the thread stored a
  // manifest.
  Result<Manifest> m = Error("not run");
  std::jthread fetch([&] { m = dl->Manifest({"tok", ""}); });
  // The answer is held back for 400 ms, so a Forget after 100 ms falls in the middle of the fetch.
  // The caller still receives its manifest, but it must not become the current share.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(dl->Forget());
  fetch.join();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Files.size(), 1U);
  server->WithFaults([](fake::Faults& f) { f.headDelay = 0ms; });
  auto r = dl->Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open a share link first");
}

TEST_F(ShareTest, ManifestJSONForTheWindow) {
  Manifest m;
  m.Files.push_back(
      {.ID = "a", .Name = "n", .Path = "p", .Size = 5, .VersionOf = "o", .Version = "v2", .VersionRank = 2});
  m.LockedFolders.push_back({"L", "lp"});
  // Comparing the text also pins the key order and shows that empty lists are written out as [].
  EXPECT_EQ(
      ToJSON(m).dump(),
      R"({"files":[{"id":"a","name":"n","path":"p","size":5,"versionOf":"o","version":"v2","versionRank":2}],)"
      R"("emptyFolders":[],"lockedFolders":[{"id":"L","path":"lp"}],"root":"","nextCursor":""})");
  // A field of the wrong type fails the parse, while null is accepted and reads as empty.
  EXPECT_FALSE(ManifestFromJSON(nlohmann::json{{"files", {{{"id", 5}}}}}));
  auto nulls = ManifestFromJSON(nlohmann::json{{"files", nullptr}, {"root", nullptr}});
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Files.empty());
}

}  // namespace
}  // namespace velto::download::testing
