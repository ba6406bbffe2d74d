// whipclientsink on lossy paths against the baseline of the same encoders on a bare webrtcbin that
// retransmits video (do-nack), measured in the same run and taking turns: headless Chromium
// receives and reads its own getStats(); UDP is dropped on the namespace's input by nftables
// (tests/support/lossy_net.h) at 0, 1, 3 and 5 % and in bursts of 40–100 ms of total loss about
// every second. Per profile and sender: decoded frames per second, freezes (count, seconds), NACKs
// and PLIs the receiver sent, retransmissions, concealed audio, the video bitrate that arrived and
// the sender's CPU seconds per second. Before the profiles: the time from "connected" to the
// receiver's first picture with 3 % loss from the start (target 300 ms; --benchmark_filter=firstPicture
// runs only that). After them, in the full form, Chromium as the sender on the same profiles, a
// reference row for a browser publishing over the same path (compare its freezes, not its fps: it
// picks its own frame rate and resolution).
// Targets: ours decodes at least as many frames and freezes no longer than the baseline at every
// profile; under bursts the bitrate stays at 80 % of the maximum or more; CPU at most 1.10 × the
// baseline.
//
// Runs inside tests/whipsink/chromium/run.sh (a loopback-only namespace, the receiver's script).
// --velto_smoke: a small picture, the clean and the bursty profile for 2 s each, to prove the
// machinery works.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "support/child.h"
#include "support/chromium_receiver.h"
#include "support/lossy_net.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::testing::Child;
using velto::testing::ChromiumReceiver;
using velto::testing::LossyNet;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;

