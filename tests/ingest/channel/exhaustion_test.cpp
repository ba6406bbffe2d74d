// The plug-in channel with its process out of file descriptors. A binary of its own, because the
// test lowers RLIMIT_NOFILE of its whole process: the receive thread must neither spin nor leave
// senders waiting in connect, say so once, and serve again once descriptors are free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ingest/channel/link_fixture.h"
#include "ingest/channel/sink.h"
#include "ingest/channel/channel.h"
#include "ingest/channel/datagram_io.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/surface.h"
#include "support/log_capture.h"

namespace velto::ingest::channel {
namespace {

// Counts what arrives.
class CountingSink final : public Sink {
 public:
  void OnPluginConnected(std::string_view, std::string_view, int64_t) override { ++connects; }
  void OnVideoFrame(frames::Surface surface, const VideoFrameMeta&, std::string_view) override {
    if (surface) ++frames;
  }
  void OnAudioBatch(int64_t, uint32_t, int64_t, std::string_view) override {}
  void OnControl(std::string_view, uint32_t) override {}
  void OnPluginDisconnected(std::string_view) override {}

  std::atomic<int> connects{0};
  std::atomic<int> frames{0};
};

double processCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int highestOpenFd() {
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

using velto::testing::ConnectTo;
using velto::testing::HungUp;

class RaisedLimit {
 public:
  RaisedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~RaisedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  RaisedLimit(const RaisedLimit&) = delete;
  RaisedLimit& operator=(const RaisedLimit&) = delete;
  bool Lower(rlim_t soft) {
    struct rlimit l = saved_;
    l.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

TEST(ChannelExhaustion, FullDescriptorTableNeitherSpinsNorLeavesSendersWaiting) {
  velto::testing::PrivateRuntime runtime;
  velto::testing::LogCapture log;
  CountingSink sink;
  auto service = Service::Start(sink);
  ASSERT_TRUE(service) << service.error().Message();

  // Every descriptor the test itself needs is made while there are plenty.
  constexpr int kSenders = 80;
  std::vector<Fd> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(senders.back().valid());
  }
  Fd late(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  Fd good(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  auto surface = frames::Surface::Create(64, 36);
  ASSERT_TRUE(surface.ok());

  // Room for a few connections, then the table is full: the gaps below the highest open
  // descriptor are filled first, since the kernel hands out the lowest free number.
  const int highest = highestOpenFd();
  std::vector<Fd> fillers;
  while (true) {
    Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f.valid());
    if (f.get() > highest) break;
    fillers.push_back(std::move(f));
  }
  RaisedLimit limit;
  ASSERT_TRUE(limit.Lower(static_cast<rlim_t>(highest + 1 + 4)));
  std::vector<int> queued;  // senders whose connection reached the service
  for (auto& s : senders) {
    if (ConnectTo(s.get(), runtime.SocketPath())) queued.push_back(s.get());
  }
  ASSERT_GT(queued.size(), 8U) << "too few connections reached the service to fill its table";

  const double cpu0 = processCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu = processCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_LT(cpu, 0.2 * wall) << "the receive thread spins while the descriptor table is full";

  // A sender arriving now learns at once that it is not served, instead of waiting for ever.
  ASSERT_TRUE(ConnectTo(late.get(), runtime.SocketPath()));
  EXPECT_TRUE(HungUp(late.get(), std::chrono::seconds(3)));

  // The connections taken before the table filled send nothing: they are closed after a few
  // seconds, which frees their descriptors, and a real sender is served again.
  std::size_t closed = 0;
  for (int s : queued) closed += HungUp(s, std::chrono::seconds(15)) ? 1 : 0;
  EXPECT_EQ(closed, queued.size()) << "a connection that sends nothing is never closed";
  ASSERT_TRUE(ConnectTo(good.get(), runtime.SocketPath()));
  const Datagram hello = EncodeConnect({.source = "premiere"});
  ASSERT_EQ(SendDatagram(good.get(), hello.view(), {}, MSG_NOSIGNAL), static_cast<ssize_t>(hello.size));
  const Datagram frame = EncodeVideo({.width = 64, .height = 36, .fpsNum = 25, .fpsDen = 1, .source = "premiere"});
  const int fd = surface->Descriptor();
  ASSERT_EQ(SendDatagram(good.get(), frame.view(), std::span(&fd, 1), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size));
  EXPECT_TRUE(velto::testing::Eventually([&] { return sink.frames.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(sink.connects.load(), 1);

  limit.Restore();
  EXPECT_EQ(log.With("channel: out of file descriptors").size(), 1U) << "one line for the shortage";
  (*service)->Stop();
}

}  // namespace
}  // namespace velto::ingest::channel
