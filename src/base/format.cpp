/*
 * Turns strings and durations into readable text and trims white space. Quote steps through its
 * input one UTF-8 sequence at a time and escapes what cannot be decoded or shown. FormatDuration
 * picks a unit by magnitude and leaves the decimals to a shared helper that works on integers, so
 * no floating-point rounding creeps in.
 */
#include "base/format.h"

#include <fmt/format.h>

namespace velto {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 for invalid.
std::pair<int32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and is rejected.
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text is invalid, and this check also keeps the loop below
  // from reading past it.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Writes v/10^prec with the fraction's trailing zeros (and a bare point) removed.
std::string fracString(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int k = 0; k < prec; ++k) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros: 1050000 with prec 6 leaves 50000, written as
    // 050000 and trimmed to give 1.05.
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUtf8(s, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips just the one bad byte, so a valid character right after it is still decoded.
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFFFE || cp == 0xFFFF ||
                   (cp >= 0x2028 && cp <= 0x2029)) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Signed(std::int64_t v) { return v >= 0 ? fmt::format("+{}", v) : fmt::format("{}", v); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Two's complement: the magnitude of INT64_MIN still fits an unsigned 64-bit value.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(ns) + 1) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000ULL) {
      out = fracString(u, 3) + "µs";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    // Built from the right: 3723.5 s leaves 3.5s, then 62 minutes give 2m in front, and the one
    // full hour gives 1h2m3.5s.
    out = fracString(u % 60'000'000'000ULL, 9) + "s";
    std::uint64_t mins = u / 60'000'000'000ULL;
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      const std::uint64_t hours = mins / 60;
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  // Empty or all-blank text ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace velto
