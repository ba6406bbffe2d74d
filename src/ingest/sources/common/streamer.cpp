#include "ingest/sources/common/streamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "ingest/frames/color.h"
#include "ingest/listener/listener.h"
#include "ingest/sources/common/session_settings.h"
#include "ingest/stream.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {
namespace {

using namespace std::chrono_literals;

// A plug-in that has gone quiet for longer than this no longer counts as present.
inline constexpr auto kStaleFrameAge = 5s;

int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Switches the grey pattern off, so that no session starts or ends on a pattern left armed.
void patternOff() {
  frames::SetTestPattern(0);
}

}  // namespace

std::string FpsLabel(int64_t num, int64_t den) {
  if (num <= 0 || den <= 0) return "";
  if (num == 60000 && den == 1001) return "59.94";
  if (num == 30000 && den == 1001) return "29.97";
  if (num == 24000 && den == 1001) return "23.976";
  if (num % den != 0) return fmt::format("{:.3f}", static_cast<double>(num) / static_cast<double>(den));
  return fmt::format("{}", num / den);
}

Streamer::Streamer(std::shared_ptr<listener::Listener> listener, StreamerConfig config, std::string whipURL)
    : listener_(std::move(listener)), cfg_(std::move(config)), whipURL_(std::move(whipURL)) {
  if (listener_) listener_->RegisterSource(cfg_.ID);
}

Result<void> Streamer::StartIngest() {
  if (slot_.Current()) return Error("stream already running");

  // A plug-in that reports itself gone still counts while its frames are fresh: the disconnect
  // notice may overtake the last frames of a host that is switching sequences.
  if (!listener_ ||
      (!listener_->PluginConnectedFor(cfg_.ID) && listener_->LastFrameAgeFor(cfg_.ID) > kStaleFrameAge)) {
    return Error(cfg_.NotConnectedMsg);
  }
  if (listener_->SourceFormatFor(cfg_.ID).Width <= 0) return Error(cfg_.NoFrameMsg);

  auto read = SessionMetaFromSettings(cfg_.ID, whipURL_);
  if (!read) return std::move(read).error();
  StreamMeta meta = std::move(*read);
  // Asked again: frames that arrived while the settings were read may have changed it.
  meta.Source = listener_->SourceFormatFor(cfg_.ID);

  patternOff();
  // A missing or damaged file means no automatic stop.
  const settings::AppSettings app = settings::LoadApp().Value;
  SessionConfig cfg;
  cfg.AutoStopHours = app.AutoStopHours;
  cfg.AutoStopSourceGoneMin = app.AutoStopSourceGoneMin;
  cfg.SourceConnected = [listener = listener_, id = cfg_.ID] { return listener->PluginConnectedFor(id); };
  cfg.Meta = std::move(meta);
  auto feed = std::make_unique<PacedFeed>(listener_, cfg.Meta);
  return slot_.Start(std::move(cfg), std::move(feed), {.Create = "pipeline: ", .Start = "pipeline start: "});
}

Result<void> Streamer::StopIngest() {
  if (slot_.Current()) patternOff();
  return slot_.Stop();
}

sources::Status Streamer::IngestStatus() {
  const std::shared_ptr<ingest::Session> session = slot_.Current();
  sources::Status st;
  if (!session) st.EndedReason = slot_.Notice();
  st.SourceConnected = listener_ && listener_->PluginConnectedFor(cfg_.ID);
  if (!session) return st;

  st.State = std::string(StateName(session->State()));
  const ingest::SourceFormat format = PacedFeedOf(*session).DetectedSourceFormat();
  st.Width = toInt(format.Width);
  st.Height = toInt(format.Height);
  st.FpsLabel = FpsLabel(format.FpsNum, format.FpsDen);
  const StreamStats stats = session->Stats();
  st.VideoKbps = stats.VideoKbps;
  st.AudioKbps = stats.AudioKbps;
  st.LastError = stats.LastError;
  st.FramesDropped = listener_->DroppedCount();
  const AudioPeaks peaks = session->AudioPeak();
  st.AudioPeakL = peaks.Left;
  st.AudioPeakR = peaks.Right;
  return st;
}

sources::SourceFormat Streamer::SourceFormat() {
  if (!listener_) return {};
  const ingest::SourceFormat f = listener_->SourceFormatFor(cfg_.ID);
  return {.Width = toInt(f.Width), .Height = toInt(f.Height), .FpsLabel = FpsLabel(f.FpsNum, f.FpsDen)};
}

std::vector<uint8_t> Streamer::LatestPreviewJpeg(int maxSide, int quality) {
  if (!listener_) return {};
  return listener_->LatestPreviewJpegFor(cfg_.ID, maxSide, quality).value_or(std::vector<uint8_t>{});
}

int Streamer::SetTestPattern(int steps) {
  return slot_.WithCurrent(
      [&](const std::shared_ptr<ingest::Session>& cur) { return ArmTestPattern(steps, cur != nullptr); });
}

void Streamer::SetVideoOffsetMs(int32_t ms) {
  if (auto session = Session()) session->SetVideoOffsetMs(ms);
}

std::shared_ptr<ingest::Session> Streamer::Session() { return slot_.Current(); }

}  // namespace velto::ingest::sources::common
