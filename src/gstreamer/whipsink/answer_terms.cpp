/*
 * Turns a parsed SDP answer into one SectionTerms per media section and serves lookups on the
 * result. ReadAnswerTerms walks each section's attributes once, files them by payload type, and
 * joins rtx types to their originals after the walk, with FmtpValue reading the collected fmtp
 * text. Nothing is kept between calls; SectionFor returns a pointer into the caller's vector, so
 * it holds only while that vector lives and is not changed.
 */
#include "gstreamer/whipsink/answer_terms.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace velto::gstreamer::whipsink {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "<pt> <rest>" → pt and rest; false when the value does not start with a number.
bool ptAndRest(const char* value, int& pt, std::string_view& rest) {
  if (value == nullptr) return false;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // An RTP payload type has 7 bits, hence 0 to 127. "96 H264/90000" gives 96 and "H264/90000"; a
  // value starting with "*" has no digits and fails, leaving pt and rest untouched.
  if (end == value || n < 0 || n > 127) return false;
  pt = static_cast<int>(n);
  rest = trim(end);
  return true;
}

}  // namespace

bool SectionTerms::Carries(int pt) const {
  return std::ranges::find(pts, pt) != pts.end();
}

bool SectionTerms::Feedback(int pt, const std::string& what) const {
  auto it = feedback.find(pt);
  return it != feedback.end() && std::ranges::find(it->second, what) != it->second.end();
}

std::optional<int> SectionTerms::ExtensionId(const std::string& uri) const {
  auto it = extensions.find(uri);
  if (it == extensions.end()) return std::nullopt;
  return it->second;
}

std::vector<SectionTerms> ReadAnswerTerms(const GstSDPMessage* answer) {
  std::vector<SectionTerms> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(answer); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(answer, i);
    SectionTerms t;
    t.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    // Port 0 marks a rejected section. It still gets an entry, which keeps the result's indexes
    // equal to the answer's, but its empty pts make Carries false, so SectionFor passes over it.
    if (gst_sdp_media_get_port(m) != 0) {
      for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f)
        t.pts.push_back(std::atoi(gst_sdp_media_get_format(m, f)));
    }
    // Pairing rtx needs both the rtpmap and the fmtp line of a payload type, and these may come in
    // either order, so the names wait here until all attributes are read.
    std::map<int, std::string> encodings;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      int pt = 0;
      std::string_view rest;
      if (g_str_equal(attr->key, "rtpmap") && ptAndRest(attr->value, pt, rest)) {
        std::string enc(rest.substr(0, rest.find('/')));
        for (char& c : enc) c = g_ascii_tolower(c);
        encodings[pt] = std::move(enc);
      } else if (g_str_equal(attr->key, "fmtp") && ptAndRest(attr->value, pt, rest)) {
        t.fmtp[pt] = std::string(rest);
      } else if (g_str_equal(attr->key, "rtcp-fb") && ptAndRest(attr->value, pt, rest)) {
        t.feedback[pt].emplace_back(rest);
      } else if (g_str_equal(attr->key, "rtcp-fb") && attr->value != nullptr && attr->value[0] == '*') {
        // The wildcard is spread over the section's payload types, which must therefore be filled
        // before this loop: "* nack pli" adds "nack pli" to each.
        for (int p : t.pts) t.feedback[p].emplace_back(trim(std::string_view(attr->value + 1)));
      } else if (g_str_equal(attr->key, "extmap") && attr->value != nullptr) {
        // "<id>[/<direction>] <uri> [<attributes>]"
        std::string_view v = attr->value;
        const auto sp = v.find(' ');
        if (sp == std::string_view::npos) continue;
        // atoi stops at the slash, so "3/sendonly" gives 3; text without a number gives 0 and is
        // dropped by the range check below.
        const int id = std::atoi(std::string(v.substr(0, sp)).c_str());
        std::string_view uri = trim(v.substr(sp + 1));
        uri = uri.substr(0, uri.find(' '));
        if (id >= 1 && id <= 255) t.extensions[std::string(uri)] = id;
      }
    }
    for (auto& [pt, enc] : encodings) {
      if (enc != "rtx" || !t.Carries(pt)) continue;
      const std::string apt = FmtpValue(t.fmtp[pt], "apt");
      // With 97 as rtx and "apt=96" in its fmtp, rtxFor[96] becomes 97.
      if (!apt.empty()) t.rtxFor[std::atoi(apt.c_str())] = pt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

const SectionTerms* SectionFor(const std::vector<SectionTerms>& terms, int pt) {
  for (const auto& t : terms) {
    if (t.Carries(pt)) return &t;
  }
  return nullptr;
}

std::string FmtpValue(const std::string& params, const std::string& key) {
  std::string_view rest = params;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const auto eq = item.find('=');
    // A parameter without "=" is skipped. Only the first "=" splits, so base64 padding inside a
    // value survives.
    if (eq == std::string_view::npos) continue;
    if (g_ascii_strcasecmp(std::string(trim(item.substr(0, eq))).c_str(), key.c_str()) == 0) {
      return std::string(trim(item.substr(eq + 1)));
    }
  }
  // A missing key and a key with an empty value look the same to the caller.
  return {};
}

}  // namespace velto::gstreamer::whipsink
