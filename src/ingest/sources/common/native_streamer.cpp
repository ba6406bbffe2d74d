/*
 * Runs a capture pipeline and feeds its frames and audio into an ingest session, keeping the
 * capture open for previews between sessions. Changes to the capture and to the holds are made
 * under mu_ and then published as an immutable Record, which the capture callbacks read without
 * taking that lock. An opened capture gets a generation number, and a callback whose number no
 * longer matches is ignored. When a capture fails, the streamer either holds the session's picture
 * and reopens the capture on a background task, or ends the session with a notice.
 */
#include "ingest/sources/common/native_streamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "ingest/capture/driver.h"
#include "ingest/frames/color.h"
#include "ingest/sources/common/session_settings.h"
#include "ingest/sources/common/streamer.h"
#include "ingest/telemetry.h"
#include "ingest/whip_pipeline.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace velto::ingest::sources::common {
namespace {

using namespace std::chrono_literals;

// How often a lost capture is tried again.
constexpr auto kReopenPeriod = 1s;

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The source size falls back to the delivered size until the card's own caps were seen.
capture::Format withSourceSize(capture::Format f) {
  // With 1920x1080 delivered and SrcWidth still 0, the source also reads 1920x1080, so
  // IngestStatus does not report the picture as scaled.
  if (f.SrcWidth == 0) {
    f.SrcWidth = f.Width;
    f.SrcHeight = f.Height;
  }
  return f;
}

std::string failedNotice(const std::string& cause) { return "The source failed: " + cause; }

}  // namespace

// The session's side of the capture: the capture's callbacks push into the session (see onVideo),
// so the feed itself only reports telemetry.
class NativeStreamer::CaptureFeed final : public Feed {
 public:
  explicit CaptureFeed(const AtomicSharedPtr<capture::Pipeline>& cap) : cap_(cap) {}
  velto::Status Begin(ingest::Session& /*s*/) override { return Ok(); }
  void End() override {}
  void Telemetry(State st, const WhipPipeline* p) override {
    int64_t skew = 0;
    if (p != nullptr && p->HasAudioTimestamp()) skew = p->AVLatency().Skew;
    const std::shared_ptr<capture::Pipeline> cap = cap_.load();
    const capture::Format f = withSourceSize(cap ? cap->Format() : capture::Format{});
    logging::Info("telemetry: src={}x{} out={}x{} {} state={} skew={}ms {}", f.SrcWidth, f.SrcHeight, f.Width,
                  f.Height, FpsLabel(f.FpsNum, f.FpsDen), StateName(st), Signed(skew), counters_.Line(p));
    if (const std::string rtp = counters_.RTP(p); !rtp.empty()) logging::Info("whip rtp: {}", rtp);
  }

 private:
  // Refers to the streamer's published pointer, not to one capture, so telemetry follows a capture
  // that is reopened during the session.
  const AtomicSharedPtr<capture::Pipeline>& cap_;
  PipelineCounters counters_;  // telemetry task only
};

NativeStreamer::NativeStreamer(NativeStreamerConfig config, std::string whipURL)
    : cfg_(std::move(config)), whipURL_(std::move(whipURL)) {}

// The capture's callbacks hold a raw this, so the capture has to be stopped before the members go
// away.
NativeStreamer::~NativeStreamer() {
  Deactivate();
}

// Call with mu_ held. The callbacks keep working from the previous snapshot until this runs, so a
// change to the capture or a hold has no effect on them before it.
void NativeStreamer::publishLocked() {
  rec_.store(std::make_shared<const Record>(Record{capGen_, slot_.Current(), lossHeld_, adapterHold_}));
  capRead_.store(cap_);
}

// Call with mu_ held. A capture that is already open is kept, so Activate, StartIngest and the
// reopen task can each call this without knowing who came first.
Result<void> NativeStreamer::openLocked() {
  if (cap_) return Ok();
  auto built = cfg_.Build ? cfg_.Build() : Result<capture::Config>(Error("no capture configuration"));
  if (!built) return std::move(built).error();
  capture::Config c = std::move(*built);
  // The number is taken before the start because the callbacks carry it. Until publishLocked
  // stores it, onVideo and onAudio find no match and drop what arrives.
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
  lost_ = false;
  publishLocked();
  return Ok();
}

