#include "ingest/tap/tap.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "ingest/channel/audio_ring_shm.h"
#include "ingest/frames/monotonic.h"
#include "logging/logging.h"

namespace velto::ingest::tap {
namespace {

namespace ch = channel;

constexpr uint32_t kFrameBytes = 8;                   // stereo float
constexpr pa_usec_t kServerWaitUs = 5 * PA_USEC_PER_SEC;  // connect and the first list
// The silence writer's period: it only matters while no host stream delivers, so it wakes the
// mainloop rarely (each wake-up costs about as much as a fragment of sound).
constexpr pa_usec_t kTickUs = 25 * PA_USEC_PER_MSEC;
// A recorder that delivered nothing for this long (a corked or ended host stream) no longer holds
// the mix back; with no recorder delivering, silence fills the ring after this long.
constexpr int64_t kStallUs = 50'000;
// The mix window: how far one recorder may run ahead of another (drifting sinks) before the
// laggard's share is given up.
constexpr uint64_t kMixFrames = 16384;

std::atomic_ref<uint64_t> position(uint8_t* base, std::size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;

struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;

struct OperationDeleter {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

class Tap;

// One host playback stream recorded through a monitor stream of it.
struct Recorder {
  Tap* tap = nullptr;
  uint32_t sinkInput = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;  // owned; released by Tap::dropRecorder
  uint64_t pos = 0;             // absolute mix frame its next sample goes to
  int64_t lastDataUs = 0;
};

class Tap {
 public:
  Tap() = default;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  ~Tap() { Stop(); }

  int Start(int64_t pid);
  void Stop();
  void* Ring() const { return ring_.get(); }
  uint32_t BufferFrames() const { return ring_ ? bufferFrames_.load() : 0; }
  int64_t ReadPtsUs() const;
  std::string LastError() const {
    std::lock_guard lock(errMu_);
    return lastError_;
  }
  int64_t OutputLatencyUs();

 private:
  int fail(int code, std::string text);
  int startLocked();
  bool waitUntil(const std::function<bool()>& done, pa_usec_t timeoutUs);
  bool waitOperation(pa_operation* op, pa_usec_t timeoutUs);

  // Mainloop thread (or the starting thread holding the mainloop lock).
  void onSinkInput(const pa_sink_input_info* info);
  void addRecorder(uint32_t sinkInput, uint32_t sink);
  void dropRecorder(uint32_t sinkInput);
  void onData(Recorder& r);
  void commit(uint64_t to, int64_t nowUs, bool silence);
  void onTick();

  static void contextState(pa_context* c, void* self);
  static void subscribed(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  static void sinkInputInfo(pa_context* c, const pa_sink_input_info* i, int eol, void* self);
  static void listInfo(pa_context* c, const pa_sink_input_info* i, int eol, void* self);
  static void streamState(pa_stream* s, void* rec);
  static void streamRead(pa_stream* s, std::size_t n, void* rec);
  static void tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);

  MainloopPtr ml_;
  ContextPtr ctx_;
  pa_time_event* ticker_ = nullptr;
  std::unique_ptr<uint8_t[]> ring_;
  std::atomic<uint32_t> bufferFrames_{0};
  std::atomic<int64_t> lastTimestampUs_{0};
  int64_t pid_ = 0;

  // Guarded by the mainloop lock.
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<float> mix_;
  uint64_t committed_ = 0;    // absolute mix frames written to the ring
  int64_t lastCommitUs_ = 0;  // when recorded sound last reached the ring
  int64_t coveredUs_ = 0;     // the time the ring's content reaches
  bool starting_ = false;
  int startCode_ = 0;
  std::string startText_;
  bool listDone_ = false;
  bool listFailed_ = false;

  mutable std::mutex errMu_;
  std::string lastError_;
};

int Tap::fail(int code, std::string text) {
  Stop();
  std::lock_guard lock(errMu_);
  lastError_ = std::move(text);
  return code;
}

int Tap::Start(int64_t pid) {
  {
    std::lock_guard lock(errMu_);
    lastError_.clear();
  }
  if (ml_) return 0;
  if (pid <= 0) return fail(1, "no host pid");
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    const int err = errno;
    return fail(2, fmt::format("host process {} not known to Core Audio (status {}) — it has not played audio yet",
                               pid, err));
  }
  pid_ = pid;

  ml_.reset(pa_threaded_mainloop_new());
  if (!ml_) return fail(5, fmt::format("AudioHardwareCreateAggregateDevice failed (status {})", -1));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "velto monitor tap");
  ctx_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_.get()), "velto monitor tap", props));
  pa_proplist_free(props);
  if (!ctx_) return fail(5, fmt::format("AudioHardwareCreateAggregateDevice failed (status {})", -1));
  pa_context_set_state_callback(ctx_.get(), &Tap::contextState, this);
  if (const int r = pa_threaded_mainloop_start(ml_.get()); r < 0) {
    return fail(5, fmt::format("AudioHardwareCreateAggregateDevice failed (status {})", r));
  }

  try {
    ring_ = std::make_unique<uint8_t[]>(ch::kRingTotalBytes);  // zeroed
    mix_.assign(kMixFrames * 2, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(6, "ring allocation failed");
  }
  const uint32_t rate = kTapSampleRate, channels = 2, frameBytes = kFrameBytes;
  std::memcpy(ring_.get() + ch::kRingSampleRateOffset, &rate, sizeof rate);
  std::memcpy(ring_.get() + ch::kRingChannelsOffset, &channels, sizeof channels);
  std::memcpy(ring_.get() + ch::kRingFrameBytesOffset, &frameBytes, sizeof frameBytes);
  bufferFrames_ = kTapFragmentFrames;

  pa_threaded_mainloop_lock(ml_.get());
  const int code = startLocked();
  pa_threaded_mainloop_unlock(ml_.get());
  if (code != 0) return fail(code, startText_);
  return 0;
}

