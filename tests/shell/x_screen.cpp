/*
 * Reads the X screen, finds windows by title, fakes mouse input and listens for minimise requests.
 * Screen grabs, window lookups and double clicks each open a connection to $DISPLAY and close it
 * before returning, so they share no state. IconifyWatch instead keeps one connection for its
 * lifetime, since events queue up on it from construction until Wait reads them. Both findWindow
 * and Wait resolve titles through findTopLevel.
 */
#include "shell/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>

namespace velto::shell {

Screen grabScreen() {
  Screen s;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return s;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  // Fetches the whole root window in one request; if that fails, the Screen stays empty with zero
  // size.
  XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                          AllPlanes, ZPixmap);
  if (img != nullptr) {
    s.width = attrs.width;
    s.height = attrs.height;
    s.pixels.reserve(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
    for (int y = 0; y < s.height; ++y) {
      // The mask drops whatever lies above the 24 colour bits, so pixels compare equal to plain
      // 0xRRGGBB values.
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
    // The casts keep the low byte: 0x84cc16 becomes 0x84, 0xcc, 0x16.
    rgb.push_back(static_cast<guchar>(p >> 16));
    rgb.push_back(static_cast<guchar>(p >> 8));
    rgb.push_back(static_cast<guchar>(p));
  }
  // The pixbuf uses rgb's memory without copying it, so rgb must outlive pb. Rows are packed
  // without padding, hence the stride of width * 3.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height, s.width * 3,
                                           nullptr, nullptr);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

namespace {

// The mapped top-level window titled title, or 0.
Window findTopLevel(Display* d, const std::string& title) {
  Window found = 0;
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  // Looks only at the root's direct children, which is where top-level windows are when no window
  // manager reparents them.
  if (XQueryTree(d, DefaultRootWindow(d), &rootRet, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes a{};
        if (title == name && XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

std::optional<WindowBox> findWindow(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<WindowBox> out;
  if (const Window w = findTopLevel(d, title); w != 0) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    // Translates the window's own origin into root coordinates, which gives its place on the
    // screen.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    out = WindowBox{x, y, a.width, a.height};
  }
  XCloseDisplay(d);
  return out;
}

std::optional<std::pair<int, int>> windowSize(const std::string& title) {
  auto box = findWindow(title);
  if (!box) return std::nullopt;
  return std::make_pair(box->width, box->height);
}

bool doubleClick(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  if (ok) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      // The delay comes before the event: the first press is held for 60 ms, and the second
      // follows its release at once. CurrentTime is 0, so it means no delay here.
      XTestFakeButtonEvent(d, 1, False, i == 0 ? 60 : CurrentTime);
    }
    // Waits until the server has handled the faked events before the connection closes.
    XSync(d, False);
  }
  XCloseDisplay(d);
  return ok;
}

IconifyWatch::IconifyWatch() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  auto* d = static_cast<Display*>(display_);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Makes sure the selection is in force when the constructor returns, so a request sent right
  // afterwards is not missed.
  XSync(d, False);
}

IconifyWatch::~IconifyWatch() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

// Also finds a request made between construction and this call. Events read on the way are
// dropped, so a later Wait does not see them again.
bool IconifyWatch::Wait(const std::string& title, std::chrono::milliseconds timeout) {
  if (display_ == nullptr) return false;
  auto* d = static_cast<Display*>(display_);
  const Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // XNextEvent blocks on an empty queue, so it is called only when XPending reports an event;
    // that keeps the timeout effective.
    while (XPending(d) > 0) {
      XEvent ev{};
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == changeState && ev.xclient.data.l[0] == IconicState &&
          ev.xclient.window == findTopLevel(d, title)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velto::shell
