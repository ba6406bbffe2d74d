// The health rules of a WHIP pipeline, apart from a running pipeline so they can be checked alone:
// how a pipeline error reads to the user (decided by the error's GError domain and code, and the
// endpoint's HTTP status for signalling failures), when a silent peer counts as lost, and what the
// sink's RTP statistics say. Pure functions and one small atomic record; safe from any thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::ingest {

inline constexpr std::string_view kTextIngestDisabled =
    "The streaming server has disabled this ingest. Endpoint and key are fine, the server has to allow it "
    "again.";
inline constexpr std::string_view kTextConnectionError = "Streaming connection error. Reconnecting now.";
inline constexpr std::string_view kTextRejected =
    "Streaming server rejected the connection. Check the stream endpoint and key in Ingest Settings.";
inline constexpr std::string_view kTextPeerClosed =
    "The connection to the streaming server was closed. Reconnecting now.";

struct StreamErrorText {
  std::string Text;
  bool Final = false;  // no reconnect can cure it
};

// A pipeline error as the bus reported it.
struct StreamErrorCause {
  GQuark Domain = 0;
  int Code = 0;
  int HttpStatus = 0;  // the endpoint's answer to a signalling request; 0 when none came
};

// The user's words for a pipeline error: a disabled ingest (final), any other signalling failure
// (the endpoint refused or could not be reached: endpoint or key), or a connection error.
StreamErrorText FriendlyStreamError(const StreamErrorCause& cause);
// The cause of an error message: its GError, and the status in the sink's error details.
StreamErrorCause StreamErrorCauseOf(GstMessage* error);

// How long a disconnected peer may take to come back before the connection counts as lost.
inline constexpr std::chrono::seconds kPeerGrace{5};

// The far end as the sink reports it. Written from GStreamer's threads, read by the health check.
class PeerHealth {
 public:
  // WebRTC ICE connection states as webrtcbin numbers them.
  static constexpr int kConnected = 2, kCompleted = 3, kDisconnected = 5;

  // Notes an ICE connection state seen at now_ns (wall clock, ns since the epoch). Returns true
  // when this call started the grace period (the first disconnect since the peer was last up).
  bool NoteState(int state, int64_t now_ns);
  // The sink removed the far end's session.
  void NoteGone() { gone_.store(true); }
  // Gone, or disconnected for strictly more than the grace period at now_ns.
  bool Lost(int64_t now_ns) const;

 private:
  std::atomic<bool> gone_{false};
  std::atomic<int64_t> down_at_{0};
};

// "packets-sent=%d bytes-sent=%d …" from the sink's "stats" structure: per key the largest value
// over every consumer and stream (nested structures included; a field counts when it is named
// the key or ends in "-" and the key, such as "recv-pli-count"), zeros left out; "no consumer
// yet" when none.
std::string RTPStatsOf(const GstStructure* stats);

}  // namespace velto::ingest
