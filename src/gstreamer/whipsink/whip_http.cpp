#include "gstreamer/whipsink/whip_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velto::gstreamer::whipsink {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxBody = 1 << 20;  // an SDP answer is a few KiB; more is not an answer

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlStr = std::unique_ptr<char, CurlFree>;

std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  CurlStr owned(out);
  return owned.get();
}

// Splits a Link header value at the commas that separate links (not those inside <> or quotes).
std::vector<std::string_view> splitLinks(std::string_view v) {
  std::vector<std::string_view> out;
  bool inAngle = false;
  bool inQuote = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (inQuote) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inQuote = false;
    } else if (c == '"') {
      inQuote = true;
    } else if (c == '<') {
      inAngle = true;
    } else if (c == '>') {
      inAngle = false;
    } else if (c == ',' && !inAngle) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(v.substr(start));
  return out;
}

}  // namespace

std::string UrlInfo::Origin() const {
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", host, v6 ? "]" : "", port);
}

Result<UrlInfo> ParseHttpUrl(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  std::string s(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) {
    return Error(fmt::format("invalid URL {:?}", s));
  }
  UrlInfo info;
  info.scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  if (info.scheme != "http" && info.scheme != "https") {
    return Error(fmt::format("unsupported URL scheme {:?}", info.scheme));
  }
  info.host = lower(urlPart(u.get(), CURLUPART_HOST));
  if (info.host.size() >= 2 && info.host.front() == '[' && info.host.back() == ']') {
    info.host = info.host.substr(1, info.host.size() - 2);
  }
  if (info.host.empty()) return Error(fmt::format("URL without host {:?}", s));
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
    CurlStr owned(port);
    info.port = std::atoi(owned.get());
  }
  return info;
}

Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  std::string b(base);
  std::string r(ref);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) {
    return Error(fmt::format("invalid URL {:?}", b));
  }
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) {
    return Error(fmt::format("invalid reference {:?}", r));
  }
  std::string out = urlPart(u.get(), CURLUPART_URL);
  if (out.empty()) return Error(fmt::format("invalid reference {:?}", r));
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::vector<IceServer> ParseIceServerLinks(const std::vector<std::string>& linkValues) {
  std::vector<IceServer> out;
  for (const auto& value : linkValues) {
    for (std::string_view link : splitLinks(value)) {
      link = trim(link);
      if (link.empty() || link.front() != '<') continue;
      auto close = link.find('>');
      if (close == std::string_view::npos) continue;
      IceServer server;
      server.url = std::string(trim(link.substr(1, close - 1)));
      bool isIce = false;
      std::string_view rest = link.substr(close + 1);
      while (!rest.empty()) {
        auto semi = rest.find(';');
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
        std::string_view param = rest;
        // The parameter ends at the next ';' outside quotes.
        bool quoted = false;
        std::size_t end = 0;
        for (; end < param.size(); ++end) {
          if (param[end] == '"')
            quoted = !quoted;
          else if (param[end] == '\\' && quoted)
            ++end;
          else if (param[end] == ';' && !quoted)
            break;
        }
        param = param.substr(0, std::min(end, param.size()));
        rest.remove_prefix(std::min(end, rest.size()));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(trim(param.substr(0, eq)));
        std::string_view raw = trim(param.substr(eq + 1));
        std::string val;
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
          raw = raw.substr(1, raw.size() - 2);
          for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            val.push_back(raw[i]);
          }
        } else {
          val = std::string(raw);
        }
        if (key == "rel") {
          std::string rels = " " + lower(val) + " ";
          isIce = rels.find(" ice-server ") != std::string::npos;
        } else if (key == "username") {
          server.username = val;
        } else if (key == "credential") {
          server.credential = val;
        }
      }
      std::string scheme = lower(server.url.substr(0, server.url.find(':')));
      if (isIce && (scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns")) {
        out.push_back(std::move(server));
      }
    }
  }
  return out;
}

