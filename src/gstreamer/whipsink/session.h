// One WHIP session of the sink (its one consumer): the webrtcbin inside the element, an encoder
// chain per sink pad, the offer/answer exchange, the peer's state, statistics, congestion control
// and the end of the session (DELETE, EOS). The element glue (whipsink.cpp) owns one Session for
// its whole life; each NULL→READY starts a new session on it.
//
// Threads: Prepare, Stop and Teardown run with the element's state lock held (state changes);
// webrtcbin's threads call the callbacks; one worker thread, from Prepare to Stop, does the HTTP
// exchange and the timed work (statistics every second, peer watch and congestion control every
// 200 ms), waiting on a condition variable until the next task is due.
//
// Lock order: the element's state lock → mu_ → the exchange's lock → qmu_ (worker queue). The
// signaller's settings lock is taken alone. No lock of ours is held while emitting a signal,
// changing an element's state or waiting on a promise.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gst/sdp/sdp.h>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/congestion.h"
#include "gstreamer/whipsink/encoder_settings.h"
#include "gstreamer/whipsink/peer_watch.h"
#include "gstreamer/whipsink/signaller.h"
#include "gstreamer/whipsink/whip_http.h"

GST_DEBUG_CATEGORY_EXTERN(velto_whipsink_debug);

namespace velto::gstreamer::whipsink {

// The element's signals, by the ids its class registered.
enum class SinkSignal { ConsumerAdded, ConsumerRemoved, EncoderSetup, PayloaderSetup };
guint SinkSignalId(SinkSignal s);

class Session;
// The session of a whipclientsink instance (defined by the element glue).
Session& SessionOf(gpointer element);

enum CongestionMode { kCcDisabled = 0, kCcGcc = 1 };

// The element's properties; guarded by Session::mu_.
struct SinkSettings {
  int cc = kCcGcc;
  guint maxBitrate = 8192000;
  guint minBitrate = 1000;
  guint startBitrate = 2048000;
  CapsPtr videoCaps;
  CapsPtr audioCaps;
};

class Session {
 public:
  // Where a session stands. Each state is entered only from the ones before it; Failed, PeerGone,
  // Draining and Stopping end the session's own work (no offer, no error report after them).
  enum class State {
    Idle,        // no session: before the first Prepare, after Teardown
    Preflight,   // the OPTIONS pre-flight asks the endpoint for ICE servers
    Negotiating, // waiting for webrtcbin to ask for negotiation
    Offering,    // the offer was created; gathering candidates before it leaves
    Posting,     // the offer is on its way; waiting for the answer
    Answered,    // the answer is applied (or being applied); ICE connects
    Connected,   // ICE connected: media flows, congestion control runs
    Failed,      // the connection failed before media flowed; the error was posted
    PeerGone,    // the far end went away after media flowed; peer-lost was posted, consumer-removed emitted
    Draining,    // every sink pad had EOS: the session is deleted, then the element posts EOS
    Stopping,    // the element is leaving PAUSED
  };

  // element: the sink (not owned, outlives the session); signaller: its child.
  Session(GstElement* element, GstObject* signaller);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts a session: webrtcbin, one chain per pad, the worker. False (with an error posted) when
  // something is missing; the caller then calls Stop and Teardown.
  bool Prepare();
  // Ends the worker and deletes the session at the endpoint. Idempotent.
  void Stop();
  // Removes webrtcbin and the chains from the element.
  void Teardown();
  // Sets the element's sink flag (removing the last inner sink takes it away).
  void MarkSink();

  GstPad* RequestPad(GstPadTemplate* templ, const gchar* name);
  void ReleasePad(GstPad* pad);

  // A new structure with one field per consumer holding its statistics (transfer full).
  GstStructure* StatsSnapshot();

  // The properties, read and written by the GObject glue.
  template <typename Fn>
  auto WithSettings(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(settings_);
  }

  State CurrentState() const;

 private:
  struct SinkPad {
    GstPad* ghost = nullptr;  // owned by the element once added
    bool video = false;
    bool eos = false;
  };
  struct Chain {
    std::string padName;
    bool video = false;
    std::vector<GstElement*> elements;  // owned by the bin
    int pt = 0;
    guint ssrc = 0;
    ObjectPtr<GstElement> midExt;   // told the section's MID once the offer names it
    ObjectPtr<GstElement> twccExt;  // transport-wide sequence numbers
    ObjectPtr<GstElement> payloader;
    ObjectPtr<GstElement> filter;  // the encoder's output caps
  };

  // A reference of its own to the current webrtcbin, or null between sessions.
  ObjectPtr<GstElement> webrtcbin() const;
  // Moves from any of from to to under mu_; false when the state was another.
  bool advance(std::initializer_list<State> from, State to);
  bool ending() const;  // under mu_: Failed, PeerGone, Draining or Stopping

