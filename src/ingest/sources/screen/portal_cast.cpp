#include "ingest/sources/screen/portal_cast.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "ingest/portal/screencast.h"
#include "ingest/tasks.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::screen {
namespace {

// Readiness and the target list ask often; the portal's presence changes seldom.
constexpr auto kProbeFor = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(2);

class DesktopPortal {
 public:
  DesktopPortal() : mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->to = [this](uint64_t gen, const std::string& text) { onClosed(gen, text); };
  }
  ~DesktopPortal() {
    {
      // A cast's thread may be telling us right now; afterwards it tells nobody.
      const std::lock_guard lock(mailbox_->mu);
      mailbox_->to = nullptr;
    }
    Close();
  }
  DesktopPortal(const DesktopPortal&) = delete;
  DesktopPortal& operator=(const DesktopPortal&) = delete;

  bool Available() {
    const std::lock_guard lock(probeMu_);
    const auto now = std::chrono::steady_clock::now();
    if (probedAt_ && now - *probedAt_ < kProbeFor) return available_;
    auto caps = portal::Probe(kProbeTimeout);
    probedAt_ = now;
    if (caps.ok() != available_ || !said_) {
      if (caps) {
        logging::Info("screen: screen-cast portal version={} types={} cursors={}", caps->Version, caps->SourceTypes,
                      caps->CursorModes);
      } else {
        logging::Info("screen: no screen-cast portal: {}", caps.error().Message());
      }
      said_ = true;
    }
    available_ = caps.ok();
    return available_;
  }

  Result<PortalHooks::Video> Open(const settings::ScreenInputSettings& s, PortalHooks::Events events) {
    std::shared_ptr<portal::Cast> old;  // a cast let go of ends after the lock (it joins its thread)
    const std::lock_guard lock(mu_);
    events_ = std::move(events);
    // The pointer is drawn by the desktop: another choice needs another cast (the token spares
    // the user the dialog).
    if (cast_ && (cast_->Closed() || castPointer_ != s.Pointer)) old = std::move(cast_);
    if (cast_) {
      const portal::Stream& st = cast_->Stream();
      return PortalHooks::Video{.Source = cast_->SourceLaunch("vsrc", s.Fps),
                                .Width = st.Width,
                                .Height = st.Height,
                                .Hold = cast_};
    }
    if (refusal_) return Error(kPortalRefused, *refusal_);
    if (!starting_) begin(s);
    return Error(kPortalPicking, kPortalPickingText);
  }

  void Retry() {
    const std::lock_guard lock(mu_);
    refusal_.reset();
  }

  void Forget() {
    if (auto st = settings::UpdateScreenInput([](settings::ScreenInputSettings& s) { s.PortalToken.clear(); }); !st) {
      logging::Warn("screen: portal token not forgotten: {}", st.error().Message());
    }
    std::shared_ptr<portal::Cast> old;
    const std::lock_guard lock(mu_);
    refusal_.reset();
    old = std::move(cast_);
  }

  void Close() {
    std::jthread worker;
    std::shared_ptr<portal::Cast> cast;
    {
      const std::lock_guard lock(mu_);
      events_ = {};
      ++gen_;  // a start still under way is dropped when it returns
      starting_ = false;
      worker = std::move(worker_);
      cast = std::move(cast_);
    }
    // Stopping the start dismisses the desktop's dialog; the cast itself ends with the capture.
    worker = {};
    tasks_.Wait();
  }

 private:
  // Tells the portal object a cast's end; outlives it in the casts' callbacks.
  struct Mailbox {
    std::mutex mu;
    std::function<void(uint64_t, const std::string&)> to;
  };

  // Under mu_: starts a cast on the worker for the choice s.
  void begin(const settings::ScreenInputSettings& s) {
    starting_ = true;
    castPointer_ = s.Pointer;
    const uint64_t gen = ++gen_;
    portal::Options options{.Types = portal::kMonitor | portal::kWindow, .Pointer = s.Pointer, .RestoreToken = s.PortalToken};
    logging::Info("screen: asking the portal for a cast restore={}", !s.PortalToken.empty());
    // The worker ran to its end before starting_ went false: joining it here is short.
    worker_ = std::jthread([this, options = std::move(options), gen](const std::stop_token& stop) {
      run(stop, options, gen);
    });
  }

  void run(const std::stop_token& stop, const portal::Options& options, uint64_t gen) {
    auto mailbox = mailbox_;
    auto started = portal::Start(
        options,
        [mailbox, gen](const std::string& text) {
          const std::lock_guard lock(mailbox->mu);
          if (mailbox->to) mailbox->to(gen, text);
        },
        stop);
    std::shared_ptr<portal::Cast> cast;  // dropped after the lock when nobody wants it any more
    if (started) {
      cast = std::move(*started);
      const std::string token = cast->RestoreToken();
      // Each token restores once: the new one replaces it, also when the portal gave none.
      if (auto st = settings::UpdateScreenInput([&](settings::ScreenInputSettings& s) { s.PortalToken = token; }); !st) {
        logging::Warn("screen: portal token not stored: {}", st.error().Message());
      }
    } else {
      logging::Info("screen: portal cast not started: {}", started.error().Message());
    }
    const std::lock_guard lock(mu_);
    if (gen != gen_) return;
    starting_ = false;
    const PortalHooks::Events events = events_;
    if (cast) {
      cast_ = std::move(cast);
      tasks_.Start([events] {
        if (events.Ready) events.Ready();
      });
      return;
    }
    // The dialog's own texts; any other failure means the portal is not usable now.
    const Error& err = started.error();
    const std::string text =
        err.Is(portal::kCancelled) || err.Is(portal::kRefused) ? err.Message() : std::string(kNoPortal);
    refusal_ = text;
    tasks_.Start([events, text] {
      if (events.Ended) events.Ended(text);
    });
  }

  // On a cast's thread: the desktop ended it.
  void onClosed(uint64_t gen, const std::string& text) {
    const std::lock_guard lock(mu_);
    if (gen != gen_ || !cast_) return;
    refusal_ = text;
    const PortalHooks::Events events = events_;
    tasks_.Start([events, text] {
      if (events.Ended) events.Ended(text);
    });
  }

  std::shared_ptr<Mailbox> mailbox_;

  std::mutex probeMu_;
  std::optional<std::chrono::steady_clock::time_point> probedAt_;  // guarded by probeMu_
  bool available_ = false;                                          // guarded by probeMu_
  bool said_ = false;                                               // guarded by probeMu_

  std::mutex mu_;
  PortalHooks::Events events_;            // guarded by mu_: those of the latest Open
  std::shared_ptr<portal::Cast> cast_;    // guarded by mu_: the cast ready or being read
  bool castPointer_ = true;               // guarded by mu_: the pointer choice cast_ was made with
  uint64_t gen_ = 0;                      // guarded by mu_: raised by each start and by Close
  bool starting_ = false;                 // guarded by mu_
  std::optional<std::string> refusal_;    // guarded by mu_: why there is no cast, until Retry
  std::jthread worker_;                   // guarded by mu_: the start under way (or ended)
  TaskGroup tasks_;                       // the events
};

}  // namespace

PortalHooks DesktopPortalHooks() {
  auto p = std::make_shared<DesktopPortal>();
  return PortalHooks{
      .Available = [p] { return p->Available(); },
      .Open = [p](const settings::ScreenInputSettings& s, PortalHooks::Events events) { return p->Open(s, std::move(events)); },
      .Retry = [p] { p->Retry(); },
      .Forget = [p] { p->Forget(); },
      .Close = [p] { p->Close(); },
  };
}

}  // namespace velto::ingest::sources::screen
