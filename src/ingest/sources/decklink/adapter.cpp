/*
 * Turns the stored DeckLink input settings into a capture configuration and reports which capture
 * cards are present. The streamer reaches Build through the callback given to it in the
 * constructor, so the settings are read anew at each build and not cached here. CaptureDevices is
 * the one probe behind both Devices and Readiness, so the two answer from the same kind of
 * detection.
 */
#include "ingest/sources/decklink/adapter.h"

#include <utility>

#include "decklink/decklink.h"
#include "ingest/capture/config.h"
#include "ingest/capture/driver.h"
#include "ingest/sources/registry.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::decklink {
namespace {

constexpr const char* kDeviceClass = "Video/Source";
constexpr const char* kFactory = "decklinkvideosrc";

}  // namespace

// The callback only stores this: options_ is constructed after the base, so Build must not run
// before the constructor has finished.
Adapter::Adapter(std::string whipURL, Options options)
    : StreamerSource(
          common::NativeStreamerConfig{
              .ID = kID,
              .DisplayName = "SDI IN",
              .Vendor = "Blackmagic Design",
              .NoSignalMsg = kNoSignalMsg,
              .Build = [this] { return Build(); },
          },
          std::move(whipURL)),
      options_(std::move(options)) {}

Result<capture::Config> Adapter::Build() const {
  auto loaded = settings::LoadDeckLinkInput();
  if (!loaded.Err) return std::move(loaded.Err).error();
  const capture::DeckLinkConfig c = capture::DeckLinkConfig::From(loaded.Value);
  if (Result<void> valid = c.Validate(); !valid) return std::move(valid).error();
  capture::Config cfg;
  cfg.Launch = capture::DeckLinkLaunch(c);
  // Runs last, so that the hook receives the complete description and its result replaces it
  // whole.
  if (options_.RewriteLaunch) cfg.Launch = options_.RewriteLaunch(std::move(cfg.Launch));
  return cfg;
}

Result<std::vector<types::DeckLinkDevice>> Adapter::CaptureDevices() {
  auto found = ::velto::decklink::Detect(kDeviceClass, kFactory);
  if (!found) return std::move(found).error();
  // No card may mean no driver: said once in the log, naming it.
  if ((*found)->empty()) (void)capture::DeckLinkDriver();
  // The first dereference opens the Result, the second copies the list out from behind the pointer
  // it holds.
  return **found;
}

Result<nlohmann::ordered_json> Adapter::Devices() {
  auto devices = CaptureDevices();
  if (!devices) return std::move(devices).error();
  return nlohmann::ordered_json(*devices);
}

std::string Adapter::Readiness() {
  auto devices = CaptureDevices();
  if (!devices) {
    logging::Error("readiness probe for sdi failed: {}", devices.error().Message());
    return kCheckFailed;
  }
  return devices->empty() ? kNoDevice : kReady;
}

std::shared_ptr<Adapter> New(std::string whipURL) {
  return std::make_shared<Adapter>(std::move(whipURL));
}

}  // namespace velto::ingest::sources::decklink
