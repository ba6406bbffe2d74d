// The rules of the WHIP pipeline that need no running pipeline: configuration, launch description,
// error texts, peer grace, RTP statistics, output grid and telemetry line formats.
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "ingest/output_grid.h"
#include "ingest/telemetry.h"
#include "ingest/whip_config.h"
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

TEST(WhipLaunchDescription, ExactTextWithAndWithoutAudio) {
  StreamMeta m = meta1080();
  m.Source.AudioChannels = 0;
  EXPECT_EQ(
      WhipLaunchDescription(MakeWhipConfig(m)),
      "whipclientsink name=ws congestion-control=gcc max-bitrate=2500000 min-bitrate=500000 "
      "start-bitrate=2500000 video-caps=video/x-h264 appsrc name=vsrc is-live=true do-timestamp=false "
      "format=time block=false caps=\"video/x-raw,format=BGRA,width=1920,height=1080,framerate=25/1\" ! "
      "queue max-size-buffers=4 max-size-bytes=0 max-size-time=0 leaky=downstream ! ws. audiomixer "
      "name=amix ! ws. audiotestsrc is-live=true wave=silence ! audioconvert ! amix. appsrc name=asrc "
      "is-live=true do-timestamp=true format=time block=false "
      "caps=\"audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved\" ! queue "
      "max-size-buffers=8 leaky=downstream ! audioconvert ! audioresample ! amix.");
  m.AudioEnabled = false;
  m.Source.FpsNum = 0;
  const std::string d = WhipLaunchDescription(MakeWhipConfig(m));
  EXPECT_TRUE(d.ends_with("leaky=downstream ! ws. ")) << d;
  EXPECT_EQ(d.find("amix"), std::string::npos);
  EXPECT_EQ(d.find("asrc"), std::string::npos);
  EXPECT_EQ(d.find("audiotestsrc"), std::string::npos);
  EXPECT_NE(d.find("framerate=25/1"), std::string::npos);
}

TEST(FriendlyStreamError, MapsServerAndConnectionFailures) {
  struct Case {
    std::string message, debug;
    std::string_view text;
    bool final;
  };
  const std::vector<Case> cases = {
      {"Could not connect", "signaller: POST answered 403: Session Is DISABLED", kTextIngestDisabled, true},
      {"This SESSION is disabled now", "", kTextIngestDisabled, true},
      {"ICE failed", "webrtcbin: connection failed", kTextConnectionError, false},
      {"WHIP offer refused", "Signaller: POST answered 401: bad token", kTextRejected, false},
  };
  for (const auto& c : cases) {
    const auto got = FriendlyStreamError(c.message, c.debug);
    EXPECT_EQ(got.Text, c.text) << c.message;
    EXPECT_EQ(got.Final, c.final) << c.message;
  }
}

TEST(PeerHealth, DisconnectGetsFiveSecondsOfGrace) {
  constexpr int64_t s = 1'000'000'000;
  PeerHealth p;
  EXPECT_FALSE(p.Lost(0));
  EXPECT_TRUE(p.NoteState(PeerHealth::kDisconnected, 100 * s));
  EXPECT_FALSE(p.NoteState(PeerHealth::kDisconnected, 102 * s));  // the first disconnect time wins
  EXPECT_FALSE(p.Lost(105 * s));                                  // exactly 5 s: still in grace
  EXPECT_TRUE(p.Lost(105 * s + 100'000'000));                     // 5.1 s
  EXPECT_FALSE(p.NoteState(PeerHealth::kConnected, 106 * s));
  EXPECT_FALSE(p.Lost(200 * s));
  // Reconnected within the grace: healthy.
  EXPECT_TRUE(p.NoteState(PeerHealth::kDisconnected, 300 * s));
  p.NoteState(PeerHealth::kCompleted, 303 * s);
  EXPECT_FALSE(p.Lost(310 * s));
  // Other states change nothing; a removed session is lost at once until the peer is back.
  p.NoteState(1, 311 * s);
  p.NoteState(4, 311 * s);
  EXPECT_FALSE(p.Lost(400 * s));
  p.NoteGone();
  EXPECT_TRUE(p.Lost(400 * s));
  p.NoteState(PeerHealth::kConnected, 401 * s);
  EXPECT_FALSE(p.Lost(401 * s));
}