std::string ClipBody(std::string_view body) {
  constexpr std::size_t kMax = 1024;
  std::string out(body.substr(0, kMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct WhipHttp::Reply {
  long status = 0;
  std::string url;  // the URL that answered (after redirects)
  std::string body;
  std::string location;
  std::vector<std::string> links;
};

WhipHttp::WhipHttp(std::string endpoint, std::string token, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), timeout_(timeout) {
  ensureCurl();
  if (auto info = ParseHttpUrl(endpoint_); info.ok()) tokenOrigin_ = info->Origin();
}

Result<WhipHttp::Reply> WhipHttp::once(std::string_view method, const std::string& url,
                                       const std::string* body, bool sendToken) {
  auto info = ParseHttpUrl(url);
  if (!info.ok()) return std::move(info).error();
  if (info->scheme == "http" && !IsLoopbackHost(info->host)) {
    return Error(fmt::format("refusing plain http to {}: only loopback endpoints may skip TLS", info->host));
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("curl_easy_init failed");
  CURL* c = curl.get();
  Reply reply;
  struct Ctx {
    Reply* reply;
    std::atomic<bool>* cancelled;
  } ctx{&reply, &cancelled_};

  std::string methodStr(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl is built with a fixed CA bundle; honour the OpenSSL variable for private CAs.
  // Read per request: nothing in the process changes the environment while streaming.
  if (const char* ca = std::getenv("SSL_CERT_FILE");
      ca != nullptr && *ca != '\0') {  // NOLINT(concurrency-mt-unsafe)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velto-whipclientsink/1.0");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body->c_str() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body != nullptr ? body->size() : 0));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodStr.c_str());
    if (method == "OPTIONS" || method == "DELETE") curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  if (method == "POST") {
    add("Content-Type: application/sdp");
    add("Accept: application/sdp");
  }
  add("Expect:");
  if (sendToken && !token_.empty()) add("Authorization: Bearer " + token_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        auto* x = static_cast<Ctx*>(ud);
        if (x->reply->body.size() + size * n > kMaxBody) return 0;
        x->reply->body.append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        auto* x = static_cast<Ctx*>(ud);
        std::string_view line(p, size * n);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name = lower(trim(line.substr(0, colon)));
          std::string_view value = trim(line.substr(colon + 1));
          if (name == "location")
            x->reply->location = std::string(value);
          else if (name == "link")
            x->reply->links.emplace_back(value);
        } else if (line.starts_with("HTTP/")) {
          // A new response (after 100 Continue) starts afresh.
          x->reply->location.clear();
          x->reply->links.clear();
        }
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(
      c, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<Ctx*>(ud)->cancelled->load() ? 1 : 0;
      });

  CURLcode rc = curl_easy_perform(c);
  if (cancelled_.load()) return Error(fmt::format("{} {}: cancelled", method, url));
  if (rc != CURLE_OK) return Error(fmt::format("{} {}: {}", method, url, curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.url = url;
  return reply;
}

Result<WhipHttp::Reply> WhipHttp::exchange(std::string_view method, const std::string& url,
                                           const std::string* body, bool followRedirects) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto info = ParseHttpUrl(current);
    if (!info.ok()) return Error::Wrap(fmt::format("{} ", method), std::move(info).error());
    // The bearer token belongs to the endpoint's origin; a redirect elsewhere never sees it.
    bool sendToken = info->Origin() == tokenOrigin_;
    lastStatus_ = 0;
    lastBody_.clear();
    auto reply = once(method, current, body, sendToken);
    if (!reply.ok()) return reply;
    lastStatus_ = reply->status;
    lastBody_ = ClipBody(reply->body);
    bool redirect = reply->status == 307 || reply->status == 308;
    if (!redirect || !followRedirects) return reply;
    if (hop + 1 > kMaxRedirects) {
      return Error(fmt::format("{} {}: more than {} redirects", method, url, kMaxRedirects));
    }
    if (reply->location.empty()) {
      return Error(fmt::format("{} {}: status {} without Location", method, current, reply->status));
    }
    auto next = ResolveUrl(current, reply->location);
    if (!next.ok())
      return Error::Wrap(fmt::format("{} {}: redirect: ", method, current), std::move(next).error());
    current = *next;
  }
}

Result<std::vector<IceServer>> WhipHttp::Options() {
  auto reply = exchange("OPTIONS", endpoint_, nullptr, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status >= 300) {
    return Error(fmt::format("OPTIONS {}: status {}", endpoint_, reply->status));
  }
  return ParseIceServerLinks(reply->links);
}

Result<Answer> WhipHttp::PostOffer(const std::string& offerSdp) {
  auto reply = exchange("POST", endpoint_, &offerSdp, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status != 201) {
    return Error(fmt::format("POST {}: status {}: {}", reply->url, reply->status, ClipBody(reply->body)));
  }
  if (reply->location.empty()) return Error(fmt::format("POST {}: 201 Created without Location", reply->url));
  auto resource = ResolveUrl(reply->url, reply->location);
  if (!resource.ok())
    return Error::Wrap(fmt::format("POST {}: Location: ", reply->url), std::move(resource).error());
  if (trim(reply->body).empty())
    return Error(fmt::format("POST {}: 201 Created without an SDP answer", reply->url));
  Answer answer;
  answer.sdp = std::move(reply->body);
  answer.resourceUrl = std::move(*resource);
  answer.iceServers = ParseIceServerLinks(reply->links);
  return answer;
}

Status WhipHttp::Delete(const std::string& resourceUrl) {
  auto reply = exchange("DELETE", resourceUrl, nullptr, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status >= 300) {
    return Error(fmt::format("DELETE {}: status {}: {}", reply->url, reply->status, ClipBody(reply->body)));
  }
  return Ok();
}

}  // namespace velto::gstreamer::whipsink
