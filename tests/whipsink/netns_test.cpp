// Congestion control over a real bottleneck: two network namespaces joined by a veth pair whose
// sending side is limited with tc (netem, or tbf where the kernel lacks netem). The sender lives in one
// namespace, the test WHIP endpoint (https, a private CA) in the other. Needs root; skipped otherwise.
//
// VELTO_NETNS_LONG=1 (the fault-run command) holds each phase longer and prints the trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/child.h"
#include "whip-test-endpoint/http_get.h"
#include "whip-test-endpoint/sender.h"

using namespace std::chrono_literals;
using velto::testing::Child;
using velto::testing::kServerProcess;
using velto::whipsink_test::HttpGet;
using velto::whipsink_test::Sender;
using velto::whipsink_test::SenderOptions;
using velto::whipsink_test::WaitFor;

namespace {

int sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Runs fn on a fresh thread that has entered the namespace; threads it creates stay there.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << ns;
    } else {
      fn();
    }
    if (fd >= 0) close(fd);
  });
  t.join();
}

class Topology {
 public:
  Topology() : a_(fmt::format("vwa{}", getpid())), b_(fmt::format("vwb{}", getpid())) {}
  ~Topology() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool Up() {
    return sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 &&
           sh(fmt::format("ip link add {} type veth peer name {}", a_, b_)) == 0 &&
           sh(fmt::format("ip link set {} netns {}", a_, a_)) == 0 &&
           sh(fmt::format("ip link set {} netns {}", b_, b_)) == 0 &&
           sh(fmt::format("ip -n {0} addr add 10.203.0.1/24 dev {0}", a_)) == 0 &&
           sh(fmt::format("ip -n {0} addr add 10.203.0.2/24 dev {0}", b_)) == 0 &&
           sh(fmt::format("ip -n {0} link set {0} up && ip -n {0} link set lo up", a_)) == 0 &&
           sh(fmt::format("ip -n {0} link set {0} up && ip -n {0} link set lo up", b_)) == 0;
  }
  // A rate limit on the sender's side of the link, with a queue of real-router depth: netem where
  // the kernel has it, else a token bucket (some kernels ship without sch_netem).
  bool Limit(const char* rate) {
    if (sh(fmt::format("tc -n {0} qdisc replace dev {0} root netem rate {1} limit 150 delay 10ms", a_,
                       rate)) == 0) {
      return true;
    }
    return sh(fmt::format("tc -n {0} qdisc replace dev {0} root tbf rate {1} burst 15000 latency 300ms", a_,
                          rate)) == 0;
  }
  bool Unlimit() { return sh(fmt::format("tc -n {0} qdisc del dev {0} root", a_)) == 0; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
};

}  // namespace