// With the mainloop lock held; on failure startText_ says why.
int Tap::startLocked() {
  pa_context* c = ctx_.get();
  const auto failWith = [&](int code, std::string text) {
    startText_ = std::move(text);
    return code;
  };
  const auto createFailed = [&](int status) {
    return failWith(3, fmt::format("AudioHardwareCreateProcessTap failed (status {}) — audio recording permission "
                                   "denied?",
                                   status));
  };
  // The application never starts a sound server of its own: without one the tap fails at once.
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return createFailed(pa_context_errno(c));
  const bool ready = waitUntil(
      [c] {
        const auto s = pa_context_get_state(c);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      kServerWaitUs);
  if (!ready) return createFailed(PA_ERR_TIMEOUT);
  if (pa_context_get_state(c) != PA_CONTEXT_READY) return createFailed(pa_context_errno(c));

  // Events first, then the list: a stream opened in between is seen at least once.
  pa_context_set_subscribe_callback(c, &Tap::subscribed, this);
  const auto unreadable = [&] { return failWith(4, fmt::format("tap UID unreadable (status {})", pa_context_errno(c))); };
  if (!waitOperation(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr), kServerWaitUs)) {
    return unreadable();
  }
  starting_ = true;
  startCode_ = 0;
  listDone_ = listFailed_ = false;
  pa_operation* list = pa_context_get_sink_input_info_list(c, &Tap::listInfo, this);
  const bool listed = list != nullptr && waitOperation(list, kServerWaitUs) && listDone_ && !listFailed_;
  starting_ = false;
  if (!listed) return unreadable();
  if (startCode_ != 0) return startCode_;

  coveredUs_ = frames::velto_monotonic_us();
  ticker_ = pa_context_rttime_new(c, pa_rtclock_now() + kTickUs, &Tap::tick, this);
  return 0;
}

bool Tap::waitUntil(const std::function<bool()>& done, pa_usec_t timeoutUs) {
  struct Alarm {
    pa_threaded_mainloop* ml;
    bool rang = false;
  } alarm{ml_.get()};
  pa_time_event* e = pa_context_rttime_new(
      ctx_.get(), pa_rtclock_now() + timeoutUs,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* a) {
        auto* al = static_cast<Alarm*>(a);
        al->rang = true;
        pa_threaded_mainloop_signal(al->ml, 0);
      },
      &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(ml_.get());
  pa_threaded_mainloop_get_api(ml_.get())->time_free(e);
  return done();
}

