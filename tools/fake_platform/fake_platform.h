// A stand-in for the platform's share API and update host, for tests and benchmarks: real HTTP/1.1 on a loopback
// port, plain or TLS with a certificate made at start (trusted through CAFile()). It serves paged
// manifests, the access call with its cookie, signed file addresses and file bodies with ETag,
// Range and If-Range, the update manifest /app/latest.json, and has switches for the faults a real network and server produce.
// All methods are safe from any thread; the destructor stops the server and joins its threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::fake {

// File bodies are a deterministic stream of pseudo-random bytes per seed, so gigabytes need
// neither memory nor disk on the server side.
void FillContent(std::uint64_t seed, std::int64_t offset, std::span<char> out);
std::string ContentSHA256(std::uint64_t seed, std::int64_t size);  // lower-case hex
Result<std::string> FileSHA256(const std::string& path);

struct Blob {
  std::int64_t size = 0;  // bytes the server has for the file
  std::uint64_t seed = 1;
  std::string etag{};  // sent as given (with its quotes); empty: no ETag header
};

// The platform's answer to a wrong password: a 403 whose body carries the code in "error" and
// the sentence for the user in "reason", which clients prefer.
inline constexpr std::string_view kWrongPasswordCode = "share_passphrase_invalid";
inline constexpr std::string_view kWrongPasswordSentence = "That password is not right. Check it and try again.";

struct Share {
  std::vector<nlohmann::json> pages{};  // manifest pages; the server fills in "nextCursor"
  std::vector<std::string> rawPages{};  // or pages as JSON text objects (cheap for huge listings)
  bool endless = false;                 // every page names a further one
  std::string password{};               // non-empty: calls need the cookie that access sets
  nlohmann::json denial{};              // an object: every manifest request answers 403 with it
  nlohmann::json accessDenial{};        // an object: every access request answers 403 with it
  nlohmann::json wrongPassword{};       // an object: the 403 body of a wrong password (else the platform's own)
};

struct Canned {
  int status = 200;
  std::string reason{};  // of the status line
  std::string body{};
};

struct Faults {
  std::map<std::string, Canned> canned;    // path prefix → a fixed answer, before anything else
  std::string rateLimitPrefix;             // requests whose path begins with it …
  int rateLimitCount = 0;                  // … answer 429 this many times …
  std::int64_t rateLimitResetMs = 0;       // … with this "reset" (ms since the epoch)
  std::deque<std::int64_t> cutAfter;       // each file body in turn ends the connection after N bytes
  std::deque<std::int64_t> stallAfter;     // each file body in turn stops sending after N bytes (0: before
                                           // its head) and keeps the connection open
  int expireNextAddresses = 0;             // this many next signed addresses answer 403
  bool ignoreRange = false;                // answer 200 with the whole file to a Range request
  bool ignoreIfRange = false;              // honour Range even when If-Range no longer matches
  std::string redirectPrefix;              // requests whose path begins with it get a 302
  std::int64_t bytesPerSecond = 0;         // file bodies throttled to this rate; 0 is unthrottled
  std::chrono::milliseconds headDelay{0};  // wait before answering any request …
  std::string headDelayPrefix;             // … or only those whose path begins with it
  std::int64_t rangeStartsAt = -1;         // a Range request gets a 206 from this byte instead
  std::string contentEncoding;             // "gzip": file bodies are sent gzip-compressed
  bool chunked = false;                    // file bodies without Content-Length, in chunks
};

struct Logged {
  std::string method, target, cookie, range, ifRange, body;
  std::string acceptEncoding;
};

class Server {
 public:
  struct Options {
    bool tls = false;
  };
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string BaseURL() const;  // http(s)://127.0.0.1:port
  std::string CAFile() const;   // PEM of the server's certificate; empty for plain http
  int Port() const { return port_; }

  void AddShare(const std::string& token, Share share);
  void AddBlob(const std::string& id, Blob blob);
  void SetETag(const std::string& id, const std::string& etag);
  void SetBlobSize(const std::string& id, std::int64_t size);
  void WithFaults(const std::function<void(Faults&)>& change);
  // The body served at /app/latest.json, sent as it is (malformed too); without one it answers 404.
  void SetLatest(std::string body);

  std::vector<Logged> Log() const;
  // Requests whose target begins with prefix.
  int Count(std::string_view prefix) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace velto::fake
