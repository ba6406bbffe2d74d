// Frame services against a plain memcpy of the same frame. Every iteration times the service and a
// memcpy of the frame back to back, so that both see the same load and cache state on a shared
// machine; each benchmark reports its time and its "vs_memcpy" ratio, and a table of the median
// ratios over 7 repetitions for full HD and UHD frames closes the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "ingest/frames/color.h"
#include "ingest/frames/jpeg.h"
#include "ingest/frames/surface.h"
#include "libyuv/planar_functions.h"

namespace frames = velto::ingest::frames;

namespace {

struct Size {
  const char* label;
  int w, h;
};

// A surface holding a busy picture, so that neither the look-up nor the encoder sees a flat frame.
frames::Surface makeSource(int w, int h) {
  velto::Result<frames::Surface> s = frames::Surface::Create(w, h);
  if (!s.ok()) std::abort();
  std::uint8_t* p = s->MutablePixels();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p + static_cast<std::size_t>(y) * s->BytesPerRow() + static_cast<std::size_t>(x) * 4;
      px[0] = static_cast<std::uint8_t>(x + y);
      px[1] = static_cast<std::uint8_t>(x * 3);
      px[2] = static_cast<std::uint8_t>(y * 5 + x / 7);
      px[3] = 255;
    }
  }
  return std::move(*s);
}

struct Frame {
  int w, h;
  frames::Surface src;
  std::vector<std::uint8_t> dst;
};

void reset() {
  frames::VeltoColorSetCurve(nullptr, 0);
  frames::VeltoColorSetTestPattern(0);
}

// Runs op against the memcpy of the same frame into the same buffer, alternating.
void paired(benchmark::State& state, const std::function<void(Frame&)>& op) {
  Frame f{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), {}, {}};
  f.src = makeSource(f.w, f.h);
  const std::size_t bytes = static_cast<std::size_t>(f.w) * 4 * static_cast<std::size_t>(f.h);
  f.dst.assign(bytes, 1);  // touched, so no run pays for first-use page faults
  using Clock = std::chrono::steady_clock;
  Clock::duration opTotal{}, copyTotal{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(f.dst.data(), f.src.Pixels(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    op(f);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    copyTotal += t1 - t0;
    opTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  reset();
  if (copyTotal.count() > 0) {
    state.counters["vs_memcpy"] =
        std::chrono::duration<double>(opTotal) / std::chrono::duration<double>(copyTotal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CopyCurveOff(benchmark::State& state) {
  reset();
  paired(state, [](Frame& f) {
    benchmark::DoNotOptimize(frames::VeltoCopyIOSurfaceBGRA(f.src.get(), f.dst.data(), f.dst.size()));
  });
}

void BM_CopyCurveOn(benchmark::State& state) {
  reset();
  frames::ApplyColorSettings("legal", false, 0.05, 1.2, 0.95);
  paired(state, [](Frame& f) {
    benchmark::DoNotOptimize(frames::VeltoCopyIOSurfaceBGRA(f.src.get(), f.dst.data(), f.dst.size()));
  });
}

// The alternative the fused copy replaces: a copy, then libyuv's table look-up over the buffer.
void BM_CopyThenLibyuvTable(benchmark::State& state) {
  const frames::ColorCurve curve = frames::BuildColorCurve("legal", 0.05, 1.2, 0.95);
  std::uint8_t table[1024];
  for (int i = 0; i < 256; ++i) {
    table[i * 4 + 0] = table[i * 4 + 1] = table[i * 4 + 2] = curve[i];
    table[i * 4 + 3] = static_cast<std::uint8_t>(i);
  }
  reset();
  paired(state, [&table](Frame& f) {
    std::memcpy(f.dst.data(), f.src.Pixels(), f.dst.size());
    libyuv::ARGBColorTable(f.dst.data(), f.w * 4, table, 0, 0, f.w, f.h);
  });
}

void BM_WedgeFill(benchmark::State& state) {
  reset();
  frames::VeltoColorSetTestPattern(11);
  paired(state, [](Frame& f) {
    benchmark::DoNotOptimize(frames::VeltoColorFillTestPattern(f.dst.data(), f.w, f.h));
  });
}

void BM_JpegPreview(benchmark::State& state) {
  reset();
  paired(state, [&state](Frame& f) {
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    if (frames::VeltoEncodeIOSurfaceToJpeg(f.src.get(), 320, 70, &out, &len) != frames::kJpegOk) {
      state.SkipWithError("encode failed");
    }
    frames::VeltoFreeBuffer(out);
  });
}

// Keeps every benchmark's ratio (the median over the repetitions) for the closing table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      const auto it = r.counters.find("vs_memcpy");
      if (it != r.counters.end())
        ratios_[r.run_name.function_name + "/" + r.run_name.args] = it->second.value;
    }
  }
  double Ratio(const std::string& name) const {
    const auto it = ratios_.find(name);
    return it == ratios_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  const bool smoke = args.smoke;
  const std::vector<Size> sizes = smoke ? std::vector<Size>{{"tiny", 64, 36}}
                                        : std::vector<Size>{{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
    const char* label;
    const char* target;
  } cases[] = {
      {"BM_CopyCurveOn", BM_CopyCurveOn, "copy, curve active", "<= 2.0"},
      {"BM_CopyCurveOff", BM_CopyCurveOff, "copy, curve off", "<= 1.2"},
      {"BM_WedgeFill", BM_WedgeFill, "test wedge fill", "<= 1.2"},
      {"BM_JpegPreview", BM_JpegPreview, "JPEG preview E=320 Q=70", "<= 3.0"},
      {"BM_CopyThenLibyuvTable", BM_CopyThenLibyuvTable, "(copy + libyuv ARGBColorTable)", "-"},
  };
  for (const Size& s : sizes) {
    for (const auto& c : cases) {
      auto* b = benchmark::RegisterBenchmark(c.name, c.fn)->Args({s.w, s.h})->Unit(benchmark::kMicrosecond);
      b->UseManualTime();
      if (!smoke) b->Repetitions(7)->ReportAggregatesOnly(true);
    }
  }
  benchmark::Initialize(&args.argc, args.argv.data());
  if (benchmark::ReportUnrecognizedArguments(args.argc, args.argv.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\ntime relative to a memcpy of the same frame, measured alternately (median of repetitions)\n");
  std::printf("%-34s", "case");
  for (const Size& s : sizes) std::printf("%10s", s.label);
  std::printf("%10s\n", "target");
  for (const auto& c : cases) {
    std::printf("%-34s", c.label);
    for (const Size& s : sizes) {
      const double r =
          reporter.Ratio(std::string(c.name) + "/" + std::to_string(s.w) + "/" + std::to_string(s.h));
      if (r > 0) {
        std::printf("%10.2f", r);
      } else {
        std::printf("%10s", "-");
      }
    }
    std::printf("%10s\n", c.target);
  }
  std::fflush(stdout);
  return 0;
}
