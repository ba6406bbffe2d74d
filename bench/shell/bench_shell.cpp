// The desktop shell's benchmarks, on the display of tests/tools/with-display.sh, each against a
// baseline measured in the same run:
//  - warm start to the first painted page: `velto-monitor --page-dir` against the bare GTK 4 +
//    WebKitGTK 6.0 window (bare-webkit-window) loading the same page; "painted" is the page's
//    report from the callback after the frame that follows its first requestAnimationFrame,
//    timed from the spawn to the report's arrival at the collector on loopback;
//  - the bridge's round trip of AppVersion: through the window's script message handler (timed
//    by the page with performance.now()) and through browser mode's WebSocket (a libsoup client
//    here), p50 and p99;
//  - the idle window with the page's polls (GetIngestStatus every 0.5 s, GetSystemStats every
//    1.5 s): CPU of the whole process tree (the program and WebKit's processes, from /proc) as %
//    of one core, beside the bare window with the same page.
// --velto_smoke runs each once and briefly.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "support/child.h"
#include "support/page_reports.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velto::testing::Child;

bool gSmoke = false;

// The page's reports, each with the time it arrived.
using Collector = velto::testing::PageReports;

// A private folder for one run: the page for each mode and the programs' home.
class Scratch {
 public:
  explicit Scratch(int reportPort) {
    std::string tmpl = (fs::temp_directory_path() / "velto-shellbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::ifstream in(BENCH_PAGE_DIR "/index.html");
    std::stringstream text;
    text << in.rdbuf();
    for (const char* mode : {"start", "roundtrip", "idle"}) {
      std::string page = text.str();
      replace(page, "@REPORT_PORT@", std::to_string(reportPort));
      replace(page, "@MODE@", mode);
      replace(page, "@ROUNDS@", std::to_string(gSmoke ? 20 : 2000));
      fs::create_directories(root_ / mode);
      std::ofstream(root_ / mode / "index.html") << page;
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path page(const std::string& mode) const { return root_ / mode; }
  std::vector<std::string> env() const {
    return {"HOME=" + (root_ / "home").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string()};
  }

 private:
  static void replace(std::string& s, const std::string& marker, const std::string& with) {
    for (auto at = s.find(marker); at != std::string::npos; at = s.find(marker, at + with.size())) {
      s.replace(at, marker.size(), with);
    }
  }
  fs::path root_;
};

// One of the two programs showing a page of the scratch folder.
std::unique_ptr<Child> startWindow(bool app, const Scratch& scratch, const std::string& mode) {
  if (app) return std::make_unique<Child>(std::vector<std::string>{VELTO_MONITOR_BIN, "--page-dir", scratch.page(mode).string()}, scratch.env());
  return std::make_unique<Child>(
      std::vector<std::string>{BARE_WEBKIT_BIN, "file://" + (scratch.page(mode) / "index.html").string()},
      scratch.env());
}

// Ends a window program; the next one of the application must not find this one still running.
void stopWindow(Child& child) { (void)child.Stop(30s); }

// CPU time (user + system, in clock ticks) of every process of the tree under root.
std::map<pid_t, long long> treeTicks(pid_t root) {
  std::map<pid_t, std::pair<pid_t, long long>> all;  // pid -> parent, ticks
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (f >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state(3) ppid(4) ... utime(14) stime(15), counted from pid as 1.
    all[std::stoi(name)] = {std::stoi(fields[1]), std::stoll(fields[11]) + std::stoll(fields[12])};
  }
  std::map<pid_t, long long> tree;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all) {
      if (!members.contains(pid) && members.contains(p.first)) grew = members.insert(pid).second;
    }
  }
  for (pid_t pid : members) {
    if (auto it = all.find(pid); it != all.end()) tree[pid] = it->second.second;
  }
  return tree;
}

// % of one core the tree under root used over the period; processes is how many it had at the end.
double treeCpuPercent(pid_t root, std::chrono::seconds period, size_t* processes) {
  const auto before = treeTicks(root);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(period);
  const auto after = treeTicks(root);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  *processes = after.size();
  long long ticks = 0;
  for (const auto& [pid, t] : after) {
    auto it = before.find(pid);
    ticks += t - (it != before.end() ? it->second : 0);
  }
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

struct Results {
  std::vector<double> appStartMs, bareStartMs;
  std::vector<double> handlerMs;
  double handlerMeanMs = 0;
  std::vector<double> socketMs;
  double appIdlePct = -1, bareIdlePct = -1;
  size_t appProcesses = 0, bareProcesses = 0;
  double idleSeconds = 0;
};
Results gResults;

// Seconds from the spawn to the page's painted report, one run.
std::optional<double> startToPaint(bool app, Collector& collector, const Scratch& scratch) {
  const auto t0 = Clock::now();
  auto child = startWindow(app, scratch, "start");
  auto painted = collector.Next("painted", 120s);
  stopWindow(*child);
  if (!painted) {
    fmt::print(stderr, "{}: no painted page; its errors:\n{}\n", app ? "velto-monitor" : "bare window", child->Err());
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(painted->at - t0).count();
}

void BM_WarmStartToPaint(benchmark::State& state) {
  Collector collector;
  Scratch scratch(collector.port());
  // The first start of each fills the caches (pages, the media registry); the runs after it are
  // the warm starts. The smoke run has only the first.
  const int runs = gSmoke ? 0 : 7;
  for (auto _ : state) {
    for (int i = 0; i <= runs; ++i) {
      for (bool app : {true, false}) {
        auto ms = startToPaint(app, collector, scratch);
        if (!ms) {
          state.SkipWithError("a window never painted its page");
          return;
        }
        if (i > 0 || gSmoke) (app ? gResults.appStartMs : gResults.bareStartMs).push_back(*ms);
      }
    }
  }
  state.counters["app_ms"] = median(gResults.appStartMs);
  state.counters["bare_ms"] = median(gResults.bareStartMs);
}
BENCHMARK(BM_WarmStartToPaint)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RoundTripMessageHandler(benchmark::State& state) {
  Collector collector;
  Scratch scratch(collector.port());
  for (auto _ : state) {
    auto child = startWindow(true, scratch, "roundtrip");
    auto result = collector.Next("roundtrip", 120s);
    stopWindow(*child);
    if (!result) {
      state.SkipWithError(fmt::format("no round-trip report; errors:\n{}", child->Err()).c_str());
      return;
    }
    for (const auto& ms : result->value["ms"]) gResults.handlerMs.push_back(ms.get<double>());
    gResults.handlerMeanMs =
        result->value["totalMs"].get<double>() / static_cast<double>(result->value["ms"].size());
  }
  state.counters["p50_ms"] = percentile(gResults.handlerMs, 0.5);
  state.counters["p99_ms"] = percentile(gResults.handlerMs, 0.99);
  state.counters["mean_ms"] = gResults.handlerMeanMs;
}
BENCHMARK(BM_RoundTripMessageHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runs the default main context of this thread until done or the deadline.
bool iterateUntil(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void BM_RoundTripWebSocket(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "velto-shellbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path home = tmpl;
  Child child({VELTO_MONITOR_BIN, "browser", "--port", "0"},
              {"HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  const auto line = child.Line();
  const auto tokenAt = line ? line->find("/?token=") : std::string::npos;
  SoupSession* session = soup_session_new();
  SoupWebsocketConnection* conn = nullptr;
  if (tokenAt != std::string::npos) {
    const std::string origin = line->substr(0, tokenAt);
    const std::string cookie = "velto_token=" + line->substr(tokenAt + 8);
    SoupMessage* msg = soup_message_new("GET", (origin + "/rpc").c_str());
    soup_message_headers_replace(soup_message_get_request_headers(msg), "Cookie", cookie.c_str());
    struct Outcome {
      bool done = false;
      SoupWebsocketConnection* conn = nullptr;
    } out;
    soup_session_websocket_connect_async(
        session, msg, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* s, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Outcome*>(data);
          o->conn = soup_session_websocket_connect_finish(SOUP_SESSION(s), res, nullptr);  // NOLINT
          o->done = true;
        },
        &out);
    iterateUntil([&] { return out.done; });
    conn = out.conn;
    g_object_unref(msg);
  }
  if (conn == nullptr) {
    state.SkipWithError(fmt::format("browser mode did not answer; errors:\n{}", child.Err()).c_str());
  } else {
    struct Inbox {
      std::vector<std::string> texts;
    } inbox;
    g_signal_connect(conn, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                       gsize n = 0;
                       const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                       static_cast<Inbox*>(data)->texts.emplace_back(d, n);
                     }),
                     &inbox);
    const int rounds = gSmoke ? 20 : 2000;
    for (auto _ : state) {
      for (int i = 0; i < rounds; ++i) {
        inbox.texts.clear();
        const std::string request = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"AppVersion","params":[]}})", i);
        const auto t0 = Clock::now();
        soup_websocket_connection_send_text(conn, request.c_str());
        // Events are notifications without an id; the answer is the message that carries ours.
        const bool answered = iterateUntil([&] {
          for (const auto& t : inbox.texts) {
            const Json j = Json::parse(t, nullptr, false);
            if (j.is_object() && j.value("id", -1) == i) return j.contains("result");
          }
          return false;
        });
        if (!answered) {
          state.SkipWithError("AppVersion was not answered over the WebSocket");
          break;
        }
        gResults.socketMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    iterateUntil([&] { return soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_CLOSED; }, 5s);
    g_object_unref(conn);
    state.counters["p50_ms"] = percentile(gResults.socketMs, 0.5);
    state.counters["p99_ms"] = percentile(gResults.socketMs, 0.99);
  }
  g_object_unref(session);
  stopWindow(child);
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_RoundTripWebSocket)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleWithPolls(benchmark::State& state) {
  Collector collector;
  Scratch scratch(collector.port());
  const auto period = gSmoke ? 2s : 30s;
  for (auto _ : state) {
    for (bool app : {true, false}) {
      auto child = startWindow(app, scratch, "idle");
      if (!collector.Next("painted", 120s)) {
        stopWindow(*child);
        state.SkipWithError(fmt::format("no painted page; errors:\n{}", child->Err()).c_str());
        return;
      }
      // Past the start-up work: loading, the first layout, the core's start.
      std::this_thread::sleep_for(gSmoke ? 1s : 5s);
      (app ? gResults.appIdlePct : gResults.bareIdlePct) =
          treeCpuPercent(child->Pid(), period, app ? &gResults.appProcesses : &gResults.bareProcesses);
      gResults.idleSeconds = static_cast<double>(period.count());
      stopWindow(*child);
    }
  }
  state.counters["app_pct"] = gResults.appIdlePct;
  state.counters["bare_pct"] = gResults.bareIdlePct;
}
BENCHMARK(BM_IdleWithPolls)->Iterations(1)->Unit(benchmark::kMillisecond);

void printSummary() {
  const Results& r = gResults;
  fmt::print("\nshell summary ({}; a loaded shared machine: read the ratios)\n", gSmoke ? "smoke" : "full");
  if (!r.appStartMs.empty() && !r.bareStartMs.empty()) {
    const double app = median(r.appStartMs), bare = median(r.bareStartMs);
    fmt::print("  warm start to painted page, median of {}: velto-monitor {:.0f} ms, bare WebKitGTK {:.0f} ms, "
               "ratio {:.2f}x (target <= 1.2x)\n",
               r.appStartMs.size(), app, bare, app / bare);
  }
  if (!r.handlerMs.empty()) {
    fmt::print("  AppVersion through the message handler, {} calls timed in the page: p50 {:.3f} ms, "
               "p99 {:.3f} ms, mean {:.3f} ms (target p50 <= 1 ms)\n",
               r.handlerMs.size(), percentile(r.handlerMs, 0.5), percentile(r.handlerMs, 0.99), r.handlerMeanMs);
  }
  if (!r.socketMs.empty()) {
    fmt::print("  AppVersion through browser mode's WebSocket, {} calls: p50 {:.3f} ms, p99 {:.3f} ms "
               "(target p50 <= 1 ms)\n",
               r.socketMs.size(), percentile(r.socketMs, 0.5), percentile(r.socketMs, 0.99));
  }
  if (r.appIdlePct >= 0 && r.bareIdlePct >= 0) {
    fmt::print("  idle with the page's polls over {:.0f} s, whole process tree: velto-monitor {:.2f} % of one core "
               "({} processes), bare WebKitGTK with the same page and timers (no bridge) {:.2f} % ({} processes) "
               "(target <= 2 %)\n",
               r.idleSeconds, r.appIdlePct, r.appProcesses, r.bareIdlePct, r.bareProcesses);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  gSmoke = args.smoke;
  if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
    fmt::print(stderr, "bench_shell needs a display: run it under tests/tools/with-display.sh\n");
    return 2;
  }
  benchmark::Initialize(&args.argc, args.argv.data());
  if (benchmark::ReportUnrecognizedArguments(args.argc, args.argv.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  // The smoke run proves every measurement still works: one that could not be taken fails it.
  const Results& r = gResults;
  const bool complete = !r.appStartMs.empty() && !r.bareStartMs.empty() && !r.handlerMs.empty() &&
                        !r.socketMs.empty() && r.appIdlePct >= 0 && r.bareIdlePct >= 0;
  return gSmoke && !complete ? 1 : 0;
}
