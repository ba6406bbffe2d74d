// Share download benchmarks against the fake platform on loopback:
//  - throughput of the transfer engine on one large file, against curl -o fetching the same
//    address from the same server in the same run (ratio printed at the end), with the growth of
//    the process's resident memory while the file streams;
//  - the fault run: one file through a server that cuts the connection at random offsets, with
//    pauses and resumes and fresh starts, until the file is complete; its SHA-256 must equal the
//    source's and no partial or tag file may be left.
// --velto_smoke shrinks every size so the test command only checks that it all works.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/endpoint.h"
#include "bench_args.h"
#include "download/downloader.h"
#include "fake_platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto;
using namespace std::chrono_literals;

bool gSmoke = false;
std::map<std::string, std::pair<double, double>> gTotals;  // bytes and seconds by benchmark name
std::map<std::string, double> gRSSGrowthMiB;
std::string gFaultResult = "not run";

std::int64_t throughputSize() {
  return gSmoke ? (8LL << 20) : (1LL << 30);
}
std::int64_t faultSize() {
  return gSmoke ? (16LL << 20) : (2LL << 30);
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<download::Progress> ends;  // paused, cancelled and finished records
  std::int64_t failed = 0;

  download::ProgressFunc fn(const std::function<void(const download::Progress&)>& each = nullptr) {
    return [this, each](const download::Progress& p) {
      if (each) each(p);
      if (p.State == "failed") ++failed;
      if (p.State == "paused" || p.State == "cancelled" || p.State == "finished") {
        std::lock_guard lock(mu);
        ends.push_back(p);
        cv.notify_all();
      }
    };
  }
  download::Progress next() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !ends.empty(); });
    auto p = ends.front();
    ends.erase(ends.begin());
    return p;
  }
};

// A fake platform with one share "tok" holding one file "big", and a folder for downloads.
struct Stage {
  std::unique_ptr<fake::Server> server;
  std::unique_ptr<download::Downloader> dl;
  fs::path dir;

  explicit Stage(std::int64_t size) {
    auto s = fake::Server::Start({});
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    server->AddShare("tok", {.pages = {{{"files", {{{"id", "big"}, {"name", "big.bin"}, {"size", size}}}}}}});
    server->AddBlob("big", {.size = size, .seed = 42, .etag = "\"big-1\""});
    setenv("VELTO_API_URL", server->BaseURL().c_str(), 1);
    api::Init();
    dl = std::make_unique<download::Downloader>();
    if (!dl->Manifest({"tok", ""})) throw std::runtime_error("manifest");
    char tmpl[] = "/tmp/velto-bench-download-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
  }
  ~Stage() {
    dl.reset();
    server.reset();
    fs::remove_all(dir);
  }
};

