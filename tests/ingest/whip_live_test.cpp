// A WhipPipeline under concurrent use and through a real server outage: pushers on two threads,
// readers of every statistic, Stop racing the pushes, and the reconnect loop replacing a pipeline
// whose endpoint went away. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "base/atomic_shared.h"
#include "ingest/reconnect.h"
#include "ingest/telemetry.h"
#include "ingest/whip_fixture.h"
#include "support/log_capture.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::NowUs;
using testing::SmallMeta;
using velto::testing::StartTestEndpoint;
using testing::WaitFor;

TEST(WhipPipelineLive, PushersReadersAndStopRace) {
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  auto built = NewWhipPipeline(SmallMeta(ep->Url()));
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::shared_ptr<WhipPipeline> p = *built;
  ASSERT_TRUE(p->Start().ok());

  // jthreads, so that a failed assertion's early return still stops and joins them.
  std::atomic<int64_t> video_ok{0}, audio_ok{0}, reads{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&](const std::stop_token& run) {
    for (int n = 0; !run.stop_requested(); ++n) {
      if (p->PushVideoPacked(Frame(320, 240, n), NowUs())) video_ok++;
      // One push per period of the 30 fps grid, as the pacing loop does: every push takes the
      // next slot, so a faster pusher would run the times ahead of the clock without bound.
      std::this_thread::sleep_for(33ms);
    }
  });
  threads.emplace_back([&](const std::stop_token& run) {
    const std::vector<float> block(960, 0.25F);
    while (!run.stop_requested()) {
      if (p->PushAudio(block, NowUs())) audio_ok++;
      std::this_thread::sleep_for(10ms);
    }
  });
  threads.emplace_back([&](const std::stop_token& run) {
    PipelineCounters counters;
    while (!run.stop_requested()) {
      (void)p->DeliveryStats();
      (void)p->AVLatency();
      (void)p->UniquePushed();
      (void)p->HasAudioTimestamp();
      (void)p->LastError();
      (void)p->LastErrorFinal();
      (void)counters.Line(p.get());
      (void)counters.RTP(p.get());
      p->SetVideoOffsetMs(static_cast<int32_t>(reads.load() % 50));
      reads++;
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool flowing = WaitFor([&] { return ep->GetStats().videoFrames >= 10; }, 15s);
  PipelineCounters sent;
  ASSERT_TRUE(flowing) << ep->StatsJson() << "; sent: " << sent.Line(p.get()) << " " << p->RTPStats();
  EXPECT_TRUE(WaitFor([&] { return p->RTPStats().starts_with("packets-sent="); }, 5s)) << p->RTPStats();

  // Stop while both pushers keep going; a second Stop races the first.
  std::jthread second_stop([&] { (void)p->Stop(); });
  ASSERT_TRUE(p->Stop().ok());
  second_stop.join();
  const int64_t video_at_stop = video_ok.load();
  const int64_t audio_at_stop = audio_ok.load();
  std::this_thread::sleep_for(200ms);
  threads.clear();

  EXPECT_GT(video_at_stop, 0);
  EXPECT_GT(audio_at_stop, 0);
  EXPECT_GT(reads.load(), 10);
  // Pushes after Stop are refused without harm.
  EXPECT_LE(video_ok.load(), video_at_stop + 1);
  EXPECT_LE(audio_ok.load(), audio_at_stop + 1);
  EXPECT_FALSE(p->PushVideoPacked(Frame(320, 240, 1), NowUs()));
  EXPECT_FALSE(p->PushAudio(std::vector<float>(960, 0.F), NowUs()));
}

// The owner side of a session as the stream session builds it: an atomic current pipeline that a
// pusher thread loads for every frame and the reconnect loop replaces.
struct Session {
  StreamMeta meta;
  AtomicSharedPtr<WhipPipeline> pipeline;
  std::atomic<int> state{static_cast<int>(State::Streaming)};
  std::mutex mu;
  std::vector<std::string> errors;  // the problem texts SetError published, in order

  ReconnectHooks Hooks() {
    ReconnectHooks h;
    h.Load = [this] { return pipeline.load(); };
    h.Swap = [this](std::shared_ptr<WhipPipeline> p) { pipeline.store(std::move(p)); };
    h.Rebuild = [this]() -> Result<std::shared_ptr<WhipPipeline>> {
      auto p = NewWhipPipeline(meta);
      if (!p.ok()) return std::move(p).error();
      if (auto st = (*p)->Start(); !st.ok()) {
        (void)(*p)->Stop();
        return st.error();
      }
      return std::move(*p);
    };
    h.SetState = [this](State s) { state.store(static_cast<int>(s)); };
    h.SetError = [this](const std::string& e) {
      std::lock_guard lock(mu);
      if (!e.empty() && (errors.empty() || errors.back() != e)) errors.push_back(e);
    };
    return h;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

TEST(WhipPipelineLive, OutageEndsWithARebuiltPipelineThatStreams) {
  velto::testing::LogCapture logs;
  auto ep = StartTestEndpoint();
  ASSERT_TRUE(ep);
  const std::string url = ep->Url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  Session s;
  s.meta = SmallMeta(url, false);
  auto first = NewWhipPipeline(s.meta);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Start().ok());
  const uint64_t first_id = (*first)->Id();
  s.pipeline.store(*first);
  first = Error("moved");

  std::jthread pusher([&](const std::stop_token& run) {
    for (int n = 0; !run.stop_requested(); ++n) {
      if (auto p = s.pipeline.load()) p->PushVideoPacked(Frame(320, 240, n), NowUs());
      std::this_thread::sleep_for(33ms);
    }
  });
  std::jthread reconnect([&](const std::stop_token& stop) { RunReconnect(stop, s.Hooks()); });

  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames >= 10; }, 15s)) << ep->StatsJson();

  // The server goes away. The sink notices that the far end is gone (how soon depends on ICE
  // consent), the loop stops the pipeline and tries to rebuild against a dead endpoint.
  ep.reset();
  ASSERT_TRUE(WaitFor([&] { return !s.Errors().empty(); }, 90s));
  EXPECT_EQ(s.Errors().front(), kTextPeerClosed);
  // The first rebuild cannot reach the server: its own failure is the next problem reported.
  ASSERT_TRUE(WaitFor([&] { return s.Errors().size() >= 2; }, 20s));
  EXPECT_EQ(s.Errors()[1], kTextRejected);
  // Back again on the same address: a later rebuild streams to it.
  ep = StartTestEndpoint({}, port);
  ASSERT_TRUE(ep);
  ASSERT_TRUE(WaitFor([&] { return ep->GetStats().videoFrames >= 10; }, 30s)) << ep->StatsJson();
  auto current = s.pipeline.load();
  ASSERT_TRUE(current);
  EXPECT_NE(current->Id(), first_id);
  EXPECT_EQ(static_cast<State>(s.state.load()), State::Streaming);
  EXPECT_FALSE(logs.With("WHIP reconnect: pipeline rebuilt, streaming").empty());
  EXPECT_FALSE(logs.With("WHIP terminal error, reconnecting in 1s: " + std::string(kTextPeerClosed)).empty());

  // The counters line of the new pipeline starts from its own counts. Frames are still flowing, so
  // the line's figures lie between the pipeline's counts read just before and just after it.
  PipelineCounters counters;
  const int64_t pushedBefore = current->UniquePushed();
  const int64_t encodedBefore = current->DeliveryStats().EncFrames;
  const std::string line = counters.Line(current.get());
  const int64_t pushedAfter = current->UniquePushed();
  const int64_t encodedAfter = current->DeliveryStats().EncFrames;
  const std::regex format(
      R"(uq=(\d+)/s enc=(\d+)fps ekbps=(\d+) idr=(\d+) fku=(\d+) cfail=0 pfail=0 gdrop=0 gskip=0 gahead=0)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, format)) << line;
  EXPECT_GE(std::stoll(m[1].str()), pushedBefore) << line;
  EXPECT_LE(std::stoll(m[1].str()), pushedAfter) << line;
  EXPECT_GE(std::stoll(m[2].str()), encodedBefore) << line;
  EXPECT_LE(std::stoll(m[2].str()), encodedAfter) << line;

  pusher.request_stop();
  pusher.join();
  reconnect.request_stop();
  reconnect.join();
  if (auto p = s.pipeline.load()) (void)p->Stop();
}

}  // namespace
}  // namespace velto::ingest
