#include "ingest/sources/common/streamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "ingest/frames/color.h"
#include "ingest/listener/listener.h"
#include "ingest/reconnect.h"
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

Streamer::~Streamer() {
  std::lock_guard lock(mu_);
  (void)stopLocked();
}

Result<void> Streamer::StartIngest() {
  std::lock_guard lock(mu_);
  if (stream_) return Error("stream already running");
  cutNotice_.clear();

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
  // The end callback names its session: one that ends while the user already started the next
  // must not cut that one.
  const uint64_t gen = ++gen_;
  auto started = StartStream(
      listener_, [this, gen](bool final) { onStreamEnded(gen, final); }, std::move(meta),
      StreamOptions{.EndedTasks = &tasks_});
  if (!started) return std::move(started).error();
  stream_ = std::move(*started);

  // A missing or damaged file means no automatic stop.
  const settings::AppSettings app = settings::LoadApp().Value;
  autoStop_ = std::stop_source();
  tasks_.Start([this, token = autoStop_.get_token(), hours = app.AutoStopHours,
                gone = app.AutoStopSourceGoneMin] {
    RunAutoStop(
        token, hours, gone, [this] { return listener_->PluginConnectedFor(cfg_.ID); },
        [this] { return StopIngest(); });
  });
  return Ok();
}

Result<void> Streamer::StopIngest() {
  std::lock_guard lock(mu_);
  return stopLocked();
}

Result<void> Streamer::stopLocked() {
  autoStop_.request_stop();
  if (!stream_) return Ok();
  patternOff();
  Result<void> stopped = stream_->Stop();
  stream_.reset();
  return stopped;
}

void Streamer::onStreamEnded(uint64_t gen, bool final) {
  std::lock_guard lock(mu_);
  if (!stream_ || gen != gen_) return;  // the user stopped it first
  cutNotice_ = final ? kRefusedNotice : kCutNotice;
  (void)stopLocked();
}

sources::Status Streamer::IngestStatus() {
  std::shared_ptr<Stream> stream;
  sources::Status st;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
    if (!stream) st.EndedReason = cutNotice_;
  }
  st.SourceConnected = listener_ && listener_->PluginConnectedFor(cfg_.ID);
  if (!stream) return st;

  st.State = std::string(StateName(stream->State()));
  const ingest::SourceFormat format = stream->DetectedSourceFormat();
  st.Width = toInt(format.Width);
  st.Height = toInt(format.Height);
  st.FpsLabel = FpsLabel(format.FpsNum, format.FpsDen);
  const StreamStats stats = stream->Stats();
  st.VideoKbps = stats.VideoKbps;
  st.AudioKbps = stats.AudioKbps;
  st.LastError = stats.LastError;
  st.FramesDropped = listener_->DroppedCount();
  const AudioPeaks peaks = stream->AudioPeak();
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
  std::lock_guard lock(mu_);
  return ArmTestPattern(steps, stream_ != nullptr);
}

void Streamer::SetVideoOffsetMs(int32_t ms) {
  if (auto stream = Session()) stream->SetVideoOffsetMs(ms);
}

std::shared_ptr<Stream> Streamer::Session() {
  std::lock_guard lock(mu_);
  return stream_;
}

}  // namespace velto::ingest::sources::common
