#include "ingest/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_shared.h"
#include "ingest/activity.h"
#include "ingest/audio_feed.h"
#include "ingest/listener/listener.h"
#include "ingest/pacing.h"
#include "ingest/reconnect.h"
#include "ingest/tasks.h"
#include "ingest/telemetry.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"

namespace velto::ingest {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

Status validateMeta(const StreamMeta& m) {
  if (blank(m.URL)) return Error("server URL empty");
  if (blank(m.StreamKey)) return Error("stream key empty");
  return Ok();
}

}  // namespace

struct Stream::Impl {
  std::shared_ptr<listener::Listener> listener;
  AtomicSharedPtr<WhipPipeline> pipeline;
  StreamMeta meta;
  StreamEndedFn onEnded;
  std::atomic<ingest::State> state{ingest::State::Streaming};
  AtomicSharedPtr<const StreamStats> stats;
  std::stop_source cancel;
  std::once_flag stopOnce;
  Status stopResult;
  std::atomic<int64_t> recvCount{0};
  std::atomic<bool> tapActive{false};
  std::atomic<int32_t> videoOffsetMs{0};
  std::atomic<int64_t> pacedCount{0}, repeatCount{0}, tlBackCount{0}, tlJumpCount{0};
  std::vector<std::jthread> wg;
  PeakMeter peaks;
  int audioChannels = 2;
  TaskGroup ownEnded;  // onEnded's tasks when the owner gave no group
  TaskGroup* endedTasks = &ownEnded;
  TickProbeFn tickProbe;

  void run(const std::stop_token& st);
  void runAudio(const std::stop_token& st);
  void runAudioTap(const std::stop_token& st);
  void runTelemetry(const std::stop_token& st);
  void runReconnect(const std::stop_token& st);
  Result<std::shared_ptr<WhipPipeline>> rebuild();
  void setError(const std::string& text);
};

// ---- the pacing loop ----

namespace {

// The pacing core's view of the listener and the current pipeline.
class LoopIO final : public PacerIO<frames::Surface> {
 public:
  LoopIO(listener::Listener& l, AtomicSharedPtr<WhipPipeline>& p, const SourceFormat& src)
      : l_(l), p_(p), src_(src) {}

  std::optional<PacedFrame<frames::Surface>> TryTake() override {
    auto f = l_.VideoChan().TryPop();
    if (!f) return std::nullopt;
    return PacedFrame<frames::Surface>{std::move(f->IOSurfaceRetained), f->PtsUs, f->TlUs};
  }
  bool Closed() override { return l_.VideoChan().Closed(); }
  int64_t DisconnectGen() override { return l_.DisconnectGen(); }
  frames::Surface Fallback() override { return l_.FallbackSurface(src_.Width, src_.Height); }
  void Offer(const frames::Surface& s, int64_t ptsUs, int slots) override {
    // A failed push is counted inside the pipeline; the loop goes on either way.
    if (auto p = p_.load()) (void)p->PushVideo(s.get(), ptsUs, slots);
  }

 private:
  listener::Listener& l_;
  AtomicSharedPtr<WhipPipeline>& p_;
  const SourceFormat& src_;
};

}  // namespace

void Stream::Impl::run(const std::stop_token& st) {
  using SteadyClock = std::chrono::steady_clock;
  auto& queue = listener->VideoChan();
  LoopIO io(*listener, pipeline, meta.Source);
  BasicPacer<frames::Surface> pacer(meta.Source, SteadyClock::now(), listener->DisconnectGen());
  const auto publish = [&] {
    const auto& c = pacer.Count();
    constexpr auto r = std::memory_order_relaxed;
    recvCount.store(c.Recv, r);
    pacedCount.store(c.Paced, r);
    repeatCount.store(c.Repeat, r);
    tlBackCount.store(c.TlBack, r);
    tlJumpCount.store(c.TlJump, r);
  };

  // A tick that is due goes first: frames that wait meanwhile are the tick's to take, so a host
  // flooding the queue never holds the output grid up.
  while (!st.stop_requested()) {
    const auto due = pacer.Deadline();
    if (const auto now = SteadyClock::now(); now >= due) {
      const bool more = pacer.Tick(now, io);
      publish();
      if (tickProbe) tickProbe(now - due);
      if (!more) break;
      continue;
    }
    if (auto f = queue.PopUntil(due, st)) {
      pacer.OnFrame({std::move(f->IOSurfaceRetained), f->PtsUs, f->TlUs}, SteadyClock::now());
      publish();
      continue;
    }
    if (queue.Closed()) break;
  }
  pacer.Clear();
}

// ---- audio ----

