// What both source streamers read and decide the same way when a session starts or the test
// pattern is asked for: the stored settings turned into a session's parameters, with the refusals
// they may give, and the rule that only a running session shows the pattern.
// Any thread; the settings are read from their files at each call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/stream_meta.h"

namespace velto::ingest::sources::common {

// The parameters of a session of source `id` sending to whipURL from the stored ingest settings
// (the stream key as stored, the bitrates, audio, the source's video offset) and performance
// settings (their defaults when unreadable). Source is left for the caller, bitrates are not yet
// normalised. Refusals: "config: %w" when the ingest settings cannot be read, "stream key empty.
// Set it in Ingest Settings".
[[nodiscard]] Result<StreamMeta> SessionMetaFromSettings(std::string_view id, std::string whipURL);

// Applies `steps` to the test-pattern service when it is 0 or a session runs, else logs the
// refusal; answers the step count in force. Callers hold the lock that makes `running` current.
int ArmTestPattern(int steps, bool running);

}  // namespace velto::ingest::sources::common
