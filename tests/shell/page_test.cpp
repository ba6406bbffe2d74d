// The page's files: the embedded page and runtime, and a page folder that nothing may leave.
#include "shell/page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

TEST(PageFilesTest, EmbeddedPageAndRuntime) {
  // Built without a folder, PageFiles serves the files compiled into the program.
  const PageFiles embedded;
  auto index = embedded.Load("/");
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find(std::string(kRuntimePath)), std::string::npos);
  auto runtime = embedded.Load(kRuntimePath);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->contentType, "text/javascript; charset=utf-8");
  EXPECT_NE(runtime->bytes.find("window.velto = velto"), std::string::npos);
  // The query and the fragment play no part in the lookup, and "/" stands for "/index.html".
  EXPECT_EQ(embedded.Load("/index.html?x=1#top")->bytes, index->bytes);
}

// Binary mode keeps every byte as it is, so a part can be searched for verbatim in the joined
// file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The embedded page loads its sheets and scripts joined into one file each: every part the source
// index.html names, whole and in its order, and nothing left that loads a part on its own.
TEST(PageFilesTest, EmbeddedPageJoinsSheetsAndScriptsInOrder) {
  const fs::path source = VELTO_FRONTEND_DIR_FOR_TEST;
  const std::string sourceIndex = readFile(source / "index.html");
  const PageFiles embedded;
  const std::string index = embedded.Load("/index.html")->bytes;
  struct Kind {
    std::regex tag;
    std::string joined;
  };
  // Group 1 captures the path, so a tag for js/a.js gives "js/a.js". Only paths below js/ and css/
  // match; the runtime at /velto/ and the sheet in fonts/ fall outside and are checked separately
  // at the end.
  const Kind kinds[] = {
      {std::regex(R"re(<script src="(js/[^"]+)"></script>)re"), "/js/page.js"},
      {std::regex(R"re(<link rel="stylesheet" href="(css/[^"]+)">)re"), "/css/page.css"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.joined);
    std::vector<std::string> parts, loaded;
    for (std::sregex_iterator it(sourceIndex.begin(), sourceIndex.end(), kind.tag), end; it != end; ++it)
      parts.push_back((*it)[1]);
    for (std::sregex_iterator it(index.begin(), index.end(), kind.tag), end; it != end; ++it)
      loaded.push_back((*it)[1]);
    // With fewer than two parts neither joining nor order would be put to the test.
    ASSERT_GT(parts.size(), 1U);
    // The page refers to the file relative to itself, while Load wants a leading slash; substr(1)
    // turns "/js/page.js" into "js/page.js".
    EXPECT_EQ(loaded, std::vector<std::string>{kind.joined.substr(1)});
    auto joined = embedded.Load(kind.joined);
    ASSERT_TRUE(joined) << joined.error().Message();
    size_t at = 0;
    for (const std::string& part : parts) {
      const auto found = joined->bytes.find(readFile(source / part), at);
      ASSERT_NE(found, std::string::npos) << part << " missing or out of order";
      // The next search starts behind the beginning of this part, so a part that stands before its
      // predecessor is not found.
      at = found + 1;
    }
  }
  // What is not joined stays where it was: the shell's scripts and the fonts.
  for (const char* kept : {R"(<script src="/velto/runtime.js">)", R"(<link rel="stylesheet" href="fonts/fonts.css">)"})
    EXPECT_NE(index.find(kept), std::string::npos) << kept;
}

TEST(PageFilesTest, AFolderServesOnlyWhatLiesInside) {
  std::string tmpl = (fs::temp_directory_path() / "velto-page-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "page/css");
  std::ofstream(root / "page/index.html") << "<p>dev page</p>";
  std::ofstream(root / "page/css/a.css") << "p{}";
  std::ofstream(root / "secret.txt") << "secret";
  // The link's path lies inside the page folder and only its target lies outside, so looking at
  // the path's text alone would not catch it.
  fs::create_symlink(root / "secret.txt", root / "page/link.txt");

  const PageFiles files = PageFiles::FromFolder((root / "page").string());
  EXPECT_EQ(files.Load("/")->bytes, "<p>dev page</p>");
  EXPECT_EQ(files.Load("/css/a.css")->contentType, "text/css; charset=utf-8");
  // The shell's runtime is always the built-in one.
  EXPECT_TRUE(files.Load(kRuntimePath));
  // Besides ways out of the folder, the list holds a directory, a missing file and spellings other
  // than the plain one: "/./index.html" is refused although the file exists.
  for (const char* bad : {"/../secret.txt", "/css/../../secret.txt", "/link.txt", "/css", "/missing.js",
                          "relative.html", "//etc/passwd", "/./index.html"}) {
    SCOPED_TRACE(bad);
    auto got = files.Load(bad);
    ASSERT_FALSE(got);
    // All of them get the same error, so the answer does not tell a forbidden path from a missing
    // one.
    EXPECT_TRUE(got.error().Is(kNotFound)) << got.error().Message();
  }
  fs::remove_all(root);
}

// The build's settings reach the page as one script, also beside a page folder.
TEST(PageFilesTest, BuildSettingsForThePage) {
  const std::string script = ConfigScript();
  const std::string prefix = "window.veltoConfig = Object.freeze(";
  const auto at = script.find(prefix);
  ASSERT_NE(at, std::string::npos) << script;
  // Searched from the end, so that a ");" inside one of the values does not cut the JSON short.
  const auto end = script.rfind(");");
  // Takes what lies between the prefix and the closing bracket. The prefix has 35 characters, so
  // with at = 0 and end = 135 it is the 100 characters from 35 on.
  const auto config = nlohmann::json::parse(script.substr(at + prefix.size(), end - at - prefix.size()));
  EXPECT_EQ(config["docsURL"], VELTO_DOCS_URL_FOR_TEST);
  for (const char* key : {"monitorAppName", "monitorAppURL", "imprintURL", "termsURL", "privacyURL"}) {
    // contains has to come first: operator[] on a const json requires that the key exists.
    ASSERT_TRUE(config.contains(key) && config[key].is_string()) << key;
    EXPECT_FALSE(config[key].get<std::string>().empty()) << key;
  }
  // The folder does not exist and the script is served all the same, so it does not come from
  // there.
  auto served = PageFiles::FromFolder("/nonexistent").Load(kConfigPath);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->bytes, script);
  EXPECT_EQ(served->contentType, "text/javascript; charset=utf-8");
}

TEST(PageFilesTest, GlueNamesEveryOperation) {
  const std::string glue = BindingsScript({"AppVersion", "OpenShare"});
  // The names appear as a compact JSON array, in the order they were given.
  EXPECT_NE(glue.find(R"(["AppVersion","OpenShare"])"), std::string::npos) << glue;
  EXPECT_NE(glue.find("window.velto.app"), std::string::npos);
}

}  // namespace
}  // namespace velto::shell
