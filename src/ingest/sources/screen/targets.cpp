/*
 * Finds what can be captured on an X11 display, windows and monitors, and makes JPEG previews of
 * them. Each public query opens a connection of its own through openDisplay, works on it with the
 * helpers and closes it on return, so no X resource outlives a call. What does last is the
 * process-wide error handler and the atomic tables it reads: the windows handed to WillCapture,
 * the connections open now and two extension codes. The handler has to be in place before the
 * first request, since a window may vanish between listing and use.
 */
#include "ingest/sources/screen/targets.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velto::ingest::sources::screen {
namespace {

// Declared ahead for DisplayCloser; defined below, next to openDisplay, whose slot it gives back.
void closeOwn(Display* d);
struct DisplayCloser {
  void operator()(Display* d) const { closeOwn(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreer>;

// XDestroyImage frees the pixels along with the image, so no pointer into its data may outlive the
// holder.
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

using ErrorHandler = int (*)(Display*, XErrorEvent*);
std::atomic<ErrorHandler> previousHandler{nullptr};
// The DAMAGE extension's request code: the capture element's damage object dies with its window.
std::atomic<int> damageOpcode{-1};
std::atomic<int> shmOpcode{-1};  // MIT-SHM's, whose GetImage is the capture's grab
// The windows handed to a capture, and the connections this module opened: errors about them are
// a window closing, never a reason to end the process. Other errors go to the handler replaced
// (a toolkit's own error traps rely on seeing theirs).
constexpr std::size_t kTracked = 64;
// Atomic slots and no locked list: the error handler reads them on whichever thread met the error,
// without waiting for anyone.
std::array<std::atomic<unsigned long>, kTracked> capturedWindows{};
std::atomic<std::size_t> nextCaptured{0};
std::array<std::atomic<Display*>, kTracked> ownDisplays{};

// True when the error names a captured window or came in on one of our connections. Empty window
// slots hold 0, so they are passed over, or an error with resource id 0 would match them.
bool tracked(const Display* d, const XErrorEvent* e) {
  for (const auto& w : capturedWindows) {
    if (w.load() != 0 && w.load() == e->resourceid) return true;
  }
  for (const auto& own : ownDisplays) {
    if (own.load() == d) return true;
  }
  return false;
}

// Requests that only read a window: a capture's grab, geometry and pointer look-ups. Failing, they
// harm no client (the caller sees the failed reply).
bool readsWindow(const XErrorEvent* e) {
  switch (e->request_code) {
    case X_GetWindowAttributes:
    case X_GetGeometry:
    case X_QueryTree:
    case X_GetProperty:
    case X_TranslateCoords:
    case X_QueryPointer:
    case X_GetImage:
      return true;
    default:
      return e->request_code == shmOpcode.load();
  }
}

// Returning lets the failed call report to its caller, where Xlib's default handler would end the
// process. Errors are swallowed only for the DAMAGE extension, or when they look like a vanished
// window and also concern us or a mere read; the rest goes on to the earlier handler.
int onXError(Display* d, XErrorEvent* e) {
  // A window may close (or be unmapped) between any two requests about it.
  if (e->request_code == damageOpcode.load()) return 0;
  // BadMatch belongs here because XGetImage answers with it when a window is no longer viewable or
  // the rectangle reaches outside it.
  const bool vanished = e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch;
  if (vanished && (tracked(d, e) || readsWindow(e))) return 0;
  const ErrorHandler prev = previousHandler.load();
  // Still null if an error arrives between installing our handler and storing the one it replaced.
  return prev != nullptr ? prev(d, e) : 0;
}

void closeOwn(Display* d) {
  // The slot is cleared before the connection closes, as a later connection may get the same
  // address. A failed exchange overwrites expected, so it is set anew for each slot.
  for (auto& own : ownDisplays) {
    Display* expected = d;
    if (own.compare_exchange_strong(expected, nullptr)) break;
  }
  XCloseDisplay(d);
}

DisplayPtr openDisplay() {
  IgnoreVanishedWindows();
  const char* name = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): read only
  if (name == nullptr || *name == '\0') return nullptr;
  DisplayPtr d(XOpenDisplay(name));
  if (!d) return d;
  // With all 64 slots taken the connection still works, but its errors are then judged only by
  // window and request.
  for (auto& own : ownDisplays) {
    Display* expected = nullptr;
    if (own.compare_exchange_strong(expected, d.get())) break;
  }
  // Asked once, since the server gives an extension the same code for every client. A missing
  // extension is stored as 0, which no request uses, so it matches nothing and is not asked for
  // again.
  if (damageOpcode.load() < 0) {
    int opcode = 0, event = 0, error = 0;
    damageOpcode.store(XQueryExtension(d.get(), "DAMAGE", &opcode, &event, &error) ? opcode : 0);
    shmOpcode.store(XQueryExtension(d.get(), "MIT-SHM", &opcode, &event, &error) ? opcode : 0);
  }
  return d;
}

// A property of up to `max` items of the given format; the item count in n.
template <typename T>
XPtr<T> property(Display* d, Window w, const char* name, Atom type, unsigned long& n, long max = 4096) {
  Atom actual = None;
  int format = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  n = 0;
  // The length counts 4-byte units whatever the format: the default of 4096 reads up to 16384
  // bytes of a title or 4096 window ids.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, max, False, type, &actual, &format, &n, &after,
                         &data) != Success) {
    return nullptr;
  }
  // No such property. One of another type than asked for does not end here but comes back with n
  // at 0, which is why callers look at n and not just at the pointer.
  if (actual == None) {
    if (data != nullptr) XFree(data);
    n = 0;
    return nullptr;
  }
  return XPtr<T>(reinterpret_cast<T*>(data));
}

std::string windowTitle(Display* d, Window w) {
  unsigned long n = 0;
  // An empty _NET_WM_NAME counts as missing and falls through to WM_NAME.
  if (auto utf8 = property<char>(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False), n); utf8 && n > 0) {
    return std::string(utf8.get(), n);
  }
  if (auto plain = property<char>(d, w, "WM_NAME", XA_STRING, n); plain && n > 0) return std::string(plain.get(), n);
  return "";
}

