// The download operations and deep links of the App, called by name and through JSON-RPC, against
// the fake platform on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/rpc.h"
#include "fake_platform.h"
#include "ingest/sources/registry.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the download operations inside the test process, first by direct calls and then
// through the JSON-RPC loop on a pair of pipes. The fixture starts the fake server, points
// VELTO_API_URL at it, builds the App, binds the operations and installs this sink, which records
// events under a lock and hands out copies. A test then compares three views: the answers to its
// calls, the events or notifications, and the server's request log. Teardown shuts the app down
// before the server it talks to goes away.
class Events : public EventSink {
 public:
  void Event(std::string_view name, const Json& args) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::string(name), args);
  }
  std::vector<std::pair<std::string, Json>> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> got_;
};

class DownloadOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velto-app-download-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "dest");
    setenv("HOME", (tmp / "home").c_str(), 1);
    auto s = fake::Server::Start({});
    ASSERT_TRUE(s);
    server = std::move(*s);
    // The size listed in the share equals that of the blob added below; the transfer test expects
    // the same 70000 in the progress record and on disk.
    server->AddShare("tok", {.pages = {{{"files", {{{"id", "a"}, {"name", "a.bin"}, {"size", 70000}}}}}}});
    server->AddBlob("a", {.size = 70000, .seed = 3, .etag = "\"e\""});
    // Set before the App is built, so that it cannot start out with another server's address.
    setenv("VELTO_API_URL", server->BaseURL().c_str(), 1);
    app = std::make_unique<App>(registry);
    BindDownloadOps(*app);
    app->SetEventSink(events);
  }
  void TearDown() override {
    app->Shutdown();
    app.reset();
    server.reset();
    unsetenv("VELTO_API_URL");
    fs::remove_all(tmp);
  }

  fs::path tmp;
  std::unique_ptr<fake::Server> server;
  ingest::sources::Registry registry;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<App> app;
};

TEST_F(DownloadOpsTest, DeepLinksWaitForThePageThenArriveAsEvents) {
  // Nobody has asked for a link yet, so these are held, and a newer one replaces the older: b wins
  // over a. The scheme is matched without regard to case, the url parameter is percent-decoded,
  // and its fragment is cut, so %23files disappears. The https link and the one without a url are
  // ignored and leave b in place.
  app->handleDeepLink("velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Fa%23files");
  app->handleDeepLink("VELTO://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Fb%23files");
  app->handleDeepLink("https://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Fc");
  app->handleDeepLink("velto://open");
  EXPECT_TRUE(events->got().empty());
  // The first call hands over the waiting link and also marks the page as listening; from then on
  // links go to the event sink.
  EXPECT_EQ(*app->Call("TakeLaunchLink", Json::array()), "https://app.velto.io/share/b");
  EXPECT_EQ(*app->Call("TakeLaunchLink", Json::array()), "");

  // The form without a host and with an unescaped address is accepted too.
  app->handleDeepLink("velto:?url=https://app.velto.io/share/c%23x");
  app->handleDeepLink("velto://open?nourl=1");
  const auto got = events->got();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].first, "share:open");
  EXPECT_EQ(got[0].second, Json::array({"https://app.velto.io/share/c"}));
  // A link delivered as an event is not kept for TakeLaunchLink as well, so the page does not get
  // it twice.
  EXPECT_EQ(*app->Call("TakeLaunchLink", Json::array()), "");
}

