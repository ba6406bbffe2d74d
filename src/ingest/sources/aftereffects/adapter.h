// The Adobe After Effects source, "aftereffects": the Adobe host adapter of premiere with the
// After Effects texts (same plug-in, same plug-in group). Created once at start-up; every
// operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "ingest/sources/premiere/adapter.h"

namespace velto::ingest::sources::aftereffects {

class Adapter final : public premiere::HostAdapter {
 public:
  Adapter(std::shared_ptr<listener::Listener> listener, std::string whipURL);
};

// The texts that make a HostAdapter the After Effects source.
common::StreamerConfig Config();

// Start-up: the source on the process-wide listener (null in a process without one), sending to
// whipURL.
std::shared_ptr<Adapter> New(std::shared_ptr<listener::Listener> listener, std::string whipURL);

}  // namespace velto::ingest::sources::aftereffects
