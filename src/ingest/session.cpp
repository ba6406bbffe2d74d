/*
 * Carries a feed's pictures and sound into a WHIP pipeline and keeps that going across reconnects.
 * Session::Start validates the parameters, starts a first pipeline, lets the feed begin and then
 * launches threads that share one Impl. Pushes, telemetry and repeats each load the current
 * pipeline from an atomic pointer which the reconnect hooks replace, so a loaded shared_ptr keeps
 * its pipeline alive through a swap. Stop cancels and joins those threads before it ends the feed
 * and takes the pipeline out. SessionSlot wraps this in a mutex and a generation number, so a late
 * end callback cannot stop a newer session.
 */
#include "ingest/session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_shared.h"
#include "gstreamer/ptr.h"
#include "ingest/activity.h"
#include "ingest/audio_feed.h"
#include "ingest/clock.h"
#include "ingest/reconnect.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"

namespace velto::ingest {

namespace {

// An empty string counts as blank too, since find_first_not_of finds nothing in it and returns
// npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

Status validateMeta(const StreamMeta& m) {
  if (blank(m.URL)) return Error("server URL empty");
  if (blank(m.StreamKey)) return Error("stream key empty");
  return Ok();
}

// Monotonic, so a change of the wall clock cannot make a feed look quiet. The values only make
// sense compared with each other.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view EndedNotice(EndReason r) {
  switch (r) {
    case EndReason::Refused:
      return kRefusedNotice;
    case EndReason::Cut:
      return kCutNotice;
    case EndReason::AutoStop:
      return "";
  }
  return "";
}

struct Session::Impl {
  SessionConfig cfg;
  std::unique_ptr<ingest::Feed> feed;
  AtomicSharedPtr<WhipPipeline> pipeline;
  std::atomic<ingest::State> state{ingest::State::Streaming};
  AtomicSharedPtr<const StreamStats> stats;
  // The one signal that ends the tasks. Their lambdas take no token parameter, so the stop request
  // a jthread makes in its own destructor would not reach them.
  std::stop_source cancel;
  std::once_flag stopOnce;
  Status stopResult;
  // The last value asked for, negative ones included, while offsetInForce keeps the last value of
  // 0 or more. Asking for 120 and then -1 leaves -1 here and 120 in force.
  std::atomic<int32_t> offsetAsked{0};
  std::atomic<int32_t> offsetInForce{0};
  PeakMeter peaks;
  int audioChannels = 2;
  int64_t frameDurNs = 1'000'000'000 / 30;
  std::vector<std::jthread> tasks;
  TaskGroup ownEnded;  // OnEnded's tasks when the owner gave no group
  TaskGroup* endedTasks = &ownEnded;
  std::optional<StreamingActivity> activity;  // from the feed's start until Stop

  // The hold and the repeat task. videoMu serialises video pushes once a second pusher (the
  // repeat task) exists; the feed's pushes take it uncontended while pictures flow.
  std::mutex videoMu;
  gstreamer::BufferPtr lastFrame;  // guarded by videoMu; the last picture pushed, post-correction
  // Steady-clock time of the last successful packed push; 0 means there has been none. Repeats do
  // not update it, so they go on until the feed delivers again.
  std::atomic<int64_t> lastPushNs{0};
  std::atomic<bool> held{false};
  mutable std::mutex holdMu;
  std::string holdText;                          // guarded by holdMu
  HoldPicture holdPicture = HoldPicture::Black;  // guarded by holdMu
  std::condition_variable_any repeatWait;  // never notified: a stop-aware sleep

