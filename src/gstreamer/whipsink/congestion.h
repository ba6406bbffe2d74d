// The video bitrate of one session: folds what the receiver reports into a BitrateController and
// sets the encoder's "bitrate" when the target moved. Feedback comes from the RTP session's
// transport-wide statistics when the answer negotiated them, else from the receiver reports in
// webrtcbin's statistics (found by the video SSRC). A receiver's REMB caps the target: the encoder
// gets the smaller of the controller's estimate and the receiver's latest REMB.
// Not thread-safe: the session's worker thread owns it and calls Tick.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/bitrate_controller.h"

namespace velto::gstreamer::whipsink {

class CongestionControl {
 public:
  CongestionControl(guint minBps, guint maxBps, guint startBps) : gcc_(minBps, maxBps, startBps) {}

  struct Inputs {
    GstElement* encoder = nullptr;    // the video encoder (x264enc)
    GstElement* webrtcbin = nullptr;  // for its RTP session's transport-wide statistics
    bool twcc = false;                // the answer negotiated transport-wide feedback
    const GstStructure* stats = nullptr;  // webrtcbin's get-stats answer, when new since the last Tick
    guint videoSsrc = 0;
    guint rembBps = 0;  // the receiver's latest REMB; 0 when it sent none
  };
  // One control step; logObject names the element in the debug log.
  void Tick(const Inputs& in, GstElement* logObject);
  // The round-trip time of the last receiver report, 0 before the first.
  double RttMs() const { return rttMs_; }

 private:
  bool twccFeedback(GstElement* webrtcbin, Feedback& fb);
  bool reportFeedback(const GstStructure* stats, guint ssrc, bool useLoss, Feedback& fb);

  BitrateController gcc_;
  guint lastSetKbps_ = 0;
  // Identity of the last receiver report used: its extended highest sequence number.
  gint64 lastReportSeq_ = -1;
  double rttMs_ = 0;
  guint lastRembBps_ = 0;
  ObjectPtr<GstElement> rtpSession_;
};

}  // namespace velto::gstreamer::whipsink
