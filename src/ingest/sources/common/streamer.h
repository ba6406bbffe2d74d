// Plug-in source streamer: the live-ingest half of every source whose pictures come from a host
// plug-in. It answers the session operations of the source contract: it checks that the plug-in
// is there and has sent a frame, builds the session's parameters from the stored settings, runs
// one Stream on the shared frame listener with its automatic stop, and turns a session that ended
// by itself into a notice shown while idle. The source adapters own one each.
//
// Every operation may be called from any thread; the streamer's mutex serialises start, stop, the
// end of a session, the test pattern and the reads of the running session. Sessions that end by
// themselves and the automatic stop run on the streamer's own tasks, joined when it goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "ingest/sources/adapter.h"
#include "ingest/tasks.h"

namespace velto::ingest {
class Stream;
namespace listener {
class Listener;
}
}  // namespace velto::ingest

namespace velto::ingest::sources::common {

// What tells one plug-in source from another.
struct StreamerConfig {
  std::string ID;  // also the source name the plug-in announces itself with
  std::string DisplayName;
  std::string Vendor;
  std::string NotConnectedMsg;  // the refusal while the plug-in is not connected
  std::string NoFrameMsg;       // the refusal while no frame has arrived yet
};

// The notices a session that ended by itself leaves for the idle status.
inline constexpr const char* kRefusedNotice =
    "The streaming server refused this ingest. It stays refused until it is allowed again on the server.";
inline constexpr const char* kCutNotice =
    "The stream was cut. The connection to the server is gone. Press Start to reconnect.";

// The frame-rate label of the window: "" without a rate, "59.94", "29.97", "23.976" for the NTSC
// rates, three decimals for other fractional rates, else whole frames per second.
std::string FpsLabel(int64_t num, int64_t den);

class Streamer {
 public:
  // listener: the process-wide frame listener (null when this process runs none: every start is
  // then refused as "not connected"); the source's id is registered with it here. whipURL: the
  // WHIP endpoint every session sends to.
  Streamer(std::shared_ptr<listener::Listener> listener, StreamerConfig config, std::string whipURL);
  // Stops a running session and joins the streamer's tasks.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  const std::string& ID() const noexcept { return cfg_.ID; }
  const std::string& DisplayName() const noexcept { return cfg_.DisplayName; }
  const std::string& Vendor() const noexcept { return cfg_.Vendor; }

  // Starts a session with the stored settings. Refusals, in this order: "stream already running",
  // the plug-in not connected, no source frame yet, "config: %w", "stream key empty. Set it in
  // Ingest Settings", then the session's own start errors unchanged. Nothing runs after a refusal.
  Result<void> StartIngest();
  // Stops the automatic stop and the session (waiting for all its tasks); success when none runs.
  // Keeps the notice of a session that ended by itself.
  Result<void> StopIngest();
  sources::Status IngestStatus();
  sources::SourceFormat SourceFormat();
  // JPEG of this source's latest frame; empty without a listener, a frame, or while another
  // source is current.
  std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality);
  // 0 always reaches the test-pattern service; other values only while a session runs. Answers
  // the steps armed now.
  int SetTestPattern(int steps);
  // Applies the offset to the running session; without one the next start reads it from the
  // settings.
  void SetVideoOffsetMs(int32_t ms);

  // The running session, or null; for diagnostics.
  std::shared_ptr<Stream> Session();

 private:
  Result<void> stopLocked();
  // The reconnect loop gave up on the session of generation gen.
  void onStreamEnded(uint64_t gen, bool final);

  const std::shared_ptr<listener::Listener> listener_;
  const StreamerConfig cfg_;
  const std::string whipURL_;

  std::mutex mu_;
  std::shared_ptr<Stream> stream_;  // guarded by mu_
  uint64_t gen_ = 0;                // guarded by mu_; counts sessions started
  std::stop_source autoStop_;       // guarded by mu_; of the running session's automatic stop
  std::string cutNotice_;           // guarded by mu_

  // Last member: joined first when the streamer goes away, while everything its tasks use lives.
  TaskGroup tasks_;
};

}  // namespace velto::ingest::sources::common