  Result<std::shared_ptr<WhipPipeline>> build() const;
  void runTelemetry(const std::stop_token& st);
  void runReconnect(const std::stop_token& st);
  void runRepeat(const std::stop_token& st);
  void setError(const std::string& text);
};

Result<std::shared_ptr<WhipPipeline>> Session::Impl::build() const {
  auto p = NewWhipPipeline(cfg.Meta);
  if (!p) return std::move(p).error();
  // A pipeline that fails to start is still stopped before it is dropped, and the caller gets the
  // start error, not the stop result.
  if (Status s = (*p)->Start(); !s) {
    (void)(*p)->Stop();
    return std::move(s).error();
  }
  return std::move(*p);
}

// Copies the current record, changes the text and publishes the copy, so readers never see a
// half-written string. Load and store are separate steps, so this relies on one writer at a time.
void Session::Impl::setError(const std::string& text) {
  const std::shared_ptr<const StreamStats> cur = stats.load();
  if (cur && cur->LastError == text) return;
  auto next = std::make_shared<StreamStats>(cur ? *cur : StreamStats{});
  next->LastError = text;
  stats.store(std::move(next));
}

void Session::Impl::runTelemetry(const std::stop_token& st) {
  Ticker ticker(SystemClock(), std::chrono::seconds(1));
  while (ticker.Wait(st)) {
    const std::shared_ptr<WhipPipeline> p = pipeline.load();
    feed->Telemetry(state.load(), p.get());
  }
}

// Supplies the session's side of the reconnect loop as hooks; the loop itself is RunReconnect,
// which gets the session's stop token.
void Session::Impl::runReconnect(const std::stop_token& st) {
  ReconnectHooks hooks;
  hooks.Load = [this] { return pipeline.load(); };
  hooks.Swap = [this](std::shared_ptr<WhipPipeline> p) { pipeline.store(std::move(p)); };
  hooks.Rebuild = [this]() -> Result<std::shared_ptr<WhipPipeline>> {
    auto p = build();
    if (!p) return p;
    // Called only after a successful build and before the pipeline is handed back, so the feed can
    // drop stale frames before the new one is swapped in.
    feed->Rebuilt();
    // The new pipeline is built from cfg.Meta, which still holds the offset from the start. A
    // session started at 0 and later set to 120 needs the 120 applied again here.
    if (const int32_t ms = offsetInForce.load(); ms >= 0) (*p)->SetVideoOffsetMs(ms);
    return p;
  };
  hooks.SetState = [this](ingest::State s) { state.store(s); };
  hooks.SetError = [this](const std::string& text) { setError(text); };
  if (cfg.OnEnded) {
    // The callback is captured by value, so running it needs nothing from this Impl.
    hooks.OnEnded = [onEnded = cfg.OnEnded](bool final) { onEnded(final ? EndReason::Refused : EndReason::Cut); };
  }
  hooks.EndedTasks = endedTasks;
  RunReconnect(st, hooks);
}

// While the feed is quiet or the session held, the picture goes out again on every grid period
// so that the receiver keeps the size and rate; a feed delivering again takes over at once.
void Session::Impl::runRepeat(const std::stop_token& st) {
  const auto period = std::chrono::nanoseconds(frameDurNs);
  auto next = std::chrono::steady_clock::now() + period;
  // Nothing else locks this mutex; it exists because the condition variable needs a lock to wait
  // on. The predicate is always false, so the wait ends only at the deadline or on a stop request.
  std::mutex waitMu;
  std::unique_lock waitLock(waitMu);
  while (!st.stop_requested()) {
    repeatWait.wait_until(waitLock, st, next, [] { return false; });
    if (st.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    // Advancing from the previous deadline rather than from now keeps wake-up delays from adding
    // up. At 33 ms per frame, waking 100 ms late leaves next in the past, so the grid restarts one
    // period from now.
    next += period;
    if (next <= now) next = now + period;  // no burst after a stall
    const bool isHeld = held.load();
    const int64_t last = lastPushNs.load(std::memory_order_relaxed);
    // Without a hold, nothing repeats before the first picture or within two periods of the last
    // one, about 67 ms at 30 fps. A hold skips both conditions.
    if (!isHeld && (last == 0 || steadyNs() - last < 2 * frameDurNs)) continue;
    HoldPicture picture = HoldPicture::LastFrame;
    if (isHeld) {
      std::lock_guard l(holdMu);
      picture = holdPicture;
    }
    const std::shared_ptr<WhipPipeline> p = pipeline.load();
    if (!p) continue;
    // Held across the push so that lastFrame can be neither replaced nor reset while its raw
    // pointer is in use. With no picture kept yet the pointer is null, the same argument as for
    // Black.
    std::lock_guard lock(videoMu);
    (void)p->PushRepeat(picture == HoldPicture::LastFrame ? lastFrame.get() : nullptr);
  }
}

Session::Session(Private, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The task threads hold references into Impl, so they must be joined before it is destroyed.
Session::~Session() { (void)Stop(); }

Result<std::shared_ptr<Session>> Session::Start(SessionConfig cfg, std::unique_ptr<ingest::Feed> feed,
                                                ErrorPrefixes wrap) {
  if (Status s = validateMeta(cfg.Meta); !s) return std::move(s).error();
  NormalizeBitrates(cfg.Meta);
  {
    const StreamMeta& m = cfg.Meta;
    logging::Info("stream start: proto=whip-gst src={}x{} out={}x{} @ {}/{} vKbps={} aKbps={} audio={}",
                  m.Source.Width, m.Source.Height, m.Source.Width, m.Source.Height, m.Source.FpsNum, m.Source.FpsDen,
                  m.VideoKbps, m.AudioKbps, m.AudioEnabled);
  }

  auto built = NewWhipPipeline(cfg.Meta);
  if (!built) {
    if (wrap.Create.empty()) return std::move(built).error();
    return Error::Wrap(wrap.Create, std::move(built).error());
  }
  std::shared_ptr<WhipPipeline> pipeline = std::move(*built);
  if (Status s = pipeline->Start(); !s) {
    (void)pipeline->Stop();
    if (wrap.Start.empty()) return std::move(s).error();
    return Error::Wrap(wrap.Start, std::move(s).error());
  }

  auto impl = std::make_unique<Impl>();
  // Stays valid after impl is moved into the session, because moving a unique_ptr does not move
  // the object it owns.
  Impl& s = *impl;
  s.cfg = std::move(cfg);
  s.feed = std::move(feed);
  const StreamMeta& meta = s.cfg.Meta;
  s.audioChannels = meta.Source.AudioChannels > 0 ? static_cast<int>(meta.Source.AudioChannels) : 2;
  if (meta.Source.FpsNum > 0 && meta.Source.FpsDen > 0) {
    // Multiplies before dividing, as the fraction alone would truncate to 0. For 30000/1001 this
    // gives 1,001,000,000,000 / 30000 = 33,366,666 ns.
    s.frameDurNs = 1'000'000'000 * meta.Source.FpsDen / meta.Source.FpsNum;
  }
  if (s.cfg.EndedTasks != nullptr) s.endedTasks = s.cfg.EndedTasks;
  s.offsetAsked.store(meta.VideoOffsetMs);
  // A negative start value is remembered as asked but counts as 0 in force, and the first
  // pipeline's offset is then left unset.
  s.offsetInForce.store(meta.VideoOffsetMs >= 0 ? meta.VideoOffsetMs : 0);
  if (meta.VideoOffsetMs >= 0) pipeline->SetVideoOffsetMs(meta.VideoOffsetMs);
  // Published before the feed begins, because Begin may already push into the session.
  s.pipeline.store(std::move(pipeline));
  // With the sound off no Opus stream goes out, so there is no audio bitrate to report.
  const int audioKbps = meta.AudioEnabled ? meta.AudioKbps : 0;
  s.stats.store(std::make_shared<const StreamStats>(StreamStats{meta.VideoKbps, audioKbps, {}}));

  auto session = std::make_shared<Session>(Private{}, std::move(impl));
  // No task has been started yet, so a failure here only has to take the pipeline out and stop it.
  // Using up stopOnce turns the destructor's Stop into a no-op.
  if (Status begun = s.feed->Begin(*session); !begun) {
    if (auto p = s.pipeline.exchange(nullptr)) (void)p->Stop();
    // Nothing of the session runs: Stop must not end a feed that never began.
    std::call_once(s.stopOnce, [&] { s.state.store(State::Idle); });
    return std::move(begun).error();
  }
  s.activity.emplace();

  const std::stop_token st = s.cancel.get_token();
  s.tasks.reserve(3);
  s.tasks.emplace_back([&s, st] { s.runReconnect(st); });
  s.tasks.emplace_back([&s, st] { s.runTelemetry(st); });
  if (s.cfg.RepeatWhileQuiet) s.tasks.emplace_back([&s, st] { s.runRepeat(st); });

  // The automatic stop belongs to the owner's group: ending the session from it must not join it.
  if ((s.cfg.AutoStopHours > 0 || s.cfg.AutoStopSourceGoneMin > 0) && s.cfg.OnEnded) {
    // Captures copies and no reference to Impl, since this task runs in the endedTasks group and
    // Stop does not join it. Stop still reaches it through the token. An empty SourceConnected
    // counts as connected.
    s.endedTasks->Start([st, hours = s.cfg.AutoStopHours, gone = s.cfg.AutoStopSourceGoneMin,
                         connected = s.cfg.SourceConnected, onEnded = s.cfg.OnEnded] {
      RunAutoStop(
          st, hours, gone, [&] { return !connected || connected(); },
          [&]() -> Status {
            onEnded(EndReason::AutoStop);
            return Ok();
          });
    });
  }
  return session;
}

// Concurrent callers block in call_once until the first has finished, so the session is down
// whenever Stop returns.
Status Session::Stop() {
  Impl& s = *impl_;
  bool first = false;
  std::call_once(s.stopOnce, [&] {
    first = true;
    s.cancel.request_stop();
    // Joined before the pipeline is taken out; otherwise the reconnect task could still store a
    // fresh one that nobody would stop.
    for (auto& t : s.tasks) {
      if (t.joinable()) t.join();
    }
    s.feed->End();
    if (const std::shared_ptr<WhipPipeline> p = s.pipeline.exchange(nullptr)) s.stopResult = p->Stop();
    {
      std::lock_guard lock(s.videoMu);
      s.lastFrame.reset();
    }
    s.activity.reset();
    s.state.store(ingest::State::Idle);
  });
  if (!first) return Ok();
  return std::move(s.stopResult);
}

State Session::State() const { return impl_->state.load(); }

StreamStats Session::Stats() const {
  const std::shared_ptr<const StreamStats> cur = impl_->stats.load();
  StreamStats st = cur ? *cur : StreamStats{};
  // The hold's text only covers the stored error in this copy. The connection error underneath is
  // kept and shows again after Release.
  if (impl_->held.load()) {
    std::lock_guard lock(impl_->holdMu);
    st.LastError = impl_->holdText;
  }
  return st;
}

void Session::SetVideoOffsetMs(int32_t ms) {
  impl_->offsetAsked.store(ms);
  if (ms < 0) return;
  // Stored before the pipeline is looked up, so with no pipeline during an outage the value still
  // waits for the next rebuild.
  impl_->offsetInForce.store(ms);
  if (const std::shared_ptr<WhipPipeline> p = impl_->pipeline.load()) p->SetVideoOffsetMs(ms);
}

int32_t Session::VideoOffsetMs() const { return impl_->offsetAsked.load(); }

const StreamMeta& Session::Meta() const { return impl_->cfg.Meta; }

AudioPeaks Session::AudioPeak() const { return impl_->peaks.Load(); }

std::shared_ptr<WhipPipeline> Session::Pipeline() const { return impl_->pipeline.load(); }

Feed& Session::Feed() const { return *impl_->feed; }

bool Session::PushVideo(const frames::Surface& surface, int64_t ptsUs, int slots) {
  const std::shared_ptr<WhipPipeline> p = impl_->pipeline.load();
  // A failed push is counted inside the pipeline; the feed goes on either way.
  return p && p->PushVideo(surface.get(), ptsUs, slots);
}

bool Session::PushVideoPacked(std::span<const uint8_t> frame, int64_t ptsUs) {
  Impl& s = *impl_;
  if (s.held.load()) return false;
  const std::shared_ptr<WhipPipeline> p = s.pipeline.load();
  if (!p) return false;
  // Without a repeat task there is no second pusher and no need for a kept picture, so the lock is
  // skipped.
  if (!s.cfg.RepeatWhileQuiet) return p->PushVideoPacked(frame, ptsUs);
  std::lock_guard lock(s.videoMu);
  gstreamer::BufferPtr kept;
  const bool pushed = p->PushVideoPacked(frame, ptsUs, &kept);
  // A failed push leaves picture and time untouched, so the repeat task steps in once two periods
  // have passed.
  if (pushed) {
    s.lastFrame = std::move(kept);
    s.lastPushNs.store(steadyNs(), std::memory_order_relaxed);
  }
  return pushed;
}

bool Session::PushAudio(std::span<const float> samples, int64_t ptsUs) {
  // Updated before the pipeline check, so the meters keep moving during an outage. A hold does not
  // silence the sound either.
  impl_->peaks.Update(samples, impl_->audioChannels);
  const std::shared_ptr<WhipPipeline> p = impl_->pipeline.load();
  return p && p->PushAudio(samples, ptsUs);
}

void Session::Hold(std::string text, HoldPicture picture) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.holdMu);
    s.holdText = std::move(text);
    s.holdPicture = picture;
  }
  // Set after text and picture are written, so whoever sees the flag finds both in place.
  s.held.store(true);
  logging::Info("session: held ({})", picture == HoldPicture::Black ? "black" : "last picture");
}

