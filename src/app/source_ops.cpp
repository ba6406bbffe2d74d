// Bound operations of the sources and the ingest: routed through the registry to the active
// source, or to the source named by id.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "glib/ptr.h"
#include "ingest/capture/config.h"
#include "ingest/sources/adapter.h"
#include "ingest/sources/registry.h"
#include "ingest/sources/usb/adapter.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::app {
namespace {

using ingest::sources::Capability;
using ingest::sources::Installation;

// Both limits go to the active source's LatestPreviewJpeg. GetLatestPreviewFrame sends the JPEG as
// base64, which adds about a third, so raising either value makes each answer larger.
inline constexpr int kPreviewMaxSide = 320;
inline constexpr int kPreviewQuality = 70;
// Upper end of the clamp in setIngestVideoOffset; 64-bit like the incoming value, so the limit is
// applied before anything is narrowed to int.
inline constexpr int64_t kMaxVideoOffsetMs = 350;

// Moves the active role to the source named id. The order matters: the target is looked up, the
// old source must be idle and is deactivated, the registry and the listener are pointed at the new
// id, and the target is activated last.
Result<void> switchSource(const App& app, const std::string& id) {
  auto& registry = app.registry();
  // An unknown id is refused before the current source is touched, so a failed switch never
  // leaves the still-active source stopped and deactivated.
  auto target = registry.Get(id);
  if (!target) return std::move(target).error();

  // Only a different source has to be idle. Asking for the id that is already active skips this
  // block, but still selects and activates it again, even while it streams.
  if (auto active = registry.Active(); active && active->ID() != id) {
    if (active->IngestStatus().State != "idle") return Error("stop the stream before switching the source");
    (void)active->StopIngest();
    if (auto* a = Capability<ingest::sources::Activatable>(*active)) a->Deactivate();
  }
  if (auto set = registry.SetActive(id); !set) return std::move(set).error();
  app.SelectListenerSource(id);
  if (auto* a = Capability<ingest::sources::Activatable>(**target)) {
    // A failed activation is logged and not returned: the source stays selected and the caller
    // gets Ok, so success here does not prove that the source is ready.
    if (auto activated = a->Activate(); !activated) {
      logging::Error("source {} could not be activated: {}", id, activated.error().Message());
    }
  }
  return Ok();
}

// Answers with the step count reported by whoever handled the request, which callers should take
// over instead of assuming that their own value was accepted.
int setTestPattern(const App& app, int steps) {
  if (auto active = app.registry().Active()) {
    if (auto* armer = Capability<ingest::sources::TestPatternArmer>(*active)) return armer->SetTestPattern(steps);
  }
  // Reached without an active source or with one that lacks the capability. Zero still goes
  // through to the services, while any other count is refused and the armed value is returned
  // unchanged.
  if (steps == 0) return app.services().ArmTestPattern(0);
  logging::Info("test pattern: {} steps refused, no active source", steps);
  return app.services().ArmedTestPattern();
}

// Stores the offset first and then hands it to the source, so a failed save returns early and the
// running source never uses a value that was not stored.
Result<void> setIngestVideoOffset(const App& app, const std::string& id, int64_t ms) {
  // Clamping before the cast keeps huge values from wrapping: 5000000000 becomes 350, -20 becomes
  // 0 and 120 stays 120.
  const int offset = static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxVideoOffsetMs));
  if (auto stored =
          settings::UpdateIngest([&](settings::IngestSettings& s) { s.VideoOffsetMs[id] = offset; });
      !stored) {
    return stored;
  }
  // An id the registry does not know is no error here: the offset is already stored, the live
  // update is skipped and the caller still gets Ok.
  if (auto source = app.registry().Get(id)) {
    if (auto* settable = Capability<ingest::sources::VideoOffsetSettable>(**source))
      settable->SetVideoOffsetMs(offset);
  }
  logging::Info("ingest video offset for {} set to {} ms", id, offset);
  return Ok();
}

