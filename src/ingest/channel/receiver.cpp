#include "ingest/channel/receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "ingest/channel/callbacks.h"
#include "ingest/channel/channel.h"
#include "ingest/channel/wire.h"
#include "ingest/native/fd.h"
#include "ingest/native/surface.h"

namespace velto::ingest::channel::detail {
namespace {

inline constexpr uint32_t kMaxDimension = 8192;
// Room for more descriptors than a message may carry, so that "too many" is seen and every one of
// them is closed; beyond this the kernel discards the rest itself and reports MSG_CTRUNC.
inline constexpr std::size_t kFdRoom = 2 * kMaxDescriptors;

std::mutex gFilterMu;
std::array<char, kSourceIdSize> gFilter{};  // guarded by gFilterMu

// Process start time in clock ticks since boot (field 22 of /proc/<pid>/stat), 0 when unknown.
// Together with the pid it names one process even after the pid is reused.
uint64_t startTimeOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  native::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces and parentheses
  if (p == nullptr) return 0;
  ++p;
  for (int field = 3; field <= 22 && p != nullptr; ++field) {
    while (*p == ' ') ++p;
    if (field == 22) return std::strtoull(p, nullptr, 10);
    p = std::strchr(p, ' ');
  }
  return 0;
}

// Verdicts per process, never removed: a process is judged and, when untrusted, logged once.
bool senderTrusted(Peer& peer) {
  if (peer.trusted) return *peer.trusted;
  if (peer.pid <= 0) {
    peer.trusted = false;
    return false;
  }
  static std::mutex mu;
  static std::map<std::pair<pid_t, uint64_t>, bool> verdicts;  // guarded by mu
  const auto key = std::make_pair(peer.pid, startTimeOf(peer.pid));
  {
    std::lock_guard lock(mu);
    if (auto it = verdicts.find(key); it != verdicts.end()) {
      peer.trusted = it->second;
      return it->second;
    }
  }
  const bool trusted = peer.uid == ::geteuid();
  {
    std::lock_guard lock(mu);
    verdicts.emplace(key, trusted);
  }
  peer.trusted = trusted;
  if (!trusted) VeltoLogError("mach: message from untrusted pid %d dropped", static_cast<int>(peer.pid));
  return trusted;
}

void dispatch(std::span<const uint8_t> datagram, native::Fd surfaceFd, Peer& peer, uint64_t goHandle) {
  const auto header = DecodeHeader(datagram);
  if (!header) return;
  if (!senderTrusted(peer)) return;
  const EntryPoints* go = CurrentEntryPoints();
  if (go == nullptr) return;
  const int64_t pid = peer.pid;
  if (header->id < kConnect || header->id > kControl) return;
  const std::span<const uint8_t> meta = datagram.subspan(kHeaderSize);

  switch (header->id) {
    case kConnect: {
      std::array<char, kVersionSize + 1> version{};
      if (meta.size() >= 40) version = ReadText<kVersionSize + 1>(meta, 0, kVersionSize);
      const auto source = ReadText<kSourceIdSize>(meta, 40, kSourceIdSize);
      go->pluginConnected(goHandle, version.data(), source.data(), pid);
      return;
    }
    case kVideoFrame: {
      if (!surfaceFd.valid() || meta.size() < 32) return;
      const uint32_t width = ReadU32(meta, 0);
      const uint32_t height = ReadU32(meta, 4);
      if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return;
      const auto source = ReadText<kSourceIdSize>(meta, 32, kSourceIdSize);
      if (!SourcePasses(source.data())) return;
      const int64_t timeline = meta.size() >= 56 ? ReadI64(meta, 48) : 0;
      SurfaceCache::Key key;
      if (!SurfaceCache::KeyOf(surfaceFd.get(), key)) return;
      native::Surface surface = peer.surfaces.Find(key);
      const bool fresh = !surface;
      // A known surface needs no second descriptor. Closing it now, before the listener wakes a
      // consumer, leaves that wake-up as the last thing this thread does before it sleeps again.
      if (!fresh) surfaceFd.reset();
      if (fresh) {
        // Open refuses (and closes) a descriptor that is not a sealed, well-formed surface.
        auto opened = native::Surface::Open(std::move(surfaceFd));
        if (!opened) {
          if (opened.error().Is(native::kSurfaceNotBGRA)) {
            VeltoLogError("mach: frame dropped, surface does not match its meta");
          }
          return;
        }
        surface = std::move(*opened);
      }
      if (surface.PixelFormat() != native::kPixelFormatBGRA ||
          surface.Width() != static_cast<int32_t>(width) ||
          surface.Height() != static_cast<int32_t>(height) ||
          surface.BytesPerRow() < std::size_t{width} * 4) {
        VeltoLogError("mach: frame dropped, surface does not match its meta");
        return;  // the handle releases the surface
      }
      if (fresh) peer.surfaces.Insert(key, surface.Retain());
      go->videoFrame(goHandle, std::move(surface), width, height, ReadU32(meta, 16), ReadU32(meta, 8),
                     ReadU32(meta, 12), ReadI32(meta, 20), ReadI64(meta, 24), timeline, source.data());
      return;
    }
    case kAudioBatch: {
      if (meta.size() < 32) return;
      const auto source = ReadText<kSourceIdSize>(meta, 32, kSourceIdSize);
      if (!SourcePasses(source.data())) return;
      go->audioBatch(goHandle, ReadI64(meta, 0), ReadU32(meta, 12), ReadI64(meta, 24), source.data());
      return;
    }
    case kDisconnect: {
      std::array<char, kSourceIdSize> source{};
      if (meta.size() >= kConnectMetaSize) source = ReadText<kSourceIdSize>(meta, 40, kSourceIdSize);
      go->pluginDisconnected(goHandle, source.data());
      return;
    }
    case kControl: {
      if (meta.size() < kControlMetaSize) return;
      const auto source = ReadText<kSourceIdSize>(meta, 0, kSourceIdSize);
      go->control(goHandle, source.data(), ReadU32(meta, 16));
      return;
    }
    default:
      return;
  }
}

}  // namespace