bool Tap::waitOperation(pa_operation* op, pa_usec_t timeoutUs) {
  if (op == nullptr) return false;
  OperationPtr owned(op);
  // Every reply wakes the waiter through the operation's state.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
      ml_.get());
  const bool done = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutUs);
  if (!done) pa_operation_cancel(op);
  return done && pa_operation_get_state(op) == PA_OPERATION_DONE;
}

void Tap::contextState(pa_context* c, void* self) {
  auto* t = static_cast<Tap*>(self);
  pa_threaded_mainloop_signal(t->ml_.get(), 0);
  if (pa_context_get_state(c) == PA_CONTEXT_FAILED && t->ticker_ != nullptr) {
    logging::Warn("processtap: sound server connection lost: {}", pa_strerror(pa_context_errno(c)));
  }
}

void Tap::subscribed(pa_context* c, pa_subscription_event_type_t type, uint32_t idx, void* self) {
  auto* t = static_cast<Tap*>(self);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_REMOVE:
      t->dropRecorder(idx);
      break;
    case PA_SUBSCRIPTION_EVENT_NEW:
    case PA_SUBSCRIPTION_EVENT_CHANGE:
      // A new stream, or one that moved to another sink.
      if (pa_operation* op = pa_context_get_sink_input_info(c, idx, &Tap::sinkInputInfo, t)) pa_operation_unref(op);
      break;
    default:
      break;
  }
}

// One stream's answer to an event; a stream gone meanwhile answers with an error, which is fine.
void Tap::sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  if (eol == 0 && info != nullptr) static_cast<Tap*>(self)->onSinkInput(info);
}

// The list at start: an error there means the server's streams cannot be read.
void Tap::listInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
  auto* t = static_cast<Tap*>(self);
  if (eol == 0 && info != nullptr) {
    t->onSinkInput(info);
    return;
  }
  t->listDone_ = true;
  t->listFailed_ = eol < 0;
}

void Tap::onSinkInput(const pa_sink_input_info* info) {
  const char* pidText = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  int64_t pid = 0;
  if (pidText == nullptr) return;
  const std::string_view s(pidText);
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid); ec != std::errc() || pid != pid_) return;
  const auto it = std::find_if(recorders_.begin(), recorders_.end(),
                               [&](const auto& r) { return r->sinkInput == info->index; });
  if (it != recorders_.end()) {
    if ((*it)->sink == info->sink) return;
    dropRecorder(info->index);  // moved: its monitor is now another sink's
  }
  addRecorder(info->index, info->sink);
}

void Tap::addRecorder(uint32_t sinkInput, uint32_t sink) {
  pa_context* c = ctx_.get();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kTapSampleRate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* s = pa_stream_new(c, "velto monitor tap", &spec, &map);
  if (s == nullptr) {
    const int status = pa_context_errno(c);
    logging::Warn("processtap: no recording stream for sink input {}: {}", sinkInput, pa_strerror(status));
    if (starting_ && startCode_ == 0) {
      startCode_ = 7;
      startText_ = fmt::format("AudioDeviceCreateIOProcIDWithBlock failed (status {})", status);
    }
    return;
  }
  auto r = std::make_unique<Recorder>();
  r->tap = this;
  r->sinkInput = sinkInput;
  r->sink = sink;
  r->stream = s;
  pa_stream_set_state_callback(s, &Tap::streamState, r.get());
  pa_stream_set_read_callback(s, &Tap::streamRead, r.get());
  pa_stream_set_monitor_stream(s, sinkInput);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = kTapFragmentFrames * kFrameBytes;
  // The server picks the monitor of the sink the host stream plays on.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(s, nullptr, &attr, flags) < 0) {
    const int status = pa_context_errno(c);
    logging::Warn("processtap: recording sink input {} refused: {}", sinkInput, pa_strerror(status));
    if (starting_ && startCode_ == 0) {
      startCode_ = 8;
      startText_ = fmt::format("AudioDeviceStart failed (status {})", status);
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    return;
  }
  logging::Debug("processtap: recording sink input {} of pid {}", sinkInput, pid_);
  recorders_.push_back(std::move(r));
}

void Tap::dropRecorder(uint32_t sinkInput) {
  const auto it = std::find_if(recorders_.begin(), recorders_.end(),
                               [&](const auto& r) { return r->sinkInput == sinkInput; });
  if (it == recorders_.end()) return;
  pa_stream* s = (*it)->stream;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  pa_stream_unref(s);
  recorders_.erase(it);
}

