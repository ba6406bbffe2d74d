// The pacing decisions of a stream session: which frame each tick of the source's frame period
// offers, given the host's irregular frames and their timeline positions. A pure core: time comes
// in as arguments and everything it touches outside itself goes through PacerIO, so tests can play
// any host rhythm exactly. The session's pacing task drives it (stream.cpp).
//
// One thread owns a Pacer. Frame is a move-only handle that releases its surface when destroyed,
// so every frame the pacer drops or replaces is released exactly once, at that moment.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ingest/source_format.h"

namespace velto::ingest {

inline constexpr int64_t kDefaultFrameDurNs = 40'000'000;  // 25 frames per second
inline constexpr std::size_t kAheadCapacity = 4;

// The frame period of a source: FpsDen / FpsNum seconds in whole nanoseconds, 25 fps when either
// is unknown.
constexpr int64_t FrameDurationNs(const SourceFormat& f) {
  if (f.FpsNum <= 0 || f.FpsDen <= 0) return kDefaultFrameDurNs;
  const int64_t d = f.FpsDen * 1'000'000'000 / f.FpsNum;
  return d > 0 ? d : 1;
}

template <typename Frame>
struct PacedFrame {
  Frame Surf;
  int64_t PtsUs = 0;  // capture time, raw monotonic µs
  int64_t TlUs = 0;   // host timeline position, µs; 0 or less when unknown
};

// What a tick needs from around the core. Called only from within Pacer::Tick.
template <typename Frame>
class PacerIO {
 public:
  virtual ~PacerIO() = default;
  // The next waiting frame without blocking; none when the queue is empty or closed.
  virtual std::optional<PacedFrame<Frame>> TryTake() = 0;
  // Whether the queue was closed (the listener stopped): the loop ends.
  virtual bool Closed() = 0;
  // Rises each time the current plug-in disconnects.
  virtual int64_t DisconnectGen() = 0;
  // A picture to show when there is no current frame (owned by the caller of Offer); may be empty.
  virtual Frame Fallback() = 0;
  // Offers the frame for this tick; slots is the number of frame periods it stands for.
  virtual void Offer(const Frame& f, int64_t ptsUs, int slots) = 0;
};

template <typename Frame>
class BasicPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // start: the moment the loop starts; the first tick falls due one period later.
  BasicPacer(const SourceFormat& source, TimePoint start, int64_t disconnectGen)
      : d_(FrameDurationNs(source)), f_(d_ / 1000), h_((d_ / 2) / 1000), next_(start + ns(d_)), gen_(disconnectGen) {}

  int64_t FrameDurNs() const { return d_; }
  // When the next tick falls due.
  TimePoint Deadline() const { return next_; }

  // A frame taken from the queue between ticks, at now.
  void OnFrame(PacedFrame<Frame> fr, TimePoint now) {
    const int64_t left = now < next_ ? (next_ - now).count() : 0;
    handle(std::move(fr), left);
  }

  // A tick at now (at or after Deadline()). False when the queue turned out closed: the loop ends.
  bool Tick(TimePoint now, PacerIO<Frame>& io) {
    const int64_t late = now > next_ ? (now - next_).count() : 0;
    const int64_t ticks = late < d_ ? 1 : late / d_ + 1;
    next_ += ns(ticks * d_);
    lastTicks_ = ticks;

    const int64_t gen = io.DisconnectGen();
    if (gen != gen_) {
      current_.reset();
      aheadLen_ = 0;
      for (auto& slot : ahead_) slot.reset();
      playhead_ = 0;
      lastTl_ = 0;
      gen_ = gen;
    }

    while (auto fr = io.TryTake()) handle(std::move(*fr), 0);
    if (io.Closed()) return false;

    if (playhead_ != 0) playhead_ += (ticks * d_) / 1000;

    while (aheadLen_ > 0 && ahead_[0]->TlUs <= playhead_ + h_) {
      replaceCurrent(std::move(*ahead_[0]));
      eraseAhead(0);
    }

    const int slots = static_cast<int>(std::min<int64_t>(ticks, 1 << 30));
    if (current_) {
      if (current_->shown) ++counters_.Repeat;
      current_->shown = true;
      io.Offer(current_->frame.Surf, current_->frame.PtsUs, slots);
    } else if (Frame fb = io.Fallback()) {
      io.Offer(fb, 0, slots);
    }
    return true;
  }

