// The window as a user meets it, on a private X display and session bus: it opens centred, the
// page is painted (a screenshot of the screen shows it), the bridge answers the page's calls
// (also with the desktop's decoration layout, and refuses one nested too deep), the core's events
// reach the page, a double click on the title bar does what the desktop's setting says, a second
// start with a velto:// link hands the link to the running instance and ends, a restart relaunches
// without the launch's link, and the page's quit ends the process cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/x_screen.h"
#include "support/child.h"
#include "support/page_reports.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Child;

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
    return {"HOME=" + (root_ / "home").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string()};
  }
  // The desktop's settings as GTK reads them without a settings daemon.
  void desktopSettings(const std::string& lines) const {
    fs::create_directories(root_ / "config/gtk-4.0");
    std::ofstream(root_ / "config/gtk-4.0/settings.ini") << "[Settings]\n" << lines;
  }
  std::vector<std::string> argv(std::vector<std::string> extra) const {
    std::vector<std::string> out{VELTO_MONITOR_BIN, "--page-dir", (root_ / "page").string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  testing::PageReports collector_;
  fs::path root_;
};

TEST_F(WindowE2eTest, PagePaintedBridgeAnswersEventsArriveLinksReachTheFirstInstanceRelaunchDropsThem) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under tests/tools/with-display.sh";
  // A desktop whose window controls sit at the left and whose title-bar double click minimises.
  desktopSettings("gtk-decoration-layout=close,minimize:appmenu\ngtk-titlebar-double-click=minimize\n");
  Child first(argv({"velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Flaunch%23files"}), env());
  ASSERT_TRUE(first.Started());

  // The bridge: answers, an operation's error text, an unknown operation, the launch link.
  auto report = collector_.Next("ready", 90s);
  ASSERT_TRUE(report.has_value()) << first.Err();
  const Json* ready = &report->value;
  EXPECT_EQ((*ready)["version"], APP_VERSION);
  // No plug-in talks to this instance, so the active source refuses to start.
  EXPECT_TRUE((*ready)["error"].get<std::string>().starts_with("plugin not connected.")) << (*ready)["error"];
  EXPECT_EQ((*ready)["unknown"], "unknown operation: NoSuchOperation");
  EXPECT_EQ((*ready)["deep"].dump(), R"({"code":-32602,"message":"params nested deeper than 64 levels"})");
  EXPECT_EQ((*ready)["after"], APP_VERSION);
  EXPECT_EQ((*ready)["link"], "https://app.velto.io/share/launch");
  EXPECT_EQ((*ready)["inWindow"], true);
  EXPECT_EQ((*ready)["layout"], "close,minimize:appmenu");

  // Frameless, sized to the 1920x1080 screen (45 % of the width is below 1080, 80 % of 1080) and
  // centred on it.
  const auto box = findWindow("velto monitor");
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(std::make_tuple(box->x, box->y, box->width, box->height), std::make_tuple(420, 108, 1080, 864));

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
  EXPECT_TRUE(collector_.Next("about:open", 90s).has_value());

  // A double click on the page's title bar does what the desktop says: here, minimise.
  {
    IconifyWatch watch;
    ASSERT_TRUE(doubleClick(box->x + 300, box->y + 10));
    EXPECT_TRUE(watch.Wait("velto monitor", 20s)) << "no request to minimise the window";
  }

  // A second start hands its link to the first and ends; the first delivers "share:open".
  Child second(argv({"velto://open?url=https%3A%2F%2Fapp.velto.io%2Fshare%2Fabc"}), env());
  EXPECT_EQ(second.Wait(), 0) << second.Err();
  auto opened = collector_.Next("share:open", 90s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->value, "https://app.velto.io/share/abc");

  // "Restart" (asked for by the link below) ends the first instance cleanly; the instance it
  // relaunches starts without the link the first one was started with.
  Child restarter(argv({"velto:?url=https://app.velto.io/share/restart"}), env());
  EXPECT_EQ(restarter.Wait(), 0) << restarter.Err();
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  auto relaunched = collector_.Next("ready", 90s);
  ASSERT_TRUE(relaunched.has_value()) << "the relaunched instance's page did not report";
  EXPECT_EQ(relaunched->value["link"], "");

  // The page's quit (asked for by the link below) ends the relaunched instance, which is not this
  // test's child: its window goes away.
  Child quitter(argv({"velto:?url=https://app.velto.io/share/quit"}), env());
  EXPECT_EQ(quitter.Wait(), 0) << quitter.Err();
  for (int i = 0; i < 300 && windowSize("velto monitor").has_value(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(windowSize("velto monitor"), std::nullopt);
}

}  // namespace
}  // namespace velto::shell
