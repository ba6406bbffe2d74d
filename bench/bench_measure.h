// Measuring helpers the streaming benchmarks share: CPU seconds of this process and of another,
// the pictures the test WHIP endpoint process decoded so far, percentiles, waiting for a
// condition, and a path of this process against whip-push in CPU per decoded picture. Link with
// libcurl and nlohmann-json.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/child.h"

namespace velto::bench {

// User plus system CPU seconds of a process so far (from /proc/PID/stat); 0 once it is gone.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds of this process so far, all its threads.
inline double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Pictures the endpoint process at base decoded so far (its GET /stats); 0 when it does not answer.
inline int64_t DecodedFrames(const std::string& base) {
  std::string body;
  CURL* c = curl_easy_init();
  if (c == nullptr) return 0;
  const std::string url = base + "/stats";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, sz * n);
    return sz * n;
  });
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return 0;
  const auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j.value("videoFrames", int64_t{0}) : 0;
}

// The p-th percentile (0 to 1, nearest rank) of v; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Polls pred every 20 ms until it holds (true) or timeout has passed (false).
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One CPU comparison: pictures of width × height at fps, rounds of warm + seconds each side.
struct CpuCompare {
  std::string whipPush;  // the whip-push program
  std::string url;       // the endpoint process's WHIP address (its /stats beside it)
  int width = 0, height = 0, fps = 0;
  int warm = 0, seconds = 0, rounds = 0;
  std::string label;  // this process's side in the lines printed
};

// CPU per decoded picture of this process's own path against whip-push's packed push of the same
// pictures with the same encoder (veryfast, derived bitrate without congestion control, no audio)
// to the same endpoint. The sides alternate each round, so that a change of the machine's load
// touches both. startApp starts this process's side and answers what ends it, called after the
// measured seconds. Prints each round and the totals; answers app ms per picture over whip-push's.
inline double CompareCpuWithWhipPush(const CpuCompare& c, const std::function<std::function<void()>()>& startApp) {
  using namespace std::chrono_literals;
  const std::string base = c.url.substr(0, c.url.rfind('/'));
  const auto perFrame = [](double cpu, int64_t n) { return n > 0 ? cpu / static_cast<double>(n) * 1000 : 0.0; };
  double app = 0, bare = 0;
  int64_t got = 0, pushGot = 0;
  fmt::print("\nCPU per frame, {}x{} at {} fps, {} rounds of {} s each side (veryfast, derived bitrate without "
             "congestion control, no audio):\n",
             c.width, c.height, c.fps, c.rounds, c.seconds);
  for (int round = 1; round <= c.rounds; ++round) {
    double roundApp = 0, roundBare = 0;
    int64_t roundGot = 0, roundPushGot = 0;
    {
      const auto end = startApp();
      std::this_thread::sleep_for(std::chrono::seconds(c.warm));
      const double self0 = SelfCpuSeconds();
      const int64_t got0 = DecodedFrames(base);
      std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
      roundApp = SelfCpuSeconds() - self0;
      roundGot = DecodedFrames(base) - got0;
      end();
    }
    {
      velto::testing::Child push({c.whipPush, "--url", c.url, "--token", "bench", "--size",
                                  fmt::format("{}x{}", c.width, c.height), "--fps", fmt::format("{}/1", c.fps),
                                  "--seconds", std::to_string(c.seconds + c.warm + 5), "--no-audio", "--packed",
                                  "--preset", "veryfast", "--kbps", "0", "--cc", "disabled"});
      std::this_thread::sleep_for(std::chrono::seconds(c.warm));
      const double push0 = CpuSeconds(push.Pid());
      const int64_t pushGot0 = DecodedFrames(base);
      std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
      roundBare = CpuSeconds(push.Pid()) - push0;
      roundPushGot = DecodedFrames(base) - pushGot0;
      push.Signal(SIGTERM);
      (void)push.Wait(30s);
    }
    const double a = perFrame(roundApp, roundGot), b = perFrame(roundBare, roundPushGot);
    fmt::print("  round {}: {} {:.2f} ms/frame ({} decoded), whip-push packed {:.2f} ms/frame ({} decoded), ratio "
               "{:.2f}\n",
               round, c.label, a, roundGot, b, roundPushGot, b > 0 ? a / b : 0.0);
    app += roundApp;
    bare += roundBare;
    got += roundGot;
    pushGot += roundPushGot;
  }
  const double a = perFrame(app, got), b = perFrame(bare, pushGot);
  fmt::print("  {:<17} {:.2f} ms/frame  ({} pictures decoded)\n", c.label, a, got);
  fmt::print("  whip-push packed  {:.2f} ms/frame  ({} pictures decoded)\n", b, pushGot);
  fmt::print("  ratio             {:.2f}  (target <= 1.10)\n", b > 0 ? a / b : 0.0);
  return b > 0 ? a / b : 0.0;
}

}  // namespace velto::bench
