// The folder PickDownloadDir answers without a display. GLib reads the home and the user's folder
// names once per process, so every case runs in a child of its own.
#include "shell/folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fd.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

// DefaultDownloadFolder's answer (or "error: ...") in a child with HOME=home and no XDG variables.
std::string answerFor(const fs::path& home) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const Fd in(fds[0]);
  Fd out(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"}) ::unsetenv(v);
    auto dir = DefaultDownloadFolder();
    const std::string text = dir ? *dir : "error: " + dir.error().Message();
    const bool wrote = ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(wrote ? 0 : 1);
  }
  out.reset();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

// The home folder itself is never the answer: the XDG download folder, else ~/Downloads, made
// when missing.
TEST(DefaultDownloadFolderTest, IsNeverTheHomeFolderAndExists) {
  char tmpl[] = "/tmp/velto-folder-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Case {
    const char* name;
    std::optional<std::string> userDirs;  // ~/.config/user-dirs.dirs
    const char* want;                     // below the home folder
  };
  const Case cases[] = {
      {"nothing set up", std::nullopt, "Downloads"},
      {"the download folder names the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},
      {"a download folder that is missing", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", "Incoming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root / c.name;
    fs::create_directories(home);
    if (c.userDirs) {
      fs::create_directories(home / ".config");
      std::ofstream(home / ".config/user-dirs.dirs") << *c.userDirs;
    }
    EXPECT_EQ(answerFor(home), (home / c.want).string());
    EXPECT_TRUE(fs::is_directory(home / c.want));
  }
  // A home folder where nothing can be made gives an error, not the home folder.
  const fs::path locked = root / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "Downloads") << "a file in the way";
  EXPECT_TRUE(answerFor(locked).starts_with("error: create the download folder " + (locked / "Downloads").string()))
      << answerFor(locked);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velto::shell
