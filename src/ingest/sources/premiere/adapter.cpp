/*
 * Binds the shared streamer and the shared plug-in installation functions to one Adobe host.
 * HostAdapter adds the host's display name to each installation call and leaves the work to those
 * functions; Adapter differs from it only by the texts of Config().
 */
#include "ingest/sources/premiere/adapter.h"

#include <utility>

#include "ingest/sources/common/install.h"

namespace velto::ingest::sources::premiere {

// DisplayName is more than a label: HostAdapter hands it to the installation functions, so
// changing it also changes which installations are found.
common::StreamerConfig Config() {
  return {
      .ID = "premiere",
      .DisplayName = "Adobe Premiere Pro",
      .Vendor = kVendor,
      .NotConnectedMsg =
          "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.",
      .NoFrameMsg = "no source frame yet. Start playback or preview in Premiere, then click Start.",
  };
}

HostAdapter::HostAdapter(std::shared_ptr<listener::Listener> listener, common::StreamerConfig config,
                         std::string whipURL)
    : StreamerSource(std::move(listener), std::move(config), std::move(whipURL)) {}

Result<std::vector<Installation>> HostAdapter::Detect() {
  // The name works as a prefix: "Adobe Premiere Pro 2024" would match, "Adobe After Effects" would
  // not.
  return common::DetectInstallations(DisplayName());
}
Result<void> HostAdapter::InstallPlugin(const Installation& installation) {
  return common::InstallPlugin(installation, DisplayName());
}
bool HostAdapter::IsPluginInstalled(const Installation& installation) {
  return common::IsInstalled(installation, DisplayName());
}
Result<void> HostAdapter::UninstallPlugin(const Installation& installation) {
  return common::UninstallPlugin(installation, DisplayName());
}

Adapter::Adapter(std::shared_ptr<listener::Listener> listener, std::string whipURL)
    : HostAdapter(std::move(listener), Config(), std::move(whipURL)) {}

std::shared_ptr<Adapter> New(std::shared_ptr<listener::Listener> listener, std::string whipURL) {
  return std::make_shared<Adapter>(std::move(listener), std::move(whipURL));
}

}  // namespace velto::ingest::sources::premiere