  struct Counters {
    int64_t Recv = 0, Paced = 0, Repeat = 0, TlBack = 0, TlJump = 0;
  };
  const Counters& Count() const { return counters_; }

  // For tests and telemetry: the playhead on the host timeline (µs, 0 = not set), the number of
  // frames waiting ahead, the ticks the last Tick stood for.
  int64_t Playhead() const { return playhead_; }
  std::size_t AheadLen() const { return aheadLen_; }
  int64_t LastTicks() const { return lastTicks_; }

  // Releases everything held (the loop's end).
  void Clear() {
    current_.reset();
    for (auto& slot : ahead_) slot.reset();
    aheadLen_ = 0;
  }

 private:
  static std::chrono::nanoseconds ns(int64_t v) { return std::chrono::nanoseconds(v); }

  struct Current {
    PacedFrame<Frame> frame;
    bool shown = false;
  };

  void handle(PacedFrame<Frame> fr, int64_t leftNs) {
    ++counters_.Recv;
    const int64_t tl = fr.TlUs;
    if (tl > 0) {
      if (lastTl_ != 0) {
        if (tl <= lastTl_) ++counters_.TlBack;
        if (tl > lastTl_ + f_ + h_) ++counters_.TlJump;
      }
      lastTl_ = tl;

      if (playhead_ != 0 && playhead_ - 4 * f_ <= tl && tl <= playhead_ + 4 * f_) {
        if (tl > playhead_ + h_) {
          queueAhead(std::move(fr));
          return;
        }
        if (tl < playhead_ - h_) playhead_ = tl;
      } else {
        counters_.Paced += static_cast<int64_t>(aheadLen_);
        for (auto& slot : ahead_) slot.reset();
        aheadLen_ = 0;
        playhead_ = leftNs < d_ / 2 ? tl - 2 * f_ : tl - f_;
      }
    }
    replaceCurrent(std::move(fr));
  }

  void queueAhead(PacedFrame<Frame> fr) {
    for (std::size_t i = 0; i < aheadLen_; ++i) {
      const int64_t diff = ahead_[i]->TlUs - fr.TlUs;
      if (diff < h_ && diff > -h_) {
        ahead_[i] = std::move(fr);  // the old entry's surface goes here
        ++counters_.Paced;
        return;
      }
    }
    if (aheadLen_ == kAheadCapacity) {
      eraseAhead(0);
      ++counters_.Paced;
    }
    ahead_[aheadLen_++] = std::move(fr);
  }

  void eraseAhead(std::size_t i) {
    ahead_[i].reset();
    for (std::size_t j = i; j + 1 < aheadLen_; ++j) ahead_[j] = std::move(ahead_[j + 1]);
    ahead_[--aheadLen_].reset();
  }

  void replaceCurrent(PacedFrame<Frame> fr) {
    if (current_ && !current_->shown) ++counters_.Paced;
    current_.reset();
    current_.emplace(Current{std::move(fr), false});
  }

  const int64_t d_;  // frame period, ns
  const int64_t f_;  // frame period, µs
  const int64_t h_;  // half a frame period, µs
  TimePoint next_;
  int64_t gen_;
  int64_t lastTicks_ = 0;
  std::optional<Current> current_;
  int64_t playhead_ = 0;  // µs on the host timeline; 0 = not set
  int64_t lastTl_ = 0;    // µs; 0 = none
  std::optional<PacedFrame<Frame>> ahead_[kAheadCapacity];
  std::size_t aheadLen_ = 0;
  Counters counters_;
};

}  // namespace velto::ingest
