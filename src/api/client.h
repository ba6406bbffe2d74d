// The HTTP client of the download engine (libcurl): one cookie jar in memory shared by all its
// requests, redirects handed back unchanged, TLS always verified, no overall time limit besides
// the caller's Context. Requests may run concurrently on any threads; a Client is replaced, never
// reset, to forget its cookies. Cancelling the Context aborts a request within about 50 ms.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/context.h"
#include "base/error.h"

namespace velto::api {

struct ClientOptions {
  // Extra trust anchors (a PEM file) in place of the system's; only tests set it, for a server
  // certificate they made themselves. Verification stays on either way.
  std::string caFile;
};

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

// Called once with the final response head; an error aborts the request and is returned by Do.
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
  std::unique_ptr<Shared> shared_;
};

}  // namespace velto::api
