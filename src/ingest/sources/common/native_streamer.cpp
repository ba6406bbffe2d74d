#include "ingest/sources/common/native_streamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "ingest/activity.h"
#include "ingest/capture/driver.h"
#include "ingest/clock.h"
#include "ingest/frames/color.h"
#include "ingest/reconnect.h"
#include "ingest/sources/common/session_settings.h"
#include "ingest/sources/common/streamer.h"
#include "ingest/telemetry.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {
namespace {

int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The source size falls back to the delivered size until the card's own caps were seen.
capture::Format withSourceSize(capture::Format f) {
  if (f.SrcWidth == 0) {
    f.SrcWidth = f.Width;
    f.SrcHeight = f.Height;
  }
  return f;
}

}  // namespace

NativeStreamer::NativeStreamer(NativeStreamerConfig config, std::string whipURL)
    : cfg_(std::move(config)), whipURL_(std::move(whipURL)) {}

NativeStreamer::~NativeStreamer() {
  Deactivate();
}

void NativeStreamer::publishLocked() {
  feed_.store(std::make_shared<const Feed>(Feed{capGen_, pipeline_}));
}

Result<void> NativeStreamer::openLocked() {
  if (cap_) return Ok();
  auto built = cfg_.Build ? cfg_.Build() : Result<capture::Config>(Error("no capture configuration"));
  if (!built) return std::move(built).error();
  capture::Config c = std::move(*built);
  const uint64_t g = ++capGen_;
  c.OnVideo = [this, g](std::span<const uint8_t> f, int64_t pts) { onVideo(g, f, pts); };
  c.OnAudio = [this, g](std::span<const float> s, int64_t pts) { onAudio(g, s, pts); };
  c.OnError = [this, g](const std::string& text) { onCaptureError(g, text); };
  auto started = capture::Start(std::move(c));
  if (!started) {
    // Whatever the failed capture may still report is stale.
    ++capGen_;
    return std::move(started).error();
  }
  cap_ = std::move(*started);
  publishLocked();
  return Ok();
}

Result<void> NativeStreamer::Activate() {
  std::lock_guard lock(mu_);
  return openLocked();
}

void NativeStreamer::Deactivate() {
  Detached d;
  std::shared_ptr<capture::Pipeline> cap;
  {
    std::lock_guard lock(mu_);
    d = detachLocked();
    cap = std::move(cap_);
    ++capGen_;
    publishLocked();
  }
  (void)finish(std::move(d));
  if (cap) cap->Stop();
}

Result<void> NativeStreamer::Restart() {
  Deactivate();
  return Activate();
}

NativeStreamer::Detached NativeStreamer::detachLocked() {
  Detached d;
  if (cancel_) {
    cancel_->request_stop();
    cancel_.reset();
    frames::SetTestPattern(0);
    d.wasRunning = true;
  }
  state_.clear();
  lastErr_.clear();
  ++sessGen_;
  d.pipeline = std::move(pipeline_);
  d.telemetry = std::move(telemetry_);
  publishLocked();
  return d;
}

Result<void> NativeStreamer::finish(Detached d) {
  // Telemetry first: it never reads a stopped pipeline.
  if (d.telemetry.joinable()) d.telemetry.join();
  Result<void> stopped = Ok();
  if (d.pipeline) stopped = d.pipeline->Stop();
  if (d.wasRunning) VeltoEndStreamingActivity();
  return stopped;
}

void NativeStreamer::onVideo(uint64_t gen, std::span<const uint8_t> frame, int64_t ptsUs) {
  const std::shared_ptr<const Feed> feed = feed_.load();
  // While no session runs the frame is dropped here; the capture keeps running for the preview.
  if (feed && feed->capGen == gen && feed->pipeline) (void)feed->pipeline->PushVideoPacked(frame, ptsUs);
}

void NativeStreamer::onAudio(uint64_t gen, std::span<const float> samples, int64_t ptsUs) {
  const std::shared_ptr<const Feed> feed = feed_.load();
  if (feed && feed->capGen == gen && feed->pipeline) (void)feed->pipeline->PushAudio(samples, ptsUs);
}

void NativeStreamer::onCaptureError(uint64_t gen, const std::string& text) {
  Detached d;
  std::shared_ptr<capture::Pipeline> cap;
  {
    std::lock_guard lock(mu_);
    if (gen != capGen_) return;
    cutNotice_ = "The source failed: " + text;
    logging::Error("{} capture failed: {}", cfg_.ID, text);
    d = detachLocked();
    cap = std::move(cap_);
    ++capGen_;
    publishLocked();
  }
  // This runs on the capture's bus watch, which the capture joins when it goes away: the rest
  // happens on a task of the streamer's (the capture stops itself after this callback).
  auto left = std::make_shared<std::pair<Detached, std::shared_ptr<capture::Pipeline>>>(std::move(d), std::move(cap));
  tasks_.Start([left] {
    (void)finish(std::move(left->first));
    left->second.reset();
  });
}

