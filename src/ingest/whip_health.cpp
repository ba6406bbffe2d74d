#include "ingest/whip_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <regex>

namespace velto::ingest {

StreamErrorText FriendlyStreamError(std::string_view message, std::string_view debug) {
  std::string all;
  all.reserve(debug.size() + 1 + message.size());
  all.append(debug).append(" ").append(message);
  std::transform(all.begin(), all.end(), all.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (all.find("session is disabled") != std::string::npos) return {std::string(kTextIngestDisabled), true};
  if (all.find("signaller") == std::string::npos) return {std::string(kTextConnectionError), false};
  return {std::string(kTextRejected), false};
}

bool PeerHealth::NoteState(int state, int64_t now_ns) {
  if (state == kConnected || state == kCompleted) {
    gone_.store(false);
    down_at_.store(0);
    return false;
  }
  if (state == kDisconnected) {
    int64_t expected = 0;
    return down_at_.compare_exchange_strong(expected, now_ns);
  }
  return false;
}

bool PeerHealth::Lost(int64_t now_ns) const {
  if (gone_.load()) return true;
  const int64_t down = down_at_.load();
  return down != 0 && now_ns - down > std::chrono::nanoseconds(kPeerGrace).count();
}

std::string RTPStatsFromText(std::string serialized) {
  std::erase(serialized, '\\');
  static constexpr std::array<std::string_view, 6> kKeys = {"packets-sent", "bytes-sent", "bitrate",
                                                            "pli-count",    "nack-count", "fir-count"};
  static const std::regex re(
      R"(\b(packets-sent|bytes-sent|bitrate|pli-count|nack-count|fir-count)=\([a-z0-9]+\)([0-9]+))");
  std::array<uint64_t, kKeys.size()> best{};
  for (auto it = std::sregex_iterator(serialized.begin(), serialized.end(), re); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    uint64_t v = 0;
    const std::string digits = m[2].str();
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc()) continue;
    const auto key = std::find(kKeys.begin(), kKeys.end(), m[1].str()) - kKeys.begin();
    best[static_cast<size_t>(key)] = std::max(best[static_cast<size_t>(key)], v);
  }
  std::string out;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (best[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", kKeys[i], best[i]);
  }
  return out.empty() ? "no consumer yet" : out;
}

}  // namespace velto::ingest
