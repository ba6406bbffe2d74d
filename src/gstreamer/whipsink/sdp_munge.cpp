/*
 * Edits SDP as plain text: each function splits it into lines and scans them, and the two that
 * change it write the lines back with CRLF endings. For an outgoing offer the session first makes
 * the bundle-only sections reachable, then adds the feedback line to that result. The split lines
 * are views into the caller's text, so that text must outlive them.
 */
#include "gstreamer/whipsink/sdp_munge.h"

#include <vector>

namespace velto::gstreamer::whipsink {
namespace {

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

// "m=<media> <port> <proto> <fmt>..." -> media, port.
bool mediaLine(std::string_view line, std::string_view& media, std::string_view& port,
               std::string_view& rest) {
  if (!line.starts_with("m=")) return false;
  line.remove_prefix(2);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  media = line.substr(0, sp1);
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  port = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Keeps its leading blank: "m=video 0 UDP/TLS/RTP/SAVPF 96" leaves " UDP/TLS/RTP/SAVPF 96", so a
  // rewritten port is followed by it directly.
  rest = line.substr(sp2);
  return true;
}

}  // namespace

std::string MakeEveryLineReachable(std::string_view sdp) {
  auto all = lines(sdp);
  std::string firstPort;
  for (auto l : all) {
    std::string_view media, port, rest;
    if (mediaLine(l, media, port, rest) && port != "0") {
      firstPort = std::string(port);
      break;
    }
  }
  std::string out;
  out.reserve(sdp.size() + 16);
  bool bundleOnly = false;  // inside a media section that was offered bundle-only
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string_view l = all[i];
    std::string_view media, port, rest;
    if (mediaLine(l, media, port, rest)) {
      bundleOnly = false;
      if (port == "0" && !firstPort.empty()) {
        // The attribute comes after its m= line, so the section is searched ahead before that line
        // is written. With a first port of 9, "m=video 0" becomes "m=video 9"; a port 0 without
        // the attribute stays as it is.
        for (std::size_t j = i + 1; j < all.size() && !all[j].starts_with("m="); ++j) {
          if (all[j] == "a=bundle-only") bundleOnly = true;
        }
      }
      if (bundleOnly) {
        out.append("m=").append(media).append(" ").append(firstPort).append(rest).append("\r\n");
        continue;
      }
    } else if (bundleOnly && l == "a=bundle-only") {
      continue;
    }
    if (l.empty() && i + 1 == all.size()) break;
    out.append(l).append("\r\n");
  }
  return out;
}

std::string AddFeedback(std::string_view sdp, int pt, std::string_view feedback) {
  auto all = lines(sdp);
  const std::string want = "a=rtcp-fb:" + std::to_string(pt) + " " + std::string(feedback);
  // The closing blank keeps payload type 9 from matching lines of 96.
  const std::string fbPrefix = "a=rtcp-fb:" + std::to_string(pt) + " ";
  const std::string mapPrefix = "a=rtpmap:" + std::to_string(pt) + " ";
  std::size_t after = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == want) return std::string(sdp);
    // An rtcp-fb line always moves the insertion point, the rtpmap only while none is set. With
    // the rtpmap at index 5 and feedback at 6 and 7, the new line follows 7.
    if (all[i].starts_with(fbPrefix) || (after == all.size() && all[i].starts_with(mapPrefix))) after = i;
  }
  // The payload type is not in this SDP, as in an offer without video, so the text goes back
  // unchanged.
  if (after == all.size()) return std::string(sdp);
  std::string out;
  out.reserve(sdp.size() + want.size() + 2);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].empty() && i + 1 == all.size()) break;
    out.append(all[i]).append("\r\n");
    if (i == after) out.append(want).append("\r\n");
  }
  return out;
}

std::string RejectedMediaLine(std::string_view sdp) {
  for (auto l : lines(sdp)) {
    std::string_view media, port, rest;
    if (mediaLine(l, media, port, rest) && port == "0") return std::string(media);
  }
  return {};
}

}  // namespace velto::gstreamer::whipsink
