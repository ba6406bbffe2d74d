// The health rules of a WHIP pipeline, apart from a running pipeline so they can be checked alone:
// how a pipeline error reads to the user (decided by the error's GError domain and code, and the
// endpoint's HTTP status for signalling failures) and what the sink's RTP statistics say. Pure
// functions; safe from any thread. When the far end counts as lost is the sink's to say.
#pragma once

#include <gst/gst.h>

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

// "packets-sent=%d bytes-sent=%d …" from the sink's "stats" structure: per key the largest value
// over every consumer and stream (nested structures included; a field counts when it is named
// the key or ends in "-" and the key, such as "recv-pli-count"), zeros left out; "no consumer
// yet" when none.
std::string RTPStatsOf(const GstStructure* stats);

}  // namespace velto::ingest
