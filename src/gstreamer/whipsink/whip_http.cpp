/*
 * Carries out the HTTP side of a WHIP session: an OPTIONS request that lists ICE servers, a POST
 * that trades the SDP offer for an answer, and a DELETE that ends the session. Options, PostOffer
 * and Delete go through exchange(), which follows redirects itself and calls once() for every
 * single request. The caller then judges the final status and reads the Link and Location values
 * gathered in a Reply. exchange() also records the last status and clipped body for the accessors,
 * and the requests share one stop source through which another thread can abort them.
 */
#include "gstreamer/whipsink/whip_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace velto::gstreamer::whipsink {
namespace {

// Redirects followed per call: exchange() sends at most 11 requests, the first and ten more.
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxBody = 1 << 20;  // an SDP answer is a few KiB; more is not an answer


// Splits a Link header value at the commas that separate links (not those inside <> or quotes).
std::vector<std::string_view> splitLinks(std::string_view v) {
  std::vector<std::string_view> out;
  bool inAngle = false;
  bool inQuote = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (inQuote) {
      // A backslash inside quotes hides the next character, so an escaped quote does not end the
      // string. After a trailing backslash i runs past the end and the loop stops.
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
  // The rest after the last comma is pushed even when empty; ParseIceServerLinks drops empty
  // pieces. The views point into v, which must outlive them.
  out.push_back(v.substr(start));
  return out;
}

}  // namespace

Result<UrlInfo> ParseHttpUrl(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return std::move(u).error();
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Error(fmt::format("unsupported URL scheme {}", Quote(u->Scheme)));
  }
  UrlInfo info{.scheme = u->Scheme, .host = http::ToLower(u->Hostname()), .origin = u->Origin()};
  if (info.host.empty()) return Error(fmt::format("URL without host {}", Quote(url)));
  return info;
}

std::vector<IceServer> ParseIceServerLinks(const std::vector<std::string>& linkValues) {
  std::vector<IceServer> out;
  for (const auto& value : linkValues) {
    for (std::string_view link : splitLinks(value)) {
      link = TrimSpace(link);
      if (link.empty() || link.front() != '<') continue;
      auto close = link.find('>');
      if (close == std::string_view::npos) continue;
      IceServer server;
      server.url = std::string(TrimSpace(link.substr(1, close - 1)));
      bool isIce = false;
      std::string_view rest = link.substr(close + 1);
      while (!rest.empty()) {
        // Each pass starts at a semicolon and leaves rest at the next unquoted one. For ;
        // username="a;b"; rel=ice-server the first pass takes username="a;b" whole, the second
        // takes rel.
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
        // A backslash as the last character of an unclosed quoted value moves end one past the
        // size, hence the clamps: remove_prefix beyond the size is undefined behaviour.
        param = param.substr(0, std::min(end, param.size()));
        rest.remove_prefix(std::min(end, rest.size()));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = http::ToLower(TrimSpace(param.substr(0, eq)));
        std::string_view raw = TrimSpace(param.substr(eq + 1));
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
          // rel may hold several words separated by blanks. The padding makes the search match
          // whole words: "foo ice-server" matches, "ice-server-x" does not.
          std::string rels = " " + http::ToLower(val) + " ";
          isIce = rels.find(" ice-server ") != std::string::npos;
        } else if (key == "username") {
          server.username = val;
        } else if (key == "credential") {
          server.credential = val;
        }
      }
      std::string scheme = http::ToLower(server.url.substr(0, server.url.find(':')));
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
    // Without the cast, bytes from 0x80 up are negative where char is signed and would be blanked
    // too, wiping out non-ASCII UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct WhipHttp::Reply {
  int status = 0;
  std::string url;  // the URL that answered (after redirects)
  std::string body;
  std::string location;
  std::vector<std::string> links;
};

WhipHttp::WhipHttp(std::string endpoint, std::string token, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      timeout_(timeout),
      client_({.connectTimeout = timeout, .userAgent = "velto-whipclientsink/1.0", .cookies = false}) {
  // An endpoint that does not parse is not reported here: tokenOrigin_ stays empty and the first
  // call returns the error.
  if (auto info = ParseHttpUrl(endpoint_); info.ok()) tokenOrigin_ = info->origin;
}

Result<WhipHttp::Reply> WhipHttp::once(std::string_view method, const std::string& url,
                                       const std::string* body, bool sendToken) {
  auto info = ParseHttpUrl(url);
  if (!info.ok()) return std::move(info).error();
  // Checked for each hop, so a redirect from https to plain http on another machine is refused
  // before a request goes out.
  if (info->scheme == "http" && !IsLoopbackHost(info->host)) {
    return Error(fmt::format("refusing plain http to {}: only loopback endpoints may skip TLS", info->host));
  }
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/sdp");
    req.headers.emplace_back("Accept", "application/sdp");
    req.body = body != nullptr ? *body : std::string();
  }
  if (sendToken && !token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);

  Reply reply;
  const auto onHead = [&](const http::Head& h) -> Status {
    reply.status = h.status;
    for (const auto& [name, value] : h.headers) {
      const std::string n = http::ToLower(name);
      // The first Location wins, while Link headers add up, since a server may send one header per
      // link.
      if (n == "location" && reply.location.empty()) {
        reply.location = value;
      } else if (n == "link") {
        reply.links.push_back(value);
      }
    }
    return Ok();
  };
  const auto onBody = [&](std::string_view chunk) -> Result<bool> {
    // Tested before appending, so reply.body never exceeds 1 MiB however large the chunks are.
    if (reply.body.size() + chunk.size() > kMaxBody) {
      return Error(fmt::format("{} {}: answer larger than {} bytes", method, url, kMaxBody));
    }
    reply.body.append(chunk);
    return true;
  };
  // Two things can end a request early: Cancel() through the stop token, and a deadline that
  // starts anew for each hop. stop_ is never replaced, so requests made after Cancel() start with
  // a token that is already stopped.
  const auto ctx = http::Context::WithTimeout(http::Context(stop_.get_token()), timeout_);
  auto head = client_.Do(ctx, req, onHead, onBody);
  if (!head.ok()) {
    if (head.error().Is(http::kDeadlineExceeded)) {
      return Error::WrapWith(fmt::format("{} {}: Timeout after {}", method, url, FormatDuration(timeout_)),
                             std::move(head).error());
    }
    return std::move(head).error();
  }
  reply.url = url;
  return reply;
}

// Follows only 307 and 308, which require the same method and body to be sent again. A 301, 302 or
// 303 comes back as an ordinary reply, and the callers turn it into an error.
Result<WhipHttp::Reply> WhipHttp::exchange(std::string_view method, const std::string& url,
                                           const std::string* body) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto info = ParseHttpUrl(current);
    if (!info.ok()) return Error::Wrap(fmt::format("{} ", method), std::move(info).error());
    // The bearer token belongs to the endpoint's origin; a redirect elsewhere never sees it.
    const bool sendToken = info->origin == tokenOrigin_;
    // Cleared before each request, so a hop without a response leaves status 0 and not the 307 of
    // the hop before.
    lastStatus_ = 0;
    lastBody_.clear();
    auto reply = once(method, current, body, sendToken);
    if (!reply.ok()) return reply;
    lastStatus_ = reply->status;
    lastBody_ = ClipBody(reply->body);
    const bool redirect = reply->status == 307 || reply->status == 308;
    if (!redirect) return reply;
    // hop counts the redirects already followed: at hop 9 the tenth is still followed, at hop 10
    // another one is an error.
    if (hop + 1 > kMaxRedirects) {
      return Error(fmt::format("{} {}: more than {} redirects", method, url, kMaxRedirects));
    }
    if (reply->location.empty()) {
      return Error(fmt::format("{} {}: status {} without Location", method, current, reply->status));
    }
    auto next = http::ResolveURL(current, reply->location);
    if (!next.ok())
      return Error::Wrap(fmt::format("{} {}: redirect: ", method, current), std::move(next).error());
    current = *next;
  }
}

