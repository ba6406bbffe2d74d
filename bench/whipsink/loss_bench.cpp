// whipclientsink on lossy paths against the baseline of the same encoders on a bare webrtcbin that
// retransmits video (do-nack), measured in the same run and taking turns: headless Chromium
// receives and reads its own getStats(); UDP is dropped on the namespace's input by nftables
// (tests/support/lossy_net.h) at 0, 1, 3 and 5 % and in bursts of 40–100 ms of total loss about
// every second. Per profile and sender: decoded frames per second, freezes (count, seconds), NACKs
// and PLIs the receiver sent, retransmissions, concealed audio, the video bitrate that arrived and
// the sender's CPU seconds per second. Before the profiles: the time from "connected" to the
// receiver's first picture with 3 % loss from the start (target 300 ms; --benchmark_filter=firstPicture
// runs only that).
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

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "support/chromium_receiver.h"
#include "support/lossy_net.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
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

void lossRun(benchmark::State& state) {
  Rig rig;
  if (!rig.Up(state)) return;
  LossyNet& net = rig.Net();
  ChromiumReceiver& receiver = rig.Receiver();
  const int rounds = smoke ? 1 : 2;
  const auto window = smoke ? 2s : 20s;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : kProfiles) {
      if (smoke && p.permille != 0) continue;  // clean and bursty prove the machinery
      for (int r = 0; r < rounds; ++r) {
        for (bool plain : {r % 2 == 0, r % 2 != 0}) {  // who goes first alternates
          Sender s(rig.Options(plain));
          nlohmann::json st;
          if (!s.Start() || !WaitFor(
                                [&] {
                                  st = receiver.Stats();
                                  return st.value("active", false) && num(st, "video", "framesDecoded") > 30;
                                },
                                60s)) {
            state.SkipWithError("nothing decoded");
            return;
          }
          const nlohmann::json a = receiver.Stats();
          const double rtx0 = retransmissions(s.pipeline());
          const double c0 = cpuSeconds();
          const auto w0 = std::chrono::steady_clock::now();
          net.SetLoss(p.permille);
          if (p.bursts) net.StartBursts(40ms, 100ms, 1000ms);
          std::this_thread::sleep_for(window);
          net.StopBursts();
          net.SetLoss(0);
          const double cpu = cpuSeconds() - c0;
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
          const nlohmann::json b = receiver.Stats();
          auto& t = tallies[fmt::format("{}/{}", p.name, plain ? "webrtcbin+nack" : "ours")];
          t.seconds += secs;
          t.frames += num(b, "video", "framesDecoded") - num(a, "video", "framesDecoded");
          t.freezes += num(b, "video", "freezeCount") - num(a, "video", "freezeCount");
          t.freezeSeconds +=
              num(b, "video", "totalFreezesDuration") - num(a, "video", "totalFreezesDuration");
          t.nacks += num(b, "video", "nackCount") - num(a, "video", "nackCount");
          t.plis += num(b, "video", "pliCount") - num(a, "video", "pliCount");
          t.concealed += num(b, "audio", "concealedSamples") - num(a, "audio", "concealedSamples");
          t.bytes += num(b, "video", "bytesReceived") - num(a, "video", "bytesReceived");
          t.rtx += retransmissions(s.pipeline()) - rtx0;
          t.cpu += cpu;
          ++t.rounds;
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
    for (const char* who : {"ours", "webrtcbin+nack"}) {
      auto it = tallies.find(fmt::format("{}/{}", p.name, who));
      if (it == tallies.end() || it->second.seconds <= 0) continue;
      const auto& t = it->second;
      fps[who] = t.frames / t.seconds;
      freezeSecs[who] = t.freezeSeconds / t.rounds;
      cpu[who] = t.cpu / t.seconds;
      kbps[who] = t.bytes * 8 / 1000 / t.seconds;
      fmt::print(
          "{:<8} {:<15} {:>7.1f} {:>8.1f} {:>9.2f} {:>6.0f} {:>5.0f} {:>6.0f} {:>10.0f} {:>8.0f} {:>9.3f}\n",
          p.name, who, fps[who], t.freezes / t.rounds, freezeSecs[who], t.nacks / t.rounds, t.plis / t.rounds,
          t.rtx / t.rounds, t.concealed / t.rounds, kbps[who], cpu[who]);
    }
    if (fps.size() == 2 && fps["webrtcbin+nack"] > 0 && cpu["webrtcbin+nack"] > 0) {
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