TEST(RTPStatsFromText, KeepsTheLargestNonZeroValuePerKey) {
  EXPECT_EQ(RTPStatsFromText("application/x-webrtcsink-stats;"), "no consumer yet");
  EXPECT_EQ(RTPStatsFromText("s, a=\"x\\,\\ packets-sent\\=\\(guint64\\)0\\;\";"), "no consumer yet");
  const std::string nested =
      "application/x-webrtcsink-stats, c1=(structure)\"stats\\,\\ "
      "o1\\=\\(structure\\)\\\"outbound\\\\\\,\\\\\\ "
      "packets-sent\\\\\\=\\\\\\(guint64\\\\\\)120\\\\\\,\\\\\\ "
      "bytes-sent\\\\\\=\\\\\\(guint64\\\\\\)90000\\\\\\,"
      "\\\\\\ pli-count\\\\\\=\\\\\\(guint\\\\\\)2\\\\\\;\\\"\\,\\ "
      "o2\\=\\(structure\\)\\\"outbound\\\\\\,\\\\\\ "
      "packets-sent\\\\\\=\\\\\\(guint64\\\\\\)40\\\\\\,\\\\\\ nack-count\\\\\\=\\\\\\(guint\\\\\\)7\\\\\\,"
      "\\\\\\ fir-count\\\\\\=\\\\\\(guint\\\\\\)0\\\\\\;\\\"\\;\";";
  EXPECT_EQ(RTPStatsFromText(nested), "packets-sent=120 bytes-sent=90000 pli-count=2 nack-count=7");
  // The largest value wins whatever type the statistics give it.
  EXPECT_EQ(RTPStatsFromText("x, bitrate=(double)5, bitrate=(guint64)800;"), "bitrate=800");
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
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(g.Next(2000 * ms, 1).Pts);
  const auto before = g.Next(2000 * ms, 1);
  ASSERT_TRUE(before.Pts);
  EXPECT_GT(*before.Pts, 2000 * ms);  // ahead of running time: no pull-back any more
  EXPECT_EQ(*before.Pts, 470 * ms + int64_t{46} * 40 * ms);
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
            "uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0");
  PipelineSample a{7, 25, {1, 2, 3, 4, 30, 250'000, 2, 1}};
  EXPECT_EQ(c.Line(&a), "uq=25/s enc=30fps ekbps=2000 idr=2 fku=1 cfail=1 pfail=2 gdrop=3 gskip=4");
  a.Unique = 50;
  a.Delivery.EncFrames = 60;
  a.Delivery.EncBytes = 500'000;
  EXPECT_EQ(c.Line(&a), "uq=25/s enc=30fps ekbps=2000 idr=2 fku=1 cfail=1 pfail=2 gdrop=3 gskip=4");
  // A rebuilt pipeline with smaller totals: counted from 0, never negative.
  const PipelineSample b{8, 3, {0, 0, 0, 0, 4, 10'000, 1, 0}};
  EXPECT_EQ(c.Line(&b), "uq=3/s enc=4fps ekbps=80 idr=1 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0");
  // No pipeline in between also restarts the baseline.
  c.Line(static_cast<const PipelineSample*>(nullptr));
  EXPECT_EQ(c.Line(&b), "uq=3/s enc=4fps ekbps=80 idr=1 fku=0 cfail=0 pfail=0 gdrop=0 gskip=0");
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
      "pfail=0 gdrop=0 gskip=0");
  EXPECT_EQ(
      lines[1],
      "telemetry: src=1920x1080@30000/1001 pm=? recv=30fps drop=0/s paced=0/s rep=0/s tlb=0/s tlj=1/s "
      "queue=1/8 state=reconnecting vlat=0ms alat=0ms skew=+0ms uq=0/s enc=0fps ekbps=0 idr=0 fku=0 cfail=0 "
      "pfail=0 gdrop=0 gskip=0");
  EXPECT_TRUE(logs.With("whip rtp:").empty());
  EXPECT_TRUE(logs.With("av:").empty());  // only with a pipeline
}

}  // namespace
}  // namespace velto::ingest