// Hands the capture to the caller instead of stopping it here: the stop may wait for the bus
// watch, which may itself be waiting for mu_ in onCaptureError. Clearing lost_ and waking the
// condition lets runReopen finish.
void NativeStreamer::closeLocked(std::shared_ptr<capture::Pipeline>& out) {
  out = std::move(cap_);
  ++capGen_;
  lost_ = false;
  lossHeld_.reset();
  reopenWake_.notify_all();
  publishLocked();
}

Result<void> NativeStreamer::Activate() {
  std::lock_guard lock(mu_);
  return openLocked();
}

void NativeStreamer::Deactivate() {
  std::shared_ptr<capture::Pipeline> cap;
  {
    std::lock_guard lock(mu_);
    frames::SetTestPattern(0);
    (void)slot_.Stop();
    closeLocked(cap);
  }
  if (cap) cap->Stop();
}

// A running session is stopped by Deactivate and not brought back by Activate; ingest has to be
// started again.
Result<void> NativeStreamer::Restart() {
  Deactivate();
  return Activate();
}

void NativeStreamer::onVideo(uint64_t gen, std::span<const uint8_t> frame, int64_t ptsUs) {
  const std::shared_ptr<const Record> r = rec_.load();
  // While no session runs the frame is dropped here; the capture keeps running for the preview.
  if (!r || r->capGen != gen || !r->session) return;
  // The first frame of a reopened capture ends the loss's hold (the adapter's own hold, if any,
  // applies again).
  if (r->lossHeld && r->lossHeld->exchange(false)) {
    if (r->adapterHold) {
      r->session->Hold(r->adapterHold->first, r->adapterHold->second);
    } else {
      r->session->Release();
      logging::Info("{} capture delivers again", cfg_.ID);
    }
  }
  (void)r->session->PushVideoPacked(frame, ptsUs);
}

// Audio from a reopened capture leaves the loss's hold in place; onVideo is what ends it.
void NativeStreamer::onAudio(uint64_t gen, std::span<const float> samples, int64_t ptsUs) {
  const std::shared_ptr<const Record> r = rec_.load();
  if (r && r->capGen == gen && r->session) (void)r->session->PushAudio(samples, ptsUs);
}

void NativeStreamer::onCaptureError(uint64_t gen, const std::string& text) {
  std::shared_ptr<capture::Pipeline> cap;
  std::shared_ptr<ingest::Session> ended;
  {
    std::lock_guard lock(mu_);
    // A late error from a capture that was closed or replaced must not take down the current one.
    if (gen != capGen_) return;
    logging::Error("{} capture failed: {}", cfg_.ID, text);
    cap = std::move(cap_);
    ++capGen_;
    if (cfg_.OnCaptureLoss == CaptureLoss::Hold) {
      lost_ = true;
      if (const std::shared_ptr<ingest::Session> s = slot_.Current()) {
        s->Hold(cfg_.LossText ? cfg_.LossText(text) : failedNotice(text), cfg_.LossPicture);
        // The flag is shared by the Records published from here on, so the first new frame clears
        // it for all of them. Hold and ReleaseHold read it to learn whether the loss still owns
        // the picture.
        lossHeld_ = std::make_shared<std::atomic<bool>>(true);
      }
      // One reopen task at a time: if the capture is lost again while the task still runs, its
      // loop sees lost_ and carries on.
      if (!reopening_) {
        reopening_ = true;
        tasks_.Start([this] { runReopen(); });
      }
    } else {
      // lost_ stays false in this mode, so nothing reopens the capture by itself; the next
      // Activate or StartIngest does.
      ended = slot_.Current();
    }
    publishLocked();
  }
  // This runs on the capture's bus watch, which the capture joins when it goes away: the rest
  // happens on a task of the streamer's (the capture stops itself after this callback).
  tasks_.Start([this, cap = std::move(cap), ended = std::move(ended), text]() mutable {
    if (ended) {
      frames::SetTestPattern(0);
      slot_.End(ended, failedNotice(text));
    }
    cap.reset();
  });
}