void Session::Release() {
  Impl& s = *impl_;
  if (!s.held.exchange(false)) return;
  {
    std::lock_guard lock(s.holdMu);
    s.holdText.clear();
  }
  logging::Info("session: hold released");
}

bool Session::Held() const { return impl_->held.load(); }

// ---- the slot ----

SessionSlot::~SessionSlot() {
  (void)Stop();
  // Waits without mu_ held, because an onEnded task may be blocked on that mutex and could never
  // finish otherwise.
  tasks_.Wait();
}

Result<void> SessionSlot::Start(SessionConfig cfg, std::unique_ptr<Feed> feed, Session::ErrorPrefixes wrap,
                                const std::function<void(const std::shared_ptr<Session>&)>& onStarted) {
  std::lock_guard lock(mu_);
  if (cur_) return Error("stream already running");
  notice_.clear();
  // The end callback names its session: one that ends while the user already started the next
  // must not cut that one.
  const uint64_t gen = ++gen_;
  cfg.OnEnded = [this, gen](EndReason r) { onEnded(gen, r); };
  cfg.EndedTasks = &tasks_;
  auto started = Session::Start(std::move(cfg), std::move(feed), std::move(wrap));
  if (!started) return std::move(started).error();
  cur_ = std::move(*started);
  // Runs with mu_ held, and the mutex is not recursive, so the callback must not call back into
  // the slot.
  if (onStarted) onStarted(cur_);
  return Ok();
}