// Checks, validates, saves and then restarts, in that order, so rejected settings are never stored
// and a restart comes only after a successful save.
Result<void> saveDeckLinkInputSettings(const App& app, const settings::DeckLinkInputSettings& s) {
  auto active = app.registry().Active();
  // The check covers whichever source is active, so a running stream from another source blocks
  // this save too.
  if (active && active->IngestStatus().State != "idle") {
    return Error("capture settings: stop the stream before changing the input");
  }
  if (auto valid = ingest::capture::ValidateCaptureInput(s); !valid) return valid;
  if (auto saved = settings::SaveDeckLinkInput(s); !saved) return saved;
  if (active && active->ID() == "sdi") {
    // The restart's result becomes the answer, so an error from here means the new settings are
    // stored but the source did not restart with them.
    if (auto* restartable = Capability<ingest::sources::Restartable>(*active)) return restartable->Restart();
  }
  return Ok();
}

// Finds the USB source and casts it to its concrete adapter, whose methods go beyond the common
// source interface. The returned pointer shares ownership, so the adapter stays alive while the
// caller uses it.
Result<std::shared_ptr<ingest::sources::usb::Adapter>> usbSource(const App& app) {
  auto source = app.registry().Get(ingest::sources::usb::kID);
  if (!source) return std::move(source).error();
  auto usb = std::dynamic_pointer_cast<ingest::sources::usb::Adapter>(*source);
  if (!usb) return Error("usb source cannot list devices");
  return usb;
}

// Follows the same order as saveDeckLinkInputSettings, but validation is a method of the adapter,
// so the save fails without a USB source even when another source is active.
Result<void> saveUsbInputSettings(const App& app, const settings::UsbInputSettings& s) {
  auto usb = usbSource(app);
  if (!usb) return std::move(usb).error();
  auto active = app.registry().Active();
  if (active && active->IngestStatus().State != "idle") {
    return Error("capture settings: stop the stream before changing the input");
  }
  if (auto valid = (*usb)->Validate(s); !valid) return valid;
  if (auto saved = settings::SaveUsbInput(s); !saved) return saved;
  if (active && active->ID() == ingest::sources::usb::kID) return (*usb)->Restart();
  return Ok();
}

}  // namespace

