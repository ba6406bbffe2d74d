// Downloads through the real velto-monitor program in its rpc mode, as the window drives it,
// against the fake platform on loopback: what lands in the chosen folder is checked byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect_proxy.h"
#include "fake_platform.h"
#include "support/child.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// velto-monitor rpc with pipes on its standard input and output and a private home; of the
// test's environment it sees only PATH and the sanitizers' settings. Closing its input ends rpc
// mode; a program that hangs is killed.
class Program : public velto::testing::Child {
 public:
  Program(const fs::path& home, const std::string& apiURL, const std::vector<std::string>& extraEnv = {})
      : Child({VELTO_MONITOR_BIN, "rpc"}, environment(home, apiURL, extraEnv),
              {.cleanEnv = true, .err = velto::testing::Output::kInherit, .stopGrace = 10s}) {
    EXPECT_TRUE(Started()) << "cannot start " << VELTO_MONITOR_BIN;
  }

  void Send(int id, const std::string& method, const Json& params) {
    ASSERT_TRUE(Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n"));
  }

  // Reads messages until one satisfies done; all read so far, or nullopt at the deadline.
  std::optional<std::vector<Json>> Until(const std::function<bool(const Json&)>& done,
                                         std::chrono::seconds deadline = 60s) {
    std::vector<Json> got;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (auto line = Line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
      got.push_back(Json::parse(*line));
      if (done(got.back())) return got;
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> environment(const fs::path& home, const std::string& apiURL,
                                              const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env{
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
        "VELTO_API_URL=" + apiURL,
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }
};

class ProgramDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-program-download-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    dest = tmp / "dest";
    fs::create_directories(tmp / "home");
    fs::create_directories(dest);
    auto s = fake::Server::Start({});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(tmp);
  }

  // Opens share "tok", downloads ids into dest and answers the "finished" record.
  Json download(const std::vector<std::string>& ids) {
    Program p(tmp / "home", server->BaseURL(), extraEnv);
    p.Send(1, "OpenShare", Json::array({server->BaseURL() + "/share/tok"}));
    auto opened = p.Until([](const Json& j) { return j.value("id", 0) == 1; });
    EXPECT_TRUE(opened && opened->back().contains("result")) << (opened ? opened->back().dump() : "no answer");
    p.Send(2, "StartDownload", Json::array({dest.string(), ids}));
    auto lines = p.Until([](const Json& j) {
      return j.value("method", "") == "download:progress" && j["params"][0]["state"] == "finished";
    });
    EXPECT_TRUE(lines) << "no finished record";
    if (!lines) return {};
    failures.clear();
    for (const auto& l : *lines) {
      if (l.value("method", "") == "download:progress" && l["params"][0]["state"] == "failed") {
        failures.push_back(l["params"][0].value("message", ""));
      }
    }
    return lines->back()["params"][0];
  }
  bool holds(const fs::path& path, std::uint64_t seed, std::int64_t size) {
    auto h = fake::FileSHA256(path);
    return h && *h == fake::ContentSHA256(seed, size);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }
  static Json entry(const std::string& id, const std::string& name, std::int64_t size) {
    return {{"id", id}, {"name", name}, {"path", ""}, {"size", size}};
  }

  fs::path tmp;
  fs::path dest;
  std::vector<std::string> extraEnv;  // of the program, beside its private home
  std::vector<std::string> failures;  // of the last download
  std::unique_ptr<fake::Server> server;
};

TEST_F(ProgramDownloadTest, SideFilesLeaveOtherFilesAlone) {
  write(dest / "u.bin.part", "a browser's unfinished download");
  server->AddShare("tok", {.pages = {{{"files", {entry("p", "a.bin.part", 7000), entry("a", "a.bin", 9000),
                                                 entry("e", "x.part.etag", 5000), entry("x", "x", 6000),
                                                 entry("u", "u.bin", 8000)}}}}});
  server->AddBlob("p", {.size = 7000, .seed = 1, .etag = "\"p\""});
  server->AddBlob("a", {.size = 9000, .seed = 2, .etag = "\"a\""});
  server->AddBlob("e", {.size = 5000, .seed = 3, .etag = "\"e\""});
  server->AddBlob("x", {.size = 6000, .seed = 4, .etag = "\"x\""});
  server->AddBlob("u", {.size = 8000, .seed = 5, .etag = "\"u\""});
  const Json fin = download({"p", "a", "e", "x", "u"});
  EXPECT_EQ(fin.value("index", -1), 5);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(holds(dest / "a.bin.part", 1, 7000));
  EXPECT_TRUE(holds(dest / "a.bin", 2, 9000));
  EXPECT_TRUE(holds(dest / "x.part.etag", 3, 5000));
  EXPECT_TRUE(holds(dest / "x", 4, 6000));
  EXPECT_TRUE(holds(dest / "u.bin", 5, 8000));
  EXPECT_EQ(slurp(dest / "u.bin.part"), "a browser's unfinished download");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "a.bin.part", "u.bin", "u.bin.part", "x", "x.part.etag"}));
}

