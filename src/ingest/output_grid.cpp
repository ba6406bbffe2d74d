#include "ingest/output_grid.h"

namespace velto::ingest {

namespace {
constexpr int64_t kPullBackWindowNs = 1'000'000'000;
constexpr int64_t kMostPeriodsAhead = 2;
constexpr uint64_t kHashSeed = 1469598103934665603ULL;
constexpr uint64_t kHashPrime = 1099511628211ULL;
constexpr size_t kHashStride = 65536;
}  // namespace

OutputGrid::Slot OutputGrid::Next(int64_t now_ns, int slots) {
  Slot out;
  if (base_ == 0) base_ = now_ns;
  const int64_t skipped = slots > 1 ? slots - 1 : 0;
  const int64_t t = (slot_ + skipped) * frame_dur_;
  int64_t base = base_;
  if (t < kPullBackWindowNs && now_ns - t < base) base = now_ns - t;
  const int64_t pts = base + t;
  if (pts - now_ns > kMostPeriodsAhead * frame_dur_) {
    out.Ahead = true;
    return out;
  }
  slot_ += skipped;
  out.Skipped = skipped;
  // A refused frame leaves the base alone: pulling it back for a frame that gets no slot would
  // pin every later frame of the same slot to the refused time, and the grid would never move on.
  if (pts > last_) {
    base_ = base;
    last_ = pts;
    ++slot_;
    out.Pts = pts;
  }
  return out;
}

uint64_t ContentHash(const uint8_t* data, size_t size) {
  uint64_t h = kHashSeed;
  for (size_t i = 0; i < size; i += kHashStride) {
    h ^= data[i];
    h *= kHashPrime;
  }
  return h;
}

}  // namespace velto::ingest
