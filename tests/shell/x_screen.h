// The X display the window tests run on, through Xlib: the screen's pixels, the place and size of
// a mapped top-level window, a double click as the user makes it (XTest) and what a window asks
// of the window manager. Kept apart from the tests because Xlib's macros collide with C++ names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::shell {

struct Screen {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
};

// The whole screen of $DISPLAY; empty when it cannot be read.
Screen grabScreen();
// Writes the screen as a PNG file.
void savePng(const Screen& s, const std::filesystem::path& path);
// The size of the mapped top-level window with that title, nullopt when there is none.
std::optional<std::pair<int, int>> windowSize(const std::string& title);

struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
};
// The mapped top-level window with that title: its place on the screen and its size.
std::optional<WindowBox> findWindow(const std::string& title);

// Two clicks of the first button at (x, y) of the screen, close enough to make a double click.
// False when the display has no XTest.
bool doubleClick(int x, int y);

// Sees the requests to be minimised (ICCCM's WM_CHANGE_STATE to IconicState) that windows send to
// the window manager from the moment it is made; the display has none, so nothing else answers them.
class IconifyWatch {
 public:
  IconifyWatch();
  ~IconifyWatch();
  IconifyWatch(const IconifyWatch&) = delete;
  IconifyWatch& operator=(const IconifyWatch&) = delete;
  // True once the window titled title has asked, within timeout.
  bool Wait(const std::string& title, std::chrono::milliseconds timeout);

 private:
  void* display_;  // Display*
};

}  // namespace velto::shell
