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

// Ends the session's TURN allocations on their servers and waits for that (about 0.7 s when a
// server does not answer; false if it took more than 2 s). Without it every session leaves its allocation
// behind until the allocation's lifetime runs out (ten minutes), and a server that limits allocations per
// user refuses the next session's relay, so after a reconnect the publisher has no path. Call it once the
// session is over and before webrtcbin is released: its ICE thread does the work.
bool ReleaseRelays(GstElement* webrtcbin);

}  // namespace velto::gstreamer::whipsink
