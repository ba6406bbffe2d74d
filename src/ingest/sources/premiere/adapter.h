// The Adobe Premiere Pro source, and HostAdapter, the source adapter of an Adobe host whose
// plug-in feeds the application (After Effects uses it with its own texts). The session operations
// go unchanged to the host's plug-in source streamer; the installation operations manage the host
// plug-in of the installations found by the host's name prefix (its display name).
// Sources are created once at start-up and shared through the registry; every operation may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ingest/sources/adapter.h"
#include "ingest/sources/common/streamer.h"
#include "ingest/sources/common/streamer_source.h"

namespace velto::ingest::listener {
class Listener;
}

namespace velto::ingest::sources::premiere {

// Both Adobe hosts load the same plug-in from the same kind of folder.
inline constexpr const char* kPluginGroup = "adobe-mediacore";
inline constexpr const char* kVendor = "Adobe";

class HostAdapter : public common::StreamerSource<common::Streamer>, public PluginGrouped {
 public:
  // Registers config.ID with the listener (when there is one) and builds the host's streamer.
  HostAdapter(std::shared_ptr<listener::Listener> listener, common::StreamerConfig config, std::string whipURL);

  // Installation: the installations whose name starts with DisplayName().
  Result<std::vector<Installation>> Detect() override;
  Result<void> InstallPlugin(const Installation& installation) override;
  bool IsPluginInstalled(const Installation& installation) override;
  Result<void> UninstallPlugin(const Installation& installation) override;

  bool RequiresPlugin() const override { return true; }
  std::string PluginGroup() const override { return kPluginGroup; }
};

// The Premiere Pro source, "premiere".
class Adapter final : public HostAdapter {
 public:
  Adapter(std::shared_ptr<listener::Listener> listener, std::string whipURL);
};

// The texts that make a HostAdapter the Premiere Pro source.
common::StreamerConfig Config();

// Start-up: the source on the process-wide listener (null in a process without one), sending to
// whipURL.
std::shared_ptr<Adapter> New(std::shared_ptr<listener::Listener> listener, std::string whipURL);

}  // namespace velto::ingest::sources::premiere
