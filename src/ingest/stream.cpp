#include "ingest/stream.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "ingest/audio_feed.h"
#include "ingest/listener/listener.h"
#include "ingest/pacing.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"

namespace velto::ingest {

namespace {

// The pacing core's view of the listener and the session.
class LoopIO final : public PacerIO<frames::Surface> {
 public:
  LoopIO(listener::Listener& l, Session& s, const SourceFormat& src) : l_(l), s_(s), src_(src) {}

  std::optional<PacedFrame<frames::Surface>> TryTake() override {
    auto f = l_.VideoChan().TryPop();
    if (!f) return std::nullopt;
    return PacedFrame<frames::Surface>{std::move(f->IOSurfaceRetained), f->PtsUs, f->TlUs};
  }
  bool Closed() override { return l_.VideoChan().Closed(); }
  int64_t DisconnectGen() override { return l_.DisconnectGen(); }
  frames::Surface Fallback() override { return l_.FallbackSurface(src_.Width, src_.Height); }
  void Offer(const frames::Surface& s, int64_t ptsUs, int slots) override { (void)s_.PushVideo(s, ptsUs, slots); }

 private:
  listener::Listener& l_;
  Session& s_;
  const SourceFormat& src_;
};

}  // namespace

PacedFeed::PacedFeed(std::shared_ptr<listener::Listener> listener, const StreamMeta& meta, TickProbeFn tickProbe)
    : listener_(std::move(listener)),
      source_(meta.Source),
      audioEnabled_(meta.AudioEnabled),
      audioChannels_(meta.Source.AudioChannels > 0 ? static_cast<int>(meta.Source.AudioChannels) : 2),
      tickProbe_(std::move(tickProbe)) {}

PacedFeed::~PacedFeed() { End(); }

void PacedFeed::run(const std::stop_token& st) {
  using SteadyClock = std::chrono::steady_clock;
  auto& queue = listener_->VideoChan();
  LoopIO io(*listener_, *session_, source_);
  BasicPacer<frames::Surface> pacer(source_, SteadyClock::now(), listener_->DisconnectGen());
  const auto publish = [&] {
    const auto& c = pacer.Count();
    constexpr auto r = std::memory_order_relaxed;
    recv_.store(c.Recv, r);
    paced_.store(c.Paced, r);
    repeat_.store(c.Repeat, r);
    tlBack_.store(c.TlBack, r);
    tlJump_.store(c.TlJump, r);
  };

  // A tick that is due goes first: frames that wait meanwhile are the tick's to take, so a host
  // flooding the queue never holds the output grid up.
  while (!st.stop_requested()) {
    const auto due = pacer.Deadline();
    if (const auto now = SteadyClock::now(); now >= due) {
      const bool more = pacer.Tick(now, io);
      publish();
      if (tickProbe_) tickProbe_(now - due);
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

void PacedFeed::runAudio(const std::stop_token& st) {
  RingFeeder feeder(audioChannels_);
  if (audioEnabled_) feeder.Prime();
  auto& notices = listener_->AudioChan();
  while (auto notice = notices.Pop(st)) {
    if (!audioEnabled_) continue;
    if (tapActive_.load()) {
      feeder.Discard(SystemClock().Now());
      continue;
    }
    const std::span<const float> samples = feeder.OnNotice(*notice, SystemClock().Now());
    if (samples.empty()) continue;
    (void)session_->PushAudio(samples, notice->PtsUs);
  }
  feeder.Close();
}

// The process tap records the host's own output while the plug-in asks for it; the ring path is
// quiet meanwhile. Control notices re-evaluate the request, a 5 ms poll carries the sound.
void PacedFeed::runAudioTap(const std::stop_token& st) {
  using SteadyClock = std::chrono::steady_clock;
  TapFeeder feeder(audioChannels_, tapActive_);
  const auto evaluate = [&] {
    feeder.Evaluate(audioEnabled_ && listener_->AudioTapWanted(), listener_->HostPID(), SteadyClock::now());
  };
  evaluate();
  auto next = SteadyClock::now() + kTapPollPeriod;
  while (!st.stop_requested()) {
    if (listener_->ControlChanged().PopUntil(next, st)) {
      evaluate();
      continue;
    }
    if (st.stop_requested() || listener_->ControlChanged().Closed()) break;
    const auto now = SteadyClock::now();
    if (now < next) continue;
    // A poll that fell behind is not caught up in a burst: the next one is a period from now.
    next += kTapPollPeriod;
    if (next <= now) next = now + kTapPollPeriod;
    int64_t ptsUs = 0;
    const std::span<const float> samples = feeder.Poll(now, ptsUs);
    if (samples.empty()) continue;
    (void)session_->PushAudio(samples, ptsUs);
  }
  feeder.Release();
}

// ---- the feed's side of the session ----

Status PacedFeed::Begin(Session& s) {
  session_ = &s;
  // No frame from before the session is ever shown. Audio notices from before it are dropped too:
  // the ring is read from the writer's position anyway, and a backlog of notices with nothing new
  // behind them would count as empty reads and close the ring again for a second.
  listener_->DrainVideo();
  while (listener_->AudioChan().TryPop()) {
  }
  listener_->SetStreaming(true);
  const std::stop_token st = cancel_.get_token();
  tasks_.reserve(3);
  tasks_.emplace_back([this, st] { run(st); });
  tasks_.emplace_back([this, st] { runAudio(st); });
  tasks_.emplace_back([this, st] { runAudioTap(st); });
  return Ok();
}

void PacedFeed::End() {
  if (tasks_.empty()) return;
  listener_->SetStreaming(false);
  cancel_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

void PacedFeed::Rebuilt() { listener_->DrainVideo(); }

void PacedFeed::Telemetry(State st, const WhipPipeline* p) {
  constexpr auto r = std::memory_order_relaxed;
  TelemetryInput in;
  in.Recv = recv_.load(r);
  in.Dropped = listener_->DroppedCount();
  in.Paced = paced_.load(r);
  in.Repeat = repeat_.load(r);
  in.TlBack = tlBack_.load(r);
  in.TlJump = tlJump_.load(r);
  const auto [len, cap] = listener_->QueueLen();
  in.QueueLen = static_cast<int64_t>(len);
  in.QueueCap = static_cast<int64_t>(cap);
  in.Source = listener_->SourceFormat();
  in.PlayMode = listener_->PlayMode();
  in.St = st;
  in.VideoOffsetMs = session_ != nullptr ? session_->VideoOffsetMs() : 0;
  in.TapActive = tapActive_.load();
  in.AudioChannels = audioChannels_;
  reporter_.Tick(in, p);
}

PacingCounters PacedFeed::Counters() const {
  constexpr auto r = std::memory_order_relaxed;
  return {recv_.load(r), paced_.load(r), repeat_.load(r), tlBack_.load(r), tlJump_.load(r)};
}

SourceFormat PacedFeed::DetectedSourceFormat() const { return listener_->SourceFormat(); }

Result<std::shared_ptr<Session>> StartStream(std::shared_ptr<listener::Listener> listener, StreamMeta meta,
                                             SessionConfig cfg, TickProbeFn tickProbe) {
  if (!listener) return Error("listener is nil — call StartListener once at app startup");
  auto feed = std::make_unique<PacedFeed>(std::move(listener), meta, std::move(tickProbe));
  cfg.Meta = std::move(meta);
  return Session::Start(std::move(cfg), std::move(feed), {.Create = "pipeline: ", .Start = "pipeline start: "});
}

}  // namespace velto::ingest