// The page starts the next transfer the moment it reads "finished": the engine is idle by then,
// every time.
TEST_F(ProgramDownloadTest, StartRightAfterFinishedIsAccepted) {
  server->AddShare("tok", {.pages = {{{"files", {entry("a", "a.bin", 2000)}}}}});
  server->AddBlob("a", {.size = 2000, .seed = 3, .etag = "\"a\""});
  Program p(tmp / "home", server->BaseURL());
  p.Send(1, "OpenShare", Json::array({server->BaseURL() + "/share/tok"}));
  auto opened = p.Until([](const Json& j) { return j.value("id", 0) == 1; });
  ASSERT_TRUE(opened && opened->back().contains("result")) << (opened ? opened->back().dump() : "no answer");

  constexpr int kRuns = 20;
  int finished = 0;
  std::vector<std::string> refusals;
  p.Send(100, "StartDownload", Json::array({dest.string(), {"a"}}));
  auto lines = p.Until([&](const Json& j) {
    if (j.contains("id") && j.contains("error")) refusals.push_back(j["error"].value("message", j.dump()));
    if (j.contains("id") && j.contains("result")) {
      EXPECT_EQ(j["result"], Json()) << j.dump();
    }
    if (j.value("method", "") == "download:progress" && j["params"][0]["state"] == "finished") {
      EXPECT_EQ(j["params"][0].value("index", -1), 1) << j.dump();
      if (++finished < kRuns) p.Send(100 + finished, "StartDownload", Json::array({dest.string(), {"a"}}));
    }
    return finished == kRuns || !refusals.empty();
  });
  ASSERT_TRUE(lines) << "stopped after " << finished << " runs";
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_EQ(finished, kRuns);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dest)) files += holds(e.path(), 3, 2000) ? 1 : 0;
  EXPECT_EQ(files, finished);
}

// A cache that answers the resume's Range with the file from byte 0: nothing is appended at the
// wrong place, the file arrives whole.
TEST_F(ProgramDownloadTest, A206FromTheWrongOffsetIsNotAppended) {
  server->AddShare("tok", {.pages = {{{"files", {entry("a", "a.bin", 90000)}}}}});
  server->AddBlob("a", {.size = 90000, .seed = 9, .etag = "\"a1\""});
  // A first run is cut after 30000 bytes and leaves its partial file.
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {30000}; });
  EXPECT_EQ(download({"a"}).value("index", -1), 0);
  ASSERT_EQ(fs::file_size(dest / "a.bin.part"), 30000U);

  for (const std::int64_t from : {std::int64_t{0}, std::int64_t{1000}}) {
    SCOPED_TRACE(from);
    server->WithFaults([from](fake::Faults& f) { f.rangeStartsAt = from; });
    const Json fin = download({"a"});
    EXPECT_EQ(fin.value("index", -1), 1);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(fin.value("doneAll", -1), 90000);
    EXPECT_TRUE(holds(dest / "a.bin", 9, 90000));
    // Taken whole when it is the whole file; otherwise asked for again from byte 0.
    EXPECT_EQ(server->Log().back().range, from == 0 ? "bytes=30000-" : "");
    std::error_code ec;
    fs::remove(dest / "a.bin", ec);
    // The next round resumes from a fresh cut.
    server->WithFaults([](fake::Faults& f) {
      f.rangeStartsAt = -1;
      f.cutAfter = {30000};
    });
    EXPECT_EQ(download({"a"}).value("index", -1), 0);
    ASSERT_EQ(fs::file_size(dest / "a.bin.part"), 30000U);
  }
}

// An office's HTTPS proxy in front of a platform whose CA the user names with SSL_CERT_FILE: the
// tunnel's own "200 Connection established" is never taken for the server's answer, so a resume
// continues its partial file and an expired address is never saved as the file.
TEST_F(ProgramDownloadTest, ThroughAnHttpsProxyResumesContinueAndErrorsAreNotSaved) {
  server.reset();
  auto s = fake::Server::Start({.tls = true});
  ASSERT_TRUE(s) << s.error().Message();
  server = std::move(*s);
  auto p = fake::ConnectProxy::Start();
  ASSERT_TRUE(p) << p.error().Message();
  extraEnv = {"https_proxy=" + (*p)->URL(), "SSL_CERT_FILE=" + server->CAFile()};

  server->AddShare("tok", {.pages = {{{"files", {entry("a", "a.bin", 90000), entry("u", "u.bin", 0)}}}}});
  server->AddBlob("a", {.size = 90000, .seed = 7, .etag = "\"a1\""});
  server->AddBlob("u", {.size = 5000, .seed = 8, .etag = "\"u1\""});
  server->WithFaults([](fake::Faults& f) { f.cutAfter = {30000}; });
  EXPECT_EQ(download({"a"}).value("index", -1), 0);
  ASSERT_EQ(fs::file_size(dest / "a.bin.part"), 30000U);

  EXPECT_EQ(download({"a"}).value("index", -1), 1);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(holds(dest / "a.bin", 7, 90000));
  EXPECT_EQ(server->Log().back().range, "bytes=30000-");  // continued, not started over

  // Without a size nothing but the status tells the server's error text from the file.
  server->WithFaults([](fake::Faults& f) { f.expireNextAddresses = 4; });
  EXPECT_EQ(download({"u"}).value("index", -1), 0);
  EXPECT_EQ(failures.size(), 1U);
  EXPECT_FALSE(fs::exists(dest / "u.bin"));
  EXPECT_GE((*p)->Tunnels(), 3);
}

}  // namespace
}  // namespace velto::app
