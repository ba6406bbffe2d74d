// The WHIP signaller of the sink: the "signaller" child object whose properties say where the offer
// goes (whip-endpoint, auth-token, use-link-headers, timeout), and the exchange of one session with
// that endpoint: the OPTIONS pre-flight, the offer and its answer, the session resource (Location)
// and its DELETE. The raw HTTP calls are whip_http's.
//
// A WhipExchange is driven by the session's worker thread; Cancel may come from any thread and
// makes a running call fail promptly. Its lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "gstreamer/whipsink/whip_http.h"
#include "gstreamer/whipsink/whipsink.h"

namespace velto::gstreamer::whipsink {

// The GType of the "signaller" child (registered on first call; thread-safe).
GType SignallerGetType();

// The signaller's settings at one moment (they may change while the element is in NULL or READY).
struct Endpoint {
  std::string url;
  std::string token;
  bool useLinkHeaders = false;
  std::chrono::milliseconds timeout{15'000};
};
Endpoint EndpointOf(GstObject* signaller);

// A signalling failure: its code, the endpoint's HTTP status (0 without a response) and the
// detail for the debug text.
struct SignalFailure {
  SignallerError code = SignallerError::Unreachable;
  long status = 0;
  std::string detail;
};

// Posts failure on element's bus as an error of the signaller domain ("WHIP signalling failed",
// or text), with the status in its details. Any thread.
void PostSignalFailure(GstElement* element, const SignalFailure& failure, const char* text = nullptr);

struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const noexcept {
    if (m != nullptr) gst_sdp_message_free(m);
  }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

// An answer that can be applied: SDP with media, nothing rejected.
struct AcceptedAnswer {
  SdpMessagePtr sdp;
  std::string text;
  std::string resourceUrl;
  std::vector<IceServer> iceServers;  // announced in the answer's Link headers
  bool twcc = false;                  // the endpoint negotiated transport-wide feedback
};

class WhipExchange {
 public:
  // signaller: the element's child, which outlives the exchange; its settings are read per call.
  explicit WhipExchange(GstObject* signaller) : signaller_(signaller) {}

  Endpoint Settings() const { return EndpointOf(signaller_); }

  // The ICE servers the endpoint announces to an OPTIONS request.
  [[nodiscard]] Result<std::vector<IceServer>> Preflight();
  // Sends the offer; on a 201 answer the session resource is kept for the DELETE, also when the
  // answer turns out unusable.
  [[nodiscard]] std::variant<AcceptedAnswer, SignalFailure> PostOffer(const std::string& offer);
  // Rejects an answer webrtcbin refused to apply (the resource is kept for the DELETE).
  static SignalFailure AnswerRefused(const std::string& why);

  // Ends the session at the endpoint unless Cancel came first (then the resource stays for
  // DeleteAfterStop). Cancellable. Worker thread.
  void FinishSession(GstElement* logObject);
  // Ends the session at the endpoint whatever was cancelled; after the worker has ended.
  void DeleteAfterStop(GstElement* logObject);
  // Gives up an offer still waiting for its answer; a session that exists is left alone.
  void CancelPendingOffer();
  // Makes a running call fail and refuses new ones until Reset. Any thread.
  void Cancel();
  // Forgets everything of the last session (before a new one starts).
  void Reset();

 private:
  std::shared_ptr<WhipHttp> begin(std::chrono::milliseconds timeout);
  static void deleteResource(WhipHttp& client, const std::string& resource, GstElement* logObject);

  GstObject* signaller_;
  mutable std::mutex mu_;  // leaf lock
  std::shared_ptr<WhipHttp> http_;  // the call in flight, for Cancel
  std::string resource_;            // the session's Location; empty before the answer
  bool cancelled_ = false;
};

}  // namespace velto::gstreamer::whipsink
