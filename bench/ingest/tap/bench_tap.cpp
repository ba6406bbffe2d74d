// The process tap against a private PulseAudio.
// BM_TapCpu: a host process plays 48 kHz stereo; the tap records it while parec records the same
// host stream's monitor with the same fragment size, in the same run. Reported: the tap's CPU (its
// mainloop thread plus the 5 ms reads of its ring) and parec's, and their ratio.
// BM_TapLatency: this process plays clicks on a low-latency stream; each click's play time (write
// time plus the stream's playback latency then) against the moment the click is in the tap's
// ring, p50 and p90; and write-to-ring for reference.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pulse/simple.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "ingest/frames/monotonic.h"
#include "ingest/tap/pulse_fixture.h"
#include "ingest/tap/tap.h"
#include "support/child.h"

namespace {

namespace tap = velto::ingest::tap;
using velto::testing::Child;
using velto::testing::kServerProcess;
using namespace std::chrono_literals;

bool gSmoke = false;

int64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Nanoseconds on the CPU of a schedstat file (a task's or a process's main thread), or -1.
int64_t schedstatNs(const std::string& path) {
  int64_t ns = -1;
  std::ifstream(path) >> ns;
  return ns;
}

// The tap's mainloop thread ("threaded-ml"; the only libpulse thread in this process then).
std::string tapThreadStat() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return {};
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm == "threaded-ml") found = task + "/schedstat";
  }
  ::closedir(d);
  return found;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

void BM_TapCpu(benchmark::State& state) {
  velto::testing::PulseServer server;
  Child host({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/gst-launch-1.0", "-q", "audiotestsrc",
              "is-live=true", "volume=0.5", "!", "audio/x-raw,format=F32LE,rate=48000,channels=2", "!", "pulsesink"},
             {}, kServerProcess);
  // The host's stream, the only one on this server.
  std::string index;
  for (int i = 0; i < 200 && index.empty(); ++i) {
    std::istringstream(run("pactl list short sink-inputs")) >> index;
    if (index.empty()) std::this_thread::sleep_for(50ms);
  }
  if (index.empty()) {
    state.SkipWithError("the host's stream did not appear");
    return;
  }
  auto ring = tap::StartProcessTap(host.Pid());
  if (!ring) {
    state.SkipWithError(ring.error().Message().c_str());
    return;
  }
  const std::string tapStat = tapThreadStat();
  Child parec({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/bin/sh", "-c",
               "exec parec --monitor-stream=" + index +
                   " --format=float32le --rate=48000 --channels=2 --latency-msec=5 >/dev/null"},
              {}, kServerProcess);
  std::this_thread::sleep_for(500ms);  // both running
  ring->SkipToLive();
  const auto window = gSmoke ? 1s : 10s;
  std::vector<float> buf(32768);
  for (auto _ : state) {
    const int64_t tap0 = schedstatNs(tapStat);
    const int64_t parec0 = schedstatNs("/proc/" + std::to_string(parec.Pid()) + "/schedstat");
    int64_t readNs = 0, frames = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
      const int64_t t0 = threadCpuNs();
      (void)tap::VeltoProcessTapReadPtsUs();
      frames += ring->ReadFloats(buf, 16384, 2);
      readNs += threadCpuNs() - t0;
      std::this_thread::sleep_for(5ms);
    }
    const int64_t tapNs = schedstatNs(tapStat) - tap0 + readNs;
    const int64_t parecNs = schedstatNs("/proc/" + std::to_string(parec.Pid()) + "/schedstat") - parec0;
    if (tap0 < 0 || parec0 < 0 || parecNs <= 0) {
      state.SkipWithError("CPU times unreadable");
      break;
    }
    const double seconds = std::chrono::duration<double>(window).count();
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["tap_cpu_ms_per_s"] = static_cast<double>(tapNs) / 1e6 / seconds;
    state.counters["parec_cpu_ms_per_s"] = static_cast<double>(parecNs) / 1e6 / seconds;
    state.counters["tap_vs_parec"] = static_cast<double>(tapNs) / static_cast<double>(parecNs);
  }
  ring->Close();
  tap::VeltoProcessTapStop();
}
BENCHMARK(BM_TapCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TapLatency(benchmark::State& state) {
  velto::testing::PulseServer server;
  auto ring = tap::StartProcessTap(::getpid());
  if (!ring) {
    state.SkipWithError(ring.error().Message().c_str());
    return;
  }
  struct Click {
    int64_t writeUs, playedUs;
  };
  std::mutex mu;
  std::vector<Click> clicks;
  std::atomic<bool> failed{false};
  const int wanted = gSmoke ? 5 : 100;
  // A click every 100 ms on a stream with a 10 ms server buffer.
  std::jthread player([&](const std::stop_token& st) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = 480 * 8;
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "velto bench", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec, nullptr,
                                 &attr, &err);
    if (s == nullptr) {
      failed = true;
      return;
    }
    std::vector<float> block(240 * 2);
    for (int64_t n = 0; !st.stop_requested(); ++n) {
      const bool click = n % 20 == 19;
      std::fill(block.begin(), block.end(), 0.0f);
      if (click) std::fill(block.begin(), block.begin() + 96, 0.9f);
      if (click) {
        const int64_t now = velto::ingest::frames::velto_monotonic_us();
        const pa_usec_t lat = pa_simple_get_latency(s, &err);
        std::lock_guard lock(mu);
        clicks.push_back({now, now + static_cast<int64_t>(lat)});
      }
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
        failed = true;
        break;
      }
    }
    pa_simple_free(s);
  });
  std::vector<float> buf(32768);
  std::vector<int64_t> played, written;
  for (auto _ : state) {
    std::size_t seen = 0;
    bool inClick = false;
    const auto until = std::chrono::steady_clock::now() + (gSmoke ? 10s : 60s);
    while (seen < static_cast<std::size_t>(wanted) && std::chrono::steady_clock::now() < until && !failed) {
      const int64_t n = ring->ReadFloats(buf, 16384, 2);
      const int64_t now = velto::ingest::frames::velto_monotonic_us();
      for (int64_t i = 0; i < n; ++i) {
        const bool loud = buf[static_cast<std::size_t>(i) * 2] > 0.5f;
        if (loud && !inClick) {
          // The newest click written before now (clicks are 100 ms apart, far more than the delay).
          std::lock_guard lock(mu);
          const auto it = std::find_if(clicks.rbegin(), clicks.rend(), [&](const Click& c) { return c.writeUs <= now; });
          if (it != clicks.rend()) {
            played.push_back(now - it->playedUs);
            written.push_back(now - it->writeUs);
          }
          ++seen;
        }
        inClick = loud;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  player.request_stop();
  player.join();
  ring->Close();
  tap::VeltoProcessTapStop();
  if (played.size() < 3) {
    state.SkipWithError("too few clicks arrived");
    return;
  }
  const auto pct = [](std::vector<int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
  };
  state.counters["clicks"] = static_cast<double>(played.size());
  state.counters["played_to_ring_p50_ms"] = pct(played, 0.5);
  state.counters["played_to_ring_p90_ms"] = pct(played, 0.9);
  state.counters["written_to_ring_p50_ms"] = pct(written, 0.5);
  state.counters["p50_vs_30ms_target"] = pct(played, 0.5) / 30.0;
}
BENCHMARK(BM_TapLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  gSmoke = args.smoke;
  benchmark::Initialize(&args.argc, args.argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