Result<void> NativeStreamer::StartIngest() {
  std::lock_guard lock(mu_);
  if (cancel_) return Error("stream already running");
  if (auto opened = openLocked(); !opened) {
    // A card whose driver is missing delivers nothing: the user sees the input's no-signal text,
    // the log names the driver.
    if (opened.error().Is(capture::kNoDriver)) return Error::WrapWith(cfg_.NoSignalMsg, std::move(opened).error());
    return opened;
  }
  const capture::Format format = cap_->Format();
  if (format.Width < 1) {
    const std::string last = cap_->LastError();
    return Error(last.empty() ? cfg_.NoSignalMsg : last);
  }

  auto read = SessionMetaFromSettings(cfg_.ID, whipURL_);
  if (!read) return std::move(read).error();
  StreamMeta meta = std::move(*read);
  meta.Source = {format.Width, format.Height, format.FpsNum, format.FpsDen, 2};
  NormalizeBitrates(meta);

  auto created = NewWhipPipeline(meta);
  if (!created) return std::move(created).error();
  std::shared_ptr<WhipPipeline> p = std::move(*created);
  frames::SetTestPattern(0);
  if (Result<void> started = p->Start(); !started) {
    (void)p->Stop();
    return started;
  }

  pipeline_ = p;
  cutNotice_.clear();
  meta_ = meta;
  state_ = StateName(State::Streaming);
  lastErr_.clear();
  offsetMs_.store(meta.VideoOffsetMs);
  p->SetVideoOffsetMs(meta.VideoOffsetMs);
  VeltoBeginStreamingActivity();

  const settings::AppSettings app = settings::LoadApp().Value;
  cancel_.emplace();
  const std::stop_token token = cancel_->get_token();
  tasks_.Start([this, token, hours = app.AutoStopHours, gone = app.AutoStopSourceGoneMin] {
    RunAutoStop(
        token, hours, gone,
        [this] {
          auto cap = Capture();
          return cap && cap->Live();
        },
        [this] { return StopIngest(); });
  });

  const uint64_t g = ++sessGen_;
  ReconnectHooks hooks = hooksFor(g);
  tasks_.Start([token, hooks = std::move(hooks)] { RunReconnect(token, hooks); });

  telemetry_ = std::jthread([this, token, g] { runTelemetry(token, g); });
  publishLocked();
  logging::Info("{} ingest started: {}x{}", cfg_.ID, format.Width, format.Height);
  return Ok();
}

ReconnectHooks NativeStreamer::hooksFor(uint64_t g) {
  ReconnectHooks hooks;
  hooks.Load = [this, g]() -> std::shared_ptr<WhipPipeline> {
    std::lock_guard l(mu_);
    return g == sessGen_ ? pipeline_ : nullptr;
  };
  hooks.Swap = [this, g](std::shared_ptr<WhipPipeline> next) {
    {
      std::lock_guard l(mu_);
      if (g == sessGen_) {
        pipeline_ = std::move(next);
        publishLocked();
        return;
      }
    }
    // Offered by the loop of an ended session: nobody else will stop it.
    if (next) (void)next->Stop();
  };
  hooks.Rebuild = [this, g] { return rebuild(g); };
  hooks.SetState = [this, g](State st) {
    std::lock_guard l(mu_);
    if (g == sessGen_) state_ = StateName(st);
  };
  hooks.SetError = [this, g](const std::string& text) {
    std::lock_guard l(mu_);
    if (g == sessGen_) lastErr_ = text;
  };
  hooks.OnEnded = [this, g](bool refused) { onStreamEnded(g, refused); };
  hooks.EndedTasks = &tasks_;
  return hooks;
}

Result<std::shared_ptr<WhipPipeline>> NativeStreamer::rebuild(uint64_t gen) {
  StreamMeta meta;
  {
    std::lock_guard lock(mu_);
    if (gen != sessGen_) return Error("session ended");
    meta = meta_;
  }
  auto created = NewWhipPipeline(meta);
  if (!created) return std::move(created).error();
  if (Result<void> started = (*created)->Start(); !started) {
    (void)(*created)->Stop();
    return std::move(started).error();
  }
  (*created)->SetVideoOffsetMs(offsetMs_.load());
  return std::move(*created);
}

Result<void> NativeStreamer::StopIngest() {
  Detached d;
  {
    std::lock_guard lock(mu_);
    d = detachLocked();
  }
  return finish(std::move(d));
}

