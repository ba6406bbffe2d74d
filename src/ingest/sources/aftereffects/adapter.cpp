/*
 * Supplies the ID, display name and user messages that turn the shared premiere host adapter into
 * the After Effects source, plus a factory for it; all other behaviour comes from HostAdapter.
 */
#include "ingest/sources/aftereffects/adapter.h"

#include <utility>

namespace velto::ingest::sources::aftereffects {

common::StreamerConfig Config() {
  // Designated initialisers must keep the order in which StreamerConfig declares its fields.
  return {
      .ID = "aftereffects",
      .DisplayName = "Adobe After Effects",
      .Vendor = premiere::kVendor,
      .NotConnectedMsg = "plugin not connected. Enable Velto Transmit in After Effects → Settings → Video Preview.",
      .NoFrameMsg = "no source frame yet. Start a preview in After Effects, then click Start.",
  };
}

Adapter::Adapter(std::shared_ptr<listener::Listener> listener, std::string whipURL)
    : HostAdapter(std::move(listener), Config(), std::move(whipURL)) {}

std::shared_ptr<Adapter> New(std::shared_ptr<listener::Listener> listener, std::string whipURL) {
  return std::make_shared<Adapter>(std::move(listener), std::move(whipURL));
}

}  // namespace velto::ingest::sources::aftereffects
