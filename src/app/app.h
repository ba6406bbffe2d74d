// The application object: the one table of bound operations that the window, the browser
// bridge, the headless `call` and `rpc` modes and the tests all call by name, the event sink the
// core sends its events through, the shell's close hooks, and the seams through which modules that
// arrive later (colour correction, test pattern, frame listener) plug in.
//
// Threads: operations are bound and seams installed during start-up, before the first Call; after
// that Call, Emit, BeforeClose and Shutdown may be called from any thread, and calls may overlap.
// The App takes no lock around the registry or the sources: each guards itself.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/binding.h"
#include "base/error.h"
#include "base/atomic_shared.h"
#include "ingest/sources/registry.h"
#include "settings/settings.h"

namespace velto::app {

// Events the core sends to the page.
inline constexpr const char* kEventAboutOpen = "about:open";
inline constexpr const char* kEventShareOpen = "share:open";
inline constexpr const char* kEventDownloadProgress = "download:progress";

// Receives the core's events: a name and the event's arguments as a JSON array ([] for an event
// without payload, [link] for "share:open", [progress] for "download:progress"). Called on the
// thread that emits; implementations must be thread-safe and must not block for long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Event(std::string_view name, const Json& args) = 0;
};

// Services of modules that arrive after the core. Each starts as the no-op described and is
// replaced during start-up by the module's real entry point.
struct Services {
  // Native colour correction (frame services): applies source range, bypass, lift, gamma and
  // gain at once. No-op until the frame services exist.
  std::function<void(const settings::ColorSettings&)> ApplyColor = [](const settings::ColorSettings&) {};
  // Native test pattern used when the active source arms none itself: arms that many grey steps
  // (0 clears) and answers the armed count. Until the frame services exist nothing can be armed,
  // so it answers 0.
  std::function<int(int steps)> ArmTestPattern = [](int) { return 0; };
  // The currently armed native step count (0 = off).
  std::function<int()> ArmedTestPattern = [] { return 0; };
  // Ends the desktop shell's run (the window or browser mode) as the user's quit does, from any
  // thread; the close hooks and shut-down follow. No-op while no shell runs (`call`, `rpc`).
  std::function<void()> QuitShell = [] {};
};

// What the core needs of the process-wide frame listener.
struct FrameListenerHooks {
  std::function<void(const std::string& id)> SelectSource;  // the plug-in's selected source
  std::function<void()> Stop;                               // no plug-in can deliver frames after it
};

class App {
 public:
  // registry outlives the App; the product passes ingest::sources::Registry::Default().
  explicit App(ingest::sources::Registry& registry);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- The operation table ---------------------------------------------------------------------

  // Binds a typed callable under its exact operation name, e.g.
  //   app.Bind("OpenShare", [d](std::string link) -> Result<Manifest> { return d->Open(link); });
  // Parameters (std::string, bool, integers, double, std::vector, records with from_json or the
  // settings' FromJson, Json) are decoded from the arguments array; the answer (void, T,
  // Result<void>, Result<T>) is encoded to JSON (nothing or Result<void> success → null).
  // A later binding of the same name replaces the earlier one.
  template <typename F>
  void Bind(std::string name, F fn) {
    Operation op = binding::wrap(name, std::move(fn));
    BindRaw(std::move(name), std::move(op));
  }
  // Binds an operation that handles its JSON arguments itself.
  void BindRaw(std::string name, Operation op);

  // Calls the operation: args is the JSON array of its arguments (null counts as none). Errors:
  // kUnknownOperation ("unknown operation: <name>"), kInvalidArguments (wrong count or type),
  // or the operation's own error. Never throws.
  Result<Json> Call(std::string_view name, const Json& args) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> OperationNames() const;

  // Calls fn after the frame listener has stopped during Shutdown, in reverse order of
  // registration, for groups of operations that own background work (downloads).
  void OnShutdown(std::function<void()> fn);

  // --- Events ----------------------------------------------------------------------------------

  // Replaces the sink (null: events are dropped). Thread-safe.
  void SetEventSink(std::shared_ptr<EventSink> sink);
  // Sends an event with its arguments (a JSON array; null means none, any other single value is
  // sent as the only argument) to the current sink, if any.
  void Emit(std::string_view name, Json args = Json::array()) const;

  // --- Seams and shared state ------------------------------------------------------------------

  // Installed during start-up, before the first Call.
  Services& services() { return services_; }
  const Services& services() const { return services_; }
  // Installs the frame listener (start-up) or, with empty hooks, forgets it.
  void SetFrameListener(FrameListenerHooks hooks);
  // Tells the frame listener, if there is one, which source is selected.
  void SelectListenerSource(const std::string& id) const;

  ingest::sources::Registry& registry() const { return registry_; }

  // Stops the active source's ingest; no active source is not an error.
  Result<void> StopActiveIngest() const;

  // --- Deep links (velto:…?url=SHARELINK) -------------------------------------------------------

  // Called by the desktop shell with a URL of the application's scheme, on the shell's thread.
  // Before the page has taken its launch link the share link waits (a later one replaces it);
  // afterwards it goes to the page as "share:open". A URL without a usable share link is logged.
  void handleDeepLink(std::string_view url);
  // The page is up: marks it so and hands over the waiting share link ("" when none).
  std::string TakeLaunchLink();

  // --- Shell hooks -----------------------------------------------------------------------------

  // Before the window closes: stops the active ingest.
  void BeforeClose();
  // At shut-down: stops the active ingest again, deactivates the active source (a capture card is
  // released), stops and forgets the frame listener, then runs the OnShutdown callbacks. Safe to
  // call more than once.
  void Shutdown();

 private:
  ingest::sources::Registry& registry_;
  Services services_;

  mutable std::shared_mutex opsMu_;
  std::map<std::string, Operation, std::less<>> ops_;  // guarded by opsMu_

  AtomicSharedPtr<EventSink> sink_;

  // Guards the listener hooks and the shut-down list and the deep-link fields.
  mutable std::mutex mu_;
  std::shared_ptr<const FrameListenerHooks> listener_;    // guarded by mu_
  std::vector<std::function<void()>> shutdownCallbacks_;  // guarded by mu_
  std::string pendingLink_;                               // guarded by mu_
  bool frontendUp_ = false;                               // guarded by mu_
};

// Binds every operation group of the core. A new group is one function in one file of its own
// (e.g. BindDownloadOps in download_ops.cpp) plus one line in BindOperations.
void BindOperations(App& app);
void BindSourceOps(App& app);
void BindScreenOps(App& app);
void BindSettingsOps(App& app);
void BindDiagnosticsOps(App& app);
void BindDownloadOps(App& app);
void BindSystemOps(App& app);

// The JSON text of one answer on one line; invalid UTF-8 in strings is replaced, never thrown.
std::string ToLine(const Json& j);

// Nesting allowed in JSON from outside the process (a call's message or arguments), counting the
// outermost value: a request is three deep (message, params, an argument) and no argument goes
// deeper than a few levels more.
inline constexpr int kMaxJsonDepth = 64;
// One JSON value from outside the process, refused when malformed or nested deeper than
// kMaxJsonDepth.
Result<Json> ParseJson(std::string_view text);

}  // namespace velto::app
