// The rules of the WHIP pipeline that need no running pipeline: configuration, error texts, RTP statistics, output grid and telemetry line formats.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "ingest/output_grid.h"
#include "ingest/telemetry.h"
#include "ingest/whip_config.h"
#include "gstreamer/gstreamer.h"
#include "gstreamer/whipsink/whipsink.h"
#include "ingest/whip_health.h"
#include "support/log_capture.h"

namespace velto::ingest {
namespace {

StreamMeta meta1080() {
  StreamMeta m;
  m.URL = "http://127.0.0.1:1/whip";
  m.StreamKey = "k";
  m.Source = {1920, 1080, 25, 1, 2};
  m.VideoKbps = 2500;
  m.AudioKbps = 128;
  m.AudioEnabled = true;
  return m;
}

TEST(WhipConfig, FrameRateAndKeyFrameInterval) {
  struct Case {
    int64_t num, den;
    int64_t want_num, want_den, frame_dur, key_int;
  };
  const std::vector<Case> cases = {
      {0, 0, 25, 1, 40'000'000, 50},
      {30000, 1001, 30000, 1001, 33'366'666, 59},
      {24000, 1001, 24000, 1001, 41'708'333, 47},
      {1, 3, 1, 3, 3'000'000'000, 1},
      {30, 0, 25, 1, 40'000'000, 50},
      {60, 1, 60, 1, 16'666'666, 120},
  };
  for (const auto& c : cases) {
    StreamMeta m = meta1080();
    m.Source.FpsNum = c.num;
    m.Source.FpsDen = c.den;
    const WhipConfig w = MakeWhipConfig(m);
    EXPECT_EQ(w.FpsNum, c.want_num) << c.num << "/" << c.den;
    EXPECT_EQ(w.FpsDen, c.want_den) << c.num << "/" << c.den;
    EXPECT_EQ(w.FrameDurNs, c.frame_dur) << c.num << "/" << c.den;
    EXPECT_EQ(w.KeyIntMax, c.key_int) << c.num << "/" << c.den;
  }
}

TEST(WhipConfig, BitratesPercentagesAndNames) {
  StreamMeta m = meta1080();
  m.MinBitratePct = 0;
  m.StartBitratePct = 101;
  WhipConfig w = MakeWhipConfig(m);
  EXPECT_EQ(w.MinBitratePct, 20);
  EXPECT_EQ(w.StartBitratePct, 100);
  EXPECT_EQ(w.MaxBitrate, 2'500'000);
  EXPECT_EQ(w.MinBitrate, 500'000);
  EXPECT_EQ(w.StartBitrate, 2'500'000);
  EXPECT_EQ(w.X264Kbps, 2500);
  EXPECT_EQ(w.OpusBitrate, 128'000);
  EXPECT_EQ(w.EncoderPreset, "veryfast");
  EXPECT_EQ(w.CongestionControl, "gcc");

  m.MinBitratePct = 33;
  m.StartBitratePct = 70;
  m.EncoderPreset = "ultrafast";
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"disabled", "disabled"}, {"GCC", "gcc"}, {"", "gcc"}, {"DISABLED", "gcc"}, {"bbr", "gcc"}}) {
    m.CongestionControl = in;
    w = MakeWhipConfig(m);
    EXPECT_EQ(w.CongestionControl, want) << in;
  }
  EXPECT_EQ(w.MinBitrate, 825'000);
  EXPECT_EQ(w.StartBitrate, 1'750'000);
  EXPECT_EQ(w.X264Kbps, 1750);
  EXPECT_EQ(w.EncoderPreset, "ultrafast");
  m.Source.AudioChannels = 0;
  EXPECT_EQ(MakeWhipConfig(m).AudioChannels, 2);
}

TEST(FriendlyStreamError, DecidesByDomainAndCode) {
  using gstreamer::whipsink::SignallerError;
  const GQuark signaller = gstreamer::whipsink::SignallerErrorQuark();
  struct Case {
    const char* name;
    StreamErrorCause cause;
    std::string_view text;
    bool final;
  };
  const std::vector<Case> cases = {
      {"disabled ingest", {signaller, static_cast<int>(SignallerError::Disabled), 403}, kTextIngestDisabled, true},
      {"token refused", {signaller, static_cast<int>(SignallerError::Refused), 401}, kTextRejected, false},
      {"server error", {signaller, static_cast<int>(SignallerError::Refused), 500}, kTextRejected, false},
      {"endpoint unreachable", {signaller, static_cast<int>(SignallerError::Unreachable), 0}, kTextRejected, false},
      {"unusable answer", {signaller, static_cast<int>(SignallerError::BadAnswer), 201}, kTextRejected, false},
      {"no endpoint set", {signaller, static_cast<int>(SignallerError::Settings), 0}, kTextRejected, false},
      {"ICE failed", {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, 0}, kTextConnectionError, false},
      {"encoder failed", {GST_STREAM_ERROR, GST_STREAM_ERROR_ENCODE, 0}, kTextConnectionError, false},
      // The code alone means nothing outside the signaller's domain.
      {"another domain's code 4", {GST_CORE_ERROR, static_cast<int>(SignallerError::Disabled), 403},
       kTextConnectionError, false},
  };
  for (const auto& c : cases) {
    const auto got = FriendlyStreamError(c.cause);
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.Final, c.final) << c.name;
  }
}

// The cause read back from a bus message as the sink posts it.
TEST(StreamErrorCauseOf, ReadsDomainCodeAndStatus) {
  gstreamer::EnsureInit();
  GError* err = g_error_new_literal(gstreamer::whipsink::SignallerErrorQuark(), 3, "WHIP signalling failed");
  GstStructure* details = gst_structure_new(gstreamer::whipsink::kSignallerErrorDetails,
                                            gstreamer::whipsink::kSignallerErrorStatus, G_TYPE_INT, 401, nullptr);
  GstMessage* msg = gst_message_new_error_with_details(nullptr, err, "signaller: POST: status 401", details);
  const StreamErrorCause cause = StreamErrorCauseOf(msg);
  EXPECT_EQ(cause.Domain, gstreamer::whipsink::SignallerErrorQuark());
  EXPECT_EQ(cause.Code, 3);
  EXPECT_EQ(cause.HttpStatus, 401);
  gst_message_unref(msg);
  // Without details: no status.
  msg = gst_message_new_error(nullptr, err, "webrtcbin: ICE failed");
  EXPECT_EQ(StreamErrorCauseOf(msg).HttpStatus, 0);
  gst_message_unref(msg);
  g_error_free(err);
}

TEST(RTPStatsOf, KeepsTheLargestNonZeroValuePerKey) {
  gstreamer::EnsureInit();
  const auto parse = [](const char* text) {
    GstStructure* s = gst_structure_from_string(text, nullptr);
    EXPECT_NE(s, nullptr) << text;
    return gstreamer::StructurePtr(s);
  };
  struct Case {
    const char* stats;  // the structure as text
    std::string want;
  };
  const std::vector<Case> cases = {
      {"application/x-webrtcsink-stats;", "no consumer yet"},
      // A counter of 0 never counts; a text that looks like one is no counter.
      {"s, packets-sent=(guint64)0, a=(string)\"packets-sent=5\";", "no consumer yet"},
      // Whatever type the statistics give a counter; a field ending in "-" and the key counts too.
      {"x, bitrate=(double)5.5, bitrate-sent=(guint64)900, y=(guint64)800;", "bitrate=5"},
      {"x, recv-pli-count=(uint)4, pli-count=(int)3, fir-count=(int)-2, xpli-count=(uint)9;", "pli-count=4"},
  };
  for (const auto& c : cases) {
    const auto s = parse(c.stats);
    ASSERT_TRUE(s);
    EXPECT_EQ(RTPStatsOf(s.get()), c.want) << c.stats;
  }
  EXPECT_EQ(RTPStatsOf(nullptr), "no consumer yet");

  // Two consumers' streams, nested two deep as webrtcbin's answer is: per key the largest value.
  const auto o1 = parse("outbound-rtp, packets-sent=(guint64)120, bytes-sent=(guint64)90000, pli-count=(uint)2;");
  const auto o2 = parse("outbound-rtp, packets-sent=(guint64)40, nack-count=(uint)7, fir-count=(uint)0;");
  const auto src = parse("application/x-rtp-source-stats, bitrate=(guint64)64000;");
  ASSERT_TRUE(o1 && o2 && src);
  gst_structure_set(o2.get(), "gst-rtpsource-stats", GST_TYPE_STRUCTURE, src.get(), nullptr);
  auto c1 = parse("stats;");
  auto c2 = parse("stats;");
  ASSERT_TRUE(c1 && c2);
  gst_structure_set(c1.get(), "o1", GST_TYPE_STRUCTURE, o1.get(), nullptr);
  gst_structure_set(c2.get(), "o2", GST_TYPE_STRUCTURE, o2.get(), nullptr);
  auto all = parse("application/x-webrtcsink-stats;");
  ASSERT_TRUE(all);
  gst_structure_set(all.get(), "c1", GST_TYPE_STRUCTURE, c1.get(), "c2", GST_TYPE_STRUCTURE, c2.get(), nullptr);
  EXPECT_EQ(RTPStatsOf(all.get()), "packets-sent=120 bytes-sent=90000 bitrate=64000 pli-count=2 nack-count=7");
}

TEST(OutputGrid, FirstSecondPullsBackThenTimesOnlyGrow) {
  constexpr int64_t ms = 1'000'000;
  OutputGrid g(40 * ms);
  // First frame at 500 ms: base 500 ms.
  auto s = g.Next(500 * ms, 1);
  ASSERT_TRUE(s.Pts);
  EXPECT_EQ(*s.Pts, 500 * ms);
  // Early second frame (10 ms later): the base is pulled back so that the time is not in the future.
  s = g.Next(510 * ms, 1);
  ASSERT_TRUE(s.Pts);
  EXPECT_EQ(*s.Pts, 510 * ms);
  EXPECT_LE(*s.Pts, 510 * ms);
  // The same running time again: no slot left, a drop.
  s = g.Next(510 * ms, 1);
  EXPECT_FALSE(s.Pts);
  // The refused frame did not stall the grid: a later frame gets the next slot, base 470 + 2 × 40.
  s = g.Next(700 * ms, 1);
  ASSERT_TRUE(s.Pts);
  EXPECT_EQ(*s.Pts, 550 * ms);
  // slots = 3 skips two periods.
  s = g.Next(800 * ms, 3);
  EXPECT_EQ(s.Skipped, 2);
  ASSERT_TRUE(s.Pts);
  EXPECT_EQ(*s.Pts, 470 * ms + int64_t{5} * 40 * ms);
  // Past the first second of output the base stays even for early frames.
  for (int i = 0; i < 34; ++i) ASSERT_TRUE(g.Next(2000 * ms, 1).Pts);
  const auto before = g.Next(2000 * ms, 1);
  ASSERT_TRUE(before.Pts);
  EXPECT_GT(*before.Pts, 2000 * ms);  // ahead of running time: no pull-back any more
  EXPECT_EQ(*before.Pts, 470 * ms + int64_t{40} * 40 * ms);
}

// A slot more than two periods ahead of the running time is refused and leaves the grid as it
// was. Each case starts from a grid past its first second: 30 frames on time from base B.
TEST(OutputGrid, RefusesSlotsMoreThanTwoPeriodsAhead) {
  constexpr int64_t ms = 1'000'000;
  constexpr int64_t D = 40 * ms;
  constexpr int64_t B = 500 * ms;
  struct Case {
    const char* name;
    int64_t now;  // running time of the push
    int slots;
    bool ahead;        // refused for lying ahead
    int64_t pts;       // when accepted
    int64_t skipped;   // when accepted
    int64_t nextPts;   // what the next push (at B + 32D) gets
  };
  const Case cases[] = {
      {"on time", B + 30 * D, 1, false, B + 30 * D, 0, B + 31 * D},
      {"exactly two periods early", B + 28 * D, 1, false, B + 30 * D, 0, B + 31 * D},
      {"just over two periods early", B + 28 * D - 1, 1, true, 0, 0, B + 30 * D},
      {"late", B + 40 * D, 1, false, B + 30 * D, 0, B + 31 * D},
      {"skip landing two periods ahead", B + 30 * D, 3, false, B + 32 * D, 2, B + 33 * D},
      {"skip landing three periods ahead", B + 29 * D, 3, true, 0, 0, B + 30 * D},
  };
  for (const auto& c : cases) {
    OutputGrid g(D);
    for (int64_t i = 0; i < 30; ++i) ASSERT_TRUE(g.Next(B + i * D, 1).Pts) << c.name;
    const auto s = g.Next(c.now, c.slots);
    EXPECT_EQ(s.Ahead, c.ahead) << c.name;
    EXPECT_EQ(s.Pts.has_value(), !c.ahead) << c.name;
    if (s.Pts) {
      EXPECT_EQ(*s.Pts, c.pts) << c.name;
      EXPECT_EQ(s.Skipped, c.skipped) << c.name;
    } else {
      EXPECT_EQ(s.Skipped, 0) << c.name;
    }
    // After a refusal the grid hands out the very slot it refused.
    const auto next = g.Next(B + 32 * D, 1);
    ASSERT_TRUE(next.Pts) << c.name;
    EXPECT_EQ(*next.Pts, c.nextPts) << c.name;
  }
}

// A pusher on a clock of its own that pushes every 20 ms into a 25 fps grid: frames come out one
// period apart, never more than two periods ahead of the running time, and the surplus is refused
// instead of piling up in the future.
TEST(OutputGrid, FastPusherStaysWithinTwoPeriods) {
  constexpr int64_t ms = 1'000'000;
  constexpr int64_t D = 40 * ms;
  OutputGrid g(D);
  int64_t accepted = 0, ahead = 0, last = 0, worst = 0;
  for (int64_t now = 1000 * ms; now < 11'000 * ms; now += 20 * ms) {
    const auto s = g.Next(now, 1);
    if (s.Ahead) {
      ++ahead;
      continue;
    }
    ASSERT_TRUE(s.Pts) << now / ms;
    EXPECT_GT(*s.Pts, last) << now / ms;
    // Past the first second's pull-back, exactly one period apart.
    if (now >= 2000 * ms) {
      EXPECT_EQ(*s.Pts - last, D) << now / ms;
    }
    last = *s.Pts;
    worst = std::max(worst, *s.Pts - now);
    ++accepted;
  }
  EXPECT_LE(worst, 2 * D);
  // Ten seconds of grid at 25 fps (plus the first second's pull-back and the two periods of lead).
  EXPECT_GE(accepted, 250);
  EXPECT_LE(accepted, 250 + 25 + 3);
  EXPECT_EQ(accepted + ahead, 500);
}

TEST(ContentHash, SamplesOneBytePer64KiB) {
  std::vector<uint8_t> a(3 * 65536 + 1, 7);
  const uint64_t h = ContentHash(a.data(), a.size());
  a[1] = 9;  // not sampled
  EXPECT_EQ(ContentHash(a.data(), a.size()), h);
  a[131072] = 9;  // sampled
  EXPECT_NE(ContentHash(a.data(), a.size()), h);
  EXPECT_EQ(ContentHash(a.data(), 0), 1469598103934665603ULL);
}

TEST(PipelineCounters, DifferencesRestartForEachPipeline) {
  PipelineCounters c;
  EXPECT_EQ(c.Line(static_cast<const PipelineSample*>(nullptr)),
            "uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0 gahead=0");
  PipelineSample a{7, 25, {1, 2, 3, 4, 30, 250'000, 2, 1}};
  EXPECT_EQ(c.Line(&a), "uq=25/s enc=30fps ekbps=2000 idr=2 fku=1 cfail=1 pfail=2 gdrop=3 gskip=4 gahead=0");
  a.Unique = 50;
  a.Delivery.EncFrames = 60;
  a.Delivery.EncBytes = 500'000;
  EXPECT_EQ(c.Line(&a), "uq=25/s enc=30fps ekbps=2000 idr=2 fku=1 cfail=1 pfail=2 gdrop=3 gskip=4 gahead=0");
  // A rebuilt pipeline with smaller totals: counted from 0, never negative.
  const PipelineSample b{8, 3, {0, 0, 0, 0, 4, 10'000, 1, 0}};
  EXPECT_EQ(c.Line(&b), "uq=3/s enc=4fps ekbps=80 idr=1 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0 gahead=0");
  // No pipeline in between also restarts the baseline.
  c.Line(static_cast<const PipelineSample*>(nullptr));
  EXPECT_EQ(c.Line(&b), "uq=3/s enc=4fps ekbps=80 idr=1 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0 gahead=0");
}

TEST(PipelineCounters, RTPOnlyEveryFifthCallWithAPipeline) {
  PipelineCounters c;
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(c.RTP(nullptr), "") << i;
}

TEST(TelemetryReporter, LineFormatAndPerSecondDifferences) {
  testing::LogCapture logs;
  TelemetryReporter r;
  TelemetryInput in;
  in.Source = {1920, 1080, 30000, 1001, 2};
  in.PlayMode = 1;
  in.Recv = 31;
  in.Dropped = 1;
  in.Paced = 2;
  in.Repeat = 3;
  in.QueueLen = 1;
  in.QueueCap = 8;
  r.Tick(in, nullptr);
  in.Recv = 61;
  in.PlayMode = 7;
  in.St = State::Reconnecting;
  in.TlJump = 1;
  r.Tick(in, nullptr);
  const auto lines = logs.With("telemetry: ");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(
      lines[0],
      "telemetry: src=1920x1080@30000/1001 pm=play recv=31fps drop=1/s paced=2/s rep=3/s tlb=0/s tlj=0/s "
      "queue=1/8 state=streaming vlat=0ms alat=0ms skew=+0ms uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 "
      "pfail=0 gdrop=0 gskip=0 gahead=0");
  EXPECT_EQ(
      lines[1],
      "telemetry: src=1920x1080@30000/1001 pm=? recv=30fps drop=0/s paced=0/s rep=0/s tlb=0/s tlj=1/s "
      "queue=1/8 state=reconnecting vlat=0ms alat=0ms skew=+0ms uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 "
      "pfail=0 gdrop=0 gskip=0 gahead=0");
  EXPECT_TRUE(logs.With("whip rtp:").empty());
  EXPECT_TRUE(logs.With("av:").empty());  // only with a pipeline
}

}  // namespace
}  // namespace velto::ingest
