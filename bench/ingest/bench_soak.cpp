// Soak of the whole application path: the plug-in stand-in (velto-transmit, 1080p30 with sound and
// a frame stamp) → the application (velto-monitor rpc, started through its bound operations) →
// WHIP → the test endpoint in this process, which decodes every picture and reads its stamp.
// Phase one runs clean, phase two with 3 % of the UDP packets dropped in both directions (the
// nftables loss harness, in the loopback-only network namespace soak.sh makes when root).
// Every sample interval it reads the application's resident memory, descriptors and threads and
// the glass-to-receiver latency of the pictures decoded since; it prints the figures of the first
// minute against the end: memory, descriptors and threads must stay flat after the first minute,
// the latency p95 at the end within 10 % of the first minute's.
//
// usage: bench_soak [--seconds=N] [--loss_seconds=N] [--loss_percent=P] [--size=WxH]
//        (defaults 3600, 600, 3, 1920x1080; --velto_smoke: 9 s clean and 4 s lossy at 640x360)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "bench_measure.h"
#include "support/child.h"
#include "support/lossy_net.h"
#include "whip-test-endpoint/endpoint.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using velto::bench::Percentile;
using velto::testing::Child;
using velto::testing::Output;

constexpr const char* kKey = "soak-key";

struct Settings {
  int seconds = 3600;
  int lossSeconds = 600;
  int lossPercent = 3;
  int width = 1920, height = 1080;
  std::chrono::seconds sample{10};
  std::chrono::seconds firstMinute{60};
};

// What /proc says of a process: resident memory, open descriptors, threads.
struct ProcSample {
  int64_t rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) s.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// Glass-to-receiver latencies of the decoded pictures, taken out window by window.
class Latencies {
 public:
  void Add(double ms) {
    std::lock_guard lock(mu_);
    window_.push_back(ms);
  }
  void Unreadable() {
    std::lock_guard lock(mu_);
    ++unreadable_;
  }
  std::vector<double> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(window_, {});
  }
  int64_t UnreadableCount() {
    std::lock_guard lock(mu_);
    return unreadable_;
  }

 private:
  std::mutex mu_;
  std::vector<double> window_;
  int64_t unreadable_ = 0;
};

// The application in rpc mode, one request at a time.
class App {
 public:
  App(const std::vector<std::string>& env, const std::string& bin)
      : child_(std::vector<std::string>{bin, "rpc"}, env,
               velto::testing::SpawnOptions{.err = Output::kDiscard, .stopGrace = 10s}) {}
  bool Started() const { return child_.Started(); }
  pid_t Pid() const { return child_.Pid(); }
  Json Call(const std::string& method, Json params = Json::array()) {
    const int id = ++next_;
    const Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!child_.Write(req.dump() + "\n")) return {{"error", "the application is gone"}};
    while (auto line = child_.Line(60s)) {
      Json msg = Json::parse(*line, nullptr, false);
      if (!msg.is_object() || !msg.contains("id") || msg["id"] != id) continue;
      if (msg.contains("error")) return {{"error", msg["error"]["message"]}};
      return msg["result"];
    }
    return {{"error", "no answer"}};
  }
  int Quit() {
    child_.CloseInput();
    return child_.Wait(30s);
  }

 private:
  Child child_;
  int next_ = 0;
};

struct Window {
  double atSec;
  ProcSample proc;
  double p50 = 0, p95 = 0;
  size_t pictures = 0;
  std::string state;
  int kbps = 0;
};

struct PhaseResult {
  Window firstMinute, end;
  double firstMinuteP95 = 0, endP95 = 0;
  int64_t sessions = 0;
  bool ok = false;
};

