// whipclientsink costs and latency, each against a baseline measured in the same run.
//
// CPU: process CPU seconds per second of a 1080p30 stream (veryfast and ultrafast) through our
// element, versus the same encoders and settings on a bare webrtcbin ("plain"). The receiving
// endpoint runs in another process so only the sender is measured. Target: ratio <= 1.15.
// Latency: from the appsrc push to the decoded picture at the test endpoint (same machine, same
// monotonic clock), read back from a frame counter stamped into the pixels; p50 and p95 in frame
// durations, zero-latency tune. Target: p50 <= 3 frame durations.
//
// Key frames: the share of decoded frames that were key frames at the endpoint, per side, and who
// asked for them (PLI and FIR as the sink counts them, force-key-unit requests at the encoder,
// packets the receiver reported lost). Target: at most one key frame per second plus one per
// key-int-max (2 s).
//
// --velto_smoke: a tiny picture for a second each, only to prove the machinery works.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "support/child.h"
#include "whip-test-endpoint/http_get.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/frame_stamp.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;

namespace {

bool smoke = false;
int width() {
  return smoke ? 320 : 1920;
}
int height() {
  return smoke ? 180 : 1080;
}
std::chrono::seconds window() {
  return smoke ? 1s : 20s;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Key frames at the endpoint over the measured windows, and what asked for them. The request
// counts come from our element's statistics and encoder probe: the bare webrtcbin has neither.
struct KeyFrameTally {
  int64_t keyFrames = 0, frames = 0, forceKeyUnits = 0;
  double seconds = 0;
  std::map<std::string, long long> rtp;  // pli-count, fir-count, packets-lost
};

std::mutex resultsMu;
std::map<std::string, double> results;
std::map<std::string, KeyFrameTally> keyResults;

// The largest value of each counter in the sink's statistics (the application's read-out, with
// the receiver's reported loss besides).
std::map<std::string, long long> rtpCounters(Sender& s) {
  return s.RtpCounters({"pli-count", "fir-count", "packets-lost"});
}

void record(const std::string& key, double v) {
  std::lock_guard lock(resultsMu);
  results[key] = v;
}

SenderOptions options(bool plain, const std::string& preset, const std::string& url) {
  SenderOptions o;
  o.url = url;
  o.width = width();
  o.height = height();
  o.fpsNum = 30;
  o.preset = preset;
  o.cc = "disabled";  // the same encoder bitrate on both sides
  o.videoKbps = 6000;
  o.motion = true;
  o.plainWebrtcbin = plain;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Plain and ours take turns, several rounds, so that a change in the machine's load over the run
// hits both alike; the medians are compared.
void cpuRun(benchmark::State& state, const std::string& preset) {
  velto::whipsink_test::InitGst();
  velto::testing::Child ep({VELTO_WHIP_TEST_ENDPOINT, "--listen", "127.0.0.1", "--port", "0"}, {},
                            velto::testing::kServerProcess);
  auto line = ep.Line(20s);
  if (!line || !line->starts_with("listening ")) {
    state.SkipWithError("endpoint did not start");
    return;
  }
  std::string url = line->substr(10);
  std::string statsUrl = url.substr(0, url.rfind("/whip")) + "/stats";
  auto stat = [&](const char* key) {
    auto body = velto::whipsink_test::HttpGet(statsUrl);
    return body ? nlohmann::json::parse(*body, nullptr, false).value(key, int64_t{0}) : int64_t{0};
  };
  auto frames = [&] { return stat("videoFrames"); };
  const int rounds = smoke ? 1 : 3;
  const auto win = smoke ? 1s : 10s;
  std::map<bool, std::vector<double>> perSecond;
  std::map<bool, std::vector<double>> perFrame;
  std::map<bool, std::vector<double>> fps;
  std::map<bool, KeyFrameTally> keys;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (bool plain : {true, false}) {
        Sender s(options(plain, preset, url));
        int64_t base = frames();
        if (!s.Start() || !WaitFor([&] { return frames() > base + 30; }, 30s)) {
          state.SkipWithError("no frames decoded");
          return;
        }
        int64_t e0 = s.encodedFrames.load();
        const int64_t k0 = stat("keyFrames");
        const int64_t f0 = frames();
        const int fku0 = s.forceKeyUnits.load();
        const auto rtp0 = plain ? std::map<std::string, long long>{} : rtpCounters(s);
        double c0 = cpuSeconds();
        auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(win);
        double cpu = cpuSeconds() - c0;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        int64_t encoded = s.encodedFrames.load() - e0;
        const auto rtp1 = plain ? std::map<std::string, long long>{} : rtpCounters(s);
        auto& k = keys[plain];
        k.keyFrames += stat("keyFrames") - k0;
        k.frames += frames() - f0;
        k.seconds += wall;
        k.forceKeyUnits += s.forceKeyUnits.load() - fku0;
        for (const char* c : {"pli-count", "fir-count", "packets-lost"}) {
          k.rtp[c] += rtp1.contains(c) && rtp0.contains(c) ? rtp1.at(c) - rtp0.at(c) : rtp1.contains(c) ? rtp1.at(c) : 0;
        }
        perSecond[plain].push_back(cpu / wall);
        fps[plain].push_back(static_cast<double>(encoded) / wall);
        // On a loaded machine the encoder may not keep 30 fps; per encoded frame stays comparable.
        if (encoded > 0) perFrame[plain].push_back(cpu / static_cast<double>(encoded));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  for (bool plain : {true, false}) {
    const char* who = plain ? "plain" : "ours";
    state.counters[fmt::format("{}_cpu_per_s", who)] = median(perSecond[plain]);
    state.counters[fmt::format("{}_cpu_ms_per_frame", who)] = median(perFrame[plain]) * 1000;
    state.counters[fmt::format("{}_encoded_fps", who)] = median(fps[plain]);
    record(fmt::format("cpu/{}/{}", preset, who), median(perSecond[plain]));
    record(fmt::format("cpuf/{}/{}", preset, who), median(perFrame[plain]));
    const auto& k = keys[plain];
    state.counters[fmt::format("{}_key_frames", who)] = static_cast<double>(k.keyFrames);
    state.counters[fmt::format("{}_frames", who)] = static_cast<double>(k.frames);
    std::lock_guard lock(resultsMu);
    keyResults[fmt::format("{}/{}", preset, who)] = k;
  }
}

void latencyRun(benchmark::State& state, bool plain) {
  velto::whipsink_test::InitGst();
  const int w = width();
  const int h = height();
  std::vector<std::atomic<int64_t>> pushedAt(65536);
  std::mutex mu;
  std::vector<double> samples;
  std::atomic<bool> measuring{false};
  velto::whiptest::Options eo;
  eo.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    if (!measuring.load()) return;
    auto c = velto::whiptest::ReadCounter(f.y, f.yStride, w, h);
    if (!c) return;
    int64_t at = pushedAt[*c].load();
    if (at == 0) return;
    std::lock_guard lock(mu);
    samples.push_back(static_cast<double>(f.monotonicUs - at) / 1000.0);
  };
  auto ep = velto::whiptest::TestEndpoint::Start(eo);
  if (!ep.ok()) {
    state.SkipWithError(ep.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    SenderOptions o = options(plain, "veryfast", (*ep)->Url());
    o.onPush = [&](uint16_t counter, int64_t us) { pushedAt[counter].store(us); };
    Sender s(o);
    if (!s.Start() || !WaitFor([&] { return (*ep)->GetStats().videoFrames > 30; }, 30s)) {
      state.SkipWithError("no frames decoded");
      return;
    }
    measuring = true;
    std::this_thread::sleep_for(window());
    measuring = false;
    state.SetIterationTime(static_cast<double>(window().count()));
  }
  std::lock_guard lock(mu);
  if (samples.empty()) {
    state.SkipWithError("no frame counter read back");
    return;
  }
  std::sort(samples.begin(), samples.end());
  double frameMs = 1000.0 / 30.0;
  double p50 = samples[samples.size() / 2];
  double p95 = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  state.counters["p50_frames"] = p50 / frameMs;
  state.counters["p95_frames"] = p95 / frameMs;
  state.counters["samples"] = static_cast<double>(samples.size());
  record(fmt::format("latency/{}/p50", plain ? "plain" : "ours"), p50);
  record(fmt::format("latency/{}/p95", plain ? "plain" : "ours"), p95);
}

}  // namespace

BENCHMARK_CAPTURE(cpuRun, veryfast, "veryfast")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(cpuRun, ultrafast, "ultrafast")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(latencyRun, plain, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(latencyRun, ours, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  smoke = args.smoke;
  benchmark::Initialize(&args.argc, args.argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard lock(resultsMu);
  for (const char* preset : {"veryfast", "ultrafast"}) {
    auto ours = results.find(fmt::format("cpu/{}/ours", preset));
    auto plain = results.find(fmt::format("cpu/{}/plain", preset));
    if (ours != results.end() && plain != results.end() && plain->second > 0) {
      fmt::print(
          "cpu {} {}x{}@30: whipclientsink {:.3f} / plain webrtcbin {:.3f} CPU-s per s = ratio {:.3f} "
          "(target <= 1.15)\n",
          preset, width(), height(), ours->second, plain->second, ours->second / plain->second);
    }
    auto oursF = results.find(fmt::format("cpuf/{}/ours", preset));
    auto plainF = results.find(fmt::format("cpuf/{}/plain", preset));
    if (oursF != results.end() && plainF != results.end() && plainF->second > 0) {
      fmt::print(
          "cpu {} per encoded frame: whipclientsink {:.2f} ms / plain webrtcbin {:.2f} ms = ratio {:.3f}\n",
          preset, oursF->second * 1000, plainF->second * 1000, oursF->second / plainF->second);
    }
  }
  for (const char* preset : {"veryfast", "ultrafast"}) {
    for (const char* who : {"ours", "plain"}) {
      auto it = keyResults.find(fmt::format("{}/{}", preset, who));
      if (it == keyResults.end() || it->second.frames <= 0 || it->second.seconds <= 0) continue;
      const auto& k = it->second;
      // One per second plus one per key-int-max (2 s at 30 fps).
      const double target = 1.0 + 1.0 / 2.0;
      fmt::print("key frames {} {}: {} of {} decoded frames = {:.1f}%, {:.2f}/s (target <= {:.2f}/s)", preset,
                 who == std::string("ours") ? "whipclientsink" : "plain webrtcbin", k.keyFrames, k.frames,
                 100.0 * static_cast<double>(k.keyFrames) / static_cast<double>(k.frames),
                 static_cast<double>(k.keyFrames) / k.seconds, target);
      if (who == std::string("ours")) {
        fmt::print("; asked by: {} PLI, {} FIR, {} requests at the encoder; receiver reported {} packets lost",
                   k.rtp.count("pli-count") ? k.rtp.at("pli-count") : 0,
                   k.rtp.count("fir-count") ? k.rtp.at("fir-count") : 0, k.forceKeyUnits,
                   k.rtp.count("packets-lost") ? k.rtp.at("packets-lost") : 0);
      }
      fmt::print("\n");
    }
  }
  for (const char* who : {"ours", "plain"}) {
    auto p50 = results.find(fmt::format("latency/{}/p50", who));
    auto p95 = results.find(fmt::format("latency/{}/p95", who));
    if (p50 != results.end() && p95 != results.end()) {
      fmt::print(
          "latency {} {}x{}@30 zerolatency: p50 {:.1f} ms = {:.2f} frame durations (target <= 3), p95 {:.1f} "
          "ms = {:.2f}\n",
          who == std::string("ours") ? "whipclientsink" : "plain webrtcbin", width(), height(), p50->second,
          p50->second * 30 / 1000, p95->second, p95->second * 30 / 1000);
    }
  }
  return 0;
}
