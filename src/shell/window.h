// The desktop window: one instance per user session (GtkApplication "io.velto.monitor" on the
// session bus), a frameless GTK 4 window sized to its screen, a WebKitGTK 6.0 view showing the page
// from the custom scheme "velto-page", the bridge (a script message handler with reply; calls run
// on worker threads, answers and events come back on the main thread), and the velto:// links the
// system hands to the application: a second start hands its links to the running instance and
// exits, the running one passes them to App::handleDeepLink.
//
// Threads: RunWindow runs on the main thread and returns when the application has quit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/page.h"

namespace velto::shell {

inline constexpr const char* kApplicationId = "io.velto.monitor";
inline constexpr const char* kPageScheme = "velto-page";
inline constexpr const char* kWindowTitle = "velto monitor";

struct WindowOptions {
  PageFiles files;
  // Starts the core; called once, only in the instance that stays, before its window opens.
  std::function<app::App&()> startCore;
};

// Runs the application with the velto:// links it was started with. Returns the exit status:
// 0 after a quit or after handing the links to the running instance, 1 when the window cannot
// run (no display).
int RunWindow(const std::vector<std::string>& links, WindowOptions options);

struct WindowSize {
  int width;
  int height;
};
// The window's size on a screen of that logical size: 45 % of its width (at least 1080) by 80 % of
// its height (at least 800), each capped by the screen when the screen's side is known (> 0).
WindowSize AdaptiveWindowSize(int screenWidth, int screenHeight);

}  // namespace velto::shell