// Reopens a lost capture every second, or at once on Reopen, until it opens or the streamer
// closes the capture.
void NativeStreamer::runReopen() {
  std::unique_lock lock(mu_);
  std::string lastErr;
  while (lost_) {
    // The wait gives up mu_, so meanwhile StartIngest may open the capture or Deactivate may close
    // it. Both clear lost_, which is why it is checked again before opening.
    reopenWake_.wait_for(lock, kReopenPeriod, [&] { return reopenNow_ || !lost_; });
    if (!lost_) break;
    reopenNow_ = false;
    if (auto opened = openLocked(); !opened) {
      // Said once per cause, not every second.
      if (opened.error().Message() != lastErr) {
        lastErr = opened.error().Message();
        logging::Info("{} capture reopen failed: {}", cfg_.ID, lastErr);
      }
      continue;
    }
    logging::Info("{} capture reopened", cfg_.ID);
  }
  // Cleared under the same hold of mu_ that saw lost_ false, so a loss right after this starts a
  // new task.
  reopening_ = false;
}

void NativeStreamer::Reopen() {
  std::lock_guard lock(mu_);
  // A request made while nothing is lost stays set, and the first try after the next loss then
  // skips the wait.
  reopenNow_ = true;
  reopenWake_.notify_all();
}

// The hold is remembered even without a session, and StartIngest applies it to the next one. While
// a loss holds the picture the text is only stored; onVideo shows it when the reopened capture
// delivers its first frame.
void NativeStreamer::Hold(std::string text, HoldPicture picture) {
  std::lock_guard lock(mu_);
  adapterHold_ = std::make_pair(text, picture);
  if (const std::shared_ptr<ingest::Session> s = slot_.Current(); s && !(lossHeld_ && lossHeld_->load())) {
    s->Hold(std::move(text), picture);
  }
  publishLocked();
}

// During a loss this forgets the adapter's hold but leaves the loss's picture up. The first new
// frame then finds no adapter hold and releases the session.
void NativeStreamer::ReleaseHold() {
  std::lock_guard lock(mu_);
  if (!adapterHold_) return;
  adapterHold_.reset();
  if (const std::shared_ptr<ingest::Session> s = slot_.Current(); s && !(lossHeld_ && lossHeld_->load())) {
    s->Release();
  }
  publishLocked();
}

Result<void> NativeStreamer::StartIngest() {
  std::lock_guard lock(mu_);
  if (slot_.Current()) return Error("stream already running");
  if (auto opened = openLocked(); !opened) {
    // A card whose driver is missing delivers nothing: the user sees the input's no-signal text,
    // the log names the driver.
    if (opened.error().Is(capture::kNoDriver)) return Error::WrapWith(cfg_.NoSignalMsg, std::move(opened).error());
    return opened;
  }
  const capture::Format format = cap_->Format();
  // Without a width there is no format to start a session with. The capture stays open, so a later
  // start can succeed once a signal has arrived.
  if (format.Width < 1) {
    const std::string last = cap_->LastError();
    return Error(last.empty() ? cfg_.NoSignalMsg : last);
  }

  auto read = SessionMetaFromSettings(cfg_.ID, whipURL_);
  if (!read) return std::move(read).error();
  SessionConfig sc;
  sc.Meta = std::move(*read);
  // The format is fixed here for the session; IngestStatus compares the live format with it.
  sc.Meta.Source = {format.Width, format.Height, format.FpsNum, format.FpsDen, 2};
  const settings::AppSettings app = settings::LoadApp().Value;
  sc.AutoStopHours = app.AutoStopHours;
  sc.AutoStopSourceGoneMin = app.AutoStopSourceGoneMin;
  // Reads capRead_ and not cap_, so it needs no mu_ and sees a reopened capture.
  sc.SourceConnected = [this] {
    const std::shared_ptr<capture::Pipeline> cap = capRead_.load();
    return cap && cap->Live();
  };
  sc.RepeatWhileQuiet = cfg_.OnCaptureLoss == CaptureLoss::Hold;

  frames::SetTestPattern(0);
  // A flag left set by an earlier loss would make Hold and ReleaseHold treat the new session as
  // held by that loss.
  lossHeld_.reset();
  Result<void> started =
      slot_.Start(std::move(sc), std::make_unique<CaptureFeed>(capRead_), {}, [&](const std::shared_ptr<ingest::Session>& s) {
        if (adapterHold_) s->Hold(adapterHold_->first, adapterHold_->second);
      });
  if (!started) return started;
  // Frames reach the new session from here on, because the callbacks find it through the Record.
  publishLocked();
  logging::Info("{} ingest started: {}x{}", cfg_.ID, format.Width, format.Height);
  return Ok();
}

