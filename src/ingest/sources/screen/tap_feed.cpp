/*
 * Moves one process's sound from the tap's ring into the capture's appsrc. Attach finds the appsrc
 * and starts the thread; run then opens the tap, reads the ring every few milliseconds and pushes
 * what it got as buffers. Feeds share tapMu and tapOwner, which settle whose tap is running, and
 * the tap is started, read and stopped under that lock.
 */
#include "ingest/sources/screen/tap_feed.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "ingest/listener/audio_ring.h"
#include "ingest/tap/tap.h"
#include "logging/logging.h"

namespace velto::ingest::sources::screen {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 5ms;
constexpr auto kRetryPeriod = 1s;
// The most one round reads, about 85 ms at the appsrc's 48 kHz, so a late round can catch up.
constexpr int64_t kMaxFrames = 4096;

// Which feed holds the process's one tap.
std::mutex tapMu;
// Only compared, never followed.
const TapFeed* tapOwner = nullptr;  // guarded by tapMu

}  // namespace

TapFeed::~TapFeed() {
  // Assigning an empty jthread requests the stop and joins, so run has finished with the members
  // and the tap before they go.
  thread_ = {};
}

void TapFeed::Attach(GstElement* pipeline) {
  if (thread_.joinable() || pipeline == nullptr || !GST_IS_BIN(pipeline)) return;
  // The lookup returns a reference of our own, which appsrc_ gives back.
  appsrc_.reset(gst_bin_get_by_name(GST_BIN(pipeline), "asrc"));
  if (!appsrc_ || !GST_IS_APP_SRC(appsrc_.get())) {
    appsrc_.reset();
    return;
  }
  thread_ = std::jthread([this](const std::stop_token& st) { run(st); });
}

void TapFeed::run(const std::stop_token& st) {
  listener::AudioRing ring;
  std::vector<float> block(static_cast<std::size_t>(kMaxFrames) * 2);
  auto nextTry = std::chrono::steady_clock::now();
  bool warned = false;
  while (!st.stop_requested()) {
    std::this_thread::sleep_for(kPeriod);
    int64_t frames = 0;
    {
      std::lock_guard lock(tapMu);
      if (tapOwner != this && ring.IsOpen()) {
        // A newer feed took the tap over; its ring is not ours to read.
        ring = listener::AudioRing();
        continue;
      }
      if (!ring.IsOpen()) {
        if (std::chrono::steady_clock::now() < nextTry) continue;
        // Set before the attempt, so a failing start is repeated once a second and not every 5 ms.
        nextTry = std::chrono::steady_clock::now() + kRetryPeriod;
        if (tapOwner != nullptr) (void)tap::VeltoProcessTapStop();
        tapOwner = nullptr;
        auto started = tap::StartProcessTap(pid_);
        if (!started) {
          if (!warned) logging::Error("screen: process tap pid={} failed: {}", pid_, started.error().Message());
          warned = true;
          continue;
        }
        ring = std::move(*started);
        ring.SkipToLive();
        tapOwner = this;
        logging::Info("screen: process tap pid={} running", pid_);
      }
      frames = ring.ReadFloats(block, kMaxFrames, 2);
    }
    if (frames <= 0) continue;
    // Copies the samples, as block is reused next round: 240 stereo frames make 1920 bytes. The
    // push takes the buffer over even when it fails, so nothing is released here.
    GstBuffer* buf = gst_buffer_new_memdup(block.data(), static_cast<gsize>(frames) * 2 * sizeof(float));
    // Flushing once the capture stops: the thread ends with it.
    (void)gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buf);
  }
  std::lock_guard lock(tapMu);
  if (tapOwner == this) {
    ring.Close();
    (void)tap::VeltoProcessTapStop();
    tapOwner = nullptr;
  }
}

}  // namespace velto::ingest::sources::screen
