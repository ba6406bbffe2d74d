// Signalling helpers, SDP fixes and the bitrate controller, without media.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "connect_proxy.h"
#include "gstreamer/whipsink/answer_terms.h"
#include "gstreamer/whipsink/bitrate_controller.h"
#include "gstreamer/whipsink/encoder_settings.h"
#include "gstreamer/whipsink/late_relay.h"
#include "gstreamer/whipsink/sdp_munge.h"
#include "gstreamer/whipsink/whip_http.h"
#include "http/context.h"
#include "support/whip_endpoint.h"
#include "whip-test-endpoint/endpoint.h"

namespace wh = velto::gstreamer::whipsink;
using namespace std::chrono_literals;

TEST(WhipHttpHelpers, ParsesIceServerLinks) {
  // Four header values go in and three servers come out. The second value carries two links, so a
  // parser has to split at the comma before the next link, yet leave the semicolon and comma
  // inside the quoted credential alone. Links whose rel is "next" or "alternate" are dropped, and
  // an unquoted rel, username or credential is accepted as well.
  auto servers = wh::ParseIceServerLinks({
      R"(<stun:stun.example.net>; rel="ice-server")",
      R"(<turn:turn.example.net?transport=udp>; rel="ice-server"; username="user"; credential="my;pass, word"; )"
      R"(credential-type="password", <https://example.net/other>; rel="next")",
      R"(<turns:t.example.net:443>; rel=ice-server; username=u2; credential=c2)",
      R"(<stun:ignored.example.net>; rel="alternate")",
  });
  // A fatal check, because the lines below index the list. Order matters too, since the servers
  // are expected in the order of their links.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].url, "stun:stun.example.net");
  EXPECT_EQ(servers[1].url, "turn:turn.example.net?transport=udp");
  EXPECT_EQ(servers[1].username, "user");
  EXPECT_EQ(servers[1].credential, "my;pass, word");
  EXPECT_EQ(servers[2].url, "turns:t.example.net:443");
  EXPECT_EQ(servers[2].credential, "c2");
}

