/*
 * Exercises the path rules that keep file access below a chosen base folder, first as text and
 * then against a real directory tree. The fixture builds a fresh tree for each of its tests, with
 * a link leading out of the base, so that joins and directory walks can be tried on both ordinary
 * folders and that link. The lexical helpers are checked with plain strings and need no tree.
 * Refusals are mostly compared by their full message, so a change of wording in the library shows
 * up here as a failure.
 */
#include "safepath/safepath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::safepath {
namespace {

namespace fs = std::filesystem;

// A private folder holding "Share" (a real folder) and "Linked" (a symlink to a folder outside).
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "safepath-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the name is
    // only usable after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    base_ = (root_ / "Downloads").string();
    fs::create_directories(fs::path(base_) / "Share");
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", fs::path(base_) / "Linked");
  }
  // remove_all deletes a symlink itself and does not follow it, so "Linked" needs no special
  // handling.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string base_;
};

struct JoinCase {
  const char* name;
  std::vector<std::string> parts;
  std::string wantSuffix;  // appended to base when the join succeeds
  std::string wantError;   // "{base}" stands for the cleaned base
};

TEST_F(SafePathTest, JoinTable) {
  // Joining needs no existing target: "sub" is missing below "Share", and the whole path still
  // comes back. Text rules apply first, so "a/../../b" is refused for its ".." segment rather than
  // resolved. The NUL row passes its length, 7, because a plain C string would end after "a".
  const std::vector<JoinCase> cases = {
      {"nested parts below the base", {"Share", "sub/dir", "x.mov"}, "/Share/sub/dir/x.mov", ""},
      {"empty part skipped", {"", "a.txt"}, "/a.txt", ""},
      {"empty segments allowed", {"a//b/", "c"}, "/a/b/c", ""},
      {"dots inside names are ordinary", {"...", "a..b"}, "/.../a..b", ""},
      {"stops at first missing component", {"Share", "sub", "deeper/x"}, "/Share/sub/deeper/x", ""},
      {"parent segment", {"../x"}, "", R"(path segment not allowed: "..")"},
      {"current segment", {"a/./b"}, "", R"(path segment not allowed: ".")"},
      {"parent after names", {"a/../../b"}, "", R"(path segment not allowed: "..")"},
      {"absolute part", {"ok", "/etc"}, "", "absolute path not allowed: /etc"},
      {"NUL in a name", {std::string("a\0b.mov", 7)}, "", R"(path segment not allowed: "a\x00b.mov")"},
      {"no parts", {}, "", "path escapes {base}: "},
      {"only empty parts", {"", ""}, "", "path escapes {base}: "},
      {"through a symlink", {"Linked", "x.mov"}, "", "path crosses a symlink: {base}/Linked"},
      {"the symlink itself", {"Linked"}, "", "path crosses a symlink: {base}/Linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra slashes show that the base is cleaned too: both results and messages are compared
    // with base_ without them.
    auto got = Join(base_ + "//", std::span<const std::string>(c.parts));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, base_ + c.wantSuffix);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      std::string want = c.wantError;
      // 6 is the length of "{base}". The real folder name is only known at run time, so the table
      // carries the marker instead.
      if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, base_);
      EXPECT_EQ(got.error().Message(), want);
    }
  }
}

// With "/" as the base even harmless parts are refused, and the message shows them joined as
// "tmp/x".
TEST_F(SafePathTest, RootBaseRefusesEveryJoin) {
  auto got = Join("/", "tmp", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "path escapes /: tmp/x");
}

TEST_F(SafePathTest, BaseReachedThroughSymlinkIsAccepted) {
  // The user may pick a folder behind a link; only what lies below it is checked.
  const std::string linkedBase = base_ + "/Linked";
  auto got = Join(linkedBase, "sub", "x.mov");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, linkedBase + "/sub/x.mov");
}

TEST_F(SafePathTest, NoSymlinksReportsStatFailures) {
  // A regular file in the middle makes lstat fail with ENOTDIR, which is not "missing".
  const fs::path file = fs::path(base_) / "Share" / "file";
  std::ofstream(file).put('x');
  auto got = noSymlinks(base_, (file / "below").string());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Errno(), ENOTDIR);
}

TEST(Clean, MatchesLexicalRules) {
  // A ".." cancels the name before it, is dropped at the root, and is kept where a relative path
  // has nothing left to cancel. In "a/b/../../.." the first two remove "b" and "a", and the third
  // remains.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/a/b/./../c", "/a/c"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Rel, RelativeAndMixedPaths) {
  EXPECT_EQ(*Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*Rel("/a/b", "/a/b"), ".");
  EXPECT_EQ(*Rel("/a/b", "/a/x"), "../x");
  // Without a common starting point, no relative path can be worked out between an absolute and a
  // relative one.
  EXPECT_FALSE(Rel("/a", "b").ok());
}

TEST_F(SafePathTest, OpenDirWalksBelowTheBaseOnly) {
  fs::create_directories(fs::path(base_) / "Share/real");
  fs::create_directory_symlink(root_ / "outside", fs::path(base_) / "Share/real/inner");
  std::ofstream(fs::path(base_) / "Share/file") << "x";
  const Dir base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  struct Case {
    const char* rel;
    bool create;
    std::string wantError;  // "{base}" stands for the base; empty: opens
  } cases[] = {
      {"", false, ""},
      {"Share//real/", false, ""},
      {"Share/new/deeper", true, ""},
      {"Share/missing", false, "open {base}/Share/missing: No such file or directory"},
      {"Linked", true, "path crosses a symlink: {base}/Linked"},
      {"Linked/made", true, "path crosses a symlink: {base}/Linked"},
      {"Share/real/inner/x", true, "path crosses a symlink: {base}/Share/real/inner"},
      {"Share/file/x", true, "open {base}/Share/file: Not a directory"},
      {"Share/../Linked", true, R"(path segment not allowed: "..")"},
  };
  // The rows share one tree, and folders made by an earlier row stay for the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = OpenDir(base.get(), base_ + "/", c.rel, c.create);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      struct stat want {};
      ASSERT_EQ(::stat((fs::path(base_) / c.rel).c_str(), &want), 0);
      // Equal device and inode numbers prove that the descriptor refers to the very folder the
      // path names, not just that some folder was opened.
      EXPECT_EQ(*IdentityOf(got->get()), (DirID{want.st_dev, want.st_ino}));
    } else {
      ASSERT_FALSE(got.ok());
      std::string want = c.wantError;
      if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, base_);
      EXPECT_EQ(got.error().Message(), want);
    }
  }
  // Several refused rows asked for creation behind a link, so an empty "outside" shows that the
  // refusal came before any folder was made.
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "Share/missing"));
}

}  // namespace
}  // namespace velto::safepath