Peer PeerOf(int fd) {
  Peer peer;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
  }
  return peer;
}

bool SourcePasses(const char* id) {
  std::lock_guard lock(gFilterMu);
  return gFilter[0] == 0 || std::strncmp(gFilter.data(), id, kSourceIdSize - 1) == 0;
}

void SetSourceFilter(const char* id) {
  std::lock_guard lock(gFilterMu);
  gFilter.fill(0);
  if (id != nullptr) std::strncpy(gFilter.data(), id, kSourceIdSize - 1);
}

Received ReceiveOne(int fd, Peer& peer, uint64_t goHandle) {
  std::array<uint8_t, kMaxDatagram> buf;
  alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kFdRoom)> control;
  struct iovec iov {
    buf.data(), buf.size()
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();

  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kWouldBlock : Received::kClosed;

  // Take ownership of every descriptor before looking at anything else.
  std::array<native::Fd, kFdRoom> fds;
  std::size_t nfds = 0;
  bool ok = (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      ok = false;
      continue;
    }
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, data + i * sizeof(int), sizeof one);
      if (nfds < fds.size()) {
        fds[nfds++].reset(one);
      } else {
        ::close(one);
        ok = false;
      }
    }
  }
  if (nfds > kMaxDescriptors) ok = false;
  // A zero-length read is the peer hanging up; the plug-in never sends an empty datagram.
  if (n == 0) return Received::kClosed;
  if (ok) dispatch({buf.data(), static_cast<std::size_t>(n)}, std::move(fds[0]), peer, goHandle);
  return Received::kMessage;
}

}  // namespace velto::ingest::channel::detail