namespace {

bool smoke = false;

struct Profile {
  const char* name;
  int permille;  // random loss
  bool bursts;   // blackouts of 40–100 ms about every second
};
const Profile kProfiles[] = {
    {"0%", 0, false}, {"1%", 10, false}, {"3%", 30, false}, {"5%", 50, false}, {"bursty", 0, true}};

struct Tally {
  double seconds = 0, frames = 0, freezes = 0, freezeSeconds = 0, nacks = 0, plis = 0, rtx = 0;
  double concealed = 0, bytes = 0, cpu = 0;
  int rounds = 0;
};
std::map<std::string, Tally> tallies;  // "<profile>/<sender>"
std::map<std::string, std::vector<double>> firstPictures;  // sender -> ms per round

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double num(const nlohmann::json& st, const char* kind, const char* key) {
  if (!st.contains(kind) || !st[kind].contains(key) || !st[kind][key].is_number()) return 0;
  return st[kind][key].get<double>();
}

// Retransmitted packets of whatever retransmission sender the pipeline holds.
double retransmissions(GstElement* pipeline) {
  guint total = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (GstElementFactory* f = gst_element_get_factory(e);
        f && g_str_equal(GST_OBJECT_NAME(f), "rtprtxsend")) {
      guint n = 0;
      g_object_get(e, "num-rtx-packets", &n, nullptr);
      total += n;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return total;
}

// The lossy namespace, the Chromium receiver in it and the senders' settings.
class Rig {
 public:
  // False after telling state why.
  bool Up(benchmark::State& state) {
    const char* script = ChromiumReceiver::Script();
    if (script == nullptr) {
      state.SkipWithError("run through tests/whipsink/chromium/run.sh");
      return false;
    }
    if (!net_.ok()) {
      state.SkipWithError(net_.why().c_str());
      return false;
    }
    velto::whipsink_test::InitGst();
    receiver_ = std::make_unique<ChromiumReceiver>(script, "bench");
    url_ = receiver_->Listen();
    if (url_.empty()) {
      state.SkipWithError("the receiver did not start");
      return false;
    }
    return true;
  }
  ~Rig() {
    if (receiver_) receiver_->Stop();
  }
  LossyNet& Net() { return net_; }
  const std::string& Url() const { return url_; }
  ChromiumReceiver& Receiver() { return *receiver_; }
  SenderOptions Options(bool plain) const {
    SenderOptions o;
    o.url = url_;
    o.token = "bench";
    o.width = smoke ? 320 : 1280;
    o.height = smoke ? 180 : 720;
    o.videoKbps = 2500;
    o.motion = true;
    o.audioTone = true;
    o.plainWebrtcbin = plain;
    o.plainNack = plain;
    o.cc = plain ? "disabled" : "gcc";
    return o;
  }

 private:
  LossyNet net_;
  std::unique_ptr<ChromiumReceiver> receiver_;
  std::string url_;
};

// The first picture with 3 % loss from the start, the handshake included: from the receiver's
// "connected" to the arrival of its first picture.
void firstPicture(benchmark::State& state) {
  Rig rig;
  if (!rig.Up(state)) return;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < (smoke ? 1 : 3); ++r) {
      for (bool plain : {r % 2 == 0, r % 2 != 0}) {
        rig.Net().SetLoss(30);
        Sender s(rig.Options(plain));
        nlohmann::json st;
        const bool shown = s.Start() && WaitFor(
                                            [&] {
                                              st = rig.Receiver().Stats();
                                              return st.contains("firstPictureMs");
                                            },
                                            30s);
        rig.Net().SetLoss(0);
        if (!shown) {
          state.SkipWithError("no first picture at 3 % loss");
          return;
        }
        firstPictures[plain ? "webrtcbin+nack" : "ours"].push_back(st["firstPictureMs"].get<double>());
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// One window of a profile, the sender already decoding at the receiver: what the receiver got,
// the retransmissions rtx counts (null: not known) and this process's CPU, into t.
void measure(Rig& rig, const Profile& p, std::chrono::seconds window, Tally& t,
             const std::function<double()>& rtx) {
  const nlohmann::json a = rig.Receiver().Stats();
  const double rtx0 = rtx ? rtx() : 0;
  const double c0 = cpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  rig.Net().SetLoss(p.permille);
  if (p.bursts) rig.Net().StartBursts(40ms, 100ms, 1000ms);
  std::this_thread::sleep_for(window);
  rig.Net().StopBursts();
  rig.Net().SetLoss(0);
  const double cpu = cpuSeconds() - c0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const nlohmann::json b = rig.Receiver().Stats();
  const auto delta = [&](const char* kind, const char* key) { return num(b, kind, key) - num(a, kind, key); };
  t.seconds += secs;
  t.frames += delta("video", "framesDecoded");
  t.freezes += delta("video", "freezeCount");
  t.freezeSeconds += delta("video", "totalFreezesDuration");
  t.nacks += delta("video", "nackCount");
  t.plis += delta("video", "pliCount");
  t.concealed += delta("audio", "concealedSamples");
  t.bytes += delta("video", "bytesReceived");
  t.rtx += rtx ? rtx() - rtx0 : 0;
  t.cpu += cpu;
  ++t.rounds;
}

// Waits until the receiver decodes: false after telling state.
bool decoding(Rig& rig, benchmark::State& state) {
  if (WaitFor([&] {
        const nlohmann::json st = rig.Receiver().Stats();
        return st.value("active", false) && num(st, "video", "framesDecoded") > 30;
      },
      60s)) {
    return true;
  }
  state.SkipWithError("nothing decoded");
  return false;
}

// Chromium as the sender, a reference for a browser publishing over the same path (its own
// encoder, rate and resolution logic; full form only). Its fake camera plays a second of 720p30
// noise from a Y4M file, looped: incompressible, as our senders' noise band is, so that its rate
// follows its estimate up to the same 2.5 Mbit/s. Its CPU is not this process's and is not counted.
void browserSender(benchmark::State& state) {
  Rig rig;
  if (!rig.Up(state)) return;
  const std::string script =
      (std::filesystem::path(ChromiumReceiver::Script()).parent_path() / "sender.js").string();
  char tmpl[] = "/tmp/velto-loss-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const std::string video = (dir / "camera.y4m").string();
  GError* err = nullptr;
  GstElement* make = gst_parse_launch(
      fmt::format("videotestsrc pattern=snow num-buffers=30 ! video/x-raw,format=I420,width=1280,height=720,"
                  "framerate=30/1 ! y4menc ! filesink location={}",
                  video)
          .c_str(),
      &err);
  bool made = false;
  if (make != nullptr) {
    gst_element_set_state(make, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(make);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    made = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m != nullptr) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(make, GST_STATE_NULL);
    gst_object_unref(make);
  }
  g_clear_error(&err);
  if (!made) {
    state.SkipWithError("could not write the camera's Y4M file");
    std::filesystem::remove_all(dir);
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : kProfiles) {
      for (int r = 0; r < 2; ++r) {
        Child sender({"/usr/bin/env", "node", script, rig.Url()},
                     {"TOKEN=bench", "KBPS=2500", "VIDEO=" + video, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                     velto::testing::SpawnOptions{.stopGrace = 10s});
        const auto line = sender.Line(60s);
        if (!line || *line != "sending" || !decoding(rig, state)) {
          if (!line || *line != "sending") state.SkipWithError("the Chromium sender did not start");
          std::filesystem::remove_all(dir);
          return;
        }
        measure(rig, p, 20s, tallies[fmt::format("{}/chromium", p.name)], nullptr);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::filesystem::remove_all(dir);
}

void lossRun(benchmark::State& state) {
  Rig rig;
  if (!rig.Up(state)) return;
  const int rounds = smoke ? 1 : 2;
  const auto window = smoke ? 2s : 20s;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : kProfiles) {
      if (smoke && p.permille != 0) continue;  // clean and bursty prove the machinery
      for (int r = 0; r < rounds; ++r) {
        for (bool plain : {r % 2 == 0, r % 2 != 0}) {  // who goes first alternates
          Sender s(rig.Options(plain));
          if (!s.Start()) {
            state.SkipWithError("the sender did not start");
            return;
          }
          if (!decoding(rig, state)) return;
          measure(rig, p, window, tallies[fmt::format("{}/{}", p.name, plain ? "webrtcbin+nack" : "ours")],
                  [&] { return retransmissions(s.pipeline()); });
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

BENCHMARK(firstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(lossRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  auto args = velto::bench::TakeArgs(argc, argv);
  smoke = args.smoke;
  if (!smoke) {
    benchmark::RegisterBenchmark("browserSender", browserSender)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&args.argc, args.argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("{:<8} {:<15} {:>7} {:>8} {:>9} {:>6} {:>5} {:>6} {:>10} {:>8} {:>9}\n", "profile", "sender",
             "fps", "freezes", "freeze s", "NACKs", "PLIs", "rtx", "concealed", "kbit/s", "cpu s/s");
  for (const auto& [who, ms] : firstPictures) {
    fmt::print("first picture at 3 % loss, ms after \"connected\": {:<15} {:.0f} (target <= 300)\n", who,
               fmt::join(ms, " / "));
  }
  for (const auto& p : kProfiles) {
    std::map<std::string, double> fps, freezeSecs, cpu, kbps;
    for (const char* who : {"ours", "webrtcbin+nack", "chromium"}) {
      auto it = tallies.find(fmt::format("{}/{}", p.name, who));
      if (it == tallies.end() || it->second.seconds <= 0) continue;
      const auto& t = it->second;
      fps[who] = t.frames / t.seconds;
      freezeSecs[who] = t.freezeSeconds / t.rounds;
      cpu[who] = t.cpu / t.seconds;
      kbps[who] = t.bytes * 8 / 1000 / t.seconds;
      // Chromium's retransmissions and CPU are its own processes' and not known here.
      const bool browser = std::string_view(who) == "chromium";
      fmt::print("{:<8} {:<15} {:>7.1f} {:>8.1f} {:>9.2f} {:>6.0f} {:>5.0f} {:>6} {:>10.0f} {:>8.0f} {:>9}\n", p.name,
                 who, fps[who], t.freezes / t.rounds, freezeSecs[who], t.nacks / t.rounds, t.plis / t.rounds,
                 browser ? "-" : fmt::format("{:.0f}", t.rtx / t.rounds), t.concealed / t.rounds, kbps[who],
                 browser ? "-" : fmt::format("{:.3f}", cpu[who]));
    }
    if (fps.contains("ours") && fps.contains("webrtcbin+nack") && fps["webrtcbin+nack"] > 0 && cpu["webrtcbin+nack"] > 0) {
      fmt::print(
          "{:<8} ours / baseline: fps {:.2f} (target >= 1), freeze s {:.2f} vs {:.2f} (target <=), cpu "
          "{:.2f} "
          "(target <= 1.10){}\n",
          p.name, fps["ours"] / fps["webrtcbin+nack"], freezeSecs["ours"], freezeSecs["webrtcbin+nack"],
          cpu["ours"] / cpu["webrtcbin+nack"],
          p.bursts ? fmt::format(", bitrate {:.0f} % of the maximum (target >= 80 %)", kbps["ours"] / 25)
                   : std::string());
    }
  }
  return 0;
}