void Stream::Impl::runAudio(const std::stop_token& st) {
  RingFeeder feeder(audioChannels);
  if (meta.AudioEnabled) feeder.Prime();
  auto& notices = listener->AudioChan();
  while (auto notice = notices.Pop(st)) {
    if (!meta.AudioEnabled) continue;
    if (tapActive.load()) {
      feeder.Discard(SystemClock().Now());
      continue;
    }
    const std::span<const float> samples = feeder.OnNotice(*notice, SystemClock().Now());
    if (samples.empty()) continue;
    peaks.Update(samples, audioChannels);
    if (auto p = pipeline.load()) (void)p->PushAudio(samples, notice->PtsUs);
  }
  feeder.Close();
}

// The process tap records the host's own output while the plug-in asks for it; the ring path is
// quiet meanwhile. Control notices re-evaluate the request, a 5 ms poll carries the sound.
void Stream::Impl::runAudioTap(const std::stop_token& st) {
  using SteadyClock = std::chrono::steady_clock;
  TapFeeder feeder(audioChannels, tapActive);
  const auto evaluate = [&] {
    feeder.Evaluate(meta.AudioEnabled && listener->AudioTapWanted(), listener->HostPID(), SteadyClock::now());
  };
  evaluate();
  auto next = SteadyClock::now() + kTapPollPeriod;
  while (!st.stop_requested()) {
    if (listener->ControlChanged().PopUntil(next, st)) {
      evaluate();
      continue;
    }
    if (st.stop_requested() || listener->ControlChanged().Closed()) break;
    const auto now = SteadyClock::now();
    if (now < next) continue;
    // A poll that fell behind is not caught up in a burst: the next one is a period from now.
    next += kTapPollPeriod;
    if (next <= now) next = now + kTapPollPeriod;
    int64_t ptsUs = 0;
    const std::span<const float> samples = feeder.Poll(now, ptsUs);
    if (samples.empty()) continue;
    peaks.Update(samples, audioChannels);
    if (auto p = pipeline.load()) (void)p->PushAudio(samples, ptsUs);
  }
  feeder.Release();
}

// ---- telemetry and reconnect ----

void Stream::Impl::runTelemetry(const std::stop_token& st) {
  TelemetryReporter reporter;
  Ticker ticker(SystemClock(), std::chrono::seconds(1));
  while (ticker.Wait(st)) {
    constexpr auto r = std::memory_order_relaxed;
    TelemetryInput in;
    in.Recv = recvCount.load(r);
    in.Dropped = listener->DroppedCount();
    in.Paced = pacedCount.load(r);
    in.Repeat = repeatCount.load(r);
    in.TlBack = tlBackCount.load(r);
    in.TlJump = tlJumpCount.load(r);
    const auto [len, cap] = listener->QueueLen();
    in.QueueLen = static_cast<int64_t>(len);
    in.QueueCap = static_cast<int64_t>(cap);
    in.Source = listener->SourceFormat();
    in.PlayMode = listener->PlayMode();
    in.St = state.load();
    in.VideoOffsetMs = videoOffsetMs.load();
    in.TapActive = tapActive.load();
    in.AudioChannels = audioChannels;
    const std::shared_ptr<WhipPipeline> p = pipeline.load();
    reporter.Tick(in, p.get());
  }
}

Result<std::shared_ptr<WhipPipeline>> Stream::Impl::rebuild() {
  auto p = NewWhipPipeline(meta);
  if (!p) return std::move(p).error();
  if (Status s = (*p)->Start(); !s) {
    (void)(*p)->Stop();
    return std::move(s).error();
  }
  // Frames that waited during the outage are stale.
  listener->DrainVideo();
  if (const int32_t ms = videoOffsetMs.load(); ms >= 0) (*p)->SetVideoOffsetMs(ms);
  return std::move(*p);
}

void Stream::Impl::setError(const std::string& text) {
  const std::shared_ptr<const StreamStats> cur = stats.load();
  if (cur && cur->LastError == text) return;
  auto next = std::make_shared<StreamStats>(cur ? *cur : StreamStats{});
  next->LastError = text;
  stats.store(std::move(next));
}

void Stream::Impl::runReconnect(const std::stop_token& st) {
  ReconnectHooks hooks;
  hooks.Load = [this] { return pipeline.load(); };
  hooks.Swap = [this](std::shared_ptr<WhipPipeline> p) { pipeline.store(std::move(p)); };
  hooks.Rebuild = [this] { return rebuild(); };
  hooks.SetState = [this](ingest::State s) { state.store(s); };
  hooks.SetError = [this](const std::string& text) { setError(text); };
  hooks.OnEnded = onEnded;
  hooks.EndedTasks = endedTasks;
  RunReconnect(st, hooks);
}

// ---- the session ----