std::string windowApp(Display* d, Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return "";
  // The class is preferred to the instance name. The text is copied before both strings, which
  // Xlib allocated, are freed.
  std::string app = hint.res_class != nullptr ? hint.res_class : (hint.res_name != nullptr ? hint.res_name : "");
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return app;
}

int64_t windowPid(Display* d, Window w) {
  unsigned long n = 0;
  // Format-32 properties arrive as longs.
  auto pid = property<long>(d, w, "_NET_WM_PID", XA_CARDINAL, n, 1);
  // 0 stands for unknown; listOn keeps such windows, as 0 is never our own pid.
  return pid && n == 1 ? static_cast<int64_t>(*pid) : 0;
}

// The windows the window manager manages; without one, the mapped top-level windows.
std::vector<Window> clientWindows(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> out;
  unsigned long n = 0;
  // A list that is present but empty is still the answer; only a missing one leads to the walk
  // below.
  if (auto list = property<long>(d, root, "_NET_CLIENT_LIST", XA_WINDOW, n); list) {
    for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Window>(list.get()[i]));
    return out;
  }
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootRet, &parent, &children, &count) == 0) return out;
  const XPtr<Window> keep(children);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) == 0) continue;
    // Leaves out hidden windows, those with override_redirect (menus and tooltips, which bypass
    // the window manager) and input-only ones, which have no picture.
    if (a.map_state == IsViewable && a.override_redirect == False && a.c_class == InputOutput) out.push_back(children[i]);
  }
  return out;
}

// Empty when the window is gone or no more than one pixel wide or high. X and Y keep their
// defaults; the id written here is what findOn parses back.
std::optional<Target> windowTarget(Display* d, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.width <= 1 || a.height <= 1) return std::nullopt;
  Target t;
  t.Kind = kKindWindow;
  t.Xid = w;
  t.ID = fmt::format("window:0x{:x}", w);
  t.Title = windowTitle(d, w);
  t.App = windowApp(d, w);
  t.Pid = windowPid(d, w);
  t.Width = a.width;
  t.Height = a.height;
  return t;
}

