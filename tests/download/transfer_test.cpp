/*
 * Runs whole transfers against the fake server and compares the folder on disk, the progress
 * records and the server's request log with what is expected. A typical test registers a share and
 * its blobs, sets faults, opens the share, starts the download and waits for its closing record. A
 * file being fetched lives in a ".part" file, with a ".part.etag" file beside it that says whose
 * it is and which version it holds; many tests plant or inspect these two. A run may still count
 * as running just after its last record, so tests that start another one soon afterwards often go
 * through whenIdle.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>

#include <cstring>

#include <optional>
#include <thread>

#include "download/fixture.h"
#include "safepath/safepath.h"
#include "support/scoped_env.h"

namespace velto::download::testing {
namespace {

using TransferTest = PlatformTest;

// Retries op while the previous run is still sending its last record.
template <typename Op>
Status whenIdle(Op op) {
  // Tries for about two seconds, 200 times with 10 ms between. Only the "already running" error is
  // retried; success and other errors are returned at once, so a test can still check a refusal.
  for (int i = 0; i < 200; ++i) {
    Status st = op();
    if (st || st.error().Message() != "a transfer is already running") return st;
    std::this_thread::sleep_for(10ms);
  }
  // The last attempt is returned whatever it says, so a run that never ends shows up as that error
  // in the test.
  return op();
}

// A tag file as the engine writes it for the file name, holding etag.
std::string ourTag(std::string_view etag, std::string_view name) {
  // Three lines: a fixed heading, the entity tag with its quotes, and the final file name. The
  // resume tests change one part at a time to see which partial files are accepted.
  return fmt::format("velto-monitor partial file\n{}\n{}", etag, name);
}

// Gives n bytes of the blob's content starting at from. The seed is computed just as in the
// fixture's seedOf, so these bytes match what the server sends for the same id and can serve as
// the true beginning of a partial file.
std::string content(const std::string& id, std::int64_t from, std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  fake::FillContent(std::hash<std::string>{}(id), from, std::span(s.data(), s.size()));
  return s;
}

TEST_F(TransferTest, DownloadsIntoTheSharesFolderStructure) {
  share({file("a", "a.mov", 300000, "sub/dir"), file("b", "b.txt", 10), file("u", "unsized.bin", 0)},
        "Projects/Spring", {"empty/one/", "two"});
  blob("a", 300000);
  blob("b", 10);
  blob("u", 3000);
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"a", "b", "u", "b"}, rec.fn()));
  const Progress fin = rec.waitFor({"finished"});
  EXPECT_EQ(fin.Index, 4);
  EXPECT_EQ(fin.Total, 4);
  // 300000 + 10 + 0 + 10: the file without a size adds nothing to either total, although its 3000
  // bytes are saved, and "b" counts twice because it was asked for twice.
  EXPECT_EQ(fin.DoneAll, 300020);
  EXPECT_EQ(fin.OfAll, 300020);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"Spring/b (2).txt", "Spring/b.txt", "Spring/sub/dir/a.mov",
                                                  "Spring/unsized.bin"}));
  EXPECT_TRUE(fs::is_directory(dest / "Spring/empty/one"));
  EXPECT_TRUE(fs::is_directory(dest / "Spring/two"));
  EXPECT_TRUE(holds(dest / "Spring/sub/dir/a.mov", "a", 300000));
  EXPECT_TRUE(holds(dest / "Spring/b (2).txt", "b", 10));
  EXPECT_TRUE(holds(dest / "Spring/unsized.bin", "u", 3000));
  // Mode 0644: the owner may write, others may read, and nobody gets an execute bit.
  EXPECT_EQ(fs::status(dest / "Spring/b.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  const auto records = rec.records();
  // The first record announces the file and its size before a byte has arrived.
  EXPECT_EQ(records.front().State, "running");
  EXPECT_EQ(records.front().Of, 300000);
  EXPECT_EQ(records.front().Done, 0);
  const auto done = rec.withState("done");
  ASSERT_EQ(done.size(), 4U);
  EXPECT_EQ(done[0].DoneAll, 300000);
  EXPECT_EQ(done[2].Name, "unsized.bin");
  // With no announced size the record shows 0 of 0 even for a complete file.
  EXPECT_EQ(done[2].Of, 0);
  EXPECT_EQ(done[2].Done, 0);
  EXPECT_EQ(done[3].Name, "b (2).txt");
  EXPECT_TRUE(rec.withState("failed").empty());
}

TEST_F(TransferTest, ExistingFilesAreNeverOverwritten) {
  write(dest / "clip.mov", "mine");
  write(dest / ".profile", "p");
  write(dest / "archive.tar.gz", "z");
  share({file("c1", "clip.mov", 5), file("c2", "clip.mov", 5), file("p", ".profile", 5),
         file("z", "archive.tar.gz", 5), file("c3", "clip.mov", 5, "other")});
  for (const char* id : {"c1", "c2", "p", "z", "c3"}) blob(id, 5);
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"c1", "c2", "p", "z", "c3"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 5);
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz",
  // and for ".profile" the whole name counts as the extension. The second clip gets (3) because
  // the first one has just taken (2). The clip in "other" meets no file of its name there and
  // keeps it.
  EXPECT_EQ(tree(dest),
            (std::vector<std::string>{" (2).profile", ".profile", "archive.tar (2).gz", "archive.tar.gz",
                                      "clip (2).mov", "clip (3).mov", "clip.mov", "other/clip.mov"}));
  EXPECT_EQ(slurp(dest / "clip.mov"), "mine");
  EXPECT_EQ(slurp(dest / ".profile"), "p");
  EXPECT_TRUE(holds(dest / "clip (3).mov", "c2", 5));
}

TEST_F(TransferTest, HostileNamesNeverLeaveTheChosenFolder) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  // A link that is already in the chosen folder and leads out of it. Paths through "planted" would
  // end up in outside if links were followed.
  fs::create_directory_symlink(outside, dest / "planted");
  share({file("p1", "x.txt", 5, "../.."), file("p2", "x.txt", 5, "/etc"),
         file("p3", std::string("a\0b", 3), 5), file("p4", "y.txt", 5, "planted/sub"),
         file("p5", "../../z.txt", 5), file("p6", "..", 5), file("p7", "", 5), file("ok", "ok.txt", 5)},
        "/", {"../evil", "planted/e", "fine"});
  for (const char* id : {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "ok"}) blob(id, 5);
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "ok"}, rec.fn()));
  const Progress fin = rec.waitFor({"finished"});
  // Only "ok" and "p5" arrive: the name "../../z.txt" is reduced to its last part and saved as
  // z.txt in the chosen folder.
  EXPECT_EQ(fin.Index, 2);
  EXPECT_EQ(fin.Total, 8);
  EXPECT_TRUE(fs::is_empty(outside));
  // tree lists a link as an entry of its own, which is why "planted" appears and must still be
  // there.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ok.txt", "planted", "z.txt"}));
  EXPECT_TRUE(fs::is_directory(dest / "fine"));

  std::vector<std::string> messages;
  for (const auto& f : rec.withState("failed")) messages.push_back(f.Name + " | " + f.Message);
  const std::string planted = (dest / "planted").string();
  // Empty folders are made before the files, so their two failures come first. They are reported
  // by path and are not part of the total of 8. A file with an empty name is reported as ".".
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "../evil | path segment not allowed: \"..\"",
                          "planted/e | path crosses a symlink: " + planted,
                          "x.txt | path segment not allowed: \"..\"",
                          "x.txt | absolute path not allowed: /etc",
                          std::string("a\0b", 3) + " | path segment not allowed: \"a\\x00b\"",
                          "y.txt | path crosses a symlink: " + planted,
                          ".. | path segment not allowed: \"..\"",
                          ". | path segment not allowed: \".\"",
                      }));
}

// Whatever folder the user picks, no file of a share lands in the user's configuration, data,
// cache or autostart folders, nor anywhere hidden in the home folder (~/.ssh, ~/.bash_profile):
// each such file fails on its own, the rest arrives. Names cannot carry control characters.
TEST_F(TransferTest, NoFileOfAShareLandsInTheUsersOwnFolders) {
  velto::testing::ScopedEnv env;
  const fs::path xdgData = tmp / "xdg-data";  // named by its variable, outside the home folder
  env.Set("XDG_DATA_HOME", xdgData.string());
  // Unset, so that the default places below the private home apply, such as ~/.config.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS"}) {
    env.Set(v, std::nullopt);
  }
  fs::create_directories(home / ".config");
  fs::create_directories(xdgData);
  const std::string control = "a\x1b[2Jb\nc\x7f.txt";
  share({file("auto", "evil.desktop", 5, ".config/autostart"), file("ssh", "authorized_keys", 5, ".ssh"),
         file("prof", ".bash_profile", 5), file("app", "x.desktop", 5, "xdg-data/applications"),
         file("ok", "notes.txt", 5, "Documents"), file("ctl", control, 5),
         file("root", "keys", 5, (home / ".ssh").relative_path().string())},
        "", {".local/state/x", "Empty"});
  for (const char* id : {"auto", "ssh", "prof", "app", "ok", "ctl", "root"}) blob(id, 5);
  open();

  // The home folder as the destination (and its parent, where the XDG data folder lies).
  Recorder rec;
  // "auto", "ssh" and "prof" are refused one by one, while "ok" and "ctl" arrive.
  ASSERT_TRUE(dl->Start(home, {"auto", "ssh", "prof", "ok", "ctl"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 2);
  ASSERT_TRUE(dl->Start(tmp, {"app"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);

  // Escape, newline and delete are each replaced by U+FFFD; the harmless "[2J" that followed the
  // escape stays in the name.
  const std::string safe = "a\uFFFD[2Jb\uFFFDc\uFFFD.txt";
  EXPECT_EQ(tree(home), (std::vector<std::string>{"Documents/notes.txt", safe}));
  EXPECT_TRUE(holds(home / safe, "ctl", 5));
  EXPECT_TRUE(fs::is_empty(home / ".config"));
  EXPECT_TRUE(fs::is_empty(xdgData));
  EXPECT_TRUE(fs::is_directory(home / "Empty"));
  const auto refused = [](const fs::path& p) {
    return fmt::format("download: {} not saved: a share may not write the user's settings, data or start-up files",
                       p.string());
  };
  std::vector<std::string> messages;
  for (const auto& f : rec.withState("failed")) messages.push_back(f.Name + " | " + f.Message);
  // Both runs send to the same recorder, so the refusal from the second run, "x.desktop", comes
  // last.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          ".local/state/x | " + refused(home / ".local/state/x"),
                          "evil.desktop | " + refused(home / ".config/autostart/evil.desktop"),
                          "authorized_keys | " + refused(home / ".ssh/authorized_keys"),
                          ".bash_profile | " + refused(home / ".bash_profile"),
                          "x.desktop | " + refused(tmp / "xdg-data/applications/x.desktop"),
                      }));
  std::vector<std::string> names;
  for (const auto& r : rec.withState("done")) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", safe}));

  // A destination in one of those folders, also through a link, is refused at the start.
  fs::create_directory_symlink(home / ".config", tmp / "settings");
  fs::create_directories(home / ".config/sub");
  // Each pair is the folder chosen and the folder the message must name. A link is reported by its
  // target, and a subfolder by the protected folder above it.
  const std::vector<std::pair<fs::path, fs::path>> kept = {
      {home / ".config", home / ".config"},
      {tmp / "settings", home / ".config"},
      {home / ".config/sub", home / ".config"},
      {xdgData, xdgData},
  };
  for (const auto& [chosen, folder] : kept) {
    auto st = dl->Start(chosen, {"ok"}, rec.fn());
    ASSERT_FALSE(st) << chosen;
    EXPECT_EQ(st.error().Message(),
              fmt::format("download: {} holds the user's settings, data or start-up files; choose another folder",
                          folder.string()));
  }
  EXPECT_TRUE(fs::is_empty(xdgData));
  EXPECT_EQ(tree(home / ".config"), std::vector<std::string>{});

  // A destination that is a link to the root folder: the share's path leads back into home.
  fs::create_directory_symlink("/", tmp / "top");
  // The destination itself is not a protected folder, so the start succeeds and the file has to be
  // refused by where its full path leads.
  ASSERT_TRUE(dl->Start(tmp / "top", {"root"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
  ASSERT_FALSE(rec.withState("failed").empty());
  EXPECT_EQ(rec.withState("failed").back().Name, "keys");
  EXPECT_FALSE(fs::exists(home / ".ssh/keys"));
}

TEST_F(TransferTest, PlantedLinksAtThePartialFilesAreNotFollowed) {
  const fs::path outside = tmp / "outside";
  write(outside / "target", "keep");
  // The content is a perfectly valid tag for g.bin with the server's current entity tag. The one
  // thing that rules it out is that it is reached through a link.
  write(outside / "tag", ourTag("\"v1\"", "g.bin"));
  fs::create_symlink(outside / "target", dest / "f.bin.part");
  write(dest / "g.bin.part", "0123456789");
  fs::create_symlink(outside / "tag", dest / "g.bin.part.etag");
  share({file("f", "f.bin", 1000), file("g", "g.bin", 1000)});
  blob("f", 1000);
  blob("g", 1000);
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"f", "g"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 2);
  EXPECT_TRUE(holds(dest / "f.bin", "f", 1000));
  EXPECT_TRUE(holds(dest / "g.bin", "g", 1000));
  // Neither link is ours: both stay, and so does what they point at.
  EXPECT_TRUE(fs::is_symlink(dest / "f.bin.part"));
  EXPECT_TRUE(fs::is_symlink(dest / "g.bin.part.etag"));
  // The partial file stays as it was too: without a tag of its own it cannot be shown to be the
  // engine's, so the download has to use other side files.
  EXPECT_EQ(slurp(dest / "g.bin.part"), "0123456789");
  EXPECT_EQ(slurp(outside / "target"), "keep");
  EXPECT_EQ(slurp(outside / "tag"), ourTag("\"v1\"", "g.bin"));
  // No request carries a range, so neither file was taken for one that could be resumed.
  for (const auto& l : server->Log()) EXPECT_EQ(l.range, "") << l.target;
}

// Side files share the folder with the user's files and the share's other files: a partial file
// is only ever resumed, truncated or deleted when its tag file proves it is the engine's own.
TEST_F(TransferTest, SideFilesNeverDestroyOtherFiles) {
  write(dest / "u.bin.part", "a browser's unfinished download");
  write(dest / "w.bin.part", "half of something");
  write(dest / "w.bin.part.etag", "\"v1\"");  // someone else's tag file: it names no file of ours
  std::vector<nlohmann::json> files;
  std::vector<std::string> ids;
  const auto add = [&](const std::string& id, const std::string& name, const std::string& path) {
    files.push_back(file(id, name, 3000, path));
    blob(id, 3000);
    ids.push_back(id);
  };
  // Each pair in both orders: the side files of one are the other's final name.
  add("p1", "a.bin.part", "one");
  add("a1", "a.bin", "one");
  add("a2", "a.bin", "two");
  add("p2", "a.bin.part", "two");
  add("e1", "x.part.etag", "one");
  add("x1", "x", "one");
  add("x2", "x", "two");
  add("e2", "x.part.etag", "two");
  add("u", "u.bin", "");
  add("w", "w.bin", "");
  share(files);
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, ids, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 10);
  // The list is complete: besides the ten files only the three planted ones remain, so the engine
  // cleared away its own side files under whatever names it used.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"one/a.bin", "one/a.bin.part", "one/x", "one/x.part.etag",
                                                  "two/a.bin", "two/a.bin.part", "two/x", "two/x.part.etag",
                                                  "u.bin", "u.bin.part", "w.bin", "w.bin.part",
                                                  "w.bin.part.etag"}));
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"one/a.bin.part", "p1"}, {"one/a.bin", "a1"}, {"two/a.bin", "a2"}, {"two/a.bin.part", "p2"},
           {"one/x.part.etag", "e1"}, {"one/x", "x1"}, {"two/x", "x2"}, {"two/x.part.etag", "e2"},
           {"u.bin", "u"}, {"w.bin", "w"}}) {
    EXPECT_TRUE(holds(dest / path, id, 3000)) << path;
  }
  // The tag planted for w.bin is the blob's real entity tag. A match there is not enough without
  // the heading and the file name.
  EXPECT_EQ(slurp(dest / "u.bin.part"), "a browser's unfinished download");
  EXPECT_EQ(slurp(dest / "w.bin.part"), "half of something");
  EXPECT_EQ(slurp(dest / "w.bin.part.etag"), "\"v1\"");
}

// Names of 251 to 255 bytes leave no room for ".part.etag": their side files get shorter names,
// which a later run finds again to resume.
TEST_F(TransferTest, LongNamesUseShorterSideFiles) {
  // With ".part" added this name would already be 256 bytes, one more than a file name may have.
  const std::string n251 = std::string(247, 'a') + ".bin";
  // 199 letters, 26 characters of two bytes and four for ".mov" make 255. The two-byte characters
  // begin at an odd offset, so a cut after 200 bytes would split the first of them.
  std::string n255 = std::string(199, 'b');
  for (int i = 0; i < 26; ++i) n255 += "\u00e9";  // a shortened name must not cut one in half
  n255 += ".mov";
  const std::string n256 = std::string(252, 'c') + ".bin";
  ASSERT_EQ(n251.size(), 251U);
  ASSERT_EQ(n255.size(), 255U);
  ASSERT_EQ(n256.size(), 256U);
  share({file("l1", n251, 40000), file("l2", n255, 40000), file("l3", n256, 10)});
  blob("l1", 40000);
  blob("l2", 40000);
  blob("l3", 10);
  // The values apply to the file bodies in turn: the first is larger than the file and changes
  // nothing, the second ends the body of "l2" after 12345 bytes.
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {1000000, 12345}; });
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"l1", "l2", "l3"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 1);
  const auto failed = rec.withState("failed");
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[1].Message, "download: file name too long (256 bytes, at most 255)");
  EXPECT_TRUE(holds(dest / n251, "l1", 40000));
  const auto sides = tree(dest);
  ASSERT_EQ(sides.size(), 3U);  // the first file, and the cut one's partial and tag
  for (const auto& f : sides) {
    EXPECT_LE(f.size(), 255U) << f;
    // Shortened before the first two-byte character rather than inside it.
    if (f != n251) {
      // The 199 letters before the first two-byte character, then "~" as the mark of a shortened
      // name.
      EXPECT_EQ(f.substr(0, 200), std::string(199, 'b') + "~") << f;
    }
  }

  Recorder again;
  ASSERT_TRUE(whenIdle([&] { return dl->Start(dest, {"l2"}, again.fn()); }));
  EXPECT_EQ(again.waitFor({"finished"}).Index, 1);
  EXPECT_TRUE(holds(dest / n255, "l2", 40000));
  // The range starts at the 12345 bytes saved earlier, so the second run worked out the same short
  // names and found the partial file.
  EXPECT_EQ(server->Log().back().range, "bytes=12345-");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{n251, n255}));
}

// One state of the side files before a run and the requests it must lead to. The finished file is
// correct in each case; only the way there differs.
struct ResumeCase {
  const char* name;
  std::string partial;  // bytes already in a.bin.part
  std::optional<std::string> tag;  // content of a.bin.part.etag; nullopt: no tag file
  // Empty when the server behaves normally.
  std::function<void(fake::Faults&)> fault;
  const char* range;  // Range header of the first file request ("" for none)
  // How many times the file's address is requested: 2 means the first answer could not be used and
  // the fetch began again with a fresh address.
  int presigns;
  // True when both side files must still have their earlier content after the run.
  bool leftAlone;
  const char* retryRange = "";  // with two addresses: the Range header of the second request  // the side files were not the engine's: they stay as they were
};

TEST_F(TransferTest, ResumeRules) {
  const std::int64_t size = 50000;
  const std::string v1 = ourTag("\"v1\"", "a.bin");
  const std::string v0 = ourTag("\"v0\"", "a.bin");
  // The letter x stands for bytes that are not the file's. If a case wrongly kept them, the hash
  // of the finished file would not match. Real content is used just where the partial file has to
  // be continued.
  const ResumeCase cases[] = {
      {"resumes from its tag", content("a", 0, 20000), v1, nullptr, "bytes=20000-", 1, false},
      {"ours without an entity tag: start over", std::string(20000, 'x'), ourTag("", "a.bin"), nullptr, "", 1,
       false},
      {"no tag file: not ours", std::string(20000, 'x'), std::nullopt, nullptr, "", 1, true},
      {"empty tag file: not ours", std::string(20000, 'x'), "", nullptr, "", 1, true},
      {"a bare entity tag: not ours", std::string(20000, 'x'), "\"v1\"", nullptr, "", 1, true},
      {"the tag of another file: not ours", std::string(20000, 'x'), ourTag("\"v1\"", "b.bin"), nullptr, "", 1,
       true},
      {"200 to a range truncates", std::string(20000, 'x'), v1, [](fake::Faults& f) { f.ignoreRange = true; },
       "bytes=20000-", 1, false},
      {"file changed: If-Range sends it whole", std::string(20000, 'x'), v0, nullptr, "bytes=20000-", 1, false},
      {"206 with another tag fetches again", std::string(20000, 'x'), v0,
       [](fake::Faults& f) { f.ignoreIfRange = true; }, "bytes=20000-", 2, false},
      {"416 fetches again", std::string(size, 'x'), v1, nullptr, "bytes=50000-", 2, false},
      {"expired address fetches again", content("a", 0, 100), v1,
       [](fake::Faults& f) { f.expireNextAddresses = 1; }, "bytes=100-", 2, false, "bytes=100-"},
      {"206 of the whole file replaces the partial", std::string(20000, 'x'), v1,
       [](fake::Faults& f) { f.rangeStartsAt = 0; }, "bytes=20000-", 1, false},
      {"206 from another offset starts over", std::string(20000, 'x'), v1,
       [](fake::Faults& f) { f.rangeStartsAt = 10000; }, "bytes=20000-", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so its counts and log start from zero. The downloader goes
    // first, as it was set up for the old one.
    dl.reset();
    server.reset();
    // The folder is not created again here: writing the partial file below creates it.
    fs::remove_all(dest);
    start();
    share({file("a", "a.bin", size)});
    blob("a", size);
    if (c.fault) server->WithFaults(c.fault);
    write(dest / "a.bin.part", c.partial);
    if (c.tag) write(dest / "a.bin.part.etag", *c.tag);
    open();
    Recorder rec;
    ASSERT_TRUE(dl->Start(dest, {"a"}, rec.fn()));
    EXPECT_EQ(rec.waitFor({"finished"}).Index, 1);
    EXPECT_TRUE(holds(dest / "a.bin", "a", size));
    if (c.leftAlone) {
      EXPECT_EQ(slurp(dest / "a.bin.part"), c.partial);
      if (c.tag) {
        EXPECT_EQ(slurp(dest / "a.bin.part.etag"), *c.tag);
      }
      // The finished file and the untouched partial file, plus the tag file where one was planted.
      EXPECT_EQ(tree(dest).size(), c.tag ? 3U : 2U);
    } else {
      EXPECT_EQ(tree(dest), std::vector<std::string>{"a.bin"});
    }
    EXPECT_EQ(server->Count("/api/files/a"), c.presigns);
    std::vector<std::string> ranges;
    for (const auto& l : server->Log()) {
      if (l.target.starts_with("/blob/")) {
        ranges.push_back(l.range);
        // Offsets in a partial file are only meaningful in the file's own bytes, so the server is
        // asked not to compress.
        EXPECT_EQ(l.acceptEncoding, "identity");
      }
    }
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), c.range);
    if (c.presigns == 2) {
      // The second request normally asks for the whole file, since the first answer showed that
      // the partial file is of no use. An expired address says nothing about the partial file, so
      // there the same range is sent again.
      EXPECT_EQ(ranges.back(), c.retryRange);
    }
  }
}

TEST_F(TransferTest, FailuresAreReportedPerFileAndKeepThePartial) {
  share({file("short", "short.bin", 10000), file("gone", "gone.bin", 100), file("cut", "cut.bin", 100000),
         file("ok", "ok.bin", 10)});
  blob("short", 9990);  // ten bytes fewer than announced
  blob("cut", 100000);
  blob("ok", 10);
  // The short body passes; the second body (the "gone" file has none) stops at 30000.
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {1000000, 30000}; });
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"short", "gone", "cut", "ok"}, rec.fn()));
  const Progress fin = rec.waitFor({"finished"});
  EXPECT_EQ(fin.Index, 1);
  EXPECT_EQ(fin.Total, 4);
  // Only the finished file counts, although 9990 and 30000 bytes of two others are on disk. The
  // total still includes the files that failed: 10000 + 100 + 100000 + 10.
  EXPECT_EQ(fin.DoneAll, 10);
  EXPECT_EQ(fin.OfAll, 110110);
  const auto failed = rec.withState("failed");
  ASSERT_EQ(failed.size(), 3U);
  EXPECT_EQ(failed[0].Message, "download: got 9990 of 10000 bytes");
  EXPECT_EQ(failed[1].Message, "file_not_found");
  EXPECT_EQ(failed[2].Name, "cut.bin");
  EXPECT_NE(failed[2].Message, "");
  // Both partial files keep exactly what arrived, ready for the second run below.
  EXPECT_EQ(fs::file_size(dest / "short.bin.part"), 9990U);
  EXPECT_EQ(fs::file_size(dest / "cut.bin.part"), 30000U);

  // The same files again: the cut one continues where it stopped.
  server->SetBlobSize("short", 10000);
  Recorder again;
  ASSERT_TRUE(whenIdle([&] { return dl->Start(dest, {"short", "cut"}, again.fn()); }));
  EXPECT_EQ(again.waitFor({"finished"}).Index, 2);
  EXPECT_TRUE(holds(dest / "cut.bin", "cut", 100000));
  EXPECT_TRUE(holds(dest / "short.bin", "short", 10000));
  // "cut" is the last file of the run, so the last request in the log is its own.
  EXPECT_EQ(server->Log().back().range, "bytes=30000-");
  EXPECT_FALSE(fs::exists(dest / "cut.bin.part"));
  EXPECT_FALSE(fs::exists(dest / "cut.bin.part.etag"));
}

TEST_F(TransferTest, UnexpectedAnswersToTheFileRequest) {
  struct Case {
    std::function<void(fake::Faults&)> fault;
    std::string message;
  } cases[] = {
      {[](fake::Faults& f) {
         f.canned = {{"/blob/", {500, "Internal Server Error", ""}}};
       },
       "download: 500 Internal Server Error"},
      {[](fake::Faults& f) { f.redirectPrefix = "/blob/"; }, "download: 302 Found"},
      {[](fake::Faults& f) { f.expireNextAddresses = 2; },
       "download: the file's link expired and the retry with a fresh link failed too"},
      {[](fake::Faults& f) {
         // An address that is not on the web at all. The empty message means that the case asks
         // for a failure without fixing its wording.
         f.canned = {{"/api/files/", {200, "OK", "{\"url\":\"file:///etc/passwd\"}"}}};
       },
       ""},
  };
  share({file("a", "a.bin", 100)});
  blob("a", 100);
  open();
  for (const auto& c : cases) {
    server->WithFaults([&](fake::Faults& f) {
      // WithFaults changes the faults already set, so they are reset first; otherwise one case
      // would carry its faults into the next.
      f = fake::Faults{};
      c.fault(f);
    });
    Recorder rec;
    ASSERT_TRUE(whenIdle([&] { return dl->Start(dest, {"a"}, rec.fn()); }));
    EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
    const auto failed = rec.withState("failed");
    ASSERT_EQ(failed.size(), 1U);
    // An empty expected message skips the comparison, but the file must still have failed and must
    // not exist.
    if (!c.message.empty()) {
      EXPECT_EQ(failed[0].Message, c.message);
    }
    EXPECT_FALSE(fs::exists(dest / "a.bin"));
  }
}

TEST_F(TransferTest, RateLimitedAddressIsWaitedOut) {
  share({file("a", "a.bin", 100)});
  blob("a", 100);
  server->WithFaults([](fake::Faults& f) {
    f.rateLimitPrefix = "/api/files/";
    f.rateLimitCount = 1;
    // The reset time is given in milliseconds since the epoch. At 100 ms ahead it keeps the test
    // short.
    f.rateLimitResetMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (std::chrono::system_clock::now() + 100ms).time_since_epoch())
                             .count();
  });
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"a"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 1);
  // The limited request and the one after the wait. The file succeeds without a failed record in
  // between.
  EXPECT_EQ(server->Count("/api/files/a"), 2);
}

TEST_F(TransferTest, PauseInTheThirdOfFiveFilesAndResume) {
  std::vector<nlohmann::json> files;
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("f{}", i);
    files.push_back(file(id, id + ".bin", 60000));
    blob(id, 60000);
    ids.push_back(id);
  }
  share(files);
  // A second per file: room for the pause to land inside the third file on a busy machine.
  server->WithFaults([](fake::Faults& f) { f.bytesPerSecond = 60000; });
  open();
  Recorder rec;
  // The hook runs on the transfer's own task, so Pause has to return without waiting for that task
  // to end. Asking for Done > 0 makes sure that part of the third file has been received.
  rec.hook([this](const Progress& p) {
    if (p.Index == 3 && p.State == "running" && p.Done > 0) dl->Pause();
  });
  ASSERT_TRUE(dl->Start(dest, ids, rec.fn()));
  const Progress paused = rec.waitFor({"paused", "finished"});
  EXPECT_EQ(paused.State, "paused");
  EXPECT_EQ(paused.Index, 3);
  // The paused record leaves out the started file: Done is 0 and DoneAll is 120000, the two
  // complete files of 60000 bytes.
  EXPECT_EQ(paused.Done, 0);
  EXPECT_EQ(paused.DoneAll, 120000);
  EXPECT_TRUE(fs::exists(dest / "f3.bin.part"));
  // Read while nothing is being written; the resumed request must start at exactly this offset.
  const auto onDisk = static_cast<std::int64_t>(fs::file_size(dest / "f3.bin.part"));

  // A paused transfer still holds its place: a new start and Forget are both refused until it is
  // resumed or cancelled.
  auto refused = whenIdle([&] { return dl->Start(dest, ids, rec.fn()); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "a transfer is paused. Resume it, or cancel it first");
  auto forget = dl->Forget();
  ASSERT_FALSE(forget);
  EXPECT_EQ(forget.error().Message(), "cancel the transfer first");

  // Left in place, the hook would pause the transfer again as soon as the third file went on.
  rec.hook(nullptr);
  server->WithFaults([](fake::Faults& f) { f.bytesPerSecond = 0; });
  ASSERT_TRUE(dl->Resume(rec.fn()));
  const Progress fin = rec.waitFor({"finished"});
  EXPECT_EQ(fin.Index, 5);
  EXPECT_EQ(fin.DoneAll, 300000);
  for (const auto& id : ids) EXPECT_TRUE(holds(dest / (id + ".bin"), id, 60000)) << id;
  const auto log = server->Log();
  // The third file was requested twice. The first request had no range, so looking for one that
  // has finds the resumed request.
  const auto resumed = std::find_if(log.begin(), log.end(), [](const auto& l) {
    return l.target.starts_with("/blob/f3") && !l.range.empty();
  });
  ASSERT_NE(resumed, log.end());
  EXPECT_EQ(resumed->range, fmt::format("bytes={}-", onDisk));
  EXPECT_EQ(server->Count("/blob/f1"), 1);  // completed files are not fetched again
}

TEST_F(TransferTest, CancelRunningOrPausedTransfers) {
  share({file("a", "a.bin", 200000), file("b", "b.bin", 10)});
  blob("a", 200000);
  blob("b", 10);
  server->WithFaults([](fake::Faults& f) { f.bytesPerSecond = 200000; });
  open();
  Recorder rec;
  // Cancels once bytes have arrived, so there is a partial file to look for afterwards. Cancelling
  // ends the transfer but keeps that file.
  rec.hook([this](const Progress& p) {
    if (p.State == "running" && p.Done > 0) dl->Cancel();
  });
  ASSERT_TRUE(dl->Start(dest, {"a", "b"}, rec.fn()));
  const Progress cancelled = rec.waitFor({"cancelled", "finished"});
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(cancelled.Index, 1);
  EXPECT_TRUE(fs::exists(dest / "a.bin.part"));
  auto nothing = whenIdle([&] { return dl->Resume(rec.fn()); });
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "nothing to resume");

  // A paused transfer is dropped without a record.
  rec.hook([this](const Progress& p) {
    if (p.State == "running" && p.Done > 0) dl->Pause();
  });
  ASSERT_TRUE(dl->Start(dest, {"a", "b"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"paused"}).Index, 1);
  // Counted right after the paused record, so that a record sent at any later point would be
  // noticed.
  const auto before = rec.records().size();
  // Gives the run time to end after its last record, so that Cancel meets a paused transfer and
  // not a running one.
  std::this_thread::sleep_for(50ms);
  dl->Cancel();
  // Nothing signals that no record is coming, so the test waits a moment before counting again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.records().size(), before);
  auto none = dl->Resume(rec.fn());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nothing to resume");
  // With the paused transfer gone, Forget is accepted again.
  EXPECT_TRUE(dl->Forget());
}

TEST_F(TransferTest, StartRefusalsAndOnlyEmptyFolders) {
  Recorder rec;
  auto noShare = dl->Start(dest, {"a"}, rec.fn());
  ASSERT_FALSE(noShare);
  EXPECT_EQ(noShare.error().Message(), "open a share link first");

  share({}, "Root", {"a/b", "c/"});
  open();
  // An empty list of files is a valid start: the share's empty folders are created and the run
  // ends at once with 0 of 0.
  ASSERT_TRUE(dl->Start(dest, {}, rec.fn()));
  const Progress fin = rec.waitFor({"finished"});
  EXPECT_EQ(fin.Index, 0);
  EXPECT_EQ(fin.Total, 0);
  EXPECT_TRUE(fs::is_directory(dest / "Root/a/b"));
  EXPECT_TRUE(fs::is_directory(dest / "Root/c"));
  // One record in all: the refused start before it sent none.
  EXPECT_EQ(rec.records().size(), 1U);

  share({file("a", "a.bin", 100000)});
  blob("a", 100000);
  // 100000 bytes at this rate take about half a second, enough for the next Start and Resume to
  // find the run still going.
  server->WithFaults([](fake::Faults& f) { f.bytesPerSecond = 200000; });
  open();
  ASSERT_TRUE(whenIdle([&] { return dl->Start(dest, {"a"}, rec.fn()); }));
  auto busy = dl->Start(dest, {"a"}, rec.fn());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "a transfer is already running");
  auto resume = dl->Resume(rec.fn());
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().Message(), "a transfer is already running");
  // Ends the run and waits for its record, so no transfer is left over when the test finishes.
  dl->Cancel();
  rec.waitFor({"cancelled"});
}

TEST_F(TransferTest, ProgressIsThrottledAndCarriesSpeedAndEta) {
  share({file("a", "a.bin", 450000)});
  blob("a", 450000);
  server->WithFaults([](fake::Faults& f) { f.bytesPerSecond = 300000; });  // about 1.5 s
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"a"}, rec.fn()));
  rec.waitFor({"finished"});
  std::vector<Progress> writes;
  for (const auto& p : rec.withState("running")) {
    // Leaves out the record that opens the file, which has no bytes yet and does not come from a
    // write.
    if (p.Done > 0) writes.push_back(p);
  }
  ASSERT_GE(writes.size(), 3U);
  // One record per 0.2 s over 1.5 s is 7.5, and three more are allowed for the start, the end and
  // timing: at most 10 records.
  EXPECT_LE(writes.size(), 1.5 / 0.2 + 3);
  EXPECT_EQ(writes.front().Speed, 0);  // the first write of the run always reports, before any speed
  const Progress late = writes.back();
  EXPECT_GT(late.Speed, 0);
  // The remaining time covers the whole run, not just the current file: the bytes still to come
  // divided by the speed.
  EXPECT_EQ(late.Eta, (late.OfAll - late.DoneAll) / late.Speed);
  EXPECT_EQ(late.DoneAll, late.Done);
}

TEST_F(TransferTest, RenameNeverReplacesAFileThatAppeared) {
  share({file("a", "x.bin", 100)});
  blob("a", 100);
  open();
  write(dest / "x.bin", "mine");
  auto address = dl->presign({}, server->BaseURL(), "tok", "a");
  ASSERT_TRUE(address);
  // The global open has to be named with "::" because the fixture has a member of the same name.
  // O_DIRECTORY makes the call fail if the path is not a folder.
  const safepath::Dir base(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  // fetchOne is called directly because Start would see the existing file and choose "x (2).bin".
  // Here the name is fixed, as if the other file had appeared after the choice was made.
  auto st = fetchOne({}, *dl->client(), *address, {base.get(), dest.string(), "", "x.bin"}, 100, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download: x.bin already exists");
  EXPECT_EQ(slurp(dest / "x.bin"), "mine");
  // All 100 bytes are in the partial file, so the refusal came at the final step and the download
  // is not lost.
  EXPECT_EQ(fs::file_size(dest / "x.bin.part"), 100U);
}

TEST_F(TransferTest, OverTLSWithACutAndAResume) {
  // SetUp has already started a server without TLS, so both objects are replaced. The new
  // downloader is given the new server's CA file.
  dl.reset();
  server.reset();
  start(/*tls=*/true);
  share({file("a", "a.bin", 400000)});
  blob("a", 400000);
  // One value, so only the first body is cut; the second run receives the rest.
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {123457}; });
  open();
  Recorder rec;
  ASSERT_TRUE(dl->Start(dest, {"a"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
  Recorder again;
  ASSERT_TRUE(whenIdle([&] { return dl->Start(dest, {"a"}, again.fn()); }));
  EXPECT_EQ(again.waitFor({"finished"}).Index, 1);
  EXPECT_TRUE(holds(dest / "a.bin", "a", 400000));
  EXPECT_EQ(server->Log().back().range, "bytes=123457-");
}

// A folder on the way to a file replaced by a link while the file waits for its signed address
// or for the answer's head: the link is refused, not followed, and nothing lands outside.
TEST_F(TransferTest, AFolderSwappedForALinkMeanwhileIsRefused) {
  struct Case {
    const char* name;
    const char* waitingOn;  // the request held back while the folder is swapped
    const char* swapped;    // below dest
  } cases[] = {
      {"sub folder, while the address is pending", "/api/files/", "R/sub"},
      {"root folder, while the address is pending", "/api/files/", "R"},
      {"sub folder, while the file's head is pending", "/blob/", "R/sub"},
  };
  const fs::path outside = tmp / "outside";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dl.reset();
    server.reset();
    fs::remove_all(dest);
    fs::remove_all(outside);
    fs::create_directories(dest / "R/sub");
    // The target has its own "sub", so a link in place of "R" would lead to a complete path. The
    // download must be stopped by the link itself, not by a missing folder.
    fs::create_directories(outside / "sub");
    start();
    share({file("m", "m.bin", 5000, "sub")}, "R");
    blob("m", 5000);
    server->WithFaults([&](fake::Faults& f) {
      // Holds back only requests with the case's prefix, which leaves 1.5 s to swap the folder
      // while one is waiting.
      f.headDelay = 1500ms;
      f.headDelayPrefix = c.waitingOn;
    });
    open();
    Recorder rec;
    ASSERT_TRUE(dl->Start(dest, {"m"}, rec.fn()));
    // Polls for up to ten seconds until the request has reached the server. Swapping earlier would
    // test a link that was there from the start.
    for (int i = 0; i < 2000 && server->Count(c.waitingOn) == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->Count(c.waitingOn), 1);
    // The folder is moved aside, not deleted, so that the check at the end can also see whether
    // something was written into it under its new name.
    fs::rename(dest / c.swapped, dest / (std::string(c.swapped) + ".moved"));
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses.
    fs::create_directory_symlink(c.swapped == std::string("R") ? outside : outside / "sub", dest / c.swapped);

    EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
    const auto failed = rec.withState("failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].Message, "path crosses a symlink: " + (dest / c.swapped).string());
    EXPECT_EQ(tree(outside), std::vector<std::string>{});
    // Looks for the name anywhere in an entry, so a partial or tag file of m.bin would be found
    // too.
    for (const auto& f : tree(dest)) EXPECT_EQ(f.find("m.bin"), std::string::npos) << f;
  }
}

TEST_F(TransferTest, TheChosenFolderMustExistAndIsNeverRecreated) {
  share({file("a", "a.bin", 60000), file("b", "b.bin", 10, "deep/er")}, "Root", {"empty"});
  blob("a", 60000);
  blob("b", 10);
  open();
  Recorder rec;
  const fs::path missing = tmp / "unplugged";
  auto refused = dl->Start(missing, {"a"}, rec.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "download: destination folder " + missing.string() + " not found");
  EXPECT_FALSE(fs::exists(missing));

  // The folder goes away during the first file (a removable disk unmounted): what follows fails.
  rec.hook([&](const Progress& p) {
    // The hook is called on the transfer's task, so the folder is gone before the second file
    // begins. Renaming it keeps the first file available for checking.
    if (p.State == "done" && p.Index == 1) fs::rename(dest, tmp / "elsewhere");
  });
  ASSERT_TRUE(dl->Start(dest, {"a", "b"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 1);
  const auto failed = rec.withState("failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].Name, "b.bin");
  EXPECT_EQ(failed[0].Message, "download: destination folder " + dest.string() + " not found");
  // The second file needs new folders below the destination, and creating those must not bring
  // back the destination itself.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(holds(tmp / "elsewhere/Root/a.bin", "a", 60000));
  EXPECT_EQ(tree(tmp / "elsewhere"), std::vector<std::string>{"Root/a.bin"});
}

// Bytes that are not the file itself are never written into its partial file.
TEST_F(TransferTest, EncodedOrOverlongBodiesAreRefused) {
  struct Case {
    const char* name;
    std::int64_t serverSize;
    std::function<void(fake::Faults&)> fault;
    std::string partial;  // bytes of a partial file of ours with entity tag "v1"; empty: none
    std::string message;
  } cases[] = {
      {"gzip body", 20000, [](fake::Faults& f) { f.contentEncoding = "gzip"; }, "", 
       "download: the server sent the file encoded (gzip); only unencoded files can be saved"},
      {"gzip body to a resume", 20000, [](fake::Faults& f) { f.contentEncoding = "gzip"; },
       content("a", 0, 4000), "download: the server sent the file encoded (gzip); only unencoded files can be saved"},
      {"longer body announced", 24000, nullptr, "", "download: the server sent 24000 bytes for a file of 20000 bytes"},
      {"longer body in chunks", 24000, [](fake::Faults& f) { f.chunked = true; }, "",
       "download: the server sent more than the file's 20000 bytes"},
      {"a resume of a file of another size starts over", 24000, nullptr, content("a", 0, 4000),
       "download: the server sent 24000 bytes for a file of 20000 bytes"},
  };
  // The share always announces 20000 bytes, and serverSize is what the server really has. A longer
  // body with a known length can be refused from its headers; in the chunked case there is no
  // length, so the excess shows up only while reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dl.reset();
    server.reset();
    fs::remove_all(dest);
    fs::create_directories(dest);
    start();
    share({file("a", "a.bin", 20000)});
    blob("a", c.serverSize);
    if (c.fault) server->WithFaults(c.fault);
    if (!c.partial.empty()) {
      write(dest / "a.bin.part", c.partial);
      // The tag carries the blob's entity tag and the right name, so the partial file counts as
      // the engine's and the run starts out as a resume.
      write(dest / "a.bin.part.etag", ourTag("\"v1\"", "a.bin"));
    }
    open();
    Recorder rec;
    ASSERT_TRUE(dl->Start(dest, {"a"}, rec.fn()));
    EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
    const auto failed = rec.withState("failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].Message, c.message);
    EXPECT_FALSE(fs::exists(dest / "a.bin"));
    // True for the gzip answer to a resume alone: it says nothing against the bytes already saved.
    // In the last case the file turns out to have another size, so the partial file is dropped and
    // the folder ends up empty.
    if (c.fault && !c.partial.empty()) {
      EXPECT_EQ(slurp(dest / "a.bin.part"), c.partial);  // kept as it was for a later resume
    } else {
      EXPECT_EQ(tree(dest), std::vector<std::string>{});
    }
  }
}

// A disk with no room left: the failure leaves no empty tag file behind.
TEST_F(TransferTest, AFullDiskLeavesNoEmptyTagFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = tmp / "small";
  fs::create_directories(small);
  if (::mount("velto-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  // Unmounts when the test body is left, also by an early return from a failed ASSERT, and so
  // before the fixture deletes the temporary folder. MNT_DETACH lets this work even if a file
  // there is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  {
    // Fill it to the last block.
    std::ofstream filler(small / "filler", std::ios::binary);
    // Flushing after each block sends it to the file system at once, so the loop ends when the
    // disk refuses one and not merely when a buffer is full.
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  share({file("a", "a.bin", 100000)});
  blob("a", 100000);
  open();
  Recorder rec;
  // 100000 bytes would fit into an empty file system of 256k; it is the filler that leaves no
  // room.
  ASSERT_TRUE(dl->Start(small, {"a"}, rec.fn()));
  EXPECT_EQ(rec.waitFor({"finished"}).Index, 0);
  const auto failed = rec.withState("failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].Message.find("No space left on device"), std::string::npos) << failed[0].Message;
  // Neither a partial file nor a tag file may remain. An empty tag file could not prove whose
  // partial file it belongs to, so later runs would leave both lying there.
  EXPECT_EQ(tree(small), std::vector<std::string>{"filler"});
}

}  // namespace
}  // namespace velto::download::testing