Stream::Stream(Private, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() { (void)Stop(); }

Status Stream::Stop() {
  Impl& s = *impl_;
  bool first = false;
  std::call_once(s.stopOnce, [&] {
    first = true;
    s.listener->SetStreaming(false);
    s.cancel.request_stop();
    for (auto& t : s.wg) {
      if (t.joinable()) t.join();
    }
    if (const std::shared_ptr<WhipPipeline> p = s.pipeline.load()) s.stopResult = p->Stop();
    VeltoEndStreamingActivity();
    s.state.store(ingest::State::Idle);
  });
  if (!first) return Ok();
  return std::move(s.stopResult);
}

State Stream::State() const { return impl_->state.load(); }

StreamStats Stream::Stats() const {
  const std::shared_ptr<const StreamStats> s = impl_->stats.load();
  return s ? *s : StreamStats{};
}

void Stream::SetVideoOffsetMs(int32_t ms) {
  impl_->videoOffsetMs.store(ms);
  if (ms < 0) return;
  if (const std::shared_ptr<WhipPipeline> p = impl_->pipeline.load()) p->SetVideoOffsetMs(ms);
}

int32_t Stream::VideoOffsetMs() const { return impl_->videoOffsetMs.load(); }

SourceFormat Stream::DetectedSourceFormat() const { return impl_->listener->SourceFormat(); }

AudioPeaks Stream::AudioPeak() const { return impl_->peaks.Load(); }

const StreamMeta& Stream::Meta() const { return impl_->meta; }

PacingCounters Stream::Counters() const {
  constexpr auto r = std::memory_order_relaxed;
  const Impl& s = *impl_;
  return {s.recvCount.load(r), s.pacedCount.load(r), s.repeatCount.load(r), s.tlBackCount.load(r),
          s.tlJumpCount.load(r)};
}

bool Stream::TapActive() const { return impl_->tapActive.load(); }

std::shared_ptr<WhipPipeline> Stream::Pipeline() const { return impl_->pipeline.load(); }

Result<std::shared_ptr<Stream>> StartStream(std::shared_ptr<listener::Listener> listener, StreamEndedFn onEnded,
                                            StreamMeta meta, StreamOptions options, TickProbeFn tickProbe) {
  if (!listener) return Error("listener is nil — call StartListener once at app startup");
  if (Status s = validateMeta(meta); !s) return std::move(s).error();
  NormalizeBitrates(meta);
  logging::Info("stream start: proto=whip-gst src={}x{} out={}x{} @ {}/{} vKbps={} aKbps={} audio={}",
                meta.Source.Width, meta.Source.Height, meta.Source.Width, meta.Source.Height, meta.Source.FpsNum,
                meta.Source.FpsDen, meta.VideoKbps, meta.AudioKbps, meta.AudioEnabled);

  auto built = NewWhipPipeline(meta);
  if (!built) return Error::Wrap("pipeline: ", std::move(built).error());
  std::shared_ptr<WhipPipeline> pipeline = std::move(*built);
  if (Status s = pipeline->Start(); !s) {
    (void)pipeline->Stop();
    return Error::Wrap("pipeline start: ", std::move(s).error());
  }

  auto impl = std::make_unique<Stream::Impl>();
  Stream::Impl& s = *impl;
  s.listener = std::move(listener);
  s.meta = std::move(meta);
  s.audioChannels = s.meta.Source.AudioChannels > 0 ? static_cast<int>(s.meta.Source.AudioChannels) : 2;
  s.onEnded = std::move(onEnded);
  if (options.EndedTasks != nullptr) s.endedTasks = options.EndedTasks;
  s.tickProbe = std::move(tickProbe);
  s.videoOffsetMs.store(s.meta.VideoOffsetMs);
  if (s.meta.VideoOffsetMs >= 0) pipeline->SetVideoOffsetMs(s.meta.VideoOffsetMs);
  s.pipeline.store(std::move(pipeline));
  s.state.store(State::Streaming);
  // With the sound off no Opus stream goes out, so there is no audio bitrate to report.
  const int audioKbps = s.meta.AudioEnabled ? s.meta.AudioKbps : 0;
  s.stats.store(std::make_shared<const StreamStats>(StreamStats{s.meta.VideoKbps, audioKbps, {}}));

  // No frame from before the session is ever shown. Audio notices from before it are dropped too:
  // the ring is read from the writer's position anyway, and a backlog of notices with nothing new
  // behind them would count as empty reads and close the ring again for a second.
  s.listener->DrainVideo();
  while (s.listener->AudioChan().TryPop()) {
  }
  s.listener->SetStreaming(true);
  VeltoBeginStreamingActivity();

  auto stream = std::make_shared<Stream>(Stream::Private{}, std::move(impl));
  const std::stop_token st = s.cancel.get_token();
  s.wg.reserve(5);
  s.wg.emplace_back([&s, st] { s.run(st); });
  s.wg.emplace_back([&s, st] { s.runAudio(st); });
  s.wg.emplace_back([&s, st] { s.runAudioTap(st); });
  s.wg.emplace_back([&s, st] { s.runTelemetry(st); });
  s.wg.emplace_back([&s, st] { s.runReconnect(st); });
  return stream;
}

}  // namespace velto::ingest
