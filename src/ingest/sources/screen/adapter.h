// The screen source ("screen"): a capture source streamer on a window or a monitor of this
// computer's desktop, or on the desktop's screen-cast portal, with the window's application's own
// sound (the process tap), everything the computer plays (the default output's monitor) or none,
// as the screen input settings say; the capture opens while the source is selected. It lists the
// targets and the applications playing sound for the window's dialog and checks a choice before
// it is stored. Readiness "ready" with an X11 display or a portal, else "no-device" (the reason
// logged). Created once at start-up and shared through the registry; any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/capture/pipeline.h"
#include "ingest/sources/adapter.h"
#include "ingest/sources/common/native_streamer.h"
#include "ingest/sources/common/streamer_source.h"
#include "ingest/sources/screen/sound.h"
#include "ingest/sources/screen/targets.h"
#include "settings/settings.h"

namespace velto::ingest::sources::screen {

inline constexpr const char* kID = "screen";
inline constexpr const char* kNoSignalMsg =
    "The picked window or screen shows no picture yet. Check that it is open, then start again.";

// The desktop's screen-cast portal as the source uses it (portal_cast.h supplies it).
struct PortalHooks {
  // A portal answers on the session bus now.
  std::function<bool()> Available;
  // The video part of the capture for the stored choice (its first element named vsrc, raw video
  // out at the choice's frame rate). Its size is the session's; Hold is what the capture keeps
  // for as long as it runs (the portal's session, which ends when the last holder lets go).
  struct Video {
    std::string Source;
    int64_t Width = 0;
    int64_t Height = 0;
    std::shared_ptr<const void> Hold;
  };
  // What the portal tells the source later, on a task of its own: a cast is ready (open the
  // capture again), or there is none, with the user's text (the dialog was refused, or the
  // desktop ended the cast being read).
  struct Events {
    std::function<void()> Ready;
    std::function<void(const std::string& text)> Ended;
  };
  // The cast for the choice, or kPortalPicking while the user answers the desktop's dialog (which
  // this opens when needed), or kPortalRefused with the text of the last refusal.
  std::function<Result<Video>(const settings::ScreenInputSettings& s, Events events)> Open;
  // The user asked again: a refusal no longer stands in the way of the dialog.
  std::function<void()> Retry;
  // Forgets what the user granted, so that the next Open shows the desktop's picker again.
  std::function<void()> Forget;
  // The source is no longer selected: no more dialogs or events; a cast ends with its capture.
  std::function<void()> Close;
};

// Kinds of the portal's refusals of a capture.
inline constexpr ErrorKind kPortalPicking{"portal dialog open"};
inline constexpr ErrorKind kPortalRefused{"portal refused"};
inline constexpr const char* kPortalPickingText =
    "Pick a window or a screen in the desktop's sharing dialog, then press Start.";

struct Options {
  PortalHooks Portal;
  // Replaces the capture's launch description before it starts (tests); empty keeps it.
  std::function<std::string(std::string)> RewriteLaunch;
};

// User texts of a refused choice.
inline constexpr const char* kPickTarget = "Pick a window or a screen to capture.";
inline constexpr const char* kTargetGone = "The window or screen you picked is no longer there. Pick another one.";
inline constexpr const char* kNoPortal = "The desktop's screen sharing portal is not available.";
inline constexpr const char* kBadSound =
    "Pick the sound to send: the application's own, everything this computer plays, or none.";
inline constexpr const char* kPickSoundApp = "Pick the application whose sound to send.";
inline constexpr const char* kSoundAppGone = "The application picked for the sound is no longer running.";
inline constexpr const char* kBadFps = "The frame rate must be 30 or 60 frames per second.";
// What a session says once its window is gone; it stays up with the last picture.
inline constexpr const char* kWindowClosed = "The window was closed. Pick another one and start again.";

class Adapter final : public common::StreamerSource<common::NativeStreamer>,
                      public SelfChecking,
                      public Activatable,
                      public Restartable {
 public:
  explicit Adapter(std::string whipURL, Options options = {});
  // Closes the capture while the options its builder reads still live.
  ~Adapter() override { Deactivate(); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The X11 windows and monitors, and the "portal" entry while a portal answers. Errors only when
  // neither is there ("screen: no X11 display and no screen-cast portal").
  Result<std::vector<Target>> Targets() const;
  // A small JPEG of a window or monitor now (not of the portal).
  Result<std::vector<uint8_t>> TargetPreview(const std::string& id, int maxSide) const;
  // "Pick again": the portal forgets the grant and, while the source is selected, the capture
  // reopens at once, which shows the desktop's picker. Error kNoPortal without a portal.
  Result<void> PickAgain(bool selected);
  // The first problem of a choice as one of the user texts above; nothing is stored.
  Result<void> Validate(const settings::ScreenInputSettings& s) const;

  std::string Readiness() override;
  // The capture configuration of the stored screen input settings: their load error, their
  // validation error, or the portal's error unchanged.
  Result<capture::Config> Build();

  // A capture source has no host plug-in.
  Result<std::vector<Installation>> Detect() override { return std::vector<Installation>{}; }
  bool RequiresPlugin() const override { return false; }
  Result<void> InstallPlugin(const Installation&) override { return Ok(); }
  bool IsPluginInstalled(const Installation&) override { return true; }
  Result<void> UninstallPlugin(const Installation&) override { return Ok(); }
  // Selecting the source, saving a choice and Start are the user asking: a refused portal dialog
  // may show again.
  Result<void> Activate() override;
  void Deactivate() override;
  Result<void> Restart() override;
  Result<void> StartIngest() override;
  // While idle, why the portal has no cast (the dialog refused, the desktop ended the cast).
  sources::Status IngestStatus() override;

  // For diagnostics.
  common::NativeStreamer& Streamer() { return streamer_; }

 private:
  bool portalAvailable() const { return options_.Portal.Available && options_.Portal.Open && options_.Portal.Available(); }
  void portalRetry() const {
    if (options_.Portal.Retry) options_.Portal.Retry();
  }
  PortalHooks::Events portalEvents();

  const Options options_;
  std::atomic<bool> selected_{false};
  std::mutex noticeMu_;
  std::string portalNotice_;  // guarded by noticeMu_; cleared by a started session
};

// Start-up: the screen source sending to whipURL; the portal client is wired in through options.
std::shared_ptr<Adapter> New(std::string whipURL, Options options = {});

}  // namespace velto::ingest::sources::screen
