// TURN servers that reach the sink after its offer has left: the endpoint announces them with the
// session (RFC 9725 Link headers of the 201 answer), when a non-trickle offer carries only what was
// gathered before it. libnice still allocates a relay on a stream that finished gathering; the
// relayed candidate pairs with the answer's candidates and the endpoint learns it as peer-reflexive
// from our connectivity checks, so a publisher with no direct path is reached through the relay.
// Called from the sink's worker thread: resolving a host name may block.
#pragma once

#include <gst/gst.h>
#include <nice/agent.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "gstreamer/whipsink/whip_http.h"

namespace velto::gstreamer::whipsink {

// Where a turn: or turns: URI (RFC 7065) points and how to talk to it.
struct TurnTarget {
  std::string host;  // as written, without brackets
  int port = 0;      // 3478 for turn:, 5349 for turns: when the URI names none
  NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
};

[[nodiscard]] Result<TurnTarget> ParseTurnUri(std::string_view uri);

// Adds server as a relay of every ICE stream of webrtcbin (whose local description is set) and
// returns how many streams took it.
[[nodiscard]] Result<int> AddLateRelay(GstElement* webrtcbin, const IceServer& server);

}  // namespace velto::gstreamer::whipsink
