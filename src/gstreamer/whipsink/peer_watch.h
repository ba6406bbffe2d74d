// When the far end of a session whose media flows counts as lost, decided apart from webrtcbin so
// that the rules can be checked alone: what the receiver said (DTLS close_notify, RTCP BYE), what
// the ICE agent and the peer connection report, and how long a disconnect or RTCP silence may last.
// Times are steady-clock nanoseconds handed in by the caller. Not thread-safe: the session calls it
// under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "gstreamer/whipsink/whipsink.h"

namespace velto::gstreamer::whipsink {

// A disconnected ICE connection may come back within this long before the session is given up.
inline constexpr std::chrono::seconds kPeerDisconnectGrace{5};
// This long without any RTCP from the receiver (reports, transport-wide feedback, key-frame
// requests, NACKs: every packet counts) means the far end is gone. A slow receiver reports only
// every 5 to 9 s, so the limit sits well above that, at RFC 7675's 30 s consent expiry.
inline constexpr std::chrono::seconds kPeerSilence{30};

class PeerWatch {
 public:
  // Media flows from now on (ICE connected): from here the far end can be lost. Forgets an
  // earlier session's findings.
  void Start(int64_t now_ns);
  bool Watching() const { return watching_; }
  // True once a final report was given; nothing is reported after it.
  bool Lost() const { return lost_; }

  // Each returns the report to post, if this event makes one. A final report comes once.
  // ice: GstWebRTCICEConnectionState; dtls: GstWebRTCDTLSTransportState; pc:
  // GstWebRTCPeerConnectionState, as webrtcbin numbers them.
  std::optional<PeerLost> IceState(int ice, int64_t now_ns);
  std::optional<PeerLost> DtlsState(int dtls);
  std::optional<PeerLost> ConnectionState(int pc);
  std::optional<PeerLost> Bye();
  // The periodic check: a disconnect past its grace, or RTCP silence since last_rtcp_ns (0: none
  // yet, which never counts as silence).
  std::optional<PeerLost> Tick(int64_t now_ns, int64_t last_rtcp_ns);

 private:
  std::optional<PeerLost> lose(PeerLostReason reason);

  bool watching_ = false;
  bool lost_ = false;
  int64_t disconnected_at_ = 0;  // 0 while not disconnected
};

}  // namespace velto::gstreamer::whipsink
