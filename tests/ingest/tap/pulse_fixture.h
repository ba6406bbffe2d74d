// A private sound server for tests and benchmarks: PulseAudio in a folder of its own with one null
// sink, reachable only through its socket there (PULSE_SERVER points this process and its children
// at it; nothing autospawns). Works as root and without a session bus or display. TonePlayer plays
// through it from this process, as a host application would.
#pragma once

#include <pulse/simple.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/scoped_env.h"

namespace velto::testing {

class PulseServer {
 public:
  PulseServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-pulse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    env_.Set("PULSE_SERVER", "unix:" + Socket());
    env_.Set("PULSE_CLIENTCONFIG", dir_ + "/client.conf");
    // The server's own folders; HOME only for its cookie, which anonymous access does not need.
    const std::string home = dir_ + "/home";
    std::filesystem::create_directories(home);
    server_ = std::make_unique<Child>(std::vector<std::string>{
        // Ends with this process even when a sanitizer aborts it before any destructor runs.
        "/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PULSE_RUNTIME_PATH=" + home + "/runtime",
        "PULSE_STATE_PATH=" + home + "/state", "DBUS_SESSION_BUS_ADDRESS=disabled:", "/usr/bin/pulseaudio", "-n",
        "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
        "--high-priority=no", "--disable-shm=yes", "--log-level=error", "--log-target=stderr",
        "-L", "module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1",
        "-L", "module-null-sink sink_name=velto_null rate=48000 channels=2"},
        std::vector<std::string>{}, kServerProcess);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(Socket())) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("pulseaudio did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PulseServer() {
    server_.reset();  // SIGTERM, then SIGKILL, reaped
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  std::string Socket() const { return dir_ + "/native"; }
  pid_t Pid() const { return server_->Pid(); }

 private:
  std::string dir_;
  ScopedEnv env_;
  std::unique_ptr<Child> server_;
};

// A playback stream of this process: 48 kHz stereo float blocks of 5 ms from a generator (by
// default a sine of `freq` at amplitude 0.5), written until the player goes away. The server's
// buffer for it (bufferMs) is roomy by default, so a slow machine does not make it run dry.
class TonePlayer {
 public:
  // Fills one block; `frame` is the index of its first frame since the start.
  using Generator = std::function<void(std::span<float> block, int64_t frame)>;

  explicit TonePlayer(double freq) : TonePlayer(sine(freq)) {}
  explicit TonePlayer(Generator gen, uint32_t bufferMs = 100)
      : thread_([this, gen = std::move(gen), bufferMs](const std::stop_token& st) { run(st, gen, bufferMs); }) {}
  ~TonePlayer() {
    thread_.request_stop();
    thread_.join();
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  bool Failed() const { return failed_.load(); }

  static Generator sine(double freq, float amplitude = 0.5f) {
    return [freq, amplitude](std::span<float> block, int64_t frame) {
      for (std::size_t i = 0; i < block.size() / 2; ++i) {
        const double t = static_cast<double>(frame + static_cast<int64_t>(i)) / 48000.0;
        block[i * 2] = block[i * 2 + 1] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * t));
      }
    };
  }

 private:
  void run(const std::stop_token& st, const Generator& gen, uint32_t bufferMs) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = bufferMs * 48 * 8;
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "velto test player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 &attr, &err);
    if (s == nullptr) {
      failed_ = true;
      return;
    }
    std::vector<float> block(240 * 2);
    for (int64_t frame = 0; !st.stop_requested(); frame += 240) {
      gen(block, frame);
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
        failed_ = true;
        break;
      }
    }
    pa_simple_free(s);
  }

  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

// The amplitude of the component at `freq` in a mono signal sampled at 48 kHz (Goertzel).
inline double ToneAmplitude(std::span<const float> mono, double freq) {
  if (mono.empty()) return 0;
  const double w = 2 * M_PI * freq / 48000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : mono) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(mono.size());
}

// The tone's typical amplitude: the median over 20 ms windows, so that a glitch of a loaded
// machine (a player's resync, a dropped block) does not decide a test.
inline double ToneLevel(std::span<const float> mono, double freq) {
  constexpr std::size_t kWindow = 960;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kWindow <= mono.size(); at += kWindow) {
    levels.push_back(ToneAmplitude(mono.subspan(at, kWindow), freq));
  }
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

}  // namespace velto::testing
