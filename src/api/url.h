// URL parsing and escaping for links the user pastes, links the system hands over and addresses
// the platform returns. Follows the generic URL syntax leniently (what a browser address bar
// accepts), but refuses control characters, bad escapes and non-numeric ports.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::api {

struct URL {
  std::string Scheme;    // lower case; empty for a relative reference
  std::string Opaque;    // what follows "scheme:" when it does not begin with "/" (velto:open?url=…)
  std::string User;      // raw user information before "@"
  std::string Host;      // host and port as written, IPv6 brackets kept
  std::string Path;      // decoded path
  std::string RawQuery;  // without "?"
  std::string Fragment;  // decoded, without "#"
  bool HasFragment = false;

  // The host without port and without IPv6 brackets, as written (not lower-cased).
  std::string Hostname() const;
  std::string Port() const;
};

Result<URL> ParseURL(std::string_view raw);

// Decodes a query component: "%XX" escapes and "+" as a blank.
Result<std::string> QueryUnescape(std::string_view s);
// Encodes a text as a query component (blank as "+").
std::string QueryEscape(std::string_view s);
// Encodes a text as one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);

// The first value of key in a raw query ("a=1&b=2"); pairs with bad escapes are skipped.
std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key);

std::string ToLower(std::string_view s);

}  // namespace velto::api
