// The X display the window tests run on, read through Xlib: the screen's pixels and the size of a
// mapped top-level window. Kept apart from the tests because Xlib's macros collide with C++ names.
#pragma once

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

}  // namespace velto::shell