std::vector<Target> monitors(Display* d) {
  std::vector<Target> out;
  const Window root = DefaultRootWindow(d);
  int evBase = 0, errBase = 0;
  if (XRRQueryExtension(d, &evBase, &errBase) != 0) {
    // The Current variant returns what the server already knows and does not probe the outputs
    // anew, which can be slow.
    std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> res(XRRGetScreenResourcesCurrent(d, root),
                                                                            XRRFreeScreenResources);
    for (int i = 0; res && i < res->noutput; ++i) {
      std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)> o(XRRGetOutputInfo(d, res.get(), res->outputs[i]),
                                                                 XRRFreeOutputInfo);
      // An output without a crtc is plugged in but switched off, so it shows nothing.
      if (!o || o->connection != RR_Connected || o->crtc == None) continue;
      std::unique_ptr<XRRCrtcInfo, void (*)(XRRCrtcInfo*)> c(XRRGetCrtcInfo(d, res.get(), o->crtc), XRRFreeCrtcInfo);
      if (!c || c->width == 0 || c->height == 0) continue;
      Target t;
      t.Kind = kKindMonitor;
      t.Title = std::string(o->name, static_cast<std::size_t>(o->nameLen));
      t.ID = "monitor:" + t.Title;
      t.X = c->x;
      t.Y = c->y;
      t.Width = c->width;
      t.Height = c->height;
      // A monitor is a rectangle of the root window: X and Y are offsets into it.
      t.Xid = root;
      out.push_back(std::move(t));
    }
  }
  // Also reached when XRandR answers but no output is in use.
  if (out.empty()) {
    // No XRandR: the whole screen is the one monitor.
    Target t;
    t.Kind = kKindMonitor;
    t.Title = "screen";
    t.ID = "monitor:screen";
    t.Width = DisplayWidth(d, DefaultScreen(d));
    t.Height = DisplayHeight(d, DefaultScreen(d));
    t.Xid = root;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Target> listOn(Display* d) {
  std::vector<Target> out;
  const int64_t self = ::getpid();
  for (Window w : clientWindows(d)) {
    auto t = windowTarget(d, w);
    // This program's own window would capture itself.
    if (t && t->Pid != self) out.push_back(std::move(*t));
  }
  for (auto& m : monitors(d)) out.push_back(std::move(m));
  return out;
}

std::optional<Target> findOn(Display* d, const std::string& id) {
  if (id.starts_with("window:")) {
    char* end = nullptr;
    // Skips the seven characters of the prefix; base 16 accepts the 0x, so "window:0x3a00007"
    // gives 0x3a00007. Trailing characters or a zero id are refused.
    const unsigned long xid = std::strtoul(id.c_str() + 7, &end, 16);
    if (xid == 0 || end == nullptr || *end != '\0') return std::nullopt;
    return windowTarget(d, xid);
  }
  if (id.starts_with("monitor:")) {
    // Looked up anew on each call, so the position and size are the current ones.
    for (auto& m : monitors(d)) {
      if (m.ID == id) return m;
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJson(const Target& t) {
  return {{"id", t.ID},   {"kind", t.Kind},   {"title", t.Title},  {"app", t.App},
          {"pid", t.Pid}, {"width", t.Width}, {"height", t.Height}};
}

void WillCapture(unsigned long xid) {
  IgnoreVanishedWindows();
  // The slots are used in a circle: the 65th window replaces the first.
  capturedWindows[nextCaptured.fetch_add(1) % kTracked].store(xid);
}

void IgnoreVanishedWindows() {
  // Installed once only: a second time, the handler replaced would be onXError itself, and it
  // would call itself without end.
  static std::once_flag once;
  std::call_once(once, [] { previousHandler.store(XSetErrorHandler(onXError)); });
}

bool X11Available() {
  return openDisplay() != nullptr;
}

Result<std::vector<Target>> ListX11Targets() {
  const DisplayPtr d = openDisplay();
  if (!d) return Error("screen: no X11 display");
  return listOn(d.get());
}

std::optional<Target> FindX11Target(const std::string& id) {
  const DisplayPtr d = openDisplay();
  if (!d) return std::nullopt;
  return findOn(d.get(), id);
}

Result<std::vector<uint8_t>> X11PreviewJpeg(const std::string& id, int maxSide) {
  const DisplayPtr d = openDisplay();
  if (!d) return Error("screen: no X11 display");
  // The window may still shrink or close before the grab; the handler then swallows the error and
  // the image comes back null.
  const auto t = findOn(d.get(), id);
  if (!t) return Error("screen: the target is gone");
  const std::unique_ptr<XImage, ImageDestroyer> img(XGetImage(d.get(), t->Xid, static_cast<int>(t->X),
                                                              static_cast<int>(t->Y), static_cast<unsigned>(t->Width),
                                                              static_cast<unsigned>(t->Height), AllPlanes, ZPixmap));
  // The copy below moves four bytes per pixel, so other depths are turned away.
  if (!img || img->bits_per_pixel != 32) return Error("screen: the target's picture is unreadable");
  // Nearest-pixel scaling is plenty for a thumbnail.
  const int64_t side = std::max(t->Width, t->Height);
  // Only ever shrinks: 2560 × 1440 with maxSide 320 gives 0.125 and so 320 × 180. maxSide has to
  // be positive, as k is a divisor below.
  const double k = side > maxSide ? static_cast<double>(maxSide) / static_cast<double>(side) : 1.0;
  const int w = std::max(1, static_cast<int>(static_cast<double>(t->Width) * k));
  const int h = std::max(1, static_cast<int>(static_cast<double>(t->Height) * k));
  std::vector<uint8_t> small(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Maps back to the source row, 179 to 1432 in that example; the bound keeps rounding from
    // stepping past the last one.
    const int sy = std::min(static_cast<int>(y / k), img->height - 1);
    for (int x = 0; x < w; ++x) {
      const int sx = std::min(static_cast<int>(x / k), img->width - 1);
      std::copy_n(img->data + static_cast<std::ptrdiff_t>(sy) * img->bytes_per_line + sx * 4, 4,
                  small.begin() + (static_cast<std::ptrdiff_t>(y) * w + x) * 4);
    }
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Error("screen: no JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 TurboJPEG allocates the output itself, so tjFree has to release
  // it, on failure too. The pitch of 0 means rows packed without gaps, as small is laid out.
  if (tjCompress2(tj.get(), small.data(), w, 0, h, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 70, TJFLAG_FASTDCT) != 0) {
    if (jpeg != nullptr) tjFree(jpeg);
    return Error("screen: the preview could not be encoded");
  }
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

}  // namespace velto::ingest::sources::screen
