// Text fixes on SDP for WHIP peers. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto::gstreamer::whipsink {

// webrtcbin's max-bundle offer marks every media line after the first as bundle-only (port 0),
// which some receivers reject, losing that stream. Gives such lines the first line's port and
// drops their bundle-only attribute; the BUNDLE group stays, so the answer still bundles.
std::string MakeEveryLineReachable(std::string_view sdp);

// Adds "a=rtcp-fb:<pt> <feedback>" after the payload type's last rtcp-fb line (or after its rtpmap)
// unless it is there already. For feedback webrtcbin cannot put in an offer itself ("goog-remb":
// its caps fields turn every '-' into a blank).
std::string AddFeedback(std::string_view sdp, int pt, std::string_view feedback);

// The media kind ("audio", "video", ...) of the first media line the answer rejected (port 0),
// or an empty text when every line was accepted.
std::string RejectedMediaLine(std::string_view sdp);

}  // namespace velto::gstreamer::whipsink
