// Frame services against a plain memcpy of the same frame, measured in the same run. Prints the
// ratios (fastest of 7 repetitions, wall time) for full HD and UHD frames after the usual benchmark table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/native/color.h"
#include "ingest/native/jpeg.h"
#include "ingest/native/pixel_ops.h"
#include "ingest/native/surface.h"
#include "libyuv/planar_functions.h"

namespace native = velto::ingest::native;

namespace {

// Registers every case once per frame size, lets the benchmark library time them, then divides
// each case's time by the plain memcpy's. Each case builds its own source surface and destination
// buffer before its timed loop, while the color curve and test pattern are settings shared between
// cases, so cases that depend on them set them first. RatioReporter collects times during the run,
// under keys made of case name and dimensions, and main looks them up with the same keys
// afterwards. The smoke flag must be known before registration, because it picks the sizes and
// whether runs are repeated.
struct Size {
  const char* label;
  int w, h;
};

bool gSmoke = false;

// A surface holding a busy picture, so that neither the look-up nor the encoder sees a flat frame.
native::Surface makeSource(int w, int h) {
  velto::Result<native::Surface> s = native::Surface::Create(w, h);
  if (!s.ok()) std::abort();
  std::uint8_t* p = s->MutablePixels();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are addressed through BytesPerRow rather than w * 4, because a surface's rows may be
      // padded.
      std::uint8_t* px = p + static_cast<std::size_t>(y) * s->BytesPerRow() + static_cast<std::size_t>(x) * 4;
      // The casts wrap modulo 256, which keeps neighbouring pixels different: at x = 70, y = 100
      // the bytes are 170, 210 and 254 (510 - 256), with alpha fixed at 255.
      px[0] = static_cast<std::uint8_t>(x + y);
      px[1] = static_cast<std::uint8_t>(x * 3);
      px[2] = static_cast<std::uint8_t>(y * 5 + x / 7);
      px[3] = 255;
    }
  }
  // *s is an lvalue inside the Result, so the move has to be spelled out to hand the surface over
  // instead of copying it.
  return std::move(*s);
}

struct Frame {
  native::Surface src;
  std::vector<std::uint8_t> dst;
  std::size_t bytes;
};

Frame makeFrame(const benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  // bytes counts tightly packed rows of 4-byte pixels, 1920 * 4 * 1080 = 8294400 for full HD. It
  // sizes dst and is the amount every case reports per iteration, so their throughputs compare
  // directly.
  Frame f{makeSource(w, h), {}, static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)};
  f.dst.assign(f.bytes, 1);  // touched, so no run pays for first-use page faults
  return f;
}

// The setters take no surface or buffer, so what one case sets would still hold in the next. Cases
// call this before setting up their own state, and again at the end if they changed it.
void reset() {
  native::VeltoColorSetCurve(nullptr, 0);
  native::VeltoColorSetTestPattern(0);
}