Result<std::vector<IceServer>> WhipHttp::Options() {
  auto reply = exchange("OPTIONS", endpoint_, nullptr);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status >= 300) {
    return Error(fmt::format("OPTIONS {}: status {}", endpoint_, reply->status));
  }
  return ParseIceServerLinks(reply->links);
}

Result<Answer> WhipHttp::PostOffer(const std::string& offerSdp) {
  auto reply = exchange("POST", endpoint_, &offerSdp);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status != 201) {
    return Error(fmt::format("POST {}: status {}: {}", reply->url, reply->status, ClipBody(reply->body)));
  }
  if (reply->location.empty()) return Error(fmt::format("POST {}: 201 Created without Location", reply->url));
  // A relative Location counts from the URL that answered. Resolved against endpoint_, it would
  // send the later DELETE to the wrong place after a redirect to another host.
  auto resource = http::ResolveURL(reply->url, reply->location);
  if (!resource.ok())
    return Error::Wrap(fmt::format("POST {}: Location: ", reply->url), std::move(resource).error());
  if (TrimSpace(reply->body).empty())
    return Error(fmt::format("POST {}: 201 Created without an SDP answer", reply->url));
  Answer answer;
  answer.sdp = std::move(reply->body);
  answer.resourceUrl = std::move(*resource);
  answer.iceServers = ParseIceServerLinks(reply->links);
  return answer;
}

// Expects the absolute URL from Answer::resourceUrl; the token goes along only if that URL has the
// endpoint's origin. A status outside 2xx is an error, even a 404 for a session that is already
// gone.
Status WhipHttp::Delete(const std::string& resourceUrl) {
  auto reply = exchange("DELETE", resourceUrl, nullptr);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status < 200 || reply->status >= 300) {
    return Error(fmt::format("DELETE {}: status {}: {}", reply->url, reply->status, ClipBody(reply->body)));
  }
  return Ok();
}

}  // namespace velto::gstreamer::whipsink
