/*
 * Turns the stored ingest and performance settings into the parameters a session starts with, and
 * gates test-pattern requests on a running session.
 */
#include "ingest/sources/common/session_settings.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "ingest/frames/color.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {
namespace {

// Saturates instead of wrapping, so an oversized stored number keeps its sign: 3000000000 becomes
// 2147483647.
int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

Result<StreamMeta> SessionMetaFromSettings(std::string_view id, std::string whipURL) {
  auto ingest = settings::LoadIngest();
  if (!ingest.Err) return Error::Wrap("config: ", std::move(ingest.Err).error());
  const settings::IngestSettings& s = ingest.Value;
  // Trimming serves this check only: a key of nothing but blanks is refused, while any other key
  // is passed on below exactly as stored, surrounding spaces included.
  if (TrimSpace(s.StreamKey).empty()) return Error("stream key empty. Set it in Ingest Settings");
  const settings::PerformanceSettings perf = settings::LoadPerformance().Value;

  StreamMeta meta;
  meta.URL = std::move(whipURL);
  meta.StreamKey = s.StreamKey;
  meta.VideoKbps = toInt(s.VideoKbps);
  meta.AudioKbps = toInt(s.AudioKbps);
  meta.AudioEnabled = s.AudioEnabled;
  meta.CongestionControl = perf.CongestionControl;
  meta.MinBitratePct = toInt(perf.MinBitratePct);
  meta.StartBitratePct = toInt(perf.StartBitratePct);
  meta.EncoderPreset = perf.EncoderPreset;
  meta.VideoOffsetMs = toInt(s.VideoOffsetFor(id));  // limited to 0-350 ms there
  return meta;
}

int ArmTestPattern(int steps, bool running) {
  if (steps == 0 || running) {
    frames::SetTestPattern(steps);
  } else {
    logging::Info("test pattern: {} steps refused, no ingest running", steps);
  }
  // Read back rather than echoing the argument, so a refused request answers the step count that
  // is still armed.
  return frames::VeltoColorTestPatternSteps();
}

}  // namespace velto::ingest::sources::common
