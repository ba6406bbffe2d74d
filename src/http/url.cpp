/*
 * Parses, resolves and escapes URLs on top of GLib's GUri, adding stricter checks of its own.
 * ParseURL peels off fragment and query by hand, lets GUri split the rest, then checks the host
 * and decodes the path. Hostname, Port and Origin work from the Host text it builds, where IPv6
 * brackets tell address colons from the port's. ResolveURL runs both inputs through ParseURL
 * before GUri joins them, and the query helpers share one percent-decoder.
 */
#include "http/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <memory>

#include "base/format.h"
#include "glib/ptr.h"

namespace velto::http {
namespace {

using GStr = glib::GCharPtr;

std::string_view view(const GStr& s) {
  return s ? std::string_view(s.get()) : std::string_view{};
}

// GUri takes a blank, "@" or "\" into a host; a browser or libcurl would read such a URL
// differently (another host, or none), so it is refused rather than guessed at.
bool plainHost(std::string_view host) {
  for (const char c : host) {
    if (c == ' ' || std::string_view("\"<>\\^`{|}@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Percent-decoding of one component; fails on a bad escape (and on an escaped NUL).
Result<std::string> unescape(std::string_view s) {
  GStr out(g_uri_unescape_segment(s.data(), s.data() + s.size(), nullptr));
  if (!out) return Error(fmt::format("invalid URL escape in {}", Quote(s)));
  return std::string(out.get());
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  // "[::1]:8080" gives "::1"; cutting at the last colon would be wrong for a bracketed address
  // without a port.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  const auto close = h.rfind(']');
  const auto colon = h.rfind(':');
  // In "[::1]" the last colon lies before the bracket, so it belongs to the address and there is
  // no port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::Origin() const {
  // The scheme is compared exactly, relying on ParseURL having lower-cased it.
  if ((Scheme != "http" && Scheme != "https") || Hostname().empty()) return "";
  std::string port = Port();
  if (port.empty()) port = Scheme == "https" ? "443" : "80";
  const std::string host = ToLower(Hostname());
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", Scheme, v6 ? "[" : "", host, v6 ? "]" : "", port);
}

Result<URL> ParseURL(std::string_view raw) {
  const auto fail = [&](std::string_view why) { return Error(fmt::format("parse {}: {}", Quote(raw), why)); };
  // This also refuses NUL bytes, so the C strings handed to GLib below cannot end early.
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // Fragment and query are taken off first: the query stays as written (a bad escape in it
  // spoils only its own pair, see QueryGet) and the fragment is decoded on its own.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1));
    if (!frag) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(frag).error());
    u.Fragment = std::move(*frag);
    // Tells "x#" from "x", which both leave Fragment empty.
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // GUri needs a NUL-terminated string, which a view into raw is not.
  const std::string head(rest);
  char* scheme = nullptr;
  char* user = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  int port = -1;
  GError* rawErr = nullptr;
  // The flag leaves user information and path percent-encoded, so the path is decoded exactly
  // once, by unescape below.
  const gboolean ok = g_uri_split(head.c_str(), G_URI_FLAGS_ENCODED, &scheme, &user, &host, &port, &path,
                                  nullptr, nullptr, &rawErr);
  const glib::GErrorPtr err(rawErr);
  // Ownership is taken before the result is checked, so the strings are released on each return
  // path.
  const GStr schemeOwned(scheme), userOwned(user), hostOwned(host), pathOwned(path);
  if (!ok) return fail(err ? err->message : "invalid URL");

  u.Scheme = ToLower(view(schemeOwned));
  u.User = std::string(view(userOwned));
  // A browser reads a backslash as "/", making the user information before it the host.
  if (u.User.find('\\') != std::string::npos) return fail("invalid user information");
  if (hostOwned) {
    const std::string_view h = view(hostOwned);
    if (!plainHost(h)) return fail(fmt::format("invalid host {}", Quote(h)));
    // GUri returns the port separately and an IPv6 address without brackets, so a colon here can
    // only belong to an address.
    const bool v6 = h.find(':') != std::string_view::npos;
    u.Host = v6 ? fmt::format("[{}]", h) : std::string(h);
    if (port >= 0) u.Host += fmt::format(":{}", port);
  }
  const std::string_view p = view(pathOwned);
  // "velto:open?url=x" ends here with Opaque "open" and RawQuery "url=x"; Path stays empty and
  // Opaque is not decoded.
  if (!u.Scheme.empty() && !hostOwned && !p.starts_with('/')) {
    u.Opaque = std::string(p);
    return u;
  }
  // After decoding, an escaped "%2F" can no longer be told from a real separator.
  auto decoded = unescape(p);
  if (!decoded) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(decoded).error());
  u.Path = std::move(*decoded);
  return u;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  if (auto b = ParseURL(base); !b) return std::move(b).error();
  if (auto r = ParseURL(ref); !r) return std::move(r).error();
  const std::string b(base);
  const std::string r(ref);
  GError* rawErr = nullptr;
  GStr out(g_uri_resolve_relative(b.c_str(), r.c_str(), G_URI_FLAGS_ENCODED, &rawErr));
  const glib::GErrorPtr err(rawErr);
  if (!out)
    return Error(fmt::format("resolve {} against {}: {}", Quote(ref), Quote(base), err ? err->message : ""));
  return std::string(out.get());
}

bool IsLoopbackHost(std::string_view host) {
  // Expects an address without brackets, as Hostname returns it.
  const std::string h = ToLower(host);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string plus(s);
  // Blanks are restored before the escapes are decoded, so an escaped plus survives: "a%2Bb+c"
  // becomes "a+b c".
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return unescape(plus);
}

std::string QueryEscape(std::string_view s) {
  const GStr escaped(g_uri_escape_bytes(reinterpret_cast<const guint8*>(s.data()), s.size(), nullptr));
  // A query component writes its blanks as "+", as HTML forms do.
  std::string out;
  // A "%" in the input has already become "%25", so "%20" here can only stand for a blank: "a
  // b%20" gives "a+b%2520".
  for (std::string_view e = view(escaped); !e.empty();) {
    if (e.starts_with("%20")) {
      out.push_back('+');
      e.remove_prefix(3);
    } else {
      out.push_back(e.front());
      e.remove_prefix(1);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  // The listed characters may stand unescaped within a path segment; "a/b c" gives "a%2Fb%20c".
  const GStr escaped(g_uri_escape_bytes(reinterpret_cast<const guint8*>(s.data()), s.size(), "$&+,:;=@"));
  return std::string(view(escaped));
}

std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A semicolon is no separator, and a pair carrying one is dropped (as servers do today).
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    // Keys are compared after decoding, so "%61=1" matches the key "a".
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    // A pair without "=" has an empty value, which differs from the nullopt for a missing key.
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A bad value skips the pair even when its key matches: "a=%zz&a=2" gives "2" for "a".
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return std::nullopt;
}

}  // namespace velto::http
