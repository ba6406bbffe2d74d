// The screen source's capture pipeline as a launch description for capture::Start: a video source
// (ximagesrc on a window or a monitor, or the portal's stream) at the chosen frame rate, scaled
// into the session's fixed size with borders (a window resized while live is letter-boxed, never
// stretched, and the session's format never changes), and the chosen sound. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velto::ingest::sources::screen {

struct LaunchPlan {
  // The part that produces raw video, its first element named vsrc; it ends where the session's
  // frame rate and scaling follow.
  std::string VideoSource;
  int64_t Width = 0;  // the session's size
  int64_t Height = 0;
  int64_t Fps = 30;
  // "app": an appsrc named asrc the caller feeds with 48 kHz stereo float; "system": the default
  // output's monitor; anything else: no sound.
  std::string Sound;
};

// The session size for a target of w × h: the target's own size fitted into 1920 × 1080 (aspect
// kept) with even sides, at least 16 × 16.
std::pair<int64_t, int64_t> SessionSize(int64_t w, int64_t h);

// ximagesrc on a window (xid) or on a rectangle of the root window (a monitor). XDamage is off:
// with it the element copies its previous whole picture into every frame before patching it.
std::string X11WindowSource(unsigned long xid, bool pointer, int64_t fps);
std::string X11MonitorSource(int64_t x, int64_t y, int64_t w, int64_t h, bool pointer, int64_t fps);

// The whole description: elements vsrc, asrc (unless without sound), vsink, psink and asink as
// capture::Start looks for them. Video leaves as BGRx of the session size, without a copy of its
// own when the source already delivers that size: the capture's consumers read it as BGRA and
// never look at the fourth byte (the encoder's conversion drops it).
std::string ScreenLaunch(const LaunchPlan& p);

}  // namespace velto::ingest::sources::screen
