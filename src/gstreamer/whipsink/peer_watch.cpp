/*
 * Turns connection events and a periodic clock check into reports that the far end is unreachable
 * or gone. ICE, DTLS, peer-connection and BYE events, and the limits in Tick, end in lose(), which
 * lets one final report through per Start(). A first ICE disconnect gives only a provisional
 * report and a timestamp, which Tick later turns into a final loss unless ICE recovers.
 */
#include "gstreamer/whipsink/peer_watch.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

namespace velto::gstreamer::whipsink {

void PeerWatch::Start(int64_t /*now_ns*/) {
  watching_ = true;
  lost_ = false;
  disconnected_at_ = 0;
}

std::optional<PeerLost> PeerWatch::lose(PeerLostReason reason) {
  // Before Start() a failure gives no report here, and after the first final one later causes are
  // swallowed, so the first reason stands.
  if (!watching_ || lost_) return std::nullopt;
  lost_ = true;
  return PeerLost{reason, true, {}};
}

std::optional<PeerLost> PeerWatch::IceState(int ice, int64_t now_ns) {
  switch (ice) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      disconnected_at_ = 0;
      return std::nullopt;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      // Reported at once, not final: the agent may still find its way back.
      if (!watching_ || lost_ || disconnected_at_ != 0) return std::nullopt;
      // Repeated disconnects keep the first timestamp, so they cannot extend the grace.
      disconnected_at_ = now_ns;
      return PeerLost{PeerLostReason::IceDisconnected, false, {}};
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      // Consent expired or was refused (RFC 7675), or every pair failed.
      return lose(PeerLostReason::IceFailed);
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return lose(PeerLostReason::IceClosed);
    default:
      return std::nullopt;
  }
}

std::optional<PeerLost> PeerWatch::DtlsState(int dtls) {
  if (dtls == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) return lose(PeerLostReason::DtlsClosed);
  if (dtls == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) return lose(PeerLostReason::DtlsFailed);
  return std::nullopt;
}

std::optional<PeerLost> PeerWatch::ConnectionState(int pc) {
  if (pc == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) return lose(PeerLostReason::ConnectionFailed);
  if (pc == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return lose(PeerLostReason::ConnectionClosed);
  return std::nullopt;
}

std::optional<PeerLost> PeerWatch::Bye() {
  return lose(PeerLostReason::RtcpBye);
}

std::optional<PeerLost> PeerWatch::Tick(int64_t now_ns, int64_t last_rtcp_ns) {
  // Strictly greater: disconnected at 10 s, the peer is still kept at 15 s and lost on the first
  // tick after it. Checked before silence, so this reason wins when both limits have passed.
  if (disconnected_at_ != 0 &&
      now_ns - disconnected_at_ > std::chrono::nanoseconds(kPeerDisconnectGrace).count()) {
    return lose(PeerLostReason::IceDisconnected);
  }
  if (last_rtcp_ns != 0 && now_ns - last_rtcp_ns > std::chrono::nanoseconds(kPeerSilence).count()) {
    return lose(PeerLostReason::RtcpSilence);
  }
  return std::nullopt;
}

}  // namespace velto::gstreamer::whipsink
