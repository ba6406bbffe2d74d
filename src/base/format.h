// Text helpers for formatting verbs fmt lacks: Go-style quoting (%q), always-signed integers (%+d
// with a zero printed as +0) and durations written as 5s, 1.5s, 2m0s, 1h0m0s, 250ms; and the one
// trim of white space.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// Double-quoted with Go's escapes: \a \b \f \n \r \t \v \\ \", other control bytes and invalid
// UTF-8 as \xNN, C1 controls and U+FFFE/U+FFFF as \uNNNN; printable UTF-8 is kept as is.
std::string Quote(std::string_view s);

// The integer with its sign always written: +5, -3, +0.
std::string Signed(std::int64_t v);

// A duration in Go's notation: "0s", "500ms", "1.5µs", "5s", "1.5s", "2m0s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end; a view into s.
std::string_view TrimSpace(std::string_view s);

}  // namespace velto