void Tap::streamState(pa_stream* s, void* rec) {
  auto* r = static_cast<Recorder*>(rec);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s); a != nullptr && a->fragsize > 0) {
        r->tap->bufferFrames_ = a->fragsize / kFrameBytes;
      }
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      // The host stream ended (its monitor ends with it) or the server went away.
      r->tap->dropRecorder(r->sinkInput);  // frees r
      break;
    default:
      break;
  }
}

void Tap::streamRead(pa_stream*, std::size_t, void* rec) {
  auto* r = static_cast<Recorder*>(rec);
  r->tap->onData(*r);
}

void Tap::onData(Recorder& r) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(r.stream) > 0 && pa_stream_peek(r.stream, &data, &bytes) == 0 && bytes > 0) {
    const int64_t now = frames::velto_monotonic_us();
    if (data != nullptr) {
      const auto* in = static_cast<const float*>(data);
      uint64_t n = bytes / kFrameBytes;
      // A stream that was stalled (or is new) starts at the live edge.
      r.pos = std::max(r.pos, committed_);
      // One that runs far ahead of a laggard pushes the laggard's share out.
      if (r.pos + n > committed_ + kMixFrames) commit(r.pos + n - kMixFrames, now, false);
      for (uint64_t i = 0; i < n;) {
        const uint64_t at = (r.pos + i) % kMixFrames;
        const uint64_t piece = std::min(n - i, kMixFrames - at);
        float* m = &mix_[static_cast<std::size_t>(at) * 2];
        const float* src = in + i * 2;
        for (uint64_t k = 0; k < piece * 2; ++k) m[k] += src[k];
        i += piece;
      }
      r.pos += n;
      r.lastDataUs = now;
      // Everything every delivering stream has reached is complete.
      uint64_t to = r.pos;
      for (const auto& o : recorders_) {
        if (now - o->lastDataUs <= kStallUs) to = std::min(to, std::max(o->pos, committed_));
      }
      if (to > committed_) commit(to, now, false);
    }
    pa_stream_drop(r.stream);  // a hole (data null) is dropped as well
  }
}

// Moves the mix up to absolute frame `to` into the ring. The writer does not look at the reader:
// one that falls more than the data area behind reads overwritten samples.
void Tap::commit(uint64_t to, int64_t nowUs, bool silence) {
  uint8_t* base = ring_.get();
  // Not waited on, only read: what the reader has consumed (its copies done) is ours again.
  (void)position(base, ch::kRingReadPosOffset).load(std::memory_order_acquire);
  auto wpos = position(base, ch::kRingWritePosOffset);
  uint64_t w = wpos.load(std::memory_order_relaxed);
  uint8_t* data = base + ch::kRingDataOffset;
  // In pieces that wrap neither the mix window nor the ring's data area.
  for (uint64_t f = committed_; f < to;) {
    const uint64_t at = f % kMixFrames;
    const uint64_t ringAt = w % ch::kRingDataBytes;
    const uint64_t n = std::min({to - f, kMixFrames - at, (ch::kRingDataBytes - ringAt) / kFrameBytes});
    float* m = &mix_[static_cast<std::size_t>(at) * 2];
    std::memcpy(data + ringAt, m, n * kFrameBytes);
    std::memset(m, 0, n * kFrameBytes);
    w += n * kFrameBytes;
    f += n;
  }
  const uint64_t n = to - committed_;
  committed_ = to;
  wpos.store(w, std::memory_order_release);
  if (silence) {
    coveredUs_ += static_cast<int64_t>(n * 1'000'000 / kTapSampleRate);
  } else {
    lastCommitUs_ = nowUs;
    coveredUs_ = nowUs;
  }
  lastTimestampUs_.store(coveredUs_, std::memory_order_release);
}

void Tap::tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
  auto* t = static_cast<Tap*>(self);
  t->onTick();
  pa_context_rttime_restart(t->ctx_.get(), e, pa_rtclock_now() + kTickUs);
}

// Without a delivering host stream the ring carries silence in real time, so its reader sees one
// continuous clock whether or not the host plays.
void Tap::onTick() {
  const int64_t now = frames::velto_monotonic_us();
  if (now - lastCommitUs_ <= kStallUs || now - coveredUs_ <= kStallUs) return;
  // Never more than the mix window at once (after a stall of the whole machine).
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(now - coveredUs_) * kTapSampleRate / 1'000'000,
                                        kMixFrames / 2);
  commit(committed_ + n, now, true);
}