  // One encoder chain from a sink pad to webrtcbin, in steps.
  struct ChainElements;
  bool buildChain(GstElement* wb, const std::string& consumer, GstPad* ghost, bool video);
  bool makeChainElements(Chain& chain, ChainElements& e);
  std::pair<std::string, guint> chooseChainCaps(Chain& chain, GstPad* ghost, GstElement* filter);
  void setUpEncoder(const Chain& chain, const ChainElements& e, const std::string& consumer,
                    guint startBitrate);
  void addHeaderExtensions(Chain& chain, GstElement* pay);
  static std::string chainCodecCaps(const Chain& chain, const std::string& profileLevelId);
  bool linkToWebrtcbin(GstElement* wb, GstElement* pay, const std::string& codec, bool video);
  static int streamLevel(GstPad* ghost, guint maxBitrate);
  void configure(GstElement* target, SinkSignal signal, const std::string& consumer, const std::string& padName,
                 const PropertyList& defaults);
  void applyIceServers(const std::vector<IceServer>& servers);
  void addAnnouncedRelays(GstElement* wb, const std::vector<IceServer>& servers);
  void maybeCreateOffer();
  void nameMids(const GstSDPMessage* offer);
  void patchKeyFrameCounts(GstStructure* stats);
  // Runs decide on the peer watch under mu_ while media flows, and posts what it found. failed:
  // an event that, before media flowed, ends the session with an error instead.
  void notePeer(const std::function<std::optional<PeerLost>(PeerWatch&)>& decide, bool failed, const char* what);
  // Watches the state of every DTLS transport of webrtcbin (once each).
  void watchDtls(GstElement* wb);

  // webrtcbin's threads.
  static void onNegotiationNeeded(GstElement* wb, gpointer self);
  static void onOfferCreated(GstPromise* promise, gpointer element);
  static void onGatheringState(GstElement* wb, GParamSpec*, gpointer self);
  static void onIceConnectionState(GstElement* wb, GParamSpec*, gpointer self);
  static void onConnectionState(GstElement* wb, GParamSpec*, gpointer self);
  static void onDtlsState(GObject* transport, GParamSpec*, gpointer self);
  static void onByeSsrc(GstElement* rtpbin, guint session, guint ssrc, gpointer self);
  static void onStats(GstPromise* promise, gpointer element);
  static void onRtpbinPad(GstElement* rtpbin, GstPad* pad, gpointer self);
  static GstPadProbeReturn onRtcpFromPeer(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static void onDeepElementAdded(GstBin* bin, GstBin* sub, GstElement* element, gpointer self);
  void readFeedback(GstBuffer* rtcp);
  void requestKeyFrame();
  void applyAnswerTerms(const GstSDPMessage* answer);
  void sizeRetransmissionHistory();
  void followAudioLoss(GstElement* opus, const GstStructure* stats);
  static GstPadProbeReturn onKeyFrameRequest(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onSinkEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  // Worker thread.
  void post(std::function<void()> fn, std::chrono::steady_clock::duration delay = {});
  void workerLoop();
  void preflight();
  void postOffer();
  void requestStats();
  void control();
  void watchPeer();
  void finishStream();

  GstElement* element_;  // the sink itself (not owned)
  GstObject* signaller_;
  WhipExchange exchange_;

  mutable std::mutex mu_;
  SinkSettings settings_;
  std::vector<SinkPad> pads_;
  guint padSerial_[2] = {0, 0};
  State state_ = State::Idle;
  bool negotiationNeeded_ = false;  // webrtcbin asked; may come before or after the pre-flight
  bool twcc_ = false;               // the answer negotiated transport-wide feedback
  ObjectPtr<GstElement> rtxSend_;   // webrtcbin's retransmission sender, once it made one
  std::string consumerId_;
  guint serial_ = 0;
  ObjectPtr<GstElement> webrtcbin_;  // our reference; the bin holds its own
  ObjectPtr<GstElement> rtpbin_;     // webrtcbin's, watched for BYE
  std::vector<GObjectPtr<GObject>> dtlsTransports_;  // watched for close_notify
  PeerWatch peers_;
  ObjectPtr<GstElement> videoEncoder_;
  ObjectPtr<GstElement> audioEncoder_;
  std::vector<Chain> chains_;
  std::vector<std::string> relayUrls_;  // TURN servers this session's agent already allocates on
  StructurePtr stats_;
  guint64 statsGeneration_ = 0;

  // Worker.
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<Task> tasks_;
  bool quit_ = false;
  std::thread worker_;  // joined in Stop

  // Owned by the worker thread.
  std::optional<CongestionControl> congestion_;
  guint64 lastStatsGeneration_ = 0;
  guint rtxHistoryMs_ = 0;
  int audioLossPct_ = 0;  // what opusenc was last told

  // Written by streaming threads, read by the worker and the stats callback.
  std::atomic<guint> videoSsrc_{0};
  std::atomic<guint> audioSsrc_{0};
  // Key frame requests from the receiver, as they reach the video payloader (webrtcbin 1.22
  // leaves its own pli-count and fir-count at 0).
  std::atomic<guint> pliCount_{0};
  std::atomic<guint> firCount_{0};
  // Steady-clock time of the last RTCP packet from the receiver (ns, 0 before the first).
  std::atomic<int64_t> lastPeerRtcpNs_{0};
  // Steady-clock time of the last key-frame request let through to the encoder (ns, 0 before).
  std::atomic<int64_t> lastKeyRequestNs_{0};
  // The receiver's latest REMB in bit/s (0: none yet).
  std::atomic<guint> rembBps_{0};
  // The answer accepted NACK for video but no retransmission stream: a NACK can only be served by
  // a key frame.
  std::atomic<bool> nackAsKeyFrame_{false};
  // The answer's terms are applied: the payloaders' packets may leave.
  std::atomic<bool> answered_{false};
};

}  // namespace velto::gstreamer::whipsink
