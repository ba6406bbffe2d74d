// The window as a user meets it, on a private X display and session bus: the page is painted
// (a screenshot of the screen shows it), the bridge answers the page's calls, the core's events
// reach the page, a second start with a velto:// link hands the link to the running instance and
// ends, and the page's quit ends the process cleanly.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/x_screen.h"
#include "support/child.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Child;

// Collects what the test page posts to http://127.0.0.1:PORT/report, on a thread of its own.
class Collector {
 public:
  Collector() {
    std::promise<void> up;
    thread_ = std::jthread([&] {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      SoupServer* server = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(
          server, "/report",
          [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
            SoupMessageBody* body = soup_server_message_get_request_body(msg);
            GBytes* bytes = soup_message_body_flatten(body);
            gsize n = 0;
            const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
            static_cast<Collector*>(self)->add(std::string(d, n));
            g_bytes_unref(bytes);
            soup_server_message_set_status(msg, 204, nullptr);
          },
          this, nullptr);
      soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
      GSList* uris = soup_server_get_uris(server);
      if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));  // NOLINT
      up.set_value();
      g_main_loop_run(loop_);
      soup_server_disconnect(server);
      g_object_unref(server);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    up.get_future().wait();
  }
  ~Collector() {
    g_main_context_invoke(
        g_main_loop_get_context(loop_),
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return port_; }

  // The next report of that kind (reports of other kinds stay for later), or nullopt.
  std::optional<Json> next(const std::string& kind, std::chrono::seconds deadline = 90s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, deadline, [&] {
      for (auto it = reports_.begin(); it != reports_.end(); ++it) {
        if ((*it)["kind"] == kind) {
          found = (*it)["value"];
          reports_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    reports_.push_back(Json::parse(text, nullptr, false));
    cv_.notify_all();
  }

  std::jthread thread_;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
};

class WindowE2eTest : public ::testing::Test {
 protected:
  WindowE2eTest() {
    std::string tmpl = (fs::temp_directory_path() / "velto-window-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The test page, told where to report.
    std::ifstream in(TEST_PAGE_DIR "/index.html");
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    const std::string marker = "@REPORT_PORT@";
    page.replace(page.find(marker), marker.size(), std::to_string(collector_.port()));
    fs::create_directories(root_ / "page");
    std::ofstream(root_ / "page/index.html") << page;
  }
  ~WindowE2eTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> env() const {
    return {"HOME=" + (root_ / "home").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string()};
  }
  std::vector<std::string> argv(std::vector<std::string> extra) const {
    std::vector<std::string> out{VELTO_MONITOR_BIN, "--page-dir", (root_ / "page").string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  Collector collector_;
  fs::path root_;
};

TEST_F(WindowE2eTest, PagePaintedBridgeAnswersEventsArriveLinksReachTheFirstInstance) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under tests/tools/with-display.sh";
  Child first(argv({"velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Flaunch%23files"}), env());
  ASSERT_TRUE(first.Started());

  // The bridge: answers, an operation's error text, an unknown operation, the launch link.
  auto ready = collector_.next("ready");
  ASSERT_TRUE(ready.has_value()) << first.Err();
  EXPECT_EQ((*ready)["version"], APP_VERSION);
  // No plug-in talks to this instance, so the active source refuses to start.
  EXPECT_TRUE((*ready)["error"].get<std::string>().starts_with("plugin not connected.")) << (*ready)["error"];
  EXPECT_EQ((*ready)["unknown"], "unknown operation: NoSuchOperation");
  EXPECT_EQ((*ready)["link"], "https://app.velto.io/share/launch");
  EXPECT_EQ((*ready)["inWindow"], true);

  // Frameless and sized to the 1920x1080 screen: 45 % of the width is below 1080, 80 % of 1080.
  EXPECT_EQ(windowSize("velto monitor"), std::make_optional(std::make_pair(1080, 864)));

  // The page is painted: its lime block and its canvas are on the screen.
  Screen screen;
  size_t lime = 0, canvas = 0;
  for (int attempt = 0; attempt < 50 && lime < 400 * 300; ++attempt) {
    std::this_thread::sleep_for(200ms);
    screen = grabScreen();
    lime = canvas = 0;
    for (uint32_t p : screen.pixels) {
      lime += p == 0x84cc16 ? 1 : 0;
      canvas += p == 0x09090b ? 1 : 0;
    }
  }
  if (const char* keep = std::getenv("VELTO_SCREENSHOT_DIR")) savePng(screen, fs::path(keep) / "window.png");
  EXPECT_EQ(lime, 400u * 300u);
  EXPECT_GT(canvas, 100000u);

  // The Help menu's action, as the desktop activates it, reaches the page as "about:open".
  Child about({"/usr/bin/gdbus", "call", "--session", "--dest", "io.velto.monitor", "--object-path",
               "/io/velto/monitor", "--method", "org.gtk.Actions.Activate", "about", "[]", "{}"});
  EXPECT_EQ(about.Wait(), 0) << about.Err();
  EXPECT_TRUE(collector_.next("about:open").has_value());

  // A second start hands its link to the first and ends; the first delivers "share:open".
  Child second(argv({"velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Fabc"}), env());
  EXPECT_EQ(second.Wait(), 0) << second.Err();
  auto opened = collector_.next("share:open");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "https://app.velto.io/share/abc");

  // The page's quit (asked for by the link below) ends the first instance cleanly.
  Child quitter(argv({"velto:?url=https://app.velto.io/share/quit"}), env());
  EXPECT_EQ(quitter.Wait(), 0) << quitter.Err();
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  EXPECT_EQ(windowSize("velto monitor"), std::nullopt);
}

}  // namespace
}  // namespace velto::shell