void BM_Memcpy(benchmark::State& state) {
  Frame f = makeFrame(state);
  for (auto _ : state) {
    std::memcpy(f.dst.data(), f.src.Pixels(), f.bytes);
    // Makes the compiler treat the written buffer as observed, so it cannot drop or merge copies
    // whose result nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_CopyCurveOff(benchmark::State& state) {
  Frame f = makeFrame(state);
  reset();
  for (auto _ : state) {
    benchmark::DoNotOptimize(native::VeltoCopyIOSurfaceBGRA(f.src.get(), f.dst.data(), f.dst.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_CopyCurveOn(benchmark::State& state) {
  Frame f = makeFrame(state);
  reset();
  // Applied outside the timed loop, so only the copy with the curve active is measured, not the
  // building of the curve.
  native::ApplyColorSettings("legal", false, 0.05, 1.2, 0.95);
  for (auto _ : state) {
    benchmark::DoNotOptimize(native::VeltoCopyIOSurfaceBGRA(f.src.get(), f.dst.data(), f.dst.size()));
    benchmark::ClobberMemory();
  }
  reset();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// The alternative the fused copy replaces: memcpy, then libyuv's table look-up over the buffer.
void BM_CopyThenLibyuvTable(benchmark::State& state) {
  Frame f = makeFrame(state);
  const native::ColorCurve curve = native::BuildColorCurve("legal", 0.05, 1.2, 0.95);
  std::uint8_t table[1024];
  for (int i = 0; i < 256; ++i) {
    // Each entry is four bytes in the pixel's memory order. The three color channels share one
    // curve and alpha maps to itself: for i = 200, bytes 800 to 802 hold curve[200] and byte 803
    // holds 200.
    table[i * 4 + 0] = table[i * 4 + 1] = table[i * 4 + 2] = curve[i];
    table[i * 4 + 3] = static_cast<std::uint8_t>(i);
  }
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::memcpy(f.dst.data(), f.src.Pixels(), f.bytes);
    // Works in place on the copied frame, so each iteration needs the fresh memcpy before it;
    // otherwise the curve would be applied again to its own output.
    libyuv::ARGBColorTable(f.dst.data(), w * 4, table, 0, 0, w, h);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_WedgeFill(benchmark::State& state) {
  Frame f = makeFrame(state);
  reset();
  native::VeltoColorSetTestPattern(11);
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    // The fill gets only a pointer and the dimensions, so dst must hold at least w * 4 * h bytes,
    // which makeFrame provides. The source surface is not passed in.
    benchmark::DoNotOptimize(native::VeltoColorFillTestPattern(f.dst.data(), w, h));
    benchmark::ClobberMemory();
  }
  reset();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_JpegPreview(benchmark::State& state) {
  Frame f = makeFrame(state);
  reset();
  for (auto _ : state) {
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    if (native::VeltoEncodeIOSurfaceToJpeg(f.src.get(), 320, 70, &out, &len) != native::kJpegOk) {
      state.SkipWithError("encode failed");
      break;
    }
    // The encoder hands over a new buffer on each success, so it is released inside the loop; the
    // release is therefore part of the measured time.
    native::VeltoFreeBuffer(out);
  }
  // Counts the source frame's bytes, not the size of the JPEG.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// Keeps the fastest repetition's wall time of every benchmark for the ratio table: on a shared
// machine the fastest of several runs is the one least disturbed by others.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Repeated runs also yield the library's own aggregates, such as mean and median. These
      // share the same key, so letting them through would overwrite the minimum.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      // Single repetitions are ignored when there are several; an unrepeated smoke run has no
      // aggregates, and its one iteration run is stored instead.
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      times_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    }
  }
  // Returns 0 for a case that has no stored time, for example one excluded by a filter or ended by
  // an error.
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Taken out of the arguments here, because ReportUnrecognizedArguments would otherwise reject
    // it and end the program.
    if (std::string_view(argv[i]) == "--velto_smoke") {
      gSmoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  const std::vector<Size> sizes = gSmoke ? std::vector<Size>{{"tiny", 64, 36}}
                                         : std::vector<Size>{{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"BM_Memcpy", BM_Memcpy},           {"BM_CopyCurveOff", BM_CopyCurveOff},
      {"BM_CopyCurveOn", BM_CopyCurveOn}, {"BM_CopyThenLibyuvTable", BM_CopyThenLibyuvTable},
      {"BM_WedgeFill", BM_WedgeFill},     {"BM_JpegPreview", BM_JpegPreview},
  };
  for (const Size& s : sizes) {
    for (const auto& [name, fn] : cases) {
      auto* b = benchmark::RegisterBenchmark(name, fn)
                    ->Args({s.w, s.h})
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
      if (!gSmoke) {
        // "min" is not among the library's default statistics, so it is added under the exact name
        // that RatioReporter looks for.
        b->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
      }
    }
  }
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio to memcpy of the same frame (fastest of 7 repetitions, wall time)\n");
  std::printf("%-34s", "case");
  for (const Size& s : sizes) std::printf("%10s", s.label);
  std::printf("%10s\n", "target");
  const struct {
    const char* name;
    const char* label;
    const char* target;
  } table[] = {
      {"BM_CopyCurveOn", "copy, curve active", "<= 2.0"},
      {"BM_CopyCurveOff", "copy, curve off", "<= 1.2"},
      {"BM_WedgeFill", "test wedge fill", "<= 1.2"},
      {"BM_JpegPreview", "JPEG preview E=320 Q=70", "<= 3.0"},
      {"BM_CopyThenLibyuvTable", "(memcpy + libyuv ARGBColorTable)", "-"},
  };
  for (const auto& row : table) {
    std::printf("%-34s", row.label);
    for (const Size& s : sizes) {
      // Must match the way the library joins the arguments, as in "BM_Memcpy/1920/1080", or the
      // look-up finds nothing.
      const std::string size = std::to_string(s.w) + "/" + std::to_string(s.h);
      const double base = reporter.Time(std::string("BM_Memcpy/") + size);
      const double t = reporter.Time(std::string(row.name) + "/" + size);
      // Both times are needed: a filter that leaves out BM_Memcpy turns the whole column into
      // dashes. With 300 us against a base of 200 us the cell reads 1.50.
      if (base > 0 && t > 0) {
        std::printf("%10.2f", t / base);
      } else {
        std::printf("%10s", "-");
      }
    }
    std::printf("%10s\n", row.target);
  }
  return 0;
}