TEST(WhipSinkNetns, TargetSettlesBelowABottleneckAndClimbsBackWhenItLifts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces and a tc netem bottleneck";
  const bool longRun = std::getenv("VELTO_NETNS_LONG") != nullptr;
  velto::whipsink_test::InitGst();
  Topology net;
  ASSERT_TRUE(net.Up()) << "cannot create namespaces and a veth pair";
  ASSERT_TRUE(net.Limit("1500kbit")) << "neither tc netem nor tbf can limit the link";

  auto dir = std::filesystem::temp_directory_path() / fmt::format("whipsink-netns-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=10.203.0.2 "
               "-addext subjectAltName=IP:10.203.0.2 -keyout " +
               key + " -out " + cert),
            0);
  setenv("SSL_CERT_FILE", cert.c_str(), 1);

  Child endpoint({"ip", "netns", "exec", net.B(), VELTO_WHIP_TEST_ENDPOINT, "--listen", "10.203.0.2",
                  "--port", "8443", "--tls-cert", cert, "--tls-key", key},
                 {}, kServerProcess);
  auto line = endpoint.Line(20s);
  ASSERT_TRUE(line.has_value() && line->starts_with("listening https://")) << line.value_or("<nothing>");
  const std::string statsUrl = "https://10.203.0.2:8443/stats";
  auto framesDecoded = [&] {
    int64_t n = -1;
    inNamespace(net.A(), [&] {
      if (auto body = HttpGet(statsUrl))
        n = nlohmann::json::parse(*body, nullptr, false).value("videoFrames", -1);
    });
    return n;
  };

  SenderOptions o;
  o.url = "https://10.203.0.2:8443/whip";
  o.width = 960;
  o.height = 540;
  o.motion = true;
  o.videoKbps = 4000;  // max 4 Mbit/s, start there too
  o.minPct = 10;
  std::unique_ptr<Sender> sender;
  auto startedAt = std::chrono::steady_clock::now();
  inNamespace(net.A(), [&] {
    sender = std::make_unique<Sender>(o);
    ASSERT_TRUE(sender->Start());
  });
  auto target = [&] {
    guint kbps = 0;
    if (GstElement* enc = sender->VideoEncoder()) g_object_get(enc, "bitrate", &kbps, nullptr);
    return kbps;
  };
  auto trace = [&](const char* phase, std::chrono::seconds d) {
    double sum = 0;
    guint lo = G_MAXUINT;
    guint hi = 0;
    for (auto t = 0s; t < d; t += 1s) {
      std::this_thread::sleep_for(1s);
      guint k = target();
      sum += k;
      lo = std::min(lo, k);
      hi = std::max(hi, k);
      if (longRun) fmt::print("{} t={}s target={} kbit/s\n", phase, t.count() + 1, k);
    }
    fmt::print("{}: target over {}s: mean {:.0f} kbit/s, min {}, max {}\n", phase, d.count(), sum / d.count(),
               lo, hi);
    return sum / d.count();
  };

  ASSERT_TRUE(WaitFor([&] { return framesDecoded() > 0; }, 20s)) << "no frame crossed the link";
  // Phase 1: 1.5 Mbit/s bottleneck.
  bool settled = WaitFor([&] { return target() < 1500; }, 15s);
  fmt::print("starting at 4 Mbit/s behind a 1.5 Mbit/s limit, the target was below it {:.1f} s after start\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
  EXPECT_TRUE(settled) << "target still " << target() << " kbit/s after 15 s";
  double mean = trace("limited", longRun ? 45s : 5s);
  EXPECT_LT(mean, 1500) << "the target's mean sits above the bottleneck";
  int64_t before = framesDecoded();
  std::this_thread::sleep_for(2s);
  EXPECT_GT(framesDecoded(), before + 20) << "frames stopped decoding under the limit";
  guint limited = target();
  EXPECT_LT(limited, 1500u);
  EXPECT_GE(limited, 400u) << "backed off far more than the bottleneck needs";

  // Phase 2: the limit lifts.
  ASSERT_TRUE(net.Unlimit());
  auto lifted = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - lifted).count(); };
  bool climbed = WaitFor([&] { return target() > 2500; }, 20s);
  EXPECT_TRUE(climbed) << "target only " << target() << " kbit/s 20 s after the limit lifted";
  fmt::print("after the limit lifted the target passed 2500 kbit/s in {:.1f} s\n", since());
  // The maximum is due within 10 s; the bound here leaves room for a loaded machine's late feedback.
  bool atMax = WaitFor([&] { return target() >= 4000; }, 20s);
  EXPECT_TRUE(atMax) << "target only " << target() << " kbit/s 20 s after the limit lifted";
  fmt::print("after the limit lifted the target reached the 4000 kbit/s maximum in {:.1f} s\n", since());
  if (longRun) trace("unlimited", 30s);
  EXPECT_FALSE(sender->WaitError(0ms).has_value());

  inNamespace(net.A(), [&] { sender.reset(); });  // DELETE goes out through namespace A
  endpoint.Stop();
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}