void NativeStreamer::onStreamEnded(uint64_t gen, bool refused) {
  Detached d;
  {
    std::lock_guard lock(mu_);
    if (gen != sessGen_ || !cancel_) return;
    cutNotice_ = refused ? kRefusedNotice : kCutNotice;
    d = detachLocked();
  }
  (void)finish(std::move(d));
}

void NativeStreamer::runTelemetry(const std::stop_token& stop, uint64_t gen) {
  PipelineCounters counters;
  Ticker ticker(SystemClock(), std::chrono::seconds(1));
  while (ticker.Wait(stop)) {
    std::shared_ptr<WhipPipeline> p;
    std::string state;
    std::shared_ptr<capture::Pipeline> cap;
    {
      std::lock_guard lock(mu_);
      if (gen == sessGen_) p = pipeline_;
      state = state_;
      cap = cap_;
    }
    int64_t skew = 0;
    if (p && p->HasAudioTimestamp()) skew = p->AVLatency().Skew;
    const capture::Format f = withSourceSize(cap ? cap->Format() : capture::Format{});
    logging::Info("telemetry: src={}x{} out={}x{} {} state={} skew={}ms {}", f.SrcWidth, f.SrcHeight, f.Width,
                  f.Height, FpsLabel(f.FpsNum, f.FpsDen), state, Signed(skew), counters.Line(p.get()));
    if (const std::string rtp = counters.RTP(p.get()); !rtp.empty()) logging::Info("whip rtp: {}", rtp);
  }
}

sources::Status NativeStreamer::IngestStatus() {
  std::string state, lastErr, cutNotice;
  std::shared_ptr<capture::Pipeline> cap;
  bool running = false;
  StreamMeta meta;
  {
    std::lock_guard lock(mu_);
    state = state_;
    lastErr = lastErr_;
    cutNotice = cutNotice_;
    cap = cap_;
    running = cancel_.has_value();
    meta = meta_;
  }
  const capture::Format f = withSourceSize(cap ? cap->Format() : capture::Format{});
  const bool live = cap && cap->Live();

  sources::Status st;
  st.SourceConnected = live;
  if (!running) {
    st.EndedReason = cutNotice;
    return st;
  }
  st.State = state;
  st.Width = toInt(f.Width);
  st.Height = toInt(f.Height);
  st.FpsLabel = FpsLabel(f.FpsNum, f.FpsDen);
  st.Scaled = f.Width < f.SrcWidth || f.Height < f.SrcHeight;
  // The session's bitrates after normalisation: what is being sent, also when derived.
  st.VideoKbps = meta.VideoKbps;
  st.AudioKbps = meta.AudioEnabled ? meta.AudioKbps : 0;
  st.LastError = lastErr;
  if (lastErr.empty() && live && f.Width > 0 &&
      (f.Width != meta.Source.Width || f.Height != meta.Source.Height || f.FpsNum != meta.Source.FpsNum ||
       f.FpsDen != meta.Source.FpsDen)) {
    // The encoder keeps the size it started with; the status only tells the user.
    st.LastError = fmt::format(
        "The source now sends {}x{} at {}. Stop the stream and start it again so the encoder follows.", f.Width,
        f.Height, FpsLabel(f.FpsNum, f.FpsDen));
  }
  return st;
}

sources::SourceFormat NativeStreamer::SourceFormat() {
  auto cap = Capture();
  if (!cap) return {};
  const capture::Format f = cap->Format();
  return {.Width = toInt(f.Width), .Height = toInt(f.Height), .FpsLabel = FpsLabel(f.FpsNum, f.FpsDen)};
}

std::vector<uint8_t> NativeStreamer::LatestPreviewJpeg(int /*maxSide*/, int /*quality*/) {
  auto cap = Capture();
  if (!cap || !cap->Live()) return {};
  auto jpeg = cap->PreviewJPEG();
  return jpeg ? *jpeg : std::vector<uint8_t>{};
}

void NativeStreamer::SetVideoOffsetMs(int32_t ms) {
  // A negative delay means nothing to the encoder: the offset in force stays, also for the
  // pipelines the reconnect loop builds after this.
  if (ms < 0) return;
  offsetMs_.store(ms);
  if (auto p = Pipeline()) p->SetVideoOffsetMs(ms);
}

int NativeStreamer::SetTestPattern(int steps) {
  std::lock_guard lock(mu_);
  return ArmTestPattern(steps, cancel_.has_value());
}

std::shared_ptr<capture::Pipeline> NativeStreamer::Capture() {
  std::lock_guard lock(mu_);
  return cap_;
}

std::shared_ptr<WhipPipeline> NativeStreamer::Pipeline() {
  std::lock_guard lock(mu_);
  return pipeline_;
}

}  // namespace velto::ingest::sources::common
