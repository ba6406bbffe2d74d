// Text fixes on SDP for WHIP peers. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto::gstreamer::whipsink {

// webrtcbin's max-bundle offer marks every media line after the first as bundle-only (port 0),
// which some receivers reject, losing that stream. Gives such lines the first line's port and
// drops their bundle-only attribute; the BUNDLE group stays, so the answer still bundles.
std::string MakeEveryLineReachable(std::string_view sdp);

// The media kind ("audio", "video", ...) of the first media line the answer rejected (port 0),
// or an empty text when every line was accepted.
std::string RejectedMediaLine(std::string_view sdp);

}  // namespace velto::gstreamer::whipsink
