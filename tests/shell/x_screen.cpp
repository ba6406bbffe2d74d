#include "shell/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velto::shell {

Screen grabScreen() {
  Screen s;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return s;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                          AllPlanes, ZPixmap);
  if (img != nullptr) {
    s.width = attrs.width;
    s.height = attrs.height;
    s.pixels.reserve(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) s.pixels.push_back(static_cast<uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF));
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return s;
}

void savePng(const Screen& s, const std::filesystem::path& path) {
  std::vector<guchar> rgb;
  rgb.reserve(s.pixels.size() * 3);
  for (uint32_t p : s.pixels) {
    rgb.push_back(static_cast<guchar>(p >> 16));
    rgb.push_back(static_cast<guchar>(p >> 8));
    rgb.push_back(static_cast<guchar>(p));
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height, s.width * 3,
                                           nullptr, nullptr);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// The size of the top-level window titled title, from the X server.
std::optional<std::pair<int, int>> windowSize(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> out;
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &rootRet, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && !out; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
        if (title == name) {
          XWindowAttributes a{};
          XGetWindowAttributes(d, children[i], &a);
          if (a.map_state == IsViewable) out = std::make_pair(a.width, a.height);
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}


}  // namespace velto::shell