void Tap::Stop() {
  if (ml_) {
    pa_threaded_mainloop_lock(ml_.get());
    while (!recorders_.empty()) dropRecorder(recorders_.back()->sinkInput);
    if (ticker_ != nullptr) {
      pa_threaded_mainloop_get_api(ml_.get())->time_free(ticker_);
      ticker_ = nullptr;
    }
    if (ctx_) pa_context_set_state_callback(ctx_.get(), nullptr, nullptr);
    ctx_.reset();
    pa_threaded_mainloop_unlock(ml_.get());
    pa_threaded_mainloop_stop(ml_.get());
    ml_.reset();
  }
  ctx_.reset();
  ring_.reset();
  mix_.clear();
  committed_ = 0;
  lastCommitUs_ = coveredUs_ = 0;
  bufferFrames_ = 0;
  lastTimestampUs_ = 0;
  pid_ = 0;
}

int64_t Tap::ReadPtsUs() const {
  int64_t t = lastTimestampUs_.load(std::memory_order_acquire);
  uint8_t* base = ring_.get();
  if (base == nullptr || t == 0) return t;
  const uint64_t w = position(base, ch::kRingWritePosOffset).load(std::memory_order_acquire);
  const uint64_t r = position(base, ch::kRingReadPosOffset).load(std::memory_order_acquire);
  if (r < w) t -= static_cast<int64_t>((w - r) / kFrameBytes * 1'000'000 / kTapSampleRate);
  return t;
}

int64_t Tap::OutputLatencyUs() {
  if (!ml_) return 0;
  struct Answer {
    pa_threaded_mainloop* ml;
    int64_t us = 0;
  } answer{ml_.get()};
  pa_threaded_mainloop_lock(ml_.get());
  pa_operation* op = nullptr;
  if (pa_context_get_state(ctx_.get()) == PA_CONTEXT_READY) {
    op = pa_context_get_sink_info_by_name(
        ctx_.get(), "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* i, int eol, void* a) {
          auto* an = static_cast<Answer*>(a);
          if (eol == 0 && i != nullptr) {
            an->us = static_cast<int64_t>(i->latency > 0 ? i->latency : i->configured_latency);
          }
        },
        &answer);
  }
  (void)waitOperation(op, PA_USEC_PER_SEC);
  pa_threaded_mainloop_unlock(ml_.get());
  return answer.us;
}

// The one tap of the process; a tap still running at exit is stopped then.
Tap& theTap() {
  static Tap t;
  return t;
}

std::mutex gTapMu;  // one start or stop at a time

}  // namespace

int VeltoProcessTapStart(int64_t pid) {
  std::lock_guard lock(gTapMu);
  return theTap().Start(pid);
}

int VeltoProcessTapStop() {
  std::lock_guard lock(gTapMu);
  theTap().Stop();
  return 0;
}

void* VeltoProcessTapRing() { return theTap().Ring(); }
uint32_t VeltoProcessTapBufferFrames() { return theTap().BufferFrames(); }
int64_t VeltoProcessTapReadPtsUs() { return theTap().ReadPtsUs(); }
std::string VeltoProcessTapLastError() { return theTap().LastError(); }

int64_t VeltoProcessTapOutputLatencyUs() {
  std::lock_guard lock(gTapMu);
  return theTap().OutputLatencyUs();
}

Result<listener::AudioRing> StartProcessTap(int64_t pid) {
  if (VeltoProcessTapStart(pid) != 0) return Error(VeltoProcessTapLastError());
  void* ring = VeltoProcessTapRing();
  if (ring == nullptr) {
    VeltoProcessTapStop();
    return Error("process tap started but exposed no ring");
  }
  const uint32_t frames = VeltoProcessTapBufferFrames();
  logging::Debug("tap timing: batch={} frames ({:.1f}ms) output-latency={:.1f}ms", frames,
                 static_cast<double>(frames) / 48.0, static_cast<double>(VeltoProcessTapOutputLatencyUs()) / 1000.0);
  return listener::AudioRing::OverMemory(ring);
}

}  // namespace velto::ingest::tap
