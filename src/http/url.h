// URLs of every request and link the program handles, parsed by GLib's GUri: links the user
// pastes, links the system hands over, addresses the platform returns, the WHIP endpoint and the
// Locations it answers with. Lenient where a browser's address bar is (the raw query is kept as
// written, relative references parse), strict where a mistake would change the target: control
// characters, bad escapes in path or fragment, non-numeric ports and hosts with blanks or
// delimiters are refused. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::http {

struct URL {
  std::string Scheme;    // lower case; empty for a relative reference
  std::string Opaque;    // what follows "scheme:" when it does not begin with "/" (velto:open?url=…)
  std::string User;      // raw user information before "@"
  std::string Host;      // host as written, IPv6 brackets kept, then ":port" when one is given
  std::string Path;      // decoded path
  std::string RawQuery;  // without "?", as written
  std::string Fragment;  // decoded, without "#"
  bool HasFragment = false;

  // The host without port and without IPv6 brackets, as written (not lower-cased).
  std::string Hostname() const;
  std::string Port() const;
  // "scheme://host:port" with the scheme's default port filled in, host lower case; what a
  // credential is bound to. Empty for anything but an absolute http(s) URL with a host.
  std::string Origin() const;
};

Result<URL> ParseURL(std::string_view raw);

// ref resolved against base (RFC 3986), both parsed as above; a redirect's or a Location's target.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// localhost, 127.0.0.0/8 and ::1 (any case).
bool IsLoopbackHost(std::string_view host);

// Decodes a query component: "%XX" escapes and "+" as a blank.
Result<std::string> QueryUnescape(std::string_view s);
// Encodes a text as a query component (blank as "+").
std::string QueryEscape(std::string_view s);
// Encodes a text as one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);

// The first value of key in a raw query ("a=1&b=2"); pairs with bad escapes are skipped.
std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key);

std::string ToLower(std::string_view s);

}  // namespace velto::http
