// A WHIP endpoint for tests: answers offers with its own webrtcbin receiver (transport-wide
// congestion feedback negotiated), decodes H.264 and Opus, counts what it decoded, reports that
// over HTTP (GET /stats) and can be told to misbehave. Runs its HTTP server on a thread of its
// own; sessions run on GStreamer's threads. All methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velto::whiptest {

struct Behaviour {
  std::string token;   // required bearer token; empty accepts any
  int failStatus = 0;  // answer POST with this status and body instead of a session
  std::string failBody;
  bool hang = false;               // never answer POST
  double dropAfterSec = 0;         // tear a session down this long after ICE connected
  bool omitLocation = false;       // 201 without Location
  bool twcc = true;                // negotiate transport-wide feedback
  bool rejectAudio = false;        // answer the audio line with port 0
  bool breakIce = false;           // answer, then vanish before ICE can connect
  int redirects = 0;               // answer POST with 307 this many times first
  std::string redirectBase;        // redirect target base URL (another origin); empty: same origin
  std::vector<std::string> links;  // Link header values sent with the 201 answers (and OPTIONS)
  bool linksOnOptions = true;      // false: the servers come only with the 201, as RFC 9725 prefers
  // Bind RTP streams as a selective forwarding server does: a packet whose SSRC the offer did not
  // announce (a=ssrc), that carries no MID header extension, or whose MID names a section without
  // its payload type is dropped before the RTP session sees it.
  bool strictBinding = false;
  // Shortest interval between the receiver's regular RTCP reports (the RTP session's default is
  // 5 s); 0 leaves the default. A slow receiver: this, with twcc off (no feedback in between).
  int rtcpIntervalMs = 0;
  // Add a REMB of this many kbit/s to every RTCP packet the receiver sends (0: none), as SFUs cap a
  // publisher; with twcc off it is the only rate feedback besides receiver reports.
  int rembKbps = 0;
  // Set: the answer keeps only the header extensions (extmap lines) with these URIs, and the
  // receiver records the ids of the one-byte extensions every RTP packet carries.
  std::optional<std::vector<std::string>> answerExtensions;
};

// One ICE server as a Link header value in the form of RFC 9725:
// <turn:h:3478?transport=udp>; rel="ice-server"; username="u"; credential="p"; credential-type="password"
// Without a username the link carries neither username nor credential (a STUN server).
std::string IceServerLink(const std::string& uri, const std::string& username = {},
                          const std::string& credential = {});

struct Stats {
  int64_t posts = 0, options = 0, deletes = 0, sessions = 0, active = 0;
  int64_t videoFrames = 0, keyFrames = 0, audioBuffers = 0, audioSamples = 0;
  int width = 0, height = 0;
  int audioChannels = 0;  // of the last decoded audio block
  double videoSeconds = 0;  // from the first to the last decoded picture's timestamp
  double audioSeconds = 0;  // decoded samples at 48 kHz
  int64_t rtpBound = 0, rtpDropped = 0;  // strict binding: packets let through and dropped
  std::vector<int> extensionIds;         // with answerExtensions: every one-byte extension id seen
  int64_t rembsSent = 0;                 // with rembKbps: RTCP packets that carried a REMB
  std::vector<std::string> authorizations;  // Authorization header of every POST, in order
  std::vector<std::string> postPaths;       // path of every POST, in order
  std::string lastOffer;
};

// One decoded picture (I420): the luma plane and the two chroma planes, borrowed for the call.
struct DecodedFrame {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int yStride, uStride, vStride;
  int width, height;
  int64_t monotonicUs;  // CLOCK_MONOTONIC when the decoder handed it over
};

struct Options {
  std::string listenAddress = "127.0.0.1";
  int port = 0;                 // 0: an ephemeral port
  std::string tlsCert, tlsKey;  // PEM files; both set: serve https
  Behaviour behaviour;
  // Non-empty: each session's media as received (H.264 and Opus, not decoded again) into this
  // streamable Matroska file, playable while it grows; later sessions get "-2", "-3"... before the extension.
  std::string recordPath;
  // Non-empty: WriteStill() writes the last decoded picture there as PNG.
  std::string stillPath;
  // Runs on the decoder's streaming thread for every decoded picture; keep it short.
  std::function<void(const DecodedFrame&)> onFrame;
  // Runs on the decoder's streaming thread for every decoded audio block: interleaved signed
  // 16-bit samples at 48 kHz, borrowed for the call; keep it short.
  std::function<void(const int16_t* samples, std::size_t count, int channels)> onAudio;
};

class TestEndpoint {
 public:
  static Result<std::unique_ptr<TestEndpoint>> Start(Options options);
  ~TestEndpoint();
  TestEndpoint(const TestEndpoint&) = delete;
  TestEndpoint& operator=(const TestEndpoint&) = delete;

  std::string BaseUrl() const;  // http(s)://host:port
  std::string Url() const;      // BaseUrl() + "/whip"
  Stats GetStats() const;
  std::string StatsJson() const;
  void SetBehaviour(Behaviour b);
  // Asks every live session's sender for a key frame (RTCP PLI).
  void RequestKeyFrame();
  // Writes the last decoded picture to options.stillPath as PNG; an error when none arrived.
  Result<void> WriteStill() const;
  // Ends every live session at once, as a crashed or restarted server would.
  void DropSessions();
  // Says goodbye in every live session the way a receiver that hangs up does: an RTCP BYE for its
  // own SSRC (bye) and a DTLS close_notify (closeNotify). The sessions stay, silent on DTLS, until
  // DropSessions or the endpoint's end. Returns the number of sessions told.
  int HangUp(bool bye, bool closeNotify);

  struct State;

 private:
  explicit TestEndpoint(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace velto::whiptest