void BM_EngineDownload(benchmark::State& state) {
  const std::int64_t size = throughputSize();
  Stage st(size);
  double seconds = 0;
  long growthKiB = 0;
  for (auto _ : state) {
    fs::remove(st.dir / "big.bin");
    // The previous file's dirty pages would otherwise be written back during this download.
    ::sync();
    const long before = rssKiB();
    long peak = before;
    Waiter w;
    const auto t0 = std::chrono::steady_clock::now();
    const auto fn = w.fn([&](const download::Progress&) { peak = std::max(peak, rssKiB()); });
    velto::Status go = st.dl->Start(st.dir, {"big"}, fn);
    // The previous run may still be sending its last record.
    while (!go && go.error().Message() == "a transfer is already running") {
      std::this_thread::sleep_for(1ms);
      go = st.dl->Start(st.dir, {"big"}, fn);
    }
    if (!go) {
      state.SkipWithError(go.error().Message().c_str());
      return;
    }
    const auto end = w.next();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (end.Index != 1 || static_cast<std::int64_t>(fs::file_size(st.dir / "big.bin")) != size) {
      state.SkipWithError("download incomplete");
      return;
    }
    state.SetIterationTime(took.count());
    seconds += took.count();
    growthKiB = std::max(growthKiB, peak - before);
  }
  state.SetBytesProcessed(state.iterations() * size);
  gTotals["engine"].first += static_cast<double>(state.iterations() * size);
  gTotals["engine"].second += seconds;
  auto& g = gRSSGrowthMiB[fmt::format("{} MiB", size >> 20)];
  g = std::max(g, static_cast<double>(growthKiB) / 1024.0);
  state.counters["rss_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
}

void BM_CurlDownload(benchmark::State& state) {
  const std::int64_t size = throughputSize();
  Stage st(size);
  auto address = st.dl->presign({}, st.server->BaseURL(), "tok", "big");
  if (!address) {
    state.SkipWithError("presign failed");
    return;
  }
  const std::string out = (st.dir / "curl.bin").string();
  double seconds = 0;
  for (auto _ : state) {
    fs::remove(out);
    ::sync();
    std::vector<std::string> args{"curl", "-s", "-S", "-o", out, *address};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl not found");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        static_cast<std::int64_t>(fs::file_size(out)) != size) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  state.SetBytesProcessed(state.iterations() * size);
  gTotals["curl"].first += static_cast<double>(state.iterations() * size);
  gTotals["curl"].second += seconds;
}

// One file, 20 cuts at random offsets, three pauses, fresh starts after each failure.
void BM_FaultRun(benchmark::State& state) {
  const std::int64_t size = faultSize();
  constexpr int kCuts = 20;
  for (auto _ : state) {
    Stage st(size);
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> offsets;
    for (int i = 0; i < kCuts; ++i)
      offsets.push_back(std::uniform_int_distribution<std::int64_t>(1, size - 1)(rng));
    std::sort(offsets.begin(), offsets.end());
    // Each answer is cut this many bytes into its body; resumes start where the last one stopped.
    st.server->WithFaults([&](fake::Faults& f) {
      std::int64_t prev = 0;
      for (const auto o : offsets) {
        f.cutAfter.push_back(std::max<std::int64_t>(o - prev, 1));
        prev = o;
      }
    });
    std::vector<std::int64_t> pauseAt{size / 7, size / 2, size - size / 9};
    std::size_t nextPause = 0;
    Waiter w;
    const long rssBefore = rssKiB();
    long rssPeak = rssBefore;
    const auto fn = w.fn([&](const download::Progress& p) {
      rssPeak = std::max(rssPeak, rssKiB());
      if (p.State == "running" && nextPause < pauseAt.size() && p.Done >= pauseAt[nextPause]) {
        ++nextPause;
        st.dl->Pause();
      }
    });
    int starts = 0;
    int resumes = 0;
    bool complete = false;
    const auto t0 = std::chrono::steady_clock::now();
    velto::Status go = st.dl->Start(st.dir, {"big"}, fn);
    ++starts;
    for (int round = 0; round < 200 && go; ++round) {
      const auto end = w.next();
      if (end.State == "finished" && end.Index == 1) {
        complete = true;
        break;
      }
      do {
        go = end.State == "paused" ? st.dl->Resume(fn) : st.dl->Start(st.dir, {"big"}, fn);
        if (!go && go.error().Message() == "a transfer is already running") std::this_thread::sleep_for(5ms);
      } while (!go && go.error().Message() == "a transfer is already running");
      (end.State == "paused" ? resumes : starts) += 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    const auto got = fake::FileSHA256((st.dir / "big.bin").string());
    const std::string want = fake::ContentSHA256(42, size);
    const bool leftovers = fs::exists(st.dir / "big.bin.part") || fs::exists(st.dir / "big.bin.part.etag");
    const bool ok = complete && got && *got == want && !leftovers;
    int cutsLeft = 0;
    st.server->WithFaults([&](fake::Faults& f) { cutsLeft = static_cast<int>(f.cutAfter.size()); });
    gFaultResult = fmt::format(
        "{} MiB, {} cuts served, {} pauses/resumes, {} starts, {} failed attempts: sha256 {} ({}), partial "
        "and tag "
        "files {}",
        size >> 20, kCuts - cutsLeft, resumes, starts, w.failed, ok ? "MATCHES" : "DIFFERS",
        got ? got->substr(0, 16) : got.error().Message(), leftovers ? "LEFT BEHIND" : "gone");
    gRSSGrowthMiB[fmt::format("{} MiB (fault run)", size >> 20)] =
        static_cast<double>(rssPeak - rssBefore) / 1024.0;
    state.counters["cuts"] = kCuts - cutsLeft;
    state.counters["pauses"] = resumes;
    state.counters["starts"] = starts;
    state.counters["verified"] = ok ? 1 : 0;
    if (!ok) state.SkipWithError(gFaultResult.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  gSmoke = args.smoke;
  benchmark::Initialize(&args.argc, args.argv.data());
  // curl and the engine alternate so that both see the same load on this shared machine.
  const int rounds = gSmoke ? 1 : 5;
  for (int r = 0; r < rounds; ++r) {
    benchmark::RegisterBenchmark("BM_CurlDownload", BM_CurlDownload)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(gSmoke ? 1 : 2);
    benchmark::RegisterBenchmark("BM_EngineDownload", BM_EngineDownload)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(gSmoke ? 1 : 2);
  }
  benchmark::RegisterBenchmark("BM_FaultRun", BM_FaultRun)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gTotals.contains("engine") && gTotals.contains("curl")) {
    const double engine = gTotals["engine"].first / gTotals["engine"].second;
    const double curl = gTotals["curl"].first / gTotals["curl"].second;
    fmt::print(
        "download throughput: engine {:.0f} MiB/s, curl -o {:.0f} MiB/s, ratio {:.3f} (target >= 0.9)\n",
        engine / 1048576, curl / 1048576, engine / curl);
  }
  for (const auto& [label, mib] : gRSSGrowthMiB) {
    fmt::print("resident memory growth while streaming a {} file: {:.1f} MiB\n", label, mib);
  }
  fmt::print("fault run: {}\n", gFaultResult);
  return 0;
}
