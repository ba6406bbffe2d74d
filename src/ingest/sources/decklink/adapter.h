// The SDI source ("sdi"): a capture source streamer on the DeckLink input chosen in the SDI input
// settings, which it opens while the source is selected; the capture cards and their modes for
// the window's SDI dialog; readiness "ready" with at least one card, else "no-device" (or
// "check-failed" when the discovery itself failed). Created once at start-up and shared through
// the registry; every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ingest/capture/pipeline.h"
#include "ingest/sources/adapter.h"
#include "ingest/sources/common/native_streamer.h"
#include "ingest/sources/common/streamer_source.h"
#include "types/types.h"

namespace velto::ingest::sources::decklink {

inline constexpr const char* kID = "sdi";
inline constexpr const char* kNoSignalMsg =
    "no signal on the selected input. Check the cable and the device settings.";

struct Options {
  // Replaces the capture's launch description before it starts (the tests' card stand-in); empty
  // keeps it.
  std::function<std::string(std::string)> RewriteLaunch;
};

class Adapter final : public common::StreamerSource<common::NativeStreamer>,
                      public SelfChecking,
                      public Activatable,
                      public Restartable,
                      public DeviceLister {
 public:
  explicit Adapter(std::string whipURL, Options options = {});
  // Closes the capture while the options its builder reads still live.
  ~Adapter() override { streamer_.Deactivate(); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The DeckLink capture inputs; an empty list without a card.
  Result<std::vector<types::DeckLinkDevice>> CaptureDevices();
  // DeviceLister: the same list as the window's JSON.
  Result<nlohmann::ordered_json> Devices() override;
  std::string Readiness() override;
  // The capture configuration of the stored SDI input settings: their load error or their
  // validation error unchanged.
  Result<capture::Config> Build() const;

  // A capture source has no host plug-in.
  Result<std::vector<Installation>> Detect() override { return std::vector<Installation>{}; }
  bool RequiresPlugin() const override { return false; }
  Result<void> InstallPlugin(const Installation&) override { return Ok(); }
  bool IsPluginInstalled(const Installation&) override { return true; }
  Result<void> UninstallPlugin(const Installation&) override { return Ok(); }
  Result<void> Activate() override { return streamer_.Activate(); }
  void Deactivate() override { streamer_.Deactivate(); }
  Result<void> Restart() override { return streamer_.Restart(); }

  // For diagnostics.
  common::NativeStreamer& Streamer() { return streamer_; }

 private:
  const Options options_;
};

// Start-up: the SDI source sending to whipURL.
std::shared_ptr<Adapter> New(std::string whipURL);

}  // namespace velto::ingest::sources::decklink
