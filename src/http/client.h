// The program's one HTTP client (libcurl), for the platform API, downloads, the update check and
// WHIP signalling: one cookie jar in memory shared by all its requests (unless switched off),
// redirects handed back unchanged, TLS always verified (trust anchors from SSL_CERT_FILE and
// SSL_CERT_DIR when set), the proxy of the environment with only the server's own answer judged,
// no overall time limit besides the caller's Context but a connect timeout and a low-speed limit.
// Requests may run concurrently on any threads; a Client is replaced, never reset, to forget its
// cookies. Cancelling the Context wakes the request at once and aborts it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace velto::http {

// A request that moves fewer bytes than this per second, for lowSpeedTime, failed (kStalled).
inline constexpr long kLowSpeedBytes = 1024;

struct ClientOptions {
  // Trust anchors (a PEM file) in place of the system's; empty takes SSL_CERT_FILE from the
  // environment when set (a private platform, a TLS-inspecting proxy). Verification stays on.
  std::string caFile{};
  // A server that stops sending, before or after its head, fails the request after this long
  // below kLowSpeedBytes per second; a connection not made within connectTimeout fails too.
  std::chrono::seconds lowSpeedTime{30};
  std::chrono::milliseconds connectTimeout{30000};
  // Sent as User-Agent when not empty.
  std::string userAgent{};
  // Off: nothing an answer sets is ever sent back.
  bool cookies = true;
};

// A request that stalled (see ClientOptions) or whose connection could not be made in time.
inline constexpr ErrorKind kStalled{"stalled"};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Head {
  int status = 0;
  std::string statusLine;  // "403 Forbidden"
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, case-insensitive; empty when absent.
  std::string Get(std::string_view name) const;
};

// Called once with the final response head (never a proxy's answer to CONNECT, never an
// informational 1xx); an error aborts the request and is returned by Do.
using HeadFunc = std::function<Status(const Head&)>;
// Called per body chunk on the requesting thread; false ends reading early without error, an
// error aborts the request and is returned by Do.
using BodyFunc = std::function<Result<bool>(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and streams the answer through onHead and onBody. A transport failure or the end
  // of ctx is an error whose message names the method and the address without its query (a
  // signed address carries its signature there).
  Result<Head> Do(const Context& ctx, const Request& req, const HeadFunc& onHead,
                  const BodyFunc& onBody) const;

  struct Shared;

 private:
  ClientOptions opts_;
  std::string caDir_;  // SSL_CERT_DIR, read when the client is made
  std::unique_ptr<Shared> shared_;
};

}  // namespace velto::http
