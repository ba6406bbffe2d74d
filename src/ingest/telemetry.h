// Stream telemetry: once a second a session logs how frames flowed through every stage, and every
// fifth second the sink's RTP counters. PipelineCounters turns one pipeline's running totals into
// per-call differences and follows pipeline changes by itself. Both belong to one telemetry task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ingest/source_format.h"
#include "ingest/state.h"
#include "ingest/whip_pipeline.h"

namespace velto::ingest {

// One pipeline's counters as telemetry reads them.
struct PipelineSample {
  uint64_t Id = 0;  // WhipPipeline::Id
  int64_t Unique = 0;
  DeliveryCounters Delivery;
};
PipelineSample SamplePipeline(const WhipPipeline& p);

class PipelineCounters {
 public:
  // "uq=%d/s enc=%dfps ekbps=%d idr=%d fku=%d cfail=%d pfail=%d gdrop=%d gskip=%d gahead=%d": unique frames,
  // encoded frames and kbit since the previous call (from 0 for a pipeline not seen before), then
  // the pipeline's totals. All zero without a pipeline.
  std::string Line(const WhipPipeline* p);
  std::string Line(const PipelineSample* sample);
  // The pipeline's RTPStats on every fifth call when a pipeline is given, else an empty text.
  std::string RTP(const WhipPipeline* p);

 private:
  int64_t prev_frames_ = 0;
  int64_t prev_bytes_ = 0;
  int64_t prev_unique_ = 0;
  int64_t rtp_calls_ = 0;
  uint64_t pipeline_ = 0;  // Id of the pipeline the previous values belong to; 0 for none
};

// What a session hands its telemetry task each second: running totals and current values.
struct TelemetryInput {
  int64_t Recv = 0, Dropped = 0, Paced = 0, Repeat = 0, TlBack = 0, TlJump = 0;  // totals so far
  int64_t QueueLen = 0, QueueCap = 0;
  SourceFormat Source;
  int PlayMode = 0;  // 0 stop, 1 play, 2 scrub
  State St = State::Streaming;
  int32_t VideoOffsetMs = 0;
  bool TapActive = false;
  int64_t AudioChannels = 2;
};

// One telemetry task's memory between ticks.
class TelemetryReporter {
 public:
  // Logs the "telemetry:" line for this second, then "whip rtp:" every fifth tick with a pipeline
  // and, with debug logging on and a pipeline, the "av:" line. p may be null (during a reconnect).
  void Tick(const TelemetryInput& in, const WhipPipeline* p);

 private:
  int64_t recv_ = 0, dropped_ = 0, paced_ = 0, repeat_ = 0, tl_back_ = 0, tl_jump_ = 0;
  PipelineCounters counters_;
};

// "stop", "play", "scrub" or "?".
std::string_view PlayModeName(int mode);

}  // namespace velto::ingest
