// What the endpoint's answer accepted for each media section: the payload types with their
// retransmission partners, the RTCP feedback kinds and the header extensions by id. The session
// reads it once the answer arrives and sends only what was agreed. Pure functions, any thread.
#pragma once

#include <gst/sdp/sdp.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::gstreamer::whipsink {

struct SectionTerms {
  std::string kind;                                  // "video", "audio"
  std::vector<int> pts;                              // accepted payload types, in the answer's order
  std::map<int, int> rtxFor;                         // original payload type → its rtx payload type
  std::map<int, std::vector<std::string>> feedback;  // payload type → "nack", "nack pli", "goog-remb", ...
  std::map<std::string, int> extensions;             // header extension URI → id
  std::map<int, std::string> fmtp;                   // payload type → its format parameters

  bool Carries(int pt) const;
  bool Feedback(int pt, const std::string& what) const;
  std::optional<int> ExtensionId(const std::string& uri) const;
};

// One entry per media section, in the answer's order.
std::vector<SectionTerms> ReadAnswerTerms(const GstSDPMessage* answer);

// The section that carries payload type pt, or null.
const SectionTerms* SectionFor(const std::vector<SectionTerms>& terms, int pt);

// The value of key in an a=fmtp parameter list ("packetization-mode=1;profile-level-id=42e01f"),
// or an empty text.
std::string FmtpValue(const std::string& params, const std::string& key);

}  // namespace velto::gstreamer::whipsink
