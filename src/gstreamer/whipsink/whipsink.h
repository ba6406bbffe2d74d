// The "whipclientsink" GStreamer element: a WHIP client (RFC 9725) on webrtcbin that takes raw
// video and audio on request pads, encodes them per consumer (x264enc + rtph264pay, opusenc +
// rtpopuspay), signals over HTTP on a worker thread and adapts the video bitrate to the path.
// The element owns its consumer (one WHIP session), its worker thread and its HTTP client.
//
// Parts: whipsink.cpp (GObject glue: properties, pads, registration), session.* (one WHIP
// session: webrtcbin, encoder chains, worker), signaller.* (the "signaller" child and the HTTP
// exchange), congestion.* with bitrate_controller.* (the video bitrate), whip_http.* (HTTP calls).
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

namespace velto::gstreamer::whipsink {

// The GType of the element (registered on first call; thread-safe).
GType WhipClientSinkGetType();

// Registers the element as "whipclientsink" with the running GStreamer unless the registry
// already holds an element of that name (a runtime that ships the original keeps it).
// Call after gst_init, from any thread. Returns true when the registered factory is ours.
bool RegisterStatic();

// Registers the element into plugin (the loadable plug-in's entry point).
bool RegisterInPlugin(GstPlugin* plugin);

// Signalling failures reach the bus as error messages of this GError domain
// ("velto-whip-signaller-error-quark"), with the codes below. Their details structure, named
// kSignallerErrorDetails, carries the endpoint's HTTP status in the int field kSignallerErrorStatus
// (0 when no response came). Any thread.
GQuark SignallerErrorQuark();

enum class SignallerError : int {
  Settings = 1,     // no endpoint set, or not an http(s) URL
  Unreachable = 2,  // no response: connection refused, TLS, time-out
  Refused = 3,      // the endpoint answered the offer with another status than 201 Created
  Disabled = 4,     // refused, and the endpoint says this ingest session is disabled
  BadAnswer = 5,    // 201 Created, but without Location or SDP, with a rejected media line, or unusable
};

inline constexpr const char* kSignallerErrorDetails = "velto-whip-signaller-error";
inline constexpr const char* kSignallerErrorStatus = "http-status";

// The far end of a session whose media flowed is lost: the element posts an element message named
// kPeerLostMessage on the bus the moment it knows, with the fields "reason" (PeerLostReasonGetType,
// nicks such as "dtls-closed"), "final" (boolean) and "consumer" (the session's identifier).
// Final: the session is over, nothing more is sent on it (consumer-removed follows); the owner
// rebuilds when it wants to go on. Not final: the path is interrupted (ICE disconnected) and the
// element waits for it; unless it comes back within 5 s a final message follows.
inline constexpr const char* kPeerLostMessage = "velto-whip-peer-lost";

enum class PeerLostReason : int {
  DtlsClosed = 1,    // the receiver sent DTLS close_notify
  DtlsFailed,        // a fatal DTLS alert or error
  RtcpBye,           // the receiver sent RTCP BYE
  IceFailed,         // the ICE agent gave up: consent expired or refused (RFC 7675)
  IceDisconnected,   // ICE disconnected (final once it stayed so past the grace)
  IceClosed,         // the ICE transport was closed
  ConnectionFailed,  // webrtcbin's peer connection failed
  ConnectionClosed,  // webrtcbin's peer connection was closed
  RtcpSilence,       // no RTCP from the receiver for 30 s
};

struct PeerLost {
  PeerLostReason Reason = PeerLostReason::IceFailed;
  bool Final = true;
  std::string Consumer;
};

// The GEnum of the message's "reason" field (registered on first call; thread-safe).
GType PeerLostReasonGetType();
// The reason's nick, such as "dtls-closed".
const char* PeerLostReasonName(PeerLostReason reason);
// A new message as the element posts it (transfer full: gst_element_post_message takes it).
GstMessage* NewPeerLostMessage(GstElement* sink, const PeerLost& lost);
// The peer-lost report a bus message carries, or none for any other message. Any thread.
std::optional<PeerLost> ParsePeerLost(GstMessage* msg);

}  // namespace velto::gstreamer::whipsink