Status SessionSlot::Stop() {
  std::lock_guard lock(mu_);
  return stopLocked();
}

Status SessionSlot::stopLocked() {
  // Under the mutex: the next session must not start while this one still winds its feed down.
  const std::shared_ptr<Session> s = std::move(cur_);
  // The move left cur_ null, so the slot is free even if stopping the session returns an error.
  if (!s) return Ok();
  return s->Stop();
}

void SessionSlot::End(const std::shared_ptr<Session>& s, std::string notice) {
  std::lock_guard lock(mu_);
  if (!s || cur_ != s) return;
  notice_ = std::move(notice);
  (void)stopLocked();
}

void SessionSlot::onEnded(uint64_t gen, EndReason r) {
  std::lock_guard lock(mu_);
  // If session 1 ends by itself but the user has already started session 2, the callback carries 1
  // while gen_ is 2, and nothing is stopped.
  if (!cur_ || gen != gen_) return;  // the user stopped it first
  notice_ = std::string(EndedNotice(r));
  (void)stopLocked();
}

// The returned pointer keeps the session object alive, but the session may be stopped at any
// moment after the lock is released.
std::shared_ptr<Session> SessionSlot::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::string SessionSlot::Notice() const {
  std::lock_guard lock(mu_);
  return notice_;
}

}  // namespace velto::ingest