// Without a port, turn gives 3478 and turns gives 5349. Without a transport, turn means UDP and
// turns means TLS. Scheme and transport match in either case, and the brackets around an IPv6 host
// are stripped. Port 0, a port above 65535, trailing characters after the digits, an unclosed
// bracket and an empty host are errors rather than falling back to a default.
TEST(WhipHttpHelpers, ReadsTurnUris) {
  struct Case {
    const char* uri;
    const char* host;  // nullptr: refused
    int port;
    NiceRelayType type;
  } cases[] = {
      {"turn:10.0.0.1", "10.0.0.1", 3478, NICE_RELAY_TYPE_TURN_UDP},
      {"turn:relay.example.net:3479?transport=udp", "relay.example.net", 3479, NICE_RELAY_TYPE_TURN_UDP},
      {"TURN:relay.example.net?transport=TCP", "relay.example.net", 3478, NICE_RELAY_TYPE_TURN_TCP},
      {"turns:relay.example.net", "relay.example.net", 5349, NICE_RELAY_TYPE_TURN_TLS},
      {"turns:relay.example.net:443?transport=tcp", "relay.example.net", 443, NICE_RELAY_TYPE_TURN_TLS},
      {"turn:[2001:db8::1]:3480", "2001:db8::1", 3480, NICE_RELAY_TYPE_TURN_UDP},
      {"turns:relay.example.net?transport=udp", nullptr, 0, {}},  // DTLS
      {"turn:relay.example.net?transport=sctp", nullptr, 0, {}},
      {"turn:relay.example.net:0", nullptr, 0, {}},
      {"turn:relay.example.net:70000", nullptr, 0, {}},
      {"turn:relay.example.net:34x", nullptr, 0, {}},
      {"turn:[2001:db8::1", nullptr, 0, {}},
      {"turn:", nullptr, 0, {}},
      {"stun:relay.example.net", nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    auto t = wh::ParseTurnUri(c.uri);
    // A refused row has nothing more to compare, and its port and type are mere fillers. Skipping
    // here also keeps the dereferences below away from a failed result.
    if (c.host == nullptr) {
      EXPECT_FALSE(t.ok()) << c.uri;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.uri << ": " << t.error().Message();
    EXPECT_EQ(t->host, c.host) << c.uri;
    EXPECT_EQ(t->port, c.port) << c.uri;
    EXPECT_EQ(t->type, c.type) << c.uri;
  }
}

// The endpoint's links in the form of RFC 9725 read back as the server they announce, even with
// quotes and backslashes in the credential.
TEST(WhipHttpHelpers, AnnouncedIceServerLinksReadBack) {
  // Both links travel in one header value, joined by a comma, while the second credential holds a
  // comma of its own. The username holds a semicolon, so neither separator may be honoured inside
  // quotes.
  auto servers = wh::ParseIceServerLinks(
      {velto::whiptest::IceServerLink("stun:10.0.0.1:3478") + ", " +
       velto::whiptest::IceServerLink("turn:10.0.0.1:3478?transport=udp", "u;1", R"(p"a\ss, word)")});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].url, "stun:10.0.0.1:3478");
  // A link without a username reads back as an empty string, not as an error.
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[1].url, "turn:10.0.0.1:3478?transport=udp");
  EXPECT_EQ(servers[1].username, "u;1");
  EXPECT_EQ(servers[1].credential, R"(p"a\ss, word)");
}

TEST(WhipHttpHelpers, EndpointOrigins) {
  // The origin keeps the brackets and spells out the default port, so that two spellings of one
  // endpoint compare equal. The host loses the brackets.
  auto u = wh::ParseHttpUrl("https://[::1]/whip");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->origin, "https://[::1]:443");
  EXPECT_EQ(u->host, "::1");
  EXPECT_FALSE(wh::ParseHttpUrl("ftp://host/whip").ok());
  EXPECT_FALSE(wh::ParseHttpUrl("https:///whip").ok());
}

TEST(WhipHttpHelpers, ClipsServerTextToOneKibibyte) {
  // The 5000 bytes are cut to 1024. The line break sits at index 3, inside the part that survives,
  // to show that it becomes a space and the text stays on one line.
  std::string body(5000, 'x');
  body[3] = '\n';
  std::string clipped = wh::ClipBody(body);
  EXPECT_EQ(clipped.size(), 1024u);
  EXPECT_EQ(clipped[3], ' ');
}

TEST(SdpFixes, GivesBundleOnlyLinesAPortAndFindsRejectedLines) {
  std::string offer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
      "m=video 53025 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\n"
      "a=candidate:1 1 UDP 2015364095 127.0.0.1 53025 typ host\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=bundle-only\r\na=mid:audio1\r\n";
  // The audio section has port 0 and a=bundle-only. It takes over port 53025 from the video
  // section of its bundle and loses the bundle-only line, while the group and mid lines must
  // survive because they tie the two sections together.
  std::string fixed = wh::MakeEveryLineReachable(offer);
  EXPECT_NE(fixed.find("m=audio 53025 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << fixed;
  EXPECT_EQ(fixed.find("a=bundle-only"), std::string::npos);
  EXPECT_NE(fixed.find("a=group:BUNDLE video0 audio1"), std::string::npos);
  EXPECT_NE(fixed.find("a=mid:audio1\r\n"), std::string::npos);
  // An offer without bundle-only lines passes unchanged.
  EXPECT_EQ(wh::MakeEveryLineReachable(fixed), fixed);

  // A section counts as rejected by its port 0. The untouched offer therefore reports "audio", and
  // the repaired one gives an empty string, meaning none was found.
  EXPECT_EQ(wh::RejectedMediaLine(offer), "audio");
  EXPECT_EQ(wh::RejectedMediaLine(fixed), "");
}

TEST(SdpFixes, AddsFeedbackOncePerPayloadType) {
  const std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 transport-cc\r\na=rtpmap:97 rtx/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // The new line goes after the last feedback line of payload type 96 and before the rtpmap of 97,
  // so it stays with the codec it belongs to.
  const std::string withRemb = wh::AddFeedback(offer, 96, "goog-remb");
  EXPECT_NE(withRemb.find("a=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 goog-remb\r\na=rtpmap:97"), std::string::npos)
      << withRemb;
  // Adding the same feedback again must change nothing, so callers need not check first whether
  // the line is there.
  EXPECT_EQ(wh::AddFeedback(withRemb, 96, "goog-remb"), withRemb);
  EXPECT_EQ(wh::AddFeedback(offer, 100, "goog-remb"), offer) << "no such payload type";
}

// What an answer accepted, per section: an SFU-style answer that kept retransmission and only the
// transport-wide extension for video, and nothing but the codec for audio.
TEST(AnswerTerms, ReadsRetransmissionFeedbackAndExtensionsPerSection) {
  const std::string answer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 goog-remb\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1; packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:97 RTX/90000\r\na=fmtp:97 apt=96\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=rtcp-fb:* nack\r\n";
  GstSDPMessage* sdp = nullptr;
  ASSERT_EQ(gst_sdp_message_new_from_text(answer.c_str(), &sdp), GST_SDP_OK);
  const auto terms = wh::ReadAnswerTerms(sdp);
  // The message is freed before the terms are examined, so the terms have to hold their own copies
  // of the text and not pointers into the message.
  gst_sdp_message_free(sdp);
  ASSERT_EQ(terms.size(), 2u);
  // Sections are looked up by payload type: 96 leads to video and 111 to audio. A number that no
  // section lists, such as 100 below, gives a null pointer.
  const auto* video = wh::SectionFor(terms, 96);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->kind, "video");
  // The map goes from the media payload type to its retransmission type. The line "a=fmtp:97
  // apt=96" yields the entry 96 to 97, and the codec name is matched even though the answer writes
  // it in capitals.
  EXPECT_EQ(video->rtxFor.at(96), 97);
  // The answer has both "nack" and "nack pli" for this payload type, and the plain form has to be
  // found as an entry of its own.
  EXPECT_TRUE(video->Feedback(96, "nack"));
  EXPECT_TRUE(video->Feedback(96, "goog-remb"));
  EXPECT_FALSE(video->Feedback(96, "transport-cc"));
  EXPECT_EQ(video->ExtensionId("http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"), 3);
  EXPECT_FALSE(video->ExtensionId("urn:ietf:params:rtp-hdrext:sdes:mid").has_value());
  // Parameters are separated by a semicolon with or without a space after it, so the key must
  // match either way. A parameter that is absent gives an empty string.
  EXPECT_EQ(wh::FmtpValue(video->fmtp.at(96), "profile-level-id"), "42e01f");
  EXPECT_EQ(wh::FmtpValue(video->fmtp.at(96), "level-asymmetry-allowed"), "1");
  EXPECT_EQ(wh::FmtpValue(video->fmtp.at(96), "sprop-parameter-sets"), "");
  const auto* audio = wh::SectionFor(terms, 111);
  ASSERT_NE(audio, nullptr);
  EXPECT_TRUE(audio->rtxFor.empty());
  EXPECT_TRUE(audio->Feedback(111, "nack")) << "a wildcard applies to every payload type";
  EXPECT_TRUE(audio->extensions.empty());
  EXPECT_EQ(wh::SectionFor(terms, 100), nullptr);
}

// The level is the lowest one that fits frame size, macroblock rate and bitrate together. 1280x720
// is 80 x 45 = 3600 macroblocks, at 30 frames a second 108000, which is exactly the limit of level
// 3.1; 60 frames need 3.2. At 320x240 only the bitrate differs between the two rows: 500 kbit/s
// fits level 1.3, 1000 does not. An unknown size gives 40, and a stream beyond the largest level
// gives 52.
TEST(EncoderSettings, H264LevelFitsSizeRateAndBitrate) {
  struct Case {
    int w, h, num, den;
    long long kbps;
    int level;
  } cases[] = {
      {320, 240, 30, 1, 500, 13},      {320, 240, 30, 1, 1000, 20},     {640, 360, 30, 1, 1500, 30},    {1280, 720, 30, 1, 2500, 31},
      {1280, 720, 60, 1, 4000, 32},    {1920, 1080, 30, 1, 6000, 40},  {1920, 1080, 30, 1, 25000, 41},
      {1920, 1080, 60, 1, 8000, 42},   {3840, 2160, 30, 1, 20000, 51}, {1920, 1080, 30000, 1001, 6000, 40},
      {0, 0, 0, 0, 2500, 40},          {7680, 4320, 60, 1, 50000, 52},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wh::H264LevelIdc(c.w, c.h, c.num, c.den, c.kbps), c.level) << c.w << "x" << c.h << "@" << c.num;
  }
  // The level is ten times the number it is written as, and a zero after the point is left out: 31
  // becomes "3.1", 40 becomes "4".
  EXPECT_EQ(wh::H264LevelText(31), "3.1");
  EXPECT_EQ(wh::H264LevelText(40), "4");
  // The last two hex digits are the level, 0x1f = 31. The first four name the profile and its
  // constraint flags and stay the same for this profile.
  EXPECT_EQ(wh::ConstrainedBaselineProfileLevelId(31), "42c01f");
}

// --- bitrate controller ------------------------------------------------------------------------

namespace {

// Drives a controller on a simulated clock, so a minute of feedback costs no real waiting. Time
// carries over from one run to the next, as the controller expects of a clock.
struct Sim {
  wh::BitrateController c;
  wh::BitrateController::Clock::time_point t{};
  // Feeds the same report once per step and returns the last target. 1000 ms at the default step
  // makes five updates; a duration that is no multiple of the step is rounded up to the next whole
  // step.
  uint32_t run(wh::Feedback fb, std::chrono::milliseconds d, std::chrono::milliseconds step = 200ms) {
    // With a zero duration the loop does not run, and the current target is returned.
    uint32_t out = c.Target();
    for (auto elapsed = 0ms; elapsed < d; elapsed += step) {
      // The clock moves before the update, so two updates never share a time stamp.
      t += step;
      out = c.Update(fb, t);
    }
    return out;
  }
};

}  // namespace

TEST(BitrateController, ProbesSlowlyOnACleanPathUpToTheMaximum) {
  // The arguments are the minimum, the maximum and the starting rate in bit/s, in that order.
  Sim s{wh::BitrateController(100000, 4000000, 1000000)};
  // The fields are the lost fraction, the delay gradient in ms, the round trip in ms, and the
  // received and sent rates in bit/s. An empty optional means that the value was not measured.
  wh::Feedback clean{0.0, 0.0, 20.0, std::nullopt, std::nullopt};
  uint32_t after1s = s.run(clean, 1000ms);
  EXPECT_GT(after1s, 1000000u);
  EXPECT_LT(after1s, 1100000u);  // about 8 % a second, not a jump
  // At about 8 % a second, growing from 1 to 4 Mbit/s takes some 18 s, so 60 s leaves ample room.
  // Equality also shows that the target stops at the maximum.
  EXPECT_EQ(s.run(clean, 60s), 4000000u);
}

// Where the received rate is known, the cut follows it and not the old target: 0.86 x 1.5 / 3.0 =
// 0.43 allows about 1.29 Mbit/s after starting at 3. Loss alone gives no such rate, so the target
// is merely scaled down.
TEST(BitrateController, BacksOffOnLossAndQueueingButNeverBelowTheMinimum) {
  struct Case {
    const char* name;
    wh::Feedback fb;
    double maxRatio;  // target after one verdict / start
  } cases[] = {
      {"loss 20%", {0.20, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0.91},
      {"loss 5% holds", {0.05, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 1.0},
      {"queueing delay", {0.0, std::nullopt, 200.0, 1500000.0, std::nullopt}, 0.86 * 1.5 / 3.0},
      {"sending faster than the receiver gets it",
       {0.0, std::nullopt, std::nullopt, 1500000.0, 3000000.0},
       0.86 * 1.5 / 3.0},
  };
  for (auto& c : cases) {
    // Each case needs a fresh controller, or the base round trip and any earlier cut would carry
    // over into the next one.
    Sim s{wh::BitrateController(100000, 8000000, 3000000)};
    s.run({0.0, 0.0, 20.0, std::nullopt, std::nullopt}, 200ms);  // learn the base RTT
    // Read after the first update, because the clean report may already have raised the target
    // above its start.
    uint32_t before = s.c.Target();
    uint32_t after = s.run(c.fb, 400ms);
    // The extra 1 makes up for the fraction that the cast cuts off.
    EXPECT_LE(after, static_cast<uint32_t>(before * c.maxRatio) + 1) << c.name;
  }
  Sim floor{wh::BitrateController(500000, 8000000, 3000000)};
  // 150 updates at half the packets lost would push the rate far below 500000, so the result has
  // to be the minimum itself.
  EXPECT_EQ(floor.run({0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 30s), 500000u);
}

TEST(BitrateController, RisingDelayGradientCutsOnceThenHoldsWhileTheQueueDrains) {
  Sim s{wh::BitrateController(100000, 8000000, 3000000)};
  wh::Feedback rising{0.0, 2.0, std::nullopt, 1000000.0, std::nullopt};
  s.run(rising, 600ms);  // three samples to confirm
  uint32_t cut = s.c.Target();
  // The cut is 0.85 of the received 1000000 bit/s. Taken from the old target of 3000000 it would
  // be 2550000, so this also checks which rate the cut starts from.
  EXPECT_NEAR(cut, 850000u, 1000u);
  // Still overusing during the hold: no second cut yet.
  EXPECT_EQ(s.run(rising, 400ms), cut);
}

// Loss that comes without a queue: random loss below the back-off level leaves the rate alone, a
// short burst of total loss costs at most half of it and only briefly, while loss that persists
// is congestion after all.
TEST(BitrateController, LossWithoutQueueingIsNotCongestion) {
  const wh::Feedback clean{0.0, 0.0, 20.0, 2500000.0, 2500000.0};
  struct Case {
    const char* name;
    wh::Feedback fb;
    std::chrono::milliseconds lasts;
    double floorDuring;  // lowest target / start while it lasts and up to 3 s after it
    double after5s;      // lowest target / start 5 s after it ended
  } cases[] = {
      {"2 % random loss for 30 s", {0.02, 0.0, 20.0, 2450000.0, 2500000.0}, 30s, 0.9, 0.9},
      {"6 % random loss for 30 s", {0.06, 0.0, 20.0, 2350000.0, 2500000.0}, 30s, 0.9, 0.9},
      {"300 ms of total loss", {1.0, std::nullopt, std::nullopt, 0.0, 2500000.0}, 300ms, 0.5, 0.95},
      {"100 ms of total loss", {1.0, std::nullopt, std::nullopt, 0.0, 2500000.0}, 100ms, 0.5, 0.95},
  };
  for (const auto& c : cases) {
    // Start and maximum are equal, so the clean lead-in cannot raise the target and the ratios
    // below are measured from 2.5 Mbit/s.
    Sim s{wh::BitrateController(250000, 2500000, 2500000)};
    s.run(clean, 2s);
    const double start = s.c.Target();
    double lowest = start;
    // Steps of 100 ms let the shortest burst be a single report and the 300 ms one three. Taking
    // the minimum after each step catches a dip that has recovered by the end.
    for (auto t = 0ms; t < c.lasts; t += 100ms) lowest = std::min<double>(lowest, s.run(c.fb, 100ms, 100ms));
    for (auto t = 0ms; t < 3s; t += 100ms) lowest = std::min<double>(lowest, s.run(clean, 100ms, 100ms));
    EXPECT_GE(lowest, c.floorDuring * start) << c.name;
    // Three seconds of clean reports have passed, so two more reach the 5 s mark.
    EXPECT_GE(s.run(clean, 2s), c.after5s * start) << c.name;
  }
  // Bursts of total loss about every second, as on a radio link: what the receiver gets during a
  // burst falls far below what was sent, which is no queue either.
  {
    Sim s{wh::BitrateController(250000, 2500000, 2500000)};
    s.run(clean, 2s);
    double sum = 0;
    int n = 0;
    for (int burst = 0; burst < 20; ++burst) {
      sum += s.run({0.8, std::nullopt, std::nullopt, 500000.0, 2500000.0}, 100ms, 100ms);
      // One burst report and nine clean ones make up a second. Here n grows by nine and by one
      // more below, so the mean covers 200 samples, bursts included.
      for (int i = 0; i < 9; ++i, ++n) sum += s.run(clean, 100ms, 100ms);
      ++n;
    }
    EXPECT_GE(sum / n, 0.8 * 2500000) << "bursts every second";
  }
  // Total loss for 3 s is no burst: the rate goes down to what the path delivers.
  Sim s{wh::BitrateController(250000, 2500000, 2500000)};
  s.run(clean, 2s);
  // Fifteen reports in a row with nothing received must take the target below 625000 bit/s, a
  // quarter of the start.
  EXPECT_LT(s.run({1.0, std::nullopt, std::nullopt, 0.0, 2500000.0}, 3s), 2500000u / 4);
}

// A bottleneck of a given capacity in front of a receiver whose transport-wide feedback arrives
// 600 ms late (its reporting window and the round trip): while the sender exceeds the capacity a queue grows (the delay gradient and
// the RTT rise, the receiver gets only the capacity), below it the queue drains, and past 300 ms of
// queue the excess is dropped, as tc's tbf does.
struct Bottleneck {
  double capacity = 0;  // bit/s; 0 = no limit
  // After each step this lies between 0 and 300 ms worth of the capacity; without a limit it is
  // reset to 0.
  double queueBits = 0;
  std::deque<wh::Feedback> late;
  wh::Feedback Step(double sendBps, double dt) {
    // The new report goes in at the back and an older one comes out. The first three calls return
    // a clean report in its place. The fourth drops the first sample and returns the second, whose
    // 200 ms step began 600 ms before the end of the current one. Three samples then remain in the
    // list.
    late.push_back(Now(sendBps, dt));
    if (late.size() <= 3) return {0.0, 0.0, 20.0, sendBps, sendBps};
    late.pop_front();
    return late.front();
  }
  // Works out one step of the path. At 1.5 Mbit/s capacity and 4 Mbit/s sent for 0.2 s, the queue
  // would grow by 500000 bits but holds 450000. The other 50000 of 800000 are lost, 6.25 %. The
  // gradient is 9600 bits x (1/1.5M - 1/4M) = 4 ms and the round trip is 20 + 300 ms. The send
  // rate must be above zero while a limit is set, as it is a divisor.
  wh::Feedback Now(double sendBps, double dt) {
    constexpr double kPacketBits = 1200 * 8;
    if (capacity <= 0) {
      queueBits = 0;
      return {0.0, 0.0, 20.0, sendBps, sendBps};
    }
    // Decided before the queue is updated, so a step that drains the last of it still reports the
    // capacity as the received rate. When sending below capacity, the gradient then comes out
    // negative.
    const bool queued = queueBits > 0 || sendBps > capacity;
    queueBits += (sendBps - capacity) * dt;
    double lost = 0;
    if (queueBits > 0.3 * capacity) {
      lost = (queueBits - 0.3 * capacity) / (sendBps * dt);
      queueBits = 0.3 * capacity;
    }
    // Draining can overshoot: sending below capacity subtracts a fixed amount for the step, even
    // if less was queued.
    queueBits = std::max(queueBits, 0.0);
    const double gradientMs = queued ? kPacketBits * (1 / capacity - 1 / sendBps) * 1000 : 0.0;
    return {lost, gradientMs, 20.0 + queueBits / capacity * 1000, queued ? capacity : sendBps, sendBps};
  }
};

// A 1.5 Mbit/s bottleneck appears under a 4 Mbit/s stream and lifts again at any point of the
// controller's cycle beneath it: the target drops below it within a second, holds beneath it
// without a standing queue, and is back at the maximum within 10 s of the lift.
TEST(BitrateController, FollowsABottleneckDownAndIsBackAtTheMaximumWithinTenSecondsOfItsLift) {
  constexpr double kMax = 4000000;
  constexpr double kStep = 0.2;
  // Lifting the limit at many different moments hits the controller in different phases of
  // probing, cutting and holding, so recovery cannot pass by lucky timing.
  for (double liftAt = 30.0; liftAt < 42.0; liftAt += 0.8) {
    Sim s{wh::BitrateController(400000, static_cast<uint32_t>(kMax), static_cast<uint32_t>(kMax))};
    Bottleneck path;
    // Here -1 means "has not happened", which the checks for zero or more turn into a failure.
    double below = -1, sum = 0, queueMs = 0, worstQueueMs = 0, up = -1;
    int n = 0;
    // The run starts 2 s early, so the controller knows the unloaded round trip before the limit
    // appears at 0. It goes on for 15 s after the lift, so a recovery later than 10 s is still
    // told apart from none.
    for (double t = -2; t < liftAt + 15; t += kStep) {
      path.capacity = t >= 0 && t < liftAt ? 1500000 : 0;
      // This must advance by the same amount as kStep, or the queue and the controller would
      // disagree about time.
      s.t += 200ms;
      // The path is fed the target set by the previous update, since that is the rate at which
      // this step was sent.
      const double target = s.c.Update(path.Step(s.c.Target(), kStep), s.t);
      if (below < 0 && target < 1500000) below = t;
      // The first 10 s are left out so that the initial queue and cut do not count in the
      // averages.
      if (t >= 10 && t < liftAt) {
        sum += target;
        // At 1.5 Mbit/s, 1500 bits pass per millisecond, so this quotient is the queue's delay in
        // ms, 300 at most.
        queueMs += path.queueBits / 1500;
        worstQueueMs = std::max(worstQueueMs, path.queueBits / 1500);
        ++n;
      }
      if (t >= liftAt && up < 0 && target >= kMax) up = t - liftAt;
    }
    SCOPED_TRACE(fmt::format("lifted at {:.1f} s: mean {:.0f} kbit/s, mean queue {:.0f} ms (worst {:.0f})", liftAt,
                             sum / n / 1000, queueMs / n, worstQueueMs));
    EXPECT_GE(below, 0);
    EXPECT_LE(below, 1.0);
    EXPECT_LT(sum / n, 1500000);
    // The lower bound of 1.125 Mbit/s keeps a controller that merely falls to its minimum from
    // passing.
    EXPECT_GT(sum / n, 0.75 * 1500000);
    EXPECT_LT(queueMs / n, 50) << "mean queue under the limit";
    EXPECT_GE(up, 0) << "never back at the maximum";
    EXPECT_LE(up, 10.0);
  }
}

// --- HTTP client against a real server ---------------------------------------------------------

using velto::testing::StartTestEndpoint;

TEST(WhipHttpClient, RefusesPlainHttpBeyondLoopbackWithoutConnecting) {
  wh::WhipHttp c("http://192.0.2.1/whip", "secret", 1000ms);
  auto r = c.PostOffer("v=0\r\n");
  ASSERT_FALSE(r.ok());
  // The wording is checked because an attempt to connect would fail too; only the text tells a
  // refusal from that.
  EXPECT_NE(r.error().Message().find("refusing plain http"), std::string::npos) << r.error().Message();
}

TEST(WhipHttpClient, VerifiesTlsCertificates) {
  // The process number keeps test runs side by side from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("whipsink-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  velto::whiptest::Options o;
  o.tlsCert = (dir / "cert.pem").string();
  o.tlsKey = (dir / "key.pem").string();
  // The endpoint refuses each offer with a recognisable answer. A "403: nope" therefore proves
  // that the handshake succeeded and the request arrived, with no media session needed.
  o.behaviour.failStatus = 403;
  o.behaviour.failBody = "nope";
  auto ep = StartTestEndpoint(o);
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->Url().rfind("https://", 0), 0u);
  {
    wh::WhipHttp c(ep->Url(), "t", 5000ms);
    auto r = c.PostOffer("v=0\r\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("status 403"), std::string::npos)
        << "an unknown CA must not be trusted";
    // Status 0 stands for no HTTP answer at all. Together with zero posts it shows that the offer
    // was not sent before the certificate was judged.
    EXPECT_EQ(c.LastStatus(), 0);
    EXPECT_EQ(ep->GetStats().posts, 0);
  }
  // The self-signed certificate becomes its own trusted root. A new client is made below, after
  // the variable is set.
  setenv("SSL_CERT_FILE", o.tlsCert.c_str(), 1);
  {
    wh::WhipHttp c(ep->Url(), "t", 5000ms);
    auto r = c.PostOffer("v=0\r\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("status 403: nope"), std::string::npos) << r.error().Message();
    EXPECT_EQ(c.LastStatus(), 403);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // trust.
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

TEST(WhipHttpClient, FollowsRedirectsAndKeepsTheTokenOnItsOrigin) {
  velto::whiptest::Options other;
  other.behaviour.failStatus = 409;
  other.behaviour.failBody = "arrived";
  auto far = StartTestEndpoint(other);
  ASSERT_TRUE(far);
  velto::whiptest::Options home;
  home.behaviour.redirects = 1;
  // The first endpoint sends the offer on to the second one. A different port is enough to make it
  // another origin.
  home.behaviour.redirectBase = far->BaseUrl();
  auto near = StartTestEndpoint(home);
  ASSERT_TRUE(near);

  wh::WhipHttp c(near->Url(), "secret", 5000ms);
  auto r = c.PostOffer("v=0\r\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("status 409: arrived"), std::string::npos) << r.error().Message();
  EXPECT_EQ(c.LastStatus(), 409);
  ASSERT_EQ(near->GetStats().authorizations.size(), 1u);
  EXPECT_EQ(near->GetStats().authorizations[0], "Bearer secret");
  // The endpoint records an entry for a request without the header too, as an empty string. The
  // size check therefore proves that the request arrived, and the next one that it came without
  // the token.
  ASSERT_EQ(far->GetStats().authorizations.size(), 1u);
  EXPECT_EQ(far->GetStats().authorizations[0], "") << "the token leaked to another origin";

  // Same-origin hops keep it; more than ten hops is an error.
  velto::whiptest::Options loop;
  loop.behaviour.redirects = 3;
  loop.behaviour.failStatus = 418;
  auto hops = StartTestEndpoint(loop);
  ASSERT_TRUE(hops);
  wh::WhipHttp c2(hops->Url(), "secret", 5000ms);
  auto r2 = c2.PostOffer("v=0\r\n");
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().Message().find("status 418"), std::string::npos) << r2.error().Message();
  auto st = hops->GetStats();
  // The first post and three hops make four, and the path at index 3 is the last hop.
  ASSERT_EQ(st.postPaths.size(), 4u);
  EXPECT_EQ(st.postPaths[3], "/whip/hop3");
  for (auto& a : st.authorizations) EXPECT_EQ(a, "Bearer secret");

  // Eleven redirects are one more than the client follows, so the error must come from the limit
  // and not from the endpoint's 418.
  loop.behaviour.redirects = 11;
  auto endless = StartTestEndpoint(loop);
  ASSERT_TRUE(endless);
  wh::WhipHttp c3(endless->Url(), "secret", 5000ms);
  auto r3 = c3.PostOffer("v=0\r\n");
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().Message().find("more than 10 redirects"), std::string::npos) << r3.error().Message();
}

TEST(WhipHttpClient, ReadsIceServersFromTheOptionsPreflight) {
  velto::whiptest::Options o;
  o.behaviour.links = {R"(<stun:127.0.0.1:3478>; rel="ice-server")"};
  auto ep = StartTestEndpoint(o);
  ASSERT_TRUE(ep);
  wh::WhipHttp c(ep->Url(), "secret", 5000ms);
  auto servers = c.Options();
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].url, "stun:127.0.0.1:3478");
  EXPECT_EQ(ep->GetStats().options, 1);
}

// Cancel() wakes a call that waits for an answer at once, instead of at its time-out.
TEST(WhipHttpClient, CancelEndsAHangingOfferAtOnce) {
  velto::whiptest::Options o;
  o.behaviour.hang = true;
  auto ep = StartTestEndpoint(o);
  ASSERT_TRUE(ep);
  // The time-out is twice the 30 s allowed below, so a call that ends by timing out cannot pass
  // for a cancelled one.
  wh::WhipHttp c(ep->Url(), "secret", 60000ms);
  // The pause gives the offer time to reach its wait. The thread is declared after the client and
  // joins when destroyed, so the client outlives the call made on it.
  std::jthread canceller([&c] {
    std::this_thread::sleep_for(200ms);
    c.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.PostOffer("v=0\r\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(velto::http::kCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// The signaller trusts what the rest of the program trusts (a hashed SSL_CERT_DIR here) and,
// behind an office proxy, judges the endpoint's answer, never the tunnel's "200".
TEST(WhipHttpClient, SharesTheProgramsTrustAndProxy) {
  auto dir = std::filesystem::temp_directory_path() / ("whipsink-proxy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "certs");
  const std::string key = (dir / "key.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  // OpenSSL finds a certificate in a folder by a file name made of its subject hash and a number,
  // so the copy is named that way. Under its plain name it would not be found.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1 && cp " + cert + " " + (dir / "certs").string() +
      "/$(openssl x509 -hash -noout -in " + cert + ").0";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  velto::whiptest::Options o;
  o.tlsCert = cert;
  o.tlsKey = key;
  o.behaviour.failStatus = 403;
  o.behaviour.failBody = "nope";
  auto ep = StartTestEndpoint(o);
  ASSERT_TRUE(ep);
  auto proxy = velto::fake::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  setenv("https_proxy", (*proxy)->URL().c_str(), 1);
  // An exemption list inherited from the environment could cover loopback and let the request
  // bypass the proxy. Both spellings are cleared.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  {
    wh::WhipHttp c(ep->Url(), "t", 5000ms);
    auto r = c.PostOffer("v=0\r\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("status 403: nope"), std::string::npos) << r.error().Message();
  }
  unsetenv("https_proxy");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(ep->GetStats().posts, 1);
  // The answer alone would look the same over a direct connection; the tunnel count proves that
  // the proxy was used.
  EXPECT_GE((*proxy)->Tunnels(), 1);
  std::filesystem::remove_all(dir);
}
