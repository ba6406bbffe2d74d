// Bound operations of the screen source: its targets and their previews, the applications playing
// sound, and its stored choice. They reach the source registered as "screen".
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "glib/ptr.h"
#include "ingest/sources/registry.h"
#include "ingest/sources/screen/adapter.h"
#include "settings/settings.h"

namespace velto::app {
namespace {

namespace screen = ingest::sources::screen;

inline constexpr int kTargetPreviewSide = 160;

// Looks the source up afresh for each operation. The cast gives null when another type is
// registered under the id, which becomes an error rather than a null adapter.
Result<std::shared_ptr<screen::Adapter>> screenSource(const ingest::sources::Registry& registry) {
  auto source = registry.Get(screen::kID);
  if (!source) return std::move(source).error();
  auto adapter = std::dynamic_pointer_cast<screen::Adapter>(*source);
  if (!adapter) return Error("screen source is not the screen adapter");
  return adapter;
}

// Checks first, then stores, then restarts: a running stream or an invalid choice returns before
// anything is written.
Result<void> saveScreenInputSettings(const App& app, const settings::ScreenInputSettings& s) {
  auto source = screenSource(app.registry());
  if (!source) return std::move(source).error();
  // Read once, so the idle check and the restart below agree. For an inactive source both are
  // skipped and the choice is just stored.
  const bool active = app.registry().ActiveID() == screen::kID;
  if (active && (*source)->IngestStatus().State != "idle") {
    return Error("capture settings: stop the stream before changing the input");
  }
  if (auto valid = (*source)->Validate(s); !valid) return valid;
  // The portal's restore token is the source's to keep: a choice from the window leaves it.
  settings::ScreenInputSettings kept = s;
  // An empty token means the caller sent none, so the stored one is carried over; a token that was
  // sent replaces it.
  if (kept.PortalToken.empty()) kept.PortalToken = settings::LoadScreenInput().Value.PortalToken;
  if (auto saved = settings::SaveScreenInput(kept); !saved) return saved;
  // The choice is already saved here: a failed restart is returned to the caller, but the new
  // settings stay stored.
  if (active) return (*source)->Restart();
  return Ok();
}

}  // namespace

void BindScreenOps(App& app) {
  const App* a = &app;  // operations live in the App's own table, so the App outlives them
  auto* reg = &app.registry();

  app.Bind("ListScreenTargets", [reg]() -> Result<std::vector<screen::Target>> {
    auto source = screenSource(*reg);
    if (!source) return std::move(source).error();
    return (*source)->Targets();
  });
  app.Bind("GetScreenTargetPreview", [reg](const std::string& id) -> Result<std::string> {
    auto source = screenSource(*reg);
    if (!source) return std::move(source).error();
    auto jpeg = (*source)->TargetPreview(id, kTargetPreviewSide);
    if (!jpeg) return std::move(jpeg).error();
    // GLib allocates the text and encoded frees it, after the return value has copied it. Base64
    // turns 3 bytes into 4 characters: a 30000-byte picture makes 40000, plus the 23 of the
    // prefix.
    const glib::GCharPtr encoded(g_base64_encode(jpeg->data(), jpeg->size()));
    return "data:image/jpeg;base64," + std::string(encoded.get());
  });
  app.Bind("PickScreenAgain", [a]() -> Result<void> {
    auto source = screenSource(a->registry());
    if (!source) return std::move(source).error();
    if (a->registry().ActiveID() == screen::kID && (*source)->IngestStatus().State != "idle") {
      return Error("capture settings: stop the stream before changing the input");
    }
    // An inactive source may pick again too; the flag tells the adapter which case it is in.
    return (*source)->PickAgain(a->registry().ActiveID() == screen::kID);
  });
  app.Bind("ListSoundApps", []() { return screen::ListSoundApps(); });
  app.Bind("GetScreenInputSettings", []() -> Result<settings::ScreenInputSettings> {
    auto loaded = settings::LoadScreenInput();
    // A failed load is reported as an error, without the value that came with it.
    if (!loaded.Err) return std::move(loaded.Err).error();
    return loaded.Value;
  });
  app.Bind("SaveScreenInputSettings",
           [a](const settings::ScreenInputSettings& s) { return saveScreenInputSettings(*a, s); });
}

}  // namespace velto::app
