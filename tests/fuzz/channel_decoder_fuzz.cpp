// libFuzzer target for the plug-in channel's receiving step: every input becomes one datagram with
// descriptors (real surfaces, forged memfd surfaces, pipes) sent over a real SOCK_SEQPACKET pair
// and handled by the same code as the service thread. After each input no descriptor may be left
// open and no surface reference alive (a live surface keeps its memfd open), and what the
// connection keeps stays within its bounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ingest/channel/datagram_io.h"
#include "ingest/channel/receiver.h"
#include "ingest/channel/sink.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/surface.h"

namespace {

namespace ch = velto::ingest::channel;
namespace frames = velto::ingest::frames;

class CheckingSink final : public ch::Sink {
 public:
  void OnPluginConnected(std::string_view, std::string_view, int64_t) override {}
  void OnVideoFrame(frames::Surface surface, const ch::VideoFrameMeta& meta, std::string_view) override {
    // The channel promises a surface that matches its meta.
    if (!surface || surface.Width() != static_cast<int32_t>(meta.width) ||
        surface.Height() != static_cast<int32_t>(meta.height)) {
      std::abort();
    }
  }
  void OnAudioBatch(int64_t, uint32_t, int64_t, std::string_view) override {}
  void OnControl(std::string_view, uint32_t) override {}
  void OnPluginDisconnected(std::string_view) override {}
  void OnChannelError(std::string_view) override {}
};

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;
}

// A memfd carrying a surface header of the fuzzer's choosing, sealed or not, of the given size.
int forgedSurface(std::span<const uint8_t> header, bool seal, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  (void)::ftruncate(fd, static_cast<off_t>(size));
  (void)::pwrite(fd, header.data(), std::min(header.size(), size), 0);
  if (seal) (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
  return fd;
}

struct Pair {
  int send = -1;
  int recv = -1;
  ch::detail::Peer peer;
  ch::detail::SourceClaims claims;
  CheckingSink sink;
  ch::detail::SourceFilter filter;

  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    send = sv[0];
    recv = sv[1];
    peer = ch::detail::PeerOf(recv);
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Pair& p = pair();
  const int baseline = openFds();
  const std::size_t keptBefore = p.peer.surfaces.Size();

  // data[0]: descriptors; data[1]: what they are and how the datagram is built; data[2]: message id.
  const int extra = data[0] % 12;
  const uint8_t mode = data[1];
  std::span<const uint8_t> rest(data + 3, size - 3);

  std::vector<uint8_t> datagram;
  if ((mode & 0x40) != 0) {
    datagram = ch::EncodeRaw(static_cast<uint16_t>(data[2] % 7), rest);  // a well-formed header
  } else {
    datagram.assign(rest.begin(), rest.end());
  }

  std::vector<int> fds;
  if ((mode & 0x01) != 0 && rest.size() >= 8) {
    // Sized from the low bytes of the meta's width and height, so a seed can make them agree.
    const int w = std::max(1, rest[0] & 63);
    const int h = std::max(1, rest[4] & 63);
    auto s = frames::Surface::Create(w, h);
    if (s.ok()) fds.push_back(::dup(s->Descriptor()));
  }
  if ((mode & 0x02) != 0) {
    const std::size_t fileSize =
        (mode & 0x04) != 0 ? frames::kSurfacePixelOffset + rest.size() * 16 : rest.size();
    const int fd =
        forgedSurface(rest.subspan(0, std::min<std::size_t>(rest.size(), 64)), (mode & 0x08) != 0, fileSize);
    if (fd >= 0) fds.push_back(fd);
  }
  for (int i = 0; i < extra; ++i) {
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) == 0) {
      fds.push_back(pp[0]);
      ::close(pp[1]);
    }
  }
  if ((mode & 0x10) != 0) p.filter.Set((mode & 0x20) != 0 ? "premiere" : "aftereffects");

  const bool sent = ch::SendDatagram(p.send, datagram, fds, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  for (int fd : fds) ::close(fd);
  if (sent) (void)ch::detail::ReceiveOne(p.recv, p.peer, p.claims, {&p.sink, &p.filter});
  p.filter.Set({});

  // The connection keeps the surfaces it accepted mapped, one descriptor each, and no more than
  // its bound; every other descriptor must be gone.
  const std::size_t kept = p.peer.surfaces.Size();
  if (kept > ch::detail::kSurfaceCacheSize) {
    std::fprintf(stderr, "%zu surfaces kept, bound %zu\n", kept, ch::detail::kSurfaceCacheSize);
    std::abort();
  }
  if (p.peer.surfaces.Bytes() > ch::detail::kSurfaceCacheBytes ||
      p.peer.sources.size() > ch::detail::kMaxSourcesPerConnection) {
    std::fprintf(stderr, "%zu bytes and %zu sources kept\n", p.peer.surfaces.Bytes(), p.peer.sources.size());
    std::abort();
  }
  const int expected = baseline + static_cast<int>(kept) - static_cast<int>(keptBefore);
  if (openFds() != expected) {
    std::fprintf(stderr, "descriptor leaked: %d open, %d expected\n", openFds(), expected);
    std::abort();
  }
  return 0;
}
