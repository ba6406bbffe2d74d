// The plug-in link at 1080p60: velto-transmit sends frames for 10 s (a fraction of a second with
// --velto_smoke) to the listener in this process while a consumer takes them, as a stream session
// would. Reported per received frame: the receive thread's CPU time (from its schedstat), and in the
// same run as baselines: one memcpy of the frame (what any copy of the pixels between the processes
// would cost at least), the bare kernel cost of receiving a datagram with a descriptor, and one
// trivial system call.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/child_process.h"
#include "channel/link_fixture.h"
#include "ingest/channel/datagram_io.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/wire.h"
#include "ingest/listener.h"
#include "ingest/native/surface.h"

namespace {

namespace ch = velto::ingest::channel;

bool gSmoke = false;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Nanoseconds the receive thread ("io.velto.monito" as Linux shows it) has run, or -1.
int64_t receiveThreadCpuNs() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int64_t ns = -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != "io.velto.monito") continue;
    std::ifstream(task + "/schedstat") >> ns;
    break;
  }
  ::closedir(d);
  return ns;
}

// CPU time of the calling thread, nanoseconds.
int64_t threadCpuNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The least a receiver can do per frame in this process: take one datagram of a frame's size with
// a surface descriptor from a SOCK_SEQPACKET socket and close the descriptor. CPU ns per message.
double bareIpcNs() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  auto surface = velto::ingest::native::Surface::Create(kWidth, kHeight);
  const int rounds = gSmoke ? 10 : 2000;
  std::array<uint8_t, 72> bytes{};
  int64_t cpu = 0;
  for (int i = 0; i < rounds && surface.ok(); ++i) {
    const int fd = surface->Descriptor();
    if (ch::SendDatagram(sv[0], bytes, std::span(&fd, 1), 0) < 0) break;
    alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    struct iovec iov {
      bytes.data(), bytes.size()
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    const int64_t t0 = threadCpuNs();
    msg.msg_controllen = control.size();
    if (::recvmsg(sv[1], &msg, MSG_CMSG_CLOEXEC) > 0) {
      int got;
      std::memcpy(&got, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof got);
      ::close(got);
    }
    cpu += threadCpuNs() - t0;
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return static_cast<double>(cpu) / rounds;
}

// CPU ns of one trivial system call here: virtual machines make every call costly.
double syscallNs() {
  const int rounds = gSmoke ? 10 : 20000;
  const int64_t t0 = threadCpuNs();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(::syscall(SYS_getppid));
  return static_cast<double>(threadCpuNs() - t0) / rounds;
}

double memcpyFrameNs() {
  const std::size_t n = std::size_t{kWidth} * kHeight * 4;
  std::vector<uint8_t> a(n, 1), b(n);
  const int rounds = gSmoke ? 2 : 50;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    a[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_Receive1080p60(benchmark::State& state) {
  velto::testing::PrivateRuntime runtime;
  ::setenv("GST_REGISTRY", (runtime.Dir() + "/gst-registry.bin").c_str(), 1);
  const double copyNs = memcpyFrameNs();
  const double ipcNs = bareIpcNs();
  const double sysNs = syscallNs();
  const int frames =
      gSmoke ? 20 : (std::getenv("VELTO_BENCH_FRAMES") ? std::atoi(std::getenv("VELTO_BENCH_FRAMES")) : 600);

  for (auto _ : state) {
    auto listener = velto::ingest::StartListener(8, 256);
    listener->RegisterSource("premiere");
    listener->SetStreaming(true);
    std::atomic<int64_t> taken{0};
    std::jthread consumer([&](std::stop_token stop) {
      while (auto f = listener->VideoChan().Pop(stop)) {
        benchmark::DoNotOptimize(f->IOSurfaceRetained.Pixels());
        ++taken;
      }
    });
    const int64_t cpu0 = receiveThreadCpuNs();
    velto::testing::ChildProcess sender(
        {VELTO_TRANSMIT, "--size", "1920x1080", "--fps", "60", "--wait", "10", "--launch",
         "videotestsrc pattern=ball", "--script",
         (state.range(0) == 0 ? "play:" : "burst:") + std::to_string(frames)});
    if (sender.Wait(std::chrono::seconds(120)) != 0) state.SkipWithError("velto-transmit failed");
    (void)velto::testing::Eventually([&] { return listener->DisconnectGen() == 1; });
    const int64_t cpu = receiveThreadCpuNs() - cpu0;
    const int64_t received = taken.load() + listener->DroppedCount();
    listener->Stop();
    consumer.join();
    if (received == 0) {
      state.SkipWithError("no frame arrived");
      break;
    }
    state.counters["frames"] = static_cast<double>(received);
    state.counters["dropped"] = static_cast<double>(listener->DroppedCount());
    state.counters["recv_cpu_us_per_frame"] =
        static_cast<double>(cpu) / 1000.0 / static_cast<double>(received);
    state.counters["memcpy_us_per_frame"] = copyNs / 1000.0;
    state.counters["recv_vs_memcpy"] = static_cast<double>(cpu) / static_cast<double>(received) / copyNs;
    state.counters["bare_ipc_us"] = ipcNs / 1000.0;
    state.counters["recv_vs_bare_ipc"] = static_cast<double>(cpu) / static_cast<double>(received) / ipcNs;
    state.counters["syscall_us"] = sysNs / 1000.0;
  }
}
// Arg 0: paced at 60 frames a second, the receive thread sleeps between frames (each frame pays a
// wake-up). Arg 1: frames back to back, the cost of handling a frame alone.
BENCHMARK(BM_Receive1080p60)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The receiving step alone, without wake-ups: a frame message with a pooled 1080p surface whose
// pages the sender has written, taken by the same code as the receive thread and handed to a
// listener (preview swap, no queue). Compared with the bare datagram-with-descriptor receive.
void BM_ReceiveStep1080p(benchmark::State& state) {
  velto::testing::PrivateRuntime runtime;
  auto listener = velto::ingest::StartListener(8, 256);
  listener->RegisterSource("premiere");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::vector<velto::ingest::native::Surface> pool;
  for (int i = 0; i < 16; ++i) {
    auto s = velto::ingest::native::Surface::Create(kWidth, kHeight);
    if (!s) break;
    std::memset(s->MutablePixels(), 0x40, s->BytesPerRow() * kHeight);
    pool.push_back(std::move(*s));
  }
  ch::detail::Peer peer = ch::detail::PeerOf(sv[1]);
  const auto d =
      ch::EncodeVideo({.width = kWidth, .height = kHeight, .fpsNum = 60, .fpsDen = 1, .source = "premiere"});
  std::size_t i = 0;
  int64_t cpu = 0;
  for (auto _ : state) {
    const int fd = pool[i++ % pool.size()].Descriptor();
    if (ch::SendDatagram(sv[0], d.view(), std::span(&fd, 1), 0) < 0) break;
    const int64_t t0 = threadCpuNs();
    (void)ch::detail::ReceiveOne(sv[1], peer, listener->Handle());
    cpu += threadCpuNs() - t0;
  }
  const double perFrame = static_cast<double>(cpu) / static_cast<double>(state.iterations());
  const double ipcNs = bareIpcNs();
  state.counters["recv_cpu_us_per_frame"] = perFrame / 1000.0;
  state.counters["bare_ipc_us"] = ipcNs / 1000.0;
  state.counters["recv_vs_bare_ipc"] = perFrame / ipcNs;
  listener->Stop();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_ReceiveStep1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--velto_smoke") == 0) {
      gSmoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
