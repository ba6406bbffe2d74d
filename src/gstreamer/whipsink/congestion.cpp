/*
 * Runs one step of a bitrate loop. Tick gathers a Feedback from transport-wide statistics,
 * receiver reports or both, lets the BitrateController judge it, caps the outcome with REMB and
 * writes it to the encoder. The last report's sequence number, the last REMB and the last bitrate
 * set are remembered between steps, so that repeated input is not counted twice and an unchanged
 * rate is not set again.
 */
#include "gstreamer/whipsink/congestion.h"

#include <algorithm>
#include <chrono>

GST_DEBUG_CATEGORY_EXTERN(velto_whipsink_debug);
#define GST_CAT_DEFAULT velto_whipsink_debug

namespace velto::gstreamer::whipsink {

bool CongestionControl::twccFeedback(GstElement* webrtcbin, Feedback& fb) {
  // The session is looked up until it is found and then kept for the life of this object; later
  // calls no longer consult webrtcbin. Until then the function returns false and the next Tick
  // tries again.
  if (!rtpSession_) {
    ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
    if (rtpbin) {
      GstElement* session = nullptr;
      g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &session);
      rtpSession_.reset(session);
    }
  }
  if (!rtpSession_) return false;
  GstStructure* raw = nullptr;
  g_object_get(rtpSession_.get(), "twcc-stats", &raw, nullptr);
  const StructurePtr tw(raw);
  if (!tw) return false;
  guint sentPackets = 0;
  // Before a packet is counted as sent the other figures say nothing, so fb is left untouched.
  if (!gst_structure_get_uint(tw.get(), "packets-sent", &sentPackets) || sentPackets == 0) return false;
  gdouble lossPct = 0;
  if (gst_structure_get_double(tw.get(), "packet-loss-pct", &lossPct)) fb.lossFraction = lossPct / 100.0;
  // G_MININT64 stands for "not measured yet".
  gint64 dod = 0;
  if (gst_structure_get_int64(tw.get(), "avg-delta-of-delta", &dod) && dod > -GST_SECOND && dod < GST_SECOND) {
    // Nanoseconds to milliseconds: 350000 becomes 0.35.
    fb.delayGradientMs = static_cast<double>(dod) / 1e6;
  }
  guint recv = 0;
  guint sent = 0;
  // A zero rate stays unset; the controller then skips its comparison of sent and received rates,
  // which needs both.
  if (gst_structure_get_uint(tw.get(), "bitrate-recv", &recv) && recv > 0) fb.receivedBps = recv;
  if (gst_structure_get_uint(tw.get(), "bitrate-sent", &sent) && sent > 0) fb.sentBps = sent;
  return true;
}

bool CongestionControl::reportFeedback(const GstStructure* stats, guint ssrc, bool useLoss, Feedback& fb) {
  // Receiver reports: found by SSRC, since the kind field of webrtcbin 1.22's statistics is not
  // reliable.
  struct Ctx {
    // The walk takes a plain C callback, which cannot capture, so its inputs and results travel in
    // this struct.
    guint ssrc;
    Feedback* fb;
    bool useLoss;
    gint64 lastSeq;
    bool found = false;
  } ctx{ssrc, &fb, useLoss, lastReportSeq_};
  gst_structure_foreach(
      stats,
      [](GQuark, const GValue* v, gpointer ud) -> gboolean {
        auto* c = static_cast<Ctx*>(ud);
        // TRUE moves the walk on to the next field; FALSE would end it before the wanted report is
        // reached.
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
        const GstStructure* s = gst_value_get_structure(v);
        if (!gst_structure_has_name(s, "remote-inbound-rtp")) return TRUE;
        guint have = 0;
        // An ssrc of 0 accepts a report from any source.
        if (!gst_structure_get_uint(s, "ssrc", &have) || (c->ssrc != 0 && have != c->ssrc)) return TRUE;
        gdouble rtt = 0;
        gdouble lost = 0;
        gst_structure_get_double(s, "round-trip-time", &rtt);
        gst_structure_get_double(s, "fraction-lost", &lost);
        // The statistics repeat the last report until a new one arrives; a new report names a
        // higher sequence number.
        guint seq = 0;
        const GValue* nested = gst_structure_get_value(s, "gst-rtpsource-stats");
        if (nested == nullptr || !GST_VALUE_HOLDS_STRUCTURE(nested) ||
            !gst_structure_get_uint(gst_value_get_structure(nested), "rb-exthighestseq", &seq)) {
          return TRUE;
        }
        if (static_cast<gint64>(seq) == c->lastSeq) return TRUE;
        c->lastSeq = seq;
        if (rtt > 0) c->fb->rttMs = rtt * 1000.0;
        // With transport-wide feedback negotiated, the report adds only its round-trip time, so it
        // does not overwrite the loss measured there.
        if (c->useLoss) c->fb->lossFraction = lost;
        c->found = true;
        return TRUE;
      },
      &ctx);
  lastReportSeq_ = ctx.lastSeq;
  return ctx.found;
}

void CongestionControl::Tick(const Inputs& in, GstElement* logObject) {
  Feedback fb;
  bool fresh = in.twcc && twccFeedback(in.webrtcbin, fb);
  // reportFeedback stands left of the || on purpose: the other way round, fresh transport-wide
  // feedback would short-circuit it and the round-trip time would never be read.
  if (in.stats != nullptr) fresh = reportFeedback(in.stats, in.videoSsrc, !in.twcc, fb) || fresh;
  if (fb.rttMs) rttMs_ = *fb.rttMs;
  if (!fresh && in.rembBps == lastRembBps_) return;
  lastRembBps_ = in.rembBps;
  // Without fresh feedback the estimate stands, but a new REMB still applies at once: a receiver
  // that sends only REMB reports rarely otherwise.
  guint target = fresh ? gcc_.Update(fb, std::chrono::steady_clock::now()) : gcc_.Target();
  // The cap applies to the encoder only, not to the controller's own estimate: 2000000 with a REMB
  // of 1500000 sets 1500 kbit/s.
  if (in.rembBps > 0) target = std::min(target, in.rembBps);
  const guint kbps = std::max<guint>(1, target / 1000);
  if (kbps == lastSetKbps_) return;
  g_object_set(in.encoder, "bitrate", kbps, nullptr);
  GST_DEBUG_OBJECT(logObject, "gcc: target %u kbit/s (loss %.3f gradient %.3f ms rtt %.1f ms recv %.0f remb %u)",
                   kbps, fb.lossFraction.value_or(-1), fb.delayGradientMs.value_or(0), fb.rttMs.value_or(-1),
                   fb.receivedBps.value_or(-1), in.rembBps);
  lastSetKbps_ = kbps;
}

}  // namespace velto::gstreamer::whipsink