// Streams for seconds, sampling every interval; the first-minute figures come from the sample at
// the end of the first minute and the latency of that minute, the end's from the last minute.
PhaseResult phase(const char* name, const Settings& s, int seconds, App& app, Latencies& lat,
                  velto::whiptest::TestEndpoint& ep) {
  PhaseResult r;
  std::vector<Window> windows;
  std::vector<double> firstLat, lastLat;
  const auto start = SteadyClock::now();
  const auto firstMinute = std::min<std::chrono::seconds>(s.firstMinute, std::chrono::seconds(seconds / 3));
  lat.Take();
  auto next = start + s.sample;
  std::vector<std::pair<double, std::vector<double>>> latWindows;
  while (next <= start + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_until(next);
    next += s.sample;
    Window w;
    w.atSec = std::chrono::duration<double>(SteadyClock::now() - start).count();
    w.proc = sampleProc(app.Pid());
    std::vector<double> l = lat.Take();
    w.pictures = l.size();
    w.p50 = Percentile(l, 0.5);
    w.p95 = Percentile(l, 0.95);
    const Json st = app.Call("GetIngestStatus");
    w.state = st.value("state", "?");
    w.kbps = st.value("videoKbps", 0);
    fmt::print("{} {:6.0f}s: rss={} MiB fds={} threads={} pictures={} latency p50={:.0f} ms p95={:.0f} ms state={}\n",
               name, w.atSec, w.proc.rssKiB / 1024, w.proc.fds, w.proc.threads, w.pictures, w.p50, w.p95, w.state);
    std::fflush(stdout);
    latWindows.emplace_back(w.atSec, std::move(l));
    windows.push_back(w);
  }
  if (windows.empty()) return r;
  const double fm = static_cast<double>(firstMinute.count());
  const double total = windows.back().atSec;
  for (auto& [at, l] : latWindows) {
    if (at <= fm + 0.5) firstLat.insert(firstLat.end(), l.begin(), l.end());
    if (at > total - fm - 0.5) lastLat.insert(lastLat.end(), l.begin(), l.end());
  }
  r.firstMinute = windows.front();
  for (const auto& w : windows) {
    if (w.atSec <= fm + 0.5) r.firstMinute = w;
  }
  r.end = windows.back();
  r.firstMinuteP95 = Percentile(firstLat, 0.95);
  r.endP95 = Percentile(lastLat, 0.95);
  r.sessions = ep.GetStats().sessions;
  const double rssGrowth = static_cast<double>(r.end.proc.rssKiB - r.firstMinute.proc.rssKiB) / 1024.0;
  const bool flat = rssGrowth <= std::max(8.0, static_cast<double>(r.firstMinute.proc.rssKiB) / 1024.0 * 0.05) &&
                    r.end.proc.fds <= r.firstMinute.proc.fds + 2 && r.end.proc.threads <= r.firstMinute.proc.threads + 2;
  const bool latencyOk = r.endP95 <= r.firstMinuteP95 * 1.10 + 1.0;
  r.ok = flat && latencyOk;
  fmt::print("{} after {:.0f} s: resident memory {} MiB at {:.0f} s -> {} MiB at the end ({:+.1f} MiB), descriptors {} -> {}, "
             "threads {} -> {}: {}\n",
             name, total, r.firstMinute.proc.rssKiB / 1024, fm, r.end.proc.rssKiB / 1024, rssGrowth,
             r.firstMinute.proc.fds, r.end.proc.fds, r.firstMinute.proc.threads, r.end.proc.threads,
             flat ? "flat (target)" : "GROWING");
  fmt::print("{} latency p95: first {:.0f} s {:.0f} ms, last {:.0f} s {:.0f} ms, ratio {:.2f} (target <= 1.10): {}\n", name,
             fm, r.firstMinuteP95, fm, r.endP95, r.firstMinuteP95 > 0 ? r.endP95 / r.firstMinuteP95 : 0.0,
             latencyOk ? "ok" : "WORSE");
  fmt::print("{} WHIP sessions so far: {} (1 means no reconnect)\n", name, r.sessions);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = velto::bench::TakeArgs(argc, argv);
  Settings s;
  if (args.smoke) {
    s.seconds = 9;
    s.lossSeconds = 4;
    s.width = 640;
    s.height = 360;
    s.sample = 1s;
    s.firstMinute = 3s;
  }
  for (int i = 1; i < args.argc; ++i) {
    const std::string_view a(args.argv[static_cast<size_t>(i)]);
    const auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (!a.starts_with(flag)) return std::nullopt;
      return std::string(a.substr(flag.size()));
    };
    if (auto v = value("--seconds=")) s.seconds = std::atoi(v->c_str());
    else if (auto v2 = value("--loss_seconds=")) s.lossSeconds = std::atoi(v2->c_str());
    else if (auto v3 = value("--loss_percent=")) s.lossPercent = std::atoi(v3->c_str());
    else if (auto v4 = value("--size=")) std::sscanf(v4->c_str(), "%dx%d", &s.width, &s.height);  // NOLINT(cert-err34-c)
  }
  if (s.seconds < 3 * static_cast<int>(s.sample.count())) s.seconds = 3 * static_cast<int>(s.sample.count());

  Latencies lat;
  velto::whiptest::Options o;
  o.behaviour.token = kKey;
  o.onFrame = [&](const velto::whiptest::DecodedFrame& f) {
    const auto c = velto::whiptest::ReadCounter(f.y, f.yStride, f.width, f.height);
    if (!c) {
      lat.Unreadable();
      return;
    }
    const auto nowMs = static_cast<uint16_t>(f.monotonicUs / 1000);
    lat.Add(static_cast<double>(static_cast<uint16_t>(nowMs - *c)));
  };
  auto ep = velto::whiptest::TestEndpoint::Start(std::move(o));
  if (!ep.ok()) {
    fmt::print(stderr, "soak: endpoint: {}\n", ep.error().Message());
    return 1;
  }

  char tmpl[] = "/tmp/velto-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + (dir / "run").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(), "VELTO_WHIP_URL=" + (*ep)->Url()};

  int rc = 0;
  {
    App app(env, VELTO_MONITOR_BIN);
    if (!app.Started() || app.Call("SaveIngestSettings", Json::array({{{"streamKey", kKey}}})) != nullptr) {
      fmt::print(stderr, "soak: the application did not start\n");
      return 1;
    }
    Child standIn({VELTO_TRANSMIT_BIN, "--size", fmt::format("{}x{}", s.width, s.height), "--fps", "30", "--audio",
                   "--stamp", "--wait", "30"},
                  env, velto::testing::SpawnOptions{.out = Output::kDiscard, .err = Output::kDiscard, .stopGrace = 5s});
    if (!velto::bench::WaitFor([&] { return app.Call("GetDetectedSourceFormat").value("width", 0) == s.width; }, 60s) ||
        app.Call("StartIngest") != nullptr ||
        !velto::bench::WaitFor([&] { return (*ep)->GetStats().videoFrames > 30; }, 60s)) {
      fmt::print(stderr, "soak: the session did not start: {}\n", (*ep)->StatsJson());
      return 1;
    }
    fmt::print("soak: {}x{} at 30 fps with sound through the application, sampled every {} s\n", s.width, s.height,
               s.sample.count());
    const PhaseResult clean = phase("clean", s, s.seconds, app, lat, **ep);
    rc = clean.ok ? 0 : 3;

    velto::testing::LossyNet net;
    if (!net.ok()) {
      fmt::print("lossy: skipped ({}; bench/ingest/soak.sh makes a namespace of loopback only when root)\n",
                 net.why());
    } else if (!net.SetLoss(s.lossPercent * 10)) {
      fmt::print("lossy: skipped (nft could not add the loss rule)\n");
    } else {
      fmt::print("lossy: {} % of UDP packets dropped in both directions\n", s.lossPercent);
      const PhaseResult lossy = phase("lossy", s, s.lossSeconds, app, lat, **ep);
      (void)net.SetLoss(0);
      fmt::print("lossy: end state {} (target streaming), {} unreadable stamps in all\n", lossy.end.state,
                 lat.UnreadableCount());
      if (lossy.end.state != "streaming") rc = 3;
    }
    (void)app.Call("StopIngest");
    standIn.Stop(5s);
    if (app.Quit() != 0) fmt::print(stderr, "soak: the application did not end cleanly\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Figures are reported, not enforced, in the smoke form: it only proves the machinery.
  return args.smoke ? 0 : rc;
}
