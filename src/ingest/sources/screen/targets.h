// What the screen source can capture on an X11 display: the desktop's top-level windows (the
// window manager's client list, else the mapped children of the root) and its monitors (XRandR),
// with the JSON record the window lists them by, and small JPEG previews of them.
// Every call opens its own display connection and closes it before returning, so any thread may
// call; a window that vanishes while it is read is left out rather than failing the list. The
// process keeps running through X errors about windows that went away (see IgnoreVanishedWindows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::ingest::sources::screen {

inline constexpr const char* kKindWindow = "window";
inline constexpr const char* kKindMonitor = "monitor";
inline constexpr const char* kKindPortal = "portal";
inline constexpr const char* kPortalTargetID = "portal";

// One capture target: "window:0x<xid>", "monitor:<output name>" or "portal".
struct Target {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string App;  // the window's application (its WM_CLASS class); empty for a monitor
  int64_t Pid = 0;  // _NET_WM_PID; 0 when the window does not tell
  int64_t Width = 0;
  int64_t Height = 0;
  // Where it lies on the root window (monitors), and the window's id (windows).
  int64_t X = 0, Y = 0;
  unsigned long Xid = 0;

  bool operator==(const Target&) const = default;
};

// The window's keys: id, kind, title, app, pid, width, height.
nlohmann::ordered_json ToJson(const Target& t);

// True when an X11 display can be opened (DISPLAY names one that answers).
bool X11Available();
// The windows, then the monitors. Errors: "screen: no X11 display" when none can be opened.
Result<std::vector<Target>> ListX11Targets();
// The target of this id as it is now, or nullopt when it is gone (or the display is).
std::optional<Target> FindX11Target(const std::string& id);
// The target's picture now, scaled to at most maxSide pixels on its longer side, as JPEG.
Result<std::vector<uint8_t>> X11PreviewJpeg(const std::string& id, int maxSide);

// Installs, once per process, an Xlib error handler that lets errors pass that say a window this
// module reads or a capture was given no longer exists (a captured window closing mid-frame), and
// hands every other error to the handler it replaced. Xlib's default handler would end the process.
void IgnoreVanishedWindows();
// Before a capture of the window xid starts: errors about it are a window that went away.
void WillCapture(unsigned long xid);

}  // namespace velto::ingest::sources::screen
