// Cost of one video push through a live WhipPipeline (grid slot, pooled buffer, surface copy with
// the colour curve, content hash, hand-over to the video source) against the frame services'
// surface copy with the curve alone, measured in the same run as CPU time of the pushing thread:
// the encoder and the sink work on threads of their own. The copy is measured twice: into one
// buffer that stays in the cache (the frame services' own benchmark), and into six buffers in turn
// as the pool hands them out while the encoder still holds the previous frames. Prints both ratios
// (fastest of 7 repetitions) after the usual table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "gstreamer/gstreamer.h"
#include "ingest/frames/monotonic.h"
#include "ingest/frames/color.h"
#include "ingest/frames/surface.h"
#include "ingest/whip_pipeline.h"
#include "whip-test-endpoint/endpoint.h"

namespace {

namespace frames = velto::ingest::frames;
using velto::ingest::WhipPipeline;

bool gSmoke = false;

frames::Surface busySurface(int w, int h) {
  auto s = frames::Surface::Create(w, h);
  if (!s.ok()) std::abort();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = s->MutablePixels() + static_cast<size_t>(y) * s->BytesPerRow();
    for (int x = 0; x < w; ++x) {
      row[x * 4 + 0] = static_cast<uint8_t>(x ^ y);
      row[x * 4 + 1] = static_cast<uint8_t>(x * 5);
      row[x * 4 + 2] = static_cast<uint8_t>(y * 3);
      row[x * 4 + 3] = 255;
    }
  }
  return std::move(*s);
}

// A legal-range expansion: a real, non-identity curve as the colour panel installs it.
void curveOn() {
  const auto curve = frames::BuildColorCurve("legal", 0.02, 1.1, 1.0);
  frames::VeltoColorSetCurve(curve.data(), 1);
  frames::VeltoColorSetTestPattern(0);
}

void BM_CopyWithCurve(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  frames::Surface src = busySurface(w, h);
  std::vector<uint8_t> dst(static_cast<size_t>(w) * 4 * static_cast<size_t>(h), 1);
  curveOn();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frames::VeltoCopyIOSurfaceBGRA(src.get(), dst.data(), dst.size()));
    benchmark::ClobberMemory();
  }
  frames::VeltoColorSetCurve(nullptr, 0);
}

// The same copy into several buffers in turn, as the pool hands them out while the encoder still
// holds the previous ones: what the copy costs when its destination is not in the cache.
void BM_CopyWithCurveRotating(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  frames::Surface src = busySurface(w, h);
  std::vector<std::vector<uint8_t>> dst(
      6, std::vector<uint8_t>(static_cast<size_t>(w) * 4 * static_cast<size_t>(h), 1));
  curveOn();
  size_t i = 0;
  for (auto _ : state) {
    auto& d = dst[i++ % dst.size()];
    benchmark::DoNotOptimize(frames::VeltoCopyIOSurfaceBGRA(src.get(), d.data(), d.size()));
    benchmark::ClobberMemory();
  }
  frames::VeltoColorSetCurve(nullptr, 0);
}

// A session streaming to the project's test WHIP endpoint on loopback.
struct Live {
  std::unique_ptr<velto::whiptest::TestEndpoint> endpoint;
  std::shared_ptr<WhipPipeline> pipeline;
};

Live startLive(int w, int h) {
  velto::gstreamer::EnsureInit();
  auto ep = velto::whiptest::TestEndpoint::Start({});
  if (!ep.ok()) std::abort();
  velto::ingest::StreamMeta m;
  m.URL = (*ep)->Url();
  m.StreamKey = "bench";
  m.Source = {w, h, 30, 1, 2};
  m.VideoKbps = 4000;
  m.AudioKbps = 128;
  m.AudioEnabled = true;
  m.CongestionControl = "disabled";
  m.EncoderPreset = "ultrafast";
  auto p = velto::ingest::NewWhipPipeline(m);
  if (!p.ok() || !(*p)->Start().ok()) std::abort();
  // Measure a session that streams: push at the frame rate until the endpoint decodes.
  frames::Surface warm = busySurface(w, h);
  for (int i = 0; i < 300 && (*ep)->GetStats().videoFrames < 5; ++i) {
    (*p)->PushVideo(warm.get(), frames::velto_monotonic_us(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  return {std::move(*ep), std::move(*p)};
}

void BM_PushVideo(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  static std::map<std::pair<int, int>, Live> lives;  // one session per size for all repetitions
  auto [it, fresh] = lives.try_emplace({w, h});
  if (fresh) it->second = startLive(w, h);
  WhipPipeline& p = *it->second.pipeline;
  frames::Surface src = busySurface(w, h);
  curveOn();
  const auto before = p.DeliveryStats();
  int64_t refused = 0;
  for (auto _ : state) {
    if (!p.PushVideo(src.get(), frames::velto_monotonic_us(), 1)) refused++;
  }
  const auto after = p.DeliveryStats();
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["copyFail"] = static_cast<double>(after.CopyFail - before.CopyFail);
  state.counters["pushFail"] = static_cast<double>(after.PushFail - before.PushFail);
  frames::VeltoColorSetCurve(nullptr, 0);
}

// Remembers the fastest repetition's CPU time of each benchmark.
class MinCpuReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (!r.error_occurred && (single || min)) cpu_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  double Cpu(const std::string& name) const {
    const auto it = cpu_.find(name);
    return it == cpu_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  gSmoke = args.smoke;
  const int w = gSmoke ? 160 : 1920;
  const int h = gSmoke ? 90 : 1080;
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> cases[] = {{"BM_CopyWithCurve", BM_CopyWithCurve},
                                              {"BM_CopyWithCurveRotating", BM_CopyWithCurveRotating},
                                              {"BM_PushVideo", BM_PushVideo}};
  for (const auto& [name, fn] : cases) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->Args({w, h})->Unit(benchmark::kMicrosecond);
    if (!gSmoke) {
      b->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
  benchmark::Initialize(&args.argc, args.argv.data());
  if (benchmark::ReportUnrecognizedArguments(args.argc, args.argv.data())) return 1;
  MinCpuReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double copy = reporter.Cpu("BM_CopyWithCurve");
  const double rotating = reporter.Cpu("BM_CopyWithCurveRotating");
  const double push = reporter.Cpu("BM_PushVideo");
  const auto ratio = [](double a, double b) { return a > 0 && b > 0 ? fmt::format("{:.2f}", a / b) : "-"; };
  fmt::print("\n{}x{} push path per frame, CPU time of the pushing thread (fastest of {}):\n", w, h,
             gSmoke ? 1 : 7);
  fmt::print("  / surface copy with curve into one buffer      {:>6}  (target <= 1.3)\n", ratio(push, copy));
  fmt::print("  / the same copy into six buffers in turn       {:>6}\n", ratio(push, rotating));
  return 0;
}