TEST_F(DownloadOpsTest, OperationsByName) {
  auto none = app->Call("RefreshShare", Json::array());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open a share link first");
  auto bad = app->Call("OpenShare", Json::array({"https://elsewhere.example/share/tok"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "elsewhere.example is not a velto meeting server");
  // The foreign host was refused before any request was sent.
  EXPECT_EQ(server->Log().size(), 0U);

  // The blanks around the link are dropped and its invite travels on to the manifest request, as
  // the logged target shows.
  auto m = app->Call("OpenShare", Json::array({" " + server->BaseURL() + "/share/tok?invite=x "}));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)["files"][0]["id"], "a");
  EXPECT_EQ(server->Log().back().target, "/api/share/manifest?share=tok&invite=x");
  auto wrong = app->Call("UnlockShare", Json::array({server->BaseURL() + "/share/tok", "pw"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), fake::kWrongPasswordSentence) << "the sentence, not the code";
  // A failed unlock leaves the opened share in place, so it can still be refreshed.
  ASSERT_TRUE(app->Call("RefreshShare", Json::array()));

  auto noDir = app->Call("StartDownload", Json::array({"", Json::array({"a"})}));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message(), "no destination chosen");
  auto nothing = app->Call("ResumeDownload", Json::array());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "nothing to resume");
  // Pausing, cancelling and forgetting succeed with no transfer running, and they send no events.
  EXPECT_TRUE(app->Call("PauseDownload", Json::array()));
  EXPECT_TRUE(app->Call("CancelDownload", Json::array()));
  EXPECT_TRUE(app->Call("ForgetShare", Json::array()));
  EXPECT_TRUE(events->got().empty());
}

// Reads lines from fd until one satisfies done, or the time runs out.
std::vector<Json> readUntil(int fd, const std::function<bool(const Json&)>& done,
                            std::chrono::seconds limit = 20s) {
  std::vector<Json> lines;
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to its deadline check even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char tmp[4096];
    const long n = read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    // A read can end in the middle of a message, so the unfinished tail stays in buf until its
    // newline comes.
    buf.append(tmp, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      lines.push_back(Json::parse(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
      // Whatever follows the match in buf is dropped with it, so callers wait for the last message
      // they need and search the returned lines for earlier ones.
      if (done(lines.back())) return lines;
    }
  }
  ADD_FAILURE() << "no awaited line";
  return lines;
}

TEST_F(DownloadOpsTest, ATransferThroughRpcReportsThroughNotifications) {
  // The test writes to in[1] and reads from out[0]; ServeRpc holds the opposite ends.
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::jthread rpc([&] { ServeRpc(*app, in[0], out[1]); });
  const auto send = [&](const Json& j) {
    const std::string line = j.dump() + "\n";
    ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<long>(line.size()));
  };
  send({{"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "OpenShare"},
        {"params", {server->BaseURL() + "/share/tok"}}});
  auto opened = readUntil(out[0], [](const Json& j) { return j.contains("id") && j["id"] == 1; });
  ASSERT_TRUE(opened.back().contains("result")) << opened.back().dump();
  send({{"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "StartDownload"},
        {"params", {(tmp / "dest").string(), {"a"}}}});
  // The answer to request 2 and the progress notifications share one pipe, so both are collected
  // here and the answer is picked out afterwards.
  auto lines = readUntil(out[0], [](const Json& j) {
    return j.value("method", "") == "download:progress" && j["params"][0]["state"] == "finished";
  });
  const auto answer =
      std::find_if(lines.begin(), lines.end(), [](const Json& j) { return j.value("id", 0) == 2; });
  ASSERT_NE(answer, lines.end());
  EXPECT_TRUE(answer->contains("result"));
  EXPECT_EQ(lines.back()["params"][0]["index"], 1);
  EXPECT_EQ(lines.back()["params"][0]["doneAll"], 70000);
  EXPECT_EQ(fs::file_size(tmp / "dest/a.bin"), 70000U);
  // The transfer task may still be ending after its last record; once Resume says there is
  // nothing to resume it is done, and only then does the server detach from the events.
  std::string resumed;
  // A fresh id per attempt ties each answer to its own request. A success or a different error
  // leaves resumed unequal to the awaited text, and the loop asks again.
  for (int id = 3; id < 500 && resumed != "nothing to resume"; ++id) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ResumeDownload"}, {"params", Json::array()}});
    auto r = readUntil(out[0], [id](const Json& j) { return j.value("id", 0) == id; });
    resumed = r.back().contains("error") ? r.back()["error"].value("message", "") : "";
  }
  EXPECT_EQ(resumed, "nothing to resume");
  // End of input is what makes ServeRpc return, so this end must be closed before the join; the
  // ends ServeRpc uses stay open until it has finished.
  close(in[1]);
  rpc.join();
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace
}  // namespace velto::app
