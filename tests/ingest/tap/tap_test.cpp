// The process tap against a private PulseAudio: which process's sound it records, how it follows
// the host's streams, and its refusals.
#include "ingest/tap/tap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ingest/channel/link_fixture.h"
#include "ingest/frames/monotonic.h"
#include "ingest/tap/pulse_fixture.h"
#include "support/child.h"
#include "support/scoped_env.h"

namespace velto::ingest::tap {
namespace {

using namespace std::chrono_literals;
using velto::testing::Child;
using velto::testing::Eventually;
using velto::testing::ToneLevel;

// A host stand-in in a process of its own, playing a sine through the server after `delay`.
std::unique_ptr<Child> playInChild(int freq, std::string delay = "0") {
  return std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "/bin/sh", "-c",
                               "sleep " + delay + "; exec gst-launch-1.0 -q audiotestsrc is-live=true volume=0.5 freq=" +
                                   std::to_string(freq) + " ! audio/x-raw,rate=48000,channels=2 ! pulsesink"},
      std::vector<std::string>{}, velto::testing::kServerProcess);
}

// What the tap's ring delivers over a while, left channel only.
class Capture {
 public:
  explicit Capture(listener::AudioRing& ring) : ring_(ring) {}

  // Reads for `d`; returns the left channel of what arrived.
  std::vector<float> For(std::chrono::milliseconds d) {
    std::vector<float> left;
    std::vector<float> buf(8192);
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      const int64_t n = ring_.ReadFloats(buf, 4096, 2);
      for (int64_t i = 0; i < n; ++i) left.push_back(buf[static_cast<std::size_t>(i) * 2]);
      std::this_thread::sleep_for(5ms);
    }
    return left;
  }
  // Waits (generously, the machine is shared) until a 200 ms stretch holds `freq`.
  bool Hears(double freq, std::chrono::seconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ToneLevel(For(200ms), freq) > 0.2) return true;
    }
    return false;
  }

 private:
  listener::AudioRing& ring_;
};

class TapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ring_.Close();
    EXPECT_EQ(VeltoProcessTapStop(), 0);
    EXPECT_EQ(VeltoProcessTapRing(), nullptr);
  }
  listener::AudioRing ring_;
};

TEST_F(TapTest, RefusalsNameTheCauseAndLeaveNothingRunning) {
  velto::testing::PrivateRuntime runtime;  // an empty folder: no sound server anywhere
  const velto::testing::ScopedEnv server("PULSE_SERVER", ("unix:" + runtime.Dir() + "/native").c_str());
  struct Case {
    int64_t pid;
    int code;
    std::string text;
  };
  // Beyond any pid_max: no such process.
  constexpr int64_t kNoProcess = 0x3fffffff;
  const std::vector<Case> cases{
      {0, 1, "no host pid"},
      {-7, 1, "no host pid"},
      {kNoProcess, 2, "host process 1073741823 not known to Core Audio (status 3) — it has not played audio yet"},
      {::getpid(), 3,
       "AudioHardwareCreateProcessTap failed (status 6) — audio recording permission denied?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(VeltoProcessTapStart(c.pid), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "a missing server fails at once, never hangs";
    EXPECT_EQ(VeltoProcessTapLastError(), c.text);
    EXPECT_EQ(VeltoProcessTapRing(), nullptr);
    EXPECT_EQ(VeltoProcessTapBufferFrames(), 0u);
    EXPECT_EQ(VeltoProcessTapReadPtsUs(), 0);
    auto viaIngest = StartProcessTap(c.pid);
    ASSERT_FALSE(viaIngest.ok());
    EXPECT_EQ(viaIngest.error().Message(), c.text);
  }
  EXPECT_EQ(VeltoProcessTapStop(), 0);
  EXPECT_EQ(VeltoProcessTapStop(), 0) << "stopping twice is harmless";
}

// Two hosts play at once; the tap on the first records its tone only, keeps running when that
// process ends (silence then), and a second start leaves the first tap as it is.
TEST_F(TapTest, RecordsOnlyTheHostProcessAndOutlivesIt) {
  velto::testing::PulseServer server;
  auto host = playInChild(440);
  auto other = playInChild(1000);
  auto started = StartProcessTap(host->Pid());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  ring_ = std::move(*started);
  EXPECT_EQ(VeltoProcessTapLastError(), "");
  EXPECT_EQ(ring_.Channels(), 2u);
  EXPECT_GT(VeltoProcessTapBufferFrames(), 0u);
  EXPECT_LE(VeltoProcessTapBufferFrames(), 1440u) << "fragments of a few ms, not the server's default";

  Capture capture(ring_);
  ASSERT_TRUE(capture.Hears(440));
  const std::vector<float> heard = capture.For(500ms);
  EXPECT_GT(ToneLevel(heard, 440), 0.3);
  EXPECT_LT(ToneLevel(heard, 1000), 0.05) << "the other process's tone leaked in";
  // Everything read: the next frame's time is about now.
  EXPECT_NEAR(static_cast<double>(VeltoProcessTapReadPtsUs()), static_cast<double>(frames::velto_monotonic_us()),
              500'000.0);

  void* ring = VeltoProcessTapRing();
  EXPECT_EQ(VeltoProcessTapStart(other->Pid()), 0);
  EXPECT_EQ(VeltoProcessTapRing(), ring) << "a second start keeps the running tap";

  host.reset();  // the host process ends during the tap
  ASSERT_TRUE(Eventually([&] { return ToneLevel(capture.For(200ms), 440) < 0.05; }, 20s));
  const std::vector<float> after = capture.For(300ms);
  EXPECT_GT(after.size(), 48000u * 200 / 1000) << "the tap goes on delivering (silence) in real time";
  EXPECT_LT(ToneLevel(after, 1000), 0.05);
  EXPECT_EQ(VeltoProcessTapRing(), ring);
}

// The host (this process) has no stream when the tap starts: silence flows; streams opened later
// are recorded and mixed, one closed while the tap runs leaves the mix.
TEST_F(TapTest, FollowsStreamsTheHostOpensAndCloses) {
  velto::testing::PulseServer server;
  auto started = StartProcessTap(::getpid());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  ring_ = std::move(*started);
  Capture capture(ring_);
  const std::vector<float> silence = capture.For(300ms);
  EXPECT_GT(silence.size(), 48000u * 100 / 1000) << "silence in real time before any stream";
  for (float s : silence) ASSERT_EQ(s, 0.0f);

  auto low = std::make_unique<velto::testing::TonePlayer>(440);
  ASSERT_TRUE(capture.Hears(440));
  velto::testing::TonePlayer high(1000);
  ASSERT_TRUE(capture.Hears(1000));
  const std::vector<float> both = capture.For(300ms);
  EXPECT_GT(ToneLevel(both, 440), 0.3);
  EXPECT_GT(ToneLevel(both, 1000), 0.3);

  low.reset();
  ASSERT_TRUE(Eventually([&] { return ToneLevel(capture.For(200ms), 440) < 0.05; }, 20s));
  EXPECT_GT(ToneLevel(capture.For(300ms), 1000), 0.3) << "the remaining stream goes on";
  EXPECT_FALSE(high.Failed());
}

}  // namespace
}  // namespace velto::ingest::tap
