/*
 * Prints per-second figures by remembering the previous running totals and logging the
 * differences. TelemetryReporter::Tick does this for the session's own counts and hands the
 * pipeline to PipelineCounters, which does the same for the encoder's. Elapsed time is not
 * measured, so the /s and fps figures are right when Tick runs once a second.
 */
#include "ingest/telemetry.h"

#include <fmt/format.h>

#include "base/format.h"
#include "logging/logging.h"

namespace velto::ingest {

PipelineSample SamplePipeline(const WhipPipeline& p) {
  return {p.Id(), p.UniquePushed(), p.DeliveryStats()};
}

std::string PipelineCounters::Line(const WhipPipeline* p) {
  if (p == nullptr) return Line(static_cast<const PipelineSample*>(nullptr));
  const PipelineSample s = SamplePipeline(*p);
  return Line(&s);
}

std::string PipelineCounters::Line(const PipelineSample* s) {
  const uint64_t id = s != nullptr ? s->Id : 0;
  // A new id, or 0 for no pipeline, drops the old baseline: the next pipeline counts from zero
  // again, and subtracting the old totals would give negative figures.
  if (id != pipeline_) {
    prev_frames_ = prev_bytes_ = prev_unique_ = 0;
    pipeline_ = id;
  }
  if (s == nullptr) return "uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0 gahead=0";
  const DeliveryCounters& d = s->Delivery;
  // 312500 more bytes since the last call print as ekbps=2500 (312500 * 8 / 1000).
  std::string line =
      fmt::format("uq={}/s enc={}fps ekbps={} idr={} fku={} cfail={} pfail={} gdrop={} gskip={} gahead={}",
                  s->Unique - prev_unique_, d.EncFrames - prev_frames_, (d.EncBytes - prev_bytes_) * 8 / 1000,
                  d.EncIdr, d.EncFku, d.CopyFail, d.PushFail, d.GridDrop, d.GridSkip, d.GridAhead);
  prev_frames_ = d.EncFrames;
  prev_bytes_ = d.EncBytes;
  prev_unique_ = s->Unique;
  return line;
}

std::string PipelineCounters::RTP(const WhipPipeline* p) {
  // Calls without a pipeline count too: if the fifth call gets null, the next text comes on the
  // tenth.
  ++rtp_calls_;
  if (p != nullptr && rtp_calls_ % 5 == 0) return p->RTPStats();
  return {};
}

std::string_view PlayModeName(int mode) {
  switch (mode) {
    case 0:
      return "stop";
    case 1:
      return "play";
    case 2:
      return "scrub";
    default:
      return "?";
  }
}

void TelemetryReporter::Tick(const TelemetryInput& in, const WhipPipeline* p) {
  AVLatencyMs lat;
  if (p != nullptr) lat = p->AVLatency();
  logging::Info(
      "telemetry: src={}x{}@{}/{} pm={} recv={}fps drop={}/s paced={}/s rep={}/s tlb={}/s tlj={}/s "
      "queue={}/{} "
      "state={} vlat={}ms alat={}ms skew={}ms {}",
      in.Source.Width, in.Source.Height, in.Source.FpsNum, in.Source.FpsDen, PlayModeName(in.PlayMode),
      in.Recv - recv_, in.Dropped - dropped_, in.Paced - paced_, in.Repeat - repeat_, in.TlBack - tl_back_,
      in.TlJump - tl_jump_, in.QueueLen, in.QueueCap, StateName(in.St), lat.Video, lat.Audio,
      Signed(lat.Skew), counters_.Line(p));
  // Stored after the line is built, since the differences above need the old totals.
  recv_ = in.Recv;
  dropped_ = in.Dropped;
  paced_ = in.Paced;
  repeat_ = in.Repeat;
  tl_back_ = in.TlBack;
  tl_jump_ = in.TlJump;

  if (const std::string rtp = counters_.RTP(p); !rtp.empty()) logging::Info("whip rtp: {}", rtp);
  if (p != nullptr) {
    logging::Debug("av: vlat={}ms alat={}ms skew={}ms videoOffset={}ms tap={} audioCh={}", lat.Video,
                   lat.Audio, Signed(lat.Skew), in.VideoOffsetMs, in.TapActive, in.AudioChannels);
  }
}

}  // namespace velto::ingest
