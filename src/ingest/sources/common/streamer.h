// Plug-in source streamer: the live-ingest half of every source whose pictures come from a host
// plug-in. It answers the session operations of the source contract: it checks that the plug-in
// is there and has sent a frame, builds the session's parameters from the stored settings and
// runs one Session with the paced feed of the shared frame listener (stream.h). The session slot
// owns the session's end by itself and its notice. The source adapters own one each.
//
// Every operation may be called from any thread; the slot serialises start, stop, the end of a
// session and the test pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ingest/session.h"
#include "ingest/sources/adapter.h"

namespace velto::ingest::listener {
class Listener;
}

namespace velto::ingest::sources::common {

// What tells one plug-in source from another.
struct StreamerConfig {
  std::string ID;  // also the source name the plug-in announces itself with
  std::string DisplayName;
  std::string Vendor;
  std::string NotConnectedMsg;  // the refusal while the plug-in is not connected
  std::string NoFrameMsg;       // the refusal while no frame has arrived yet
};

using ingest::kCutNotice;
using ingest::kRefusedNotice;

// The frame-rate label of the window: "" without a rate, "59.94", "29.97", "23.976" for the NTSC
// rates, three decimals for other fractional rates, else whole frames per second.
std::string FpsLabel(int64_t num, int64_t den);

class Streamer {
 public:
  // listener: the process-wide frame listener (null when this process runs none: every start is
  // then refused as "not connected"); the source's id is registered with it here. whipURL: the
  // WHIP endpoint every session sends to.
  Streamer(std::shared_ptr<listener::Listener> listener, StreamerConfig config, std::string whipURL);
  // Stops a running session.
  ~Streamer() = default;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  const std::string& ID() const noexcept { return cfg_.ID; }
  const std::string& DisplayName() const noexcept { return cfg_.DisplayName; }
  const std::string& Vendor() const noexcept { return cfg_.Vendor; }

  // Starts a session with the stored settings. Refusals, in this order: "stream already running",
  // the plug-in not connected, no source frame yet, "config: <cause>", "stream key empty. Set it in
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

  // The running session (its feed is a PacedFeed), or null; for diagnostics.
  std::shared_ptr<ingest::Session> Session();

 private:
  const std::shared_ptr<listener::Listener> listener_;
  const StreamerConfig cfg_;
  const std::string whipURL_;

  // Last member: stopped first when the streamer goes away, while everything its tasks use lives.
  SessionSlot slot_;
};

}  // namespace velto::ingest::sources::common