// The capture is left open, so the preview goes on and the next start can reuse it.
Result<void> NativeStreamer::StopIngest() {
  frames::SetTestPattern(0);
  return slot_.Stop();
}

// Does not take mu_, which openLocked's callers hold while a capture starts.
sources::Status NativeStreamer::IngestStatus() {
  const std::shared_ptr<ingest::Session> session = slot_.Current();
  const std::shared_ptr<capture::Pipeline> cap = capRead_.load();
  const capture::Format f = withSourceSize(cap ? cap->Format() : capture::Format{});
  const bool live = cap && cap->Live();

  sources::Status st;
  st.SourceConnected = live;
  if (!session) {
    st.EndedReason = slot_.Notice();
    return st;
  }
  const StreamMeta& meta = session->Meta();
  const StreamStats stats = session->Stats();
  st.State = std::string(StateName(session->State()));
  st.Width = toInt(f.Width);
  st.Height = toInt(f.Height);
  st.FpsLabel = FpsLabel(f.FpsNum, f.FpsDen);
  // One smaller side is enough: 1920x1080 delivered from a 3840x2160 source counts as scaled.
  st.Scaled = f.Width < f.SrcWidth || f.Height < f.SrcHeight;
  // The session's bitrates after normalisation: what is being sent, also when derived.
  st.VideoKbps = stats.VideoKbps;
  st.AudioKbps = stats.AudioKbps;
  st.LastError = stats.LastError;
  const AudioPeaks peaks = session->AudioPeak();
  st.AudioPeakL = peaks.Left;
  st.AudioPeakR = peaks.Right;
  // An error of the session takes precedence over this hint. Started at 1920x1080 and now
  // delivering 1280x720, the widths differ and the hint appears.
  if (st.LastError.empty() && live && f.Width > 0 &&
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

// Both arguments are ignored. A capture that is missing or not live, or a preview that fails,
// gives an empty result.
std::vector<uint8_t> NativeStreamer::LatestPreviewJpeg(int /*maxSide*/, int /*quality*/) {
  auto cap = Capture();
  if (!cap || !cap->Live()) return {};
  auto jpeg = cap->PreviewJPEG();
  return jpeg ? *jpeg : std::vector<uint8_t>{};
}

void NativeStreamer::SetVideoOffsetMs(int32_t ms) {
  if (auto s = slot_.Current()) s->SetVideoOffsetMs(ms);
}

int NativeStreamer::SetTestPattern(int steps) {
  return slot_.WithCurrent(
      [&](const std::shared_ptr<ingest::Session>& cur) { return ArmTestPattern(steps, cur != nullptr); });
}

std::shared_ptr<capture::Pipeline> NativeStreamer::Capture() { return capRead_.load(); }

// Null while there is no current session.
std::shared_ptr<WhipPipeline> NativeStreamer::Pipeline() {
  auto s = slot_.Current();
  return s ? s->Pipeline() : nullptr;
}

std::shared_ptr<ingest::Session> NativeStreamer::Session() { return slot_.Current(); }

}  // namespace velto::ingest::sources::common
