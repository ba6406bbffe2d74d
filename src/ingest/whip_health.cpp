/*
 * Reduces GStreamer error messages and the sink's statistics to short texts. For an error,
 * StreamErrorCauseOf extracts plain values from the message and FriendlyStreamError picks the
 * user's sentence from them. For statistics, RTPStatsOf gathers the counters through
 * collectCounters and prints those above zero. Nothing is kept between calls.
 */
#include "ingest/whip_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "glib/ptr.h"
#include "gstreamer/whipsink/whipsink.h"

namespace velto::ingest {

StreamErrorText FriendlyStreamError(const StreamErrorCause& cause) {
  using gstreamer::whipsink::SignallerError;
  // The domain is compared first because a code has meaning only within its domain: the same
  // number from elsewhere must not read as a disabled ingest.
  if (cause.Domain != gstreamer::whipsink::SignallerErrorQuark()) return {std::string(kTextConnectionError), false};
  if (cause.Code == static_cast<int>(SignallerError::Disabled)) return {std::string(kTextIngestDisabled), true};
  return {std::string(kTextRejected), false};
}

StreamErrorCause StreamErrorCauseOf(GstMessage* error) {
  StreamErrorCause cause;
  GError* raw = nullptr;
  gst_message_parse_error(error, &raw, nullptr);
  // The parsed GError is a copy that has to be freed here, while the details read below stay owned
  // by the message.
  if (const glib::GErrorPtr err(raw); err != nullptr) {
    cause.Domain = err->domain;
    cause.Code = err->code;
  }
  const GstStructure* details = nullptr;
  gst_message_parse_error_details(error, &details);
  if (details != nullptr && gst_structure_has_name(details, gstreamer::whipsink::kSignallerErrorDetails)) {
    gst_structure_get_int(details, gstreamer::whipsink::kSignallerErrorStatus, &cause.HttpStatus);
  }
  return cause;
}

namespace {

constexpr std::array<std::string_view, 6> kRtpKeys = {"packets-sent", "bytes-sent", "bitrate",
                                                       "pli-count",    "nack-count", "fir-count"};

// A counter of any width the statistics give it; fractions are cut, negative values never count.
std::optional<uint64_t> counterField(const GstStructure* s, const char* field) {
  guint64 u64 = 0;
  guint u = 0;
  gint64 i64 = 0;
  gint i = 0;
  gdouble d = 0;
  // Each getter succeeds only for its exact type, hence one try per width. The limit for doubles
  // lies just below 2^64 (about 1.8447e19), beyond which the cast would be undefined.
  if (gst_structure_get_uint64(s, field, &u64)) return u64;
  if (gst_structure_get_uint(s, field, &u)) return u;
  if (gst_structure_get_int64(s, field, &i64) && i64 > 0) return static_cast<uint64_t>(i64);
  if (gst_structure_get_int(s, field, &i) && i > 0) return static_cast<uint64_t>(i);
  if (gst_structure_get_double(s, field, &d) && d >= 1 && d < 1.8e19) return static_cast<uint64_t>(d);
  return std::nullopt;
}

void collectCounters(const GstStructure* s, std::array<uint64_t, kRtpKeys.size()>& best) {
  for (gint n = 0; n < gst_structure_n_fields(s); ++n) {
    const gchar* field = gst_structure_nth_field_name(s, static_cast<guint>(n));
    const GValue* v = gst_structure_get_value(s, field);
    if (GST_VALUE_HOLDS_STRUCTURE(v)) {
      if (const GstStructure* nested = gst_value_get_structure(v); nested != nullptr) collectCounters(nested, best);
      continue;
    }
    const std::string_view name(field);
    for (size_t k = 0; k < kRtpKeys.size(); ++k) {
      const std::string_view key = kRtpKeys[k];
      // For "recv-pli-count" and the key "pli-count" the character at 14 - 9 - 1 = 4 is the "-".
      // Without that test a longer word with the same ending would match.
      const bool match = name == key || (name.size() > key.size() && name.ends_with(key) &&
                                         name[name.size() - key.size() - 1] == '-');
      if (!match) continue;
      if (auto value = counterField(s, field)) best[k] = std::max(best[k], *value);
    }
  }
}

}  // namespace

std::string RTPStatsOf(const GstStructure* stats) {
  std::array<uint64_t, kRtpKeys.size()> best{};
  if (stats != nullptr) collectCounters(stats, best);
  std::string out;
  for (size_t i = 0; i < kRtpKeys.size(); ++i) {
    // Null statistics leave all values at zero, so they too end as "no consumer yet".
    if (best[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", kRtpKeys[i], best[i]);
  }
  return out.empty() ? "no consumer yet" : out;
}

}  // namespace velto::ingest