void BindSourceOps(App& app) {
  const App* a = &app;  // operations live in the App's own table, so the App outlives them
  auto& registry = app.registry();
  // The operations copy this pointer, so the registry must stay at the same address for as long as
  // they can be called.
  auto* reg = &registry;

  app.Bind("ListSources", [reg] {
    std::vector<ingest::sources::SourceListItem> items;
    // Read once before the loop, so all items are compared with the same id even if the active
    // source changes meanwhile.
    const std::string activeId = reg->ActiveID();
    for (const auto& source : reg->List()) {
      ingest::sources::SourceListItem item;
      item.ID = source->ID();
      item.DisplayName = source->DisplayName();
      item.Vendor = source->Vendor();
      item.Active = item.ID == activeId;
      item.RequiresPlugin = source->RequiresPlugin();
      auto* grouped = Capability<ingest::sources::PluginGrouped>(*source);
      // A source without a plug-in group forms a group of its own under its id, which is why
      // item.ID has to be filled in first.
      item.PluginGroup = grouped != nullptr ? grouped->PluginGroup() : item.ID;
      item.Readiness = ingest::sources::ReadinessOf(*source);
      items.push_back(std::move(item));
    }
    return items;
  });

  app.Bind("SwitchSource", [a](const std::string& id) { return switchSource(*a, id); });

  app.Bind("StartIngest", [reg]() -> Result<void> {
    auto active = reg->Active();
    if (!active) return Error("no active source");
    return active->StartIngest();
  });

  app.Bind("StopIngest", [a] { return a->StopActiveIngest(); });

  // Having no active source is a normal answer here, a default Status, whereas StartIngest reports
  // it as an error.
  app.Bind("GetIngestStatus", [reg] {
    auto active = reg->Active();
    return active ? active->IngestStatus() : ingest::sources::Status{};
  });

  app.Bind("GetDetectedSourceFormat", [reg] {
    auto active = reg->Active();
    return active ? active->SourceFormat() : ingest::sources::SourceFormat{};
  });

  // An empty string stands for no picture, whether there is no active source or the source
  // returned no JPEG.
  app.Bind("GetLatestPreviewFrame", [reg] {
    auto active = reg->Active();
    if (!active) return std::string();
    const auto jpeg = active->LatestPreviewJpeg(kPreviewMaxSide, kPreviewQuality);
    if (jpeg.empty()) return std::string();
    // g_base64_encode allocates the text; the GCharPtr frees it after the return value has copied
    // it.
    const glib::GCharPtr encoded(g_base64_encode(jpeg.data(), jpeg.size()));
    return "data:image/jpeg;base64," + std::string(encoded.get());
  });

  app.Bind("SetTestPattern", [a](int steps) { return setTestPattern(*a, steps); });
  app.Bind("GetTestPattern", [a] { return a->services().ArmedTestPattern(); });
  // Applies the colours without storing them; SaveColorSettings is the operation that saves and
  // then applies.
  app.Bind("ApplyColorLive", [a](const settings::ColorSettings& c) { a->services().ApplyColor(c); });

  app.Bind("IngestVideoOffset",
           [](const std::string& id) { return settings::LoadIngest().Value.VideoOffsetFor(id); });
  app.Bind("IngestVideoOffsetDefault",
           [](const std::string& id) { return settings::DefaultIngest().VideoOffsetFor(id); });
  app.Bind("SetIngestVideoOffset",
           [a](const std::string& id, int64_t ms) { return setIngestVideoOffset(*a, id, ms); });

  // Asks the SDI source by its fixed id, so the devices can be listed while another source is
  // active.
  app.Bind("ListCaptureDevices", [reg]() -> Result<Json> {
    auto sdi = reg->Get("sdi");
    if (!sdi) return std::move(sdi).error();
    auto* lister = Capability<ingest::sources::DeviceLister>(**sdi);
    if (lister == nullptr) return Error("sdi source cannot list devices");
    return lister->Devices();
  });

  app.Bind("GetDeckLinkInputSettings", []() -> Result<settings::DeckLinkInputSettings> {
    auto loaded = settings::LoadDeckLinkInput();
    // Err tests true when the load went well, so the negation is the failure case. Unlike
    // GetIngestSettings, this operation reports a failed read instead of answering with the value
    // alone.
    if (!loaded.Err) return std::move(loaded.Err).error();
    return loaded.Value;
  });

  app.Bind("SaveDeckLinkInputSettings",
           [a](const settings::DeckLinkInputSettings& s) { return saveDeckLinkInputSettings(*a, s); });

  app.Bind("ListUsbDevices", [a]() -> Result<Json> {
    auto usb = usbSource(*a);
    if (!usb) return std::move(usb).error();
    return (*usb)->Devices();
  });
  app.Bind("ListUsbAudioInputs", [a]() -> Result<Json> {
    auto usb = usbSource(*a);
    if (!usb) return std::move(usb).error();
    // Starts as an array so that having no inputs gives [] and not null.
    Json out = Json::array();
    for (const auto& in : (*usb)->AudioInputs()) out.push_back(velto::usb::ToJson(in));
    return out;
  });
  app.Bind("GetUsbInputSettings", []() -> Result<settings::UsbInputSettings> {
    auto loaded = settings::LoadUsbInput();
    if (!loaded.Err) return std::move(loaded.Err).error();
    return loaded.Value;
  });
  app.Bind("SaveUsbInputSettings",
           [a](const settings::UsbInputSettings& s) { return saveUsbInputSettings(*a, s); });

  // Host plug-ins of a source named by id.
  app.Bind("DetectSourceInstallations", [reg](const std::string& id) -> Result<std::vector<Installation>> {
    auto source = reg->Get(id);
    if (!source) return std::move(source).error();
    return (*source)->Detect();
  });
  app.Bind("IsSourcePluginInstalled", [reg](const std::string& id, const Installation& at) {
    auto source = reg->Get(id);
    // An unknown id answers false here, while the detect, install and uninstall operations return
    // the registry's error.
    return source && (*source)->IsPluginInstalled(at);
  });
  app.Bind("InstallSourcePlugin", [reg](const std::string& id, const Installation& at) -> Result<void> {
    auto source = reg->Get(id);
    if (!source) return std::move(source).error();
    return (*source)->InstallPlugin(at);
  });
  app.Bind("UninstallSourcePlugin", [reg](const std::string& id, const Installation& at) -> Result<void> {
    auto source = reg->Get(id);
    if (!source) return std::move(source).error();
    return (*source)->UninstallPlugin(at);
  });
}

}  // namespace velto::app
