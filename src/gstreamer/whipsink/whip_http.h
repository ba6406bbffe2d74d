// WHIP signalling over HTTP (RFC 9725, non-trickle): the OPTIONS pre-flight that announces ICE
// servers, the POST of the offer and the DELETE of the session resource, sent through the
// program's HTTP client (its TLS trust, proxy handling and cancellation).
// Every call blocks for at most the configured time-out and is meant for a worker thread, never a
// GStreamer streaming thread. A client is used by one thread at a time; Cancel() may be called
// from any thread and makes a running call fail at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "http/url.h"

namespace velto::gstreamer::whipsink {

struct IceServer {
  std::string url;  // stun:, stuns:, turn: or turns: URI as announced
  std::string username;
  std::string credential;
};

struct Answer {
  std::string sdp;
  std::string resourceUrl;  // Location resolved against the final request URL
  std::vector<IceServer> iceServers;
};

// The parts of an absolute http(s) URL that decide where a request may go.
struct UrlInfo {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string origin;  // "scheme://host:port", the port explicit or the scheme's default
};

[[nodiscard]] Result<UrlInfo> ParseHttpUrl(std::string_view url);
// Endpoints on this machine: the only ones plain http may reach, and ICE gathers on loopback.
using http::IsLoopbackHost;

// ICE servers out of Link header values (several links per value, comma separated):
// <turn:h:3478?transport=udp>; rel="ice-server"; username="u"; credential="p"
std::vector<IceServer> ParseIceServerLinks(const std::vector<std::string>& linkValues);
// Server text for an error message: at most 1 KiB, control characters flattened to blanks.
std::string ClipBody(std::string_view body);

class WhipHttp {
 public:
  WhipHttp(std::string endpoint, std::string token, std::chrono::milliseconds timeout);

  // ICE servers the endpoint announces to an OPTIONS request (empty when it announces none).
  [[nodiscard]] Result<std::vector<IceServer>> Options();
  // Sends the offer; succeeds only with 201 Created, a Location and a non-empty SDP body.
  [[nodiscard]] Result<Answer> PostOffer(const std::string& offerSdp);
  // Ends the session at resourceUrl.
  [[nodiscard]] Status Delete(const std::string& resourceUrl);

  void Cancel() { stop_.request_stop(); }

  // The status and (clipped) text of the last response a call received; status 0 when the last
  // call got none (no connection, time-out, cancelled). Read by the thread that made the call.
  long LastStatus() const { return lastStatus_; }
  const std::string& LastBody() const { return lastBody_; }

 private:
  struct Reply;
  [[nodiscard]] Result<Reply> exchange(std::string_view method, const std::string& url,
                                       const std::string* body);
  [[nodiscard]] Result<Reply> once(std::string_view method, const std::string& url, const std::string* body,
                                   bool sendToken);

  std::string endpoint_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  std::string tokenOrigin_;
  http::Client client_;
  std::stop_source stop_;
  long lastStatus_ = 0;
  std::string lastBody_;
};

}  // namespace velto::gstreamer::whipsink
