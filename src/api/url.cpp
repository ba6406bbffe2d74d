/*
 * Splits a URL into its parts and converts text to and from percent escapes. ParseURL cuts pieces
 * off one view in a fixed order, fragment, scheme, query, then authority and path, and that order
 * decides which delimiter wins. Host, path and fragment are decoded on the way, while the query
 * stays raw so that QueryGet can split it at "&" before an escaped "&" turns into a real one.
 * Failures come back as error values, which ParseURL prefixes with the quoted input.
 */
#include "api/url.h"

#include <fmt/format.h>

#include <cctype>

#include "base/format.h"

namespace velto::api {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Characters a host may carry as written: unreserved, sub-delims, ":" and brackets for IPv6,
// and "%" for zone identifiers and escapes. Bytes from 0x80 up are international names.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two characters behind "%". In "ab%4", i is 2 and the size is 4, so 4 >= 4
      // refuses it and the message quotes "%4".
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        const std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Error(fmt::format("invalid URL escape {}", Quote(bad)));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/". Skipping both digits means the output
      // is not decoded again: "%2541" gives "%41", not "A".
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The scheme when raw begins with one ("https:"), else empty; an empty scheme before ":" fails.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      // The remainder is a view into raw, not a copy. "localhost:8080" takes this way too: its
      // scheme becomes "localhost" and ParseURL stores "8080" as Opaque, leaving Host empty.
      return std::pair<std::string, std::string_view>{ToLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Looks at digits only, not at the number's range, and accepts an empty text, so "host:" parses
// and its Port() is "".
bool validPort(std::string_view port) {
  for (const char c : port) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) {
      return Error(fmt::format("invalid port {} after host", Quote(rest)));
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) {
      return Error(fmt::format("invalid port {} after host", Quote(host.substr(colon))));
    }
  }
  for (const char c : host) {
    if (!hostChar(c))
      return Error(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
  }
  return unescape(host, false);
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bracket test comes first because an IPv6 address has colons of its own: "[::1]:8080" has its
// "]" at 4, so substr(1, 3) gives "::1". Without brackets the last colon ends the name.
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return "";
    return std::string(h.substr(close + 2));
  }
  const auto colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error(fmt::format("parse {}: invalid control character in URL", Quote(raw)));
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so a "?" or "/" behind "#" stays part of it. HasFragment tells "x#",
  // with an empty fragment, from "x".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(frag).error());
    u.Fragment = std::move(*frag);
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  auto scheme = splitScheme(rest);
  if (!scheme) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(scheme).error());
  u.Scheme = std::move(scheme->first);
  rest = scheme->second;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // Reached without a scheme: "a/b:c" passes because its slash at 1 comes before the colon at 3,
    // while "1a:b" is refused.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error(fmt::format("parse {}: first path segment in URL cannot contain colon", Quote(raw)));
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(host).error());
    u.Host = std::move(*host);
  }
  auto path = unescape(rest, false);
  if (!path) return Error::Wrap(fmt::format("parse {}: ", Quote(raw)), std::move(path).error());
  u.Path = std::move(*path);
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, true);
}

namespace {
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const bool unreserved = isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // "+" may stay as it is in a path because path decoding does not turn it into a blank; in a
    // query it has to become "%2B".
    const bool pathSafe = !query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                                     c == '=' || c == '@');
    if (unreserved || pathSafe) {
      out.push_back(c);
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) {
  return escape(s, true);
}
std::string PathEscape(std::string_view s) {
  return escape(s, false);
}

// Walks the pairs from the left and returns at the first whose decoded name equals key, so key is
// given unescaped. For "a=%zz&a=1" and key "a" the first pair is skipped and the answer is "1".
std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Advancing here, before the first continue, makes skipped pairs count as consumed; otherwise
    // the loop would not end.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A semicolon is no separator, and a pair carrying one is dropped (as servers do today).
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    // A name without "=" has the empty value, so "a&b=2" answers "" for "a", not nullopt.
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return std::nullopt;
}

}  // namespace velto::api
