/*
 * Opens a capture on an X11 target or on the desktop portal, and keeps the streamer and the
 * portal's later events in agreement. The streamer calls Build, which loads and validates the
 * stored settings and yields a launch description. While the user is still picking, Build fails
 * with kPortalPicking, which Activate, Restart and PickAgain report as success; the Ready event
 * then activates the streamer, which builds again. selected_ decides whether that event may open
 * anything, and portalNotice_ carries the reason a cast ended to IngestStatus.
 */
#include "ingest/sources/screen/adapter.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "ingest/sources/registry.h"
#include "ingest/sources/screen/launch.h"
#include "ingest/sources/screen/tap_feed.h"
#include "logging/logging.h"

namespace velto::ingest::sources::screen {
namespace {

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may not
// be signalled. The pid > 0 test matters because kill takes 0 and negative values as groups of
// processes.
bool processExists(int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The desktop's dialog is up: the capture opens once the user has picked, which is no failure of
// selecting the source, saving the choice or picking again.
Result<void> unlessPicking(Result<void> r) {
  if (!r && r.error().Is(kPortalPicking)) return Ok();
  return r;
}

// Said once per change, so that a list polled by the window does not fill the log.
std::atomic<bool> noPathLogged{false};

}  // namespace

Adapter::Adapter(std::string whipURL, Options options)
    : StreamerSource(
          common::NativeStreamerConfig{
              .ID = kID,
              .DisplayName = "Screen & Window",
              .Vendor = "This computer",
              .NoSignalMsg = kNoSignalMsg,
              .Build = [this] { return Build(); },
          },
          std::move(whipURL)),
      options_(std::move(options)) {}

Result<std::vector<Target>> Adapter::Targets() const {
  auto x11 = ListX11Targets();
  const bool portal = portalAvailable();
  if (!x11 && !portal) return Error("screen: no X11 display and no screen-cast portal");
  std::vector<Target> out;
  if (portal) {
    Target t;
    t.ID = kPortalTargetID;
    t.Kind = kKindPortal;
    t.Title = "Pick with the desktop's screen sharing";
    out.push_back(std::move(t));
  }
  if (x11) {
    for (auto& t : *x11) out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<uint8_t>> Adapter::TargetPreview(const std::string& id, int maxSide) const {
  return X11PreviewJpeg(id, maxSide);
}

Result<void> Adapter::PickAgain(bool selected) {
  if (!portalAvailable()) return Error(kNoPortal);
  // Must precede the restart, whose Build calls Open: with the grant gone, Open shows the picker
  // again.
  if (options_.Portal.Forget) options_.Portal.Forget();
  return selected ? unlessPicking(streamer_.Restart()) : Ok();
}

Result<void> Adapter::Validate(const settings::ScreenInputSettings& s) const {
  std::optional<Target> target;
  if (s.Target.empty()) return Error(kPickTarget);
  if (s.Target == kPortalTargetID) {
    if (!portalAvailable()) return Error(kNoPortal);
  } else {
    target = FindX11Target(s.Target);
    if (!target) return Error(kTargetGone);
  }
  if (s.Sound != "app" && s.Sound != "system" && s.Sound != "none") return Error(kBadSound);
  if (s.Sound == "app") {
    // An explicit SoundPid wins over the window's own process: with SoundPid 0 and a target whose
    // Pid is 4242, 4242 is checked. The portal leaves target empty, so SoundPid 0 stays 0 there
    // and gives kPickSoundApp.
    const int64_t pid = s.SoundPid > 0 ? s.SoundPid : (target ? target->Pid : 0);
    if (pid <= 0) return Error(kPickSoundApp);
    if (!processExists(pid)) return Error(kSoundAppGone);
  }
  if (s.Fps != 30 && s.Fps != 60) return Error(kBadFps);
  return Ok();
}

std::string Adapter::Readiness() {
  if (X11Available() || portalAvailable()) {
    noPathLogged.store(false);
    return kReady;
  }
  // exchange returns the previous value, so only one of several concurrent callers logs; the reset
  // above lets a later loss be logged again.
  if (!noPathLogged.exchange(true)) {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): read only
    logging::Info("screen: no capture path: no x11 display (DISPLAY={}) and no screen-cast portal",
                  display != nullptr ? display : "");
  }
  return kNoDevice;
}

Result<capture::Config> Adapter::Build() {
  auto loaded = settings::LoadScreenInput();
  if (!loaded.Err) return std::move(loaded.Err).error();
  const settings::ScreenInputSettings& s = loaded.Value;
  if (Result<void> valid = Validate(s); !valid) return std::move(valid).error();

  LaunchPlan plan;
  plan.Fps = s.Fps;
  plan.Sound = s.Sound;
  int64_t soundPid = s.SoundPid;
  std::shared_ptr<const void> hold;
  if (s.Target == kPortalTargetID) {
    // Events come later on a task of the portal's, never under the streamer's lock.
    auto video = options_.Portal.Open(s, portalEvents());
    // Passed on unchanged, so that unlessPicking can tell kPortalPicking from a real failure.
    if (!video) return std::move(video).error();
    plan.VideoSource = std::move(video->Source);
    std::tie(plan.Width, plan.Height) = SessionSize(video->Width, video->Height);
    hold = std::move(video->Hold);
  } else {
    const auto t = FindX11Target(s.Target);
    if (!t) return Error(kTargetGone);
    if (t->Kind == kKindWindow) WillCapture(t->Xid);
    plan.VideoSource = t->Kind == kKindWindow ? X11WindowSource(t->Xid, s.Pointer, s.Fps)
                                              : X11MonitorSource(t->X, t->Y, t->Width, t->Height, s.Pointer, s.Fps);
    std::tie(plan.Width, plan.Height) = SessionSize(t->Width, t->Height);
    // The same fallback as in Validate. The portal branch needs none, since Validate has already
    // demanded a SoundPid for "app" sound there.
    if (soundPid <= 0) soundPid = t->Pid;
  }

  capture::Config cfg;
  cfg.Launch = ScreenLaunch(plan);
  if (options_.RewriteLaunch) cfg.Launch = options_.RewriteLaunch(std::move(cfg.Launch));
  std::shared_ptr<TapFeed> feed;
  if (s.Sound == "app") feed = std::make_shared<TapFeed>(soundPid);
  // The hook is needed even without a feed: its captured hold, not its body, keeps the portal's
  // session alive after Build returns.
  if (feed || hold) {
    // The capture keeps its configuration, and with it the portal's session, while it runs.
    cfg.OnReady = [feed, hold](GstElement* pipeline) {
      if (feed) feed->Attach(pipeline);
    };
  }
  logging::Info("screen: capture {} {}x{} at {} fps, sound {}", s.Target, plan.Width, plan.Height, s.Fps, s.Sound);
  return cfg;
}

// Both callbacks release noticeMu_ before they call the streamer, so the lock is not held while a
// capture opens or closes. They capture this, so no event may arrive once the adapter is gone; the
// destructor closes the portal through Deactivate.
PortalHooks::Events Adapter::portalEvents() {
  return PortalHooks::Events{
      .Ready =
          [this] {
            // The user picked: the capture opens while the source is still selected.
            {
              const std::lock_guard lock(noticeMu_);
              portalNotice_.clear();
            }
            if (!selected_.load()) return;
            if (auto opened = streamer_.Activate(); !opened) {
              logging::Info("screen: capture not opened: {}", opened.error().Message());
            }
          },
      .Ended =
          [this](const std::string& text) {
            {
              const std::lock_guard lock(noticeMu_);
              portalNotice_ = text;
            }
            // A stream whose cast is gone sends a frozen picture at best: end it, and the capture.
            streamer_.Deactivate();
          },
  };
}

Result<void> Adapter::Activate() {
  // Set before opening: the dialog may be answered on another task while Activate still runs, and
  // Ready opens nothing for a source not yet selected.
  selected_.store(true);
  portalRetry();
  return unlessPicking(streamer_.Activate());
}

void Adapter::Deactivate() {
  // Cleared first, so that a Ready event arriving during the close finds the source deselected and
  // opens nothing.
  selected_.store(false);
  // First the dialog and the portal's events, which could open the capture again.
  if (options_.Portal.Close) options_.Portal.Close();
  streamer_.Deactivate();
}

Result<void> Adapter::Restart() {
  portalRetry();
  return unlessPicking(streamer_.Restart());
}

Result<void> Adapter::StartIngest() {
  portalRetry();
  // Not wrapped in unlessPicking: a start that must wait for the dialog has no session to report,
  // so the caller gets the error. A failed start also leaves the notice in place.
  auto started = streamer_.StartIngest();
  if (started) {
    const std::lock_guard lock(noticeMu_);
    portalNotice_.clear();
  }
  return started;
}

sources::Status Adapter::IngestStatus() {
  sources::Status st = streamer_.IngestStatus();
  // The notice replaces the streamer's own reason only while idle, so a running session does not
  // show why an earlier cast ended.
  if (st.State == "idle") {
    const std::lock_guard lock(noticeMu_);
    if (!portalNotice_.empty()) st.EndedReason = portalNotice_;
  }
  return st;
}

std::shared_ptr<Adapter> New(std::string whipURL, Options options) {
  return std::make_shared<Adapter>(std::move(whipURL), std::move(options));
}

}  // namespace velto::ingest::sources::screen
