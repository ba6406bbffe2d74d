#include "app/core.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/endpoint.h"
#include "app/build_info.h"
#include "app/color_ops.h"
#include "gstreamer/gstreamer.h"
#include "ingest/listener/listener.h"
#include "ingest/sources/aftereffects/adapter.h"
#include "ingest/sources/decklink/adapter.h"
#include "ingest/sources/premiere/adapter.h"
#include "ingest/sources/registry.h"
#include "ingest/sources/screen/adapter.h"
#include "ingest/sources/screen/portal_cast.h"
#include "ingest/sources/usb/adapter.h"
#include "logging/logging.h"
#include "download/links.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace velto::app {
namespace {

// Queue sizes of the process-wide frame listener.
inline constexpr int kListenerVideoQueue = 8;
inline constexpr int kListenerAudioQueue = 256;


// Start-up step: replace the App's service seams by the modules that provide them (frame
// services: colour correction and test pattern).
void installServices(App& app) {
  InstallColorServices(app);
}

// Start-up step: the stored colour correction, applied only when it could be read (a missing
// file reads as the defaults and counts as success).
void restoreColor(const App& app) {
  auto color = settings::LoadColor();
  if (color.Err.ok()) app.services().ApplyColor(color.Value);
}

// Start-up step: the one frame listener (video queue kListenerVideoQueue, audio queue
// kListenerAudioQueue), installed with app.SetFrameListener and returned for the sources. A
// one-shot `call` serves no session and leaves the plug-in channel to the application that may
// be running: it returns null.
std::shared_ptr<ingest::listener::Listener> startFrameListener(App& app, RunMode mode) {
  static_assert(kListenerVideoQueue == 8 && kListenerAudioQueue == 256);
  if (mode == RunMode::Call) return nullptr;
  // The plug-in sources are known before the channel opens: a host already playing connects at once.
  auto listener = ingest::listener::StartListener(
      kListenerVideoQueue, kListenerAudioQueue,
      {ingest::sources::premiere::Config().ID, ingest::sources::aftereffects::Config().ID});
  app.SetFrameListener({
      .SelectSource = [listener](const std::string& id) { listener->SetSelectedSource(id); },
      .Stop = [listener] { listener->Stop(); },
  });
  return listener;
}

// Start-up step: the sources in their fixed order, Premiere Pro, After Effects, the SDI input, the
// screen, USB capture; the first registered ("premiere") becomes active. Sessions send to the
// built-in WHIP endpoint unless VELTO_WHIP_URL names an accepted one.
void registerSources(ingest::sources::Registry& registry,
                     const std::shared_ptr<ingest::listener::Listener>& listener) {
  const std::string whipURL = api::WhipURL(build::kWhipURL);
  registry.Register(ingest::sources::premiere::New(listener, whipURL));
  registry.Register(ingest::sources::aftereffects::New(listener, whipURL));
  registry.Register(ingest::sources::decklink::New(whipURL));
  registry.Register(ingest::sources::screen::New(
      whipURL, {.Portal = ingest::sources::screen::DesktopPortalHooks(), .RewriteLaunch = {}}));
  registry.Register(ingest::sources::usb::New(whipURL));
}


}  // namespace

Core::Core(Key /*key*/, RunMode mode) : mode_(mode) {}

std::unique_ptr<Core> Core::Start(RunMode mode) {
  auto core = std::make_unique<Core>(Key{}, mode);

  // Before any thread starts: it changes the process environment.
  runtime::ConfigureGStreamerEnv();
  // Nothing waits for the runtime here; whoever needs it first waits inside EnsureInit.
  if (mode != RunMode::Call) core->mediaInit_ = std::jthread([] { gstreamer::EnsureInit(); });

  if (auto logger = logging::Init("monitor"); !logger) {
    (void)std::fputs(
        fmt::format("logging init failed (continuing without file log): {}\n", logger.error().Message())
            .c_str(),
        stderr);
  }
  logging::Info("velto monitor starting");
  runtime::LogEnvironment(build::kVersion, build::kArchLabel);

  auto& registry = ingest::sources::Registry::Default();
  core->app_ = std::make_unique<App>(registry);
  App& app = *core->app_;
  installServices(app);
  // The shell mode without a window ends on SIGTERM; a window installs its own quit.
  if (mode == RunMode::Shell) app.services().QuitShell = [] { (void)::kill(::getpid(), SIGTERM); };
  restoreColor(app);
  auto listener = startFrameListener(app, mode);
  registerSources(registry, listener);
  if (auto active = registry.Active()) app.SelectListenerSource(active->ID());
  BindOperations(app);
  return core;
}

Core::~Core() {
  Stop();
}

void Core::Stop() {
  if (stopped_) return;
  stopped_ = true;
  app_->BeforeClose();
  app_->Shutdown();
  // A one-shot call has nothing to relaunch; a relaunch does not open the launch's links again.
  if (mode_ != RunMode::Call) runtime::ArmRelaunch(download::IsDeepLink);
  if (mediaInit_.joinable()) mediaInit_.join();
  if (auto logger = logging::Default()) (void)logger->Close();
}

}  // namespace velto::app
