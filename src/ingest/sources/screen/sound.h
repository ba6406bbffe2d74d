// The applications that play sound now, from the sound server's playback streams (PulseAudio, or
// PipeWire's PulseAudio server): one entry per process that tells its id, for the screen source's
// choice of whose sound to send. Each call connects, reads the list and disconnects; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::ingest::sources::screen {

struct SoundApp {
  int64_t Pid = 0;
  std::string Name;  // application.name, else the process binary's name

  bool operator==(const SoundApp&) const = default;
};

// The window's keys: pid, name.
nlohmann::ordered_json ToJson(const SoundApp& a);

// Ordered by name, this process left out. Errors: "sound server: %w" when it cannot be reached or
// does not answer within a few seconds.
Result<std::vector<SoundApp>> ListSoundApps();

}  // namespace velto::ingest::sources::screen
