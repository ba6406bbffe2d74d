// The plug-in link at 1080p60: velto-transmit sends frames for 10 s (a fraction of a second with
// --velto_smoke) to the listener in this process while a consumer takes them, as a stream session
// would. Reported per received frame: the receive thread's CPU time (from its schedstat), and in the
// same run as baselines: one memcpy of the frame (what any copy of the pixels between the processes
// would cost at least), the bare kernel cost of receiving a datagram with a descriptor, and one
// trivial system call.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "ingest/channel/link_fixture.h"
#include "ingest/listener/bounded_queue.h"
#include "ingest/channel/datagram_io.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/wire.h"
#include "ingest/listener/listener.h"
#include "ingest/frames/surface.h"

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

// Takes one datagram from fd into buf and closes every descriptor it carried: the least any
// receiver of this protocol does per message. The datagram's length, or what recvmsg returned.
ssize_t receiveAndClose(int fd, std::span<uint8_t> buf, int flags) {
  alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * ch::kMaxDescriptors)> control{};
  struct iovec iov {
    buf.data(), buf.size()
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof one, sizeof one);
      ::close(one);
    }
  }
  return n;
}

// The least a receiver can do per frame in this process: take one datagram of a frame's size with
// a surface descriptor from a SOCK_SEQPACKET socket and close the descriptor. CPU ns per message.
double bareIpcNs() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  auto surface = velto::ingest::frames::Surface::Create(kWidth, kHeight);
  const int rounds = gSmoke ? 10 : 2000;
  std::array<uint8_t, 72> bytes{};
  int64_t cpu = 0;
  for (int i = 0; i < rounds && surface.ok(); ++i) {
    const int fd = surface->Descriptor();
    if (ch::SendDatagram(sv[0], bytes, std::span(&fd, 1), 0) < 0) break;
    const int64_t t0 = threadCpuNs();
    (void)receiveAndClose(sv[1], bytes, 0);
    cpu += threadCpuNs() - t0;
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return static_cast<double>(cpu) / rounds;
}

// The least a receive thread that sleeps between messages can spend per frame: another thread sends
// frame-sized datagrams with a surface descriptor, paced at 60 a second or back to back, and this
// thread waits in epoll, takes each one and closes the descriptor; with handOff it also passes each
// message to a consumer thread waiting on a queue, as the listener passes frames to a session.
// CPU ns per message, measured the same way as the listener's receive thread, so the wake-up costs
// of this machine are in both.
double wakeReceiveNs(bool paced, bool handOff) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  auto surface = velto::ingest::frames::Surface::Create(kWidth, kHeight);
  if (!surface.ok()) return -1;
  const int rounds = gSmoke ? 10 : (paced ? 180 : 600);
  auto send = [&] {
    std::array<uint8_t, 72> bytes{};
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      const int fd = surface->Descriptor();
      if (ch::SendDatagram(sv[0], bytes, std::span(&fd, 1), 0) < 0) break;
      if (paced) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    }
  };
  std::atomic<int64_t> cpu{0};
  velto::ingest::listener::BoundedQueue<int> queue(8);
  std::jthread consumer([&](std::stop_token stop) {
    while (auto v = queue.Pop(stop)) benchmark::DoNotOptimize(*v);
  });
  std::jthread receiver([&] {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = sv[1];
    (void)::epoll_ctl(ep, EPOLL_CTL_ADD, sv[1], &ev);
    const int64_t t0 = threadCpuNs();
    std::array<uint8_t, 72> bytes{};
    for (int got = 0; got < rounds;) {
      struct epoll_event out {};
      if (::epoll_wait(ep, &out, 1, 5000) <= 0) break;
      if (receiveAndClose(sv[1], bytes, MSG_DONTWAIT) <= 0) continue;
      if (handOff) (void)queue.TryPush(int{got});
      ++got;
    }
    cpu = threadCpuNs() - t0;
    ::close(ep);
  });
  send();
  receiver.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return static_cast<double>(cpu.load()) / rounds;
}

// The stand-in as the benchmark runs it: 1080p60 frames of a moving picture, paced or back to back.
std::unique_ptr<velto::testing::Child> startStandIn(bool paced, int frames) {
  const char* launch = std::getenv("VELTO_BENCH_LAUNCH");
  return velto::testing::StartStandIn(VELTO_TRANSMIT, {"--size", "1920x1080", "--fps", "60", "--wait", "10", "--launch",
                                                       launch != nullptr ? launch : "videotestsrc pattern=ball",
                                                       "--script", (paced ? "play:" : "burst:") + std::to_string(frames)});
}

// The same stand-in and traffic received by the least a service can do in its place: one thread
// that accepts the connection, waits in epoll, takes each datagram, closes its descriptors and
// hands each video frame to a consumer waiting on a queue. Everything this costs per frame is what
// the machine charges for the wake-ups and system calls any receiver needs. CPU ns per video frame.
double bareServiceNs(const std::string& socketPath, bool paced, int frames) {
  velto::Fd listenFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (!listenFd.valid() || socketPath.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd.get(), 4) != 0) {
    return -1;
  }
  velto::ingest::listener::BoundedQueue<int> queue(8);
  std::jthread consumer([&](std::stop_token stop) {
    while (auto v = queue.Pop(stop)) benchmark::DoNotOptimize(*v);
  });
  std::atomic<int64_t> cpu{0};
  std::atomic<int64_t> video{0};
  std::jthread receiver([&] {
    struct pollfd pfd {
      listenFd.get(), POLLIN, 0
    };
    if (::poll(&pfd, 1, 30000) != 1) return;
    velto::Fd conn(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    velto::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    (void)::epoll_ctl(ep.get(), EPOLL_CTL_ADD, conn.get(), &ev);
    const int64_t t0 = threadCpuNs();
    std::array<uint8_t, ch::kMaxDatagram> bytes{};
    while (true) {
      struct epoll_event out {};
      if (::epoll_wait(ep.get(), &out, 1, 30000) <= 0) break;
      const ssize_t n = receiveAndClose(conn.get(), bytes, MSG_DONTWAIT);
      if (n <= 0) break;
      const auto header = ch::DecodeHeader({bytes.data(), static_cast<std::size_t>(n)});
      if (header && header->id == ch::kVideoFrame) (void)queue.TryPush(static_cast<int>(++video));
    }
    cpu = threadCpuNs() - t0;
  });
  auto sender = startStandIn(paced, frames);
  const int status = sender->Wait(std::chrono::seconds(120));
  receiver.join();
  ::unlink(socketPath.c_str());
  if (status != 0 || video.load() == 0) return -1;
  return static_cast<double>(cpu.load()) / static_cast<double>(video.load());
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
  const bool paced = state.range(0) == 0;
  const double wakeNs = wakeReceiveNs(paced, false);
  const int frames =
      gSmoke ? 20 : (std::getenv("VELTO_BENCH_FRAMES") ? std::atoi(std::getenv("VELTO_BENCH_FRAMES")) : 600);
  const double serviceNs = bareServiceNs(runtime.SocketPath(), paced, frames);

  for (auto _ : state) {
    auto listener = velto::ingest::listener::StartListener(8, 256);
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
    auto sender = startStandIn(paced, frames);
    if (sender->Wait(std::chrono::seconds(120)) != 0) state.SkipWithError("velto-transmit failed");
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
    state.counters["wake_recv_us"] = wakeNs / 1000.0;
    state.counters["recv_vs_wake_recv"] = static_cast<double>(cpu) / static_cast<double>(received) / wakeNs;
    state.counters["bare_service_us"] = serviceNs / 1000.0;
    state.counters["recv_vs_bare_service"] =
        static_cast<double>(cpu) / static_cast<double>(received) / serviceNs;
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
  auto listener = velto::ingest::listener::StartListener(8, 256);
  listener->RegisterSource("premiere");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::vector<velto::ingest::frames::Surface> pool;
  for (int i = 0; i < 16; ++i) {
    auto s = velto::ingest::frames::Surface::Create(kWidth, kHeight);
    if (!s) break;
    std::memset(s->MutablePixels(), 0x40, s->BytesPerRow() * kHeight);
    pool.push_back(std::move(*s));
  }
  ch::detail::Peer peer = ch::detail::PeerOf(sv[1]);
  ch::detail::SourceClaims claims;
  const ch::detail::SourceFilter filter;
  const auto d =
      ch::EncodeVideo({.width = kWidth, .height = kHeight, .fpsNum = 60, .fpsDen = 1, .source = "premiere"});
  std::size_t i = 0;
  int64_t cpu = 0;
  for (auto _ : state) {
    const int fd = pool[i++ % pool.size()].Descriptor();
    if (ch::SendDatagram(sv[0], d.view(), std::span(&fd, 1), 0) < 0) break;
    const int64_t t0 = threadCpuNs();
    (void)ch::detail::ReceiveOne(sv[1], peer, claims, {listener.get(), &filter});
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
  auto args = velto::bench::TakeArgs(argc, argv);
  gSmoke = args.smoke;
  benchmark::Initialize(&args.argc, args.argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
