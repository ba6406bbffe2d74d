/*
 * Takes datagrams off one connection's socket and turns the acceptable ones into calls on the
 * sink. ReceiveOne reads a message and takes ownership of its descriptors, then either drops it or
 * hands it to dispatch, which checks header, sender and meta block in that order. Peer carries
 * what lasts between messages: the verdict on the sender, its mapped surfaces, the ids it spoke
 * for and the log limits. SourceClaims counts ids across connections, so claim, unclaim and Hangup
 * must change it together with peer.sources. PeerOf has to fill the peer first, or its messages
 * are refused as untrusted.
 */
#include "ingest/channel/receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <time.h>

#include "base/format.h"
#include "base/fd.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/surface.h"
#include "logging/logging.h"

namespace velto::ingest::channel::detail {
namespace {

inline constexpr uint32_t kMaxDimension = 8192;
// Room for more descriptors than a message may carry, so that "too many" is seen and every one of
// them is closed; beyond this the kernel discards the rest itself and reports MSG_CTRUNC.
inline constexpr std::size_t kFdRoom = 2 * kMaxDescriptors;


// Process start time in clock ticks since boot (field 22 of /proc/<pid>/stat), 0 when unknown.
// Together with the pid it names one process even after the pid is reused.
uint64_t startTimeOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces and parentheses
  if (p == nullptr) return 0;
  ++p;
  // p stands behind the ')' that ends field 2, so counting starts at 3. Each round skips blanks
  // and then runs to the end of the field; if the line ends early, strchr gives null and the
  // result is 0.
  for (int field = 3; field <= 22 && p != nullptr; ++field) {
    while (*p == ' ') ++p;
    if (field == 22) return std::strtoull(p, nullptr, 10);
    p = std::strchr(p, ' ');
  }
  return 0;
}

// Verdicts per process, never removed: a process is judged and, when untrusted, logged once.
bool senderTrusted(Peer& peer, Sink* sink) {
  if (peer.trusted) return *peer.trusted;
  // PeerOf leaves pid 0 when the kernel gave no credentials; such a peer is refused for this
  // connection without an entry in verdicts.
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
  if (!trusted) LogError(sink, "mach: message from untrusted pid %d dropped", static_cast<int>(peer.pid));
  return trusted;
}

SourceId keyOf(const char* id) {
  SourceId key{};
  // The last byte and the unused ones stay zero, so equal ids compare equal as arrays. Ids longer
  // than 15 characters are cut to 15.
  for (std::size_t i = 0; i + 1 < key.size() && id[i] != 0; ++i) key[i] = id[i];
  return key;
}

// Remembers that this connection speaks for the id (empty ids name no source).
void claim(Peer& peer, SourceClaims& claims, const char* id) {
  if (id[0] == 0) return;
  const SourceId key = keyOf(id);
  for (const auto& s : peer.sources) {
    if (s == key) return;
  }
  // Returning before claims.Add keeps the shared count in step with peer.sources, whose ids are
  // the ones Hangup gives back.
  if (peer.sources.size() >= kMaxSourcesPerConnection) return;
  peer.sources.push_back(key);
  claims.Add(key);
}

// This connection no longer speaks for the id; true when no connection does any more, so the
// disconnect is passed on. A connection that never spoke for the id cannot end another's stream.
bool unclaim(Peer& peer, SourceClaims& claims, const char* id) {
  const SourceId key = keyOf(id);
  for (auto it = peer.sources.begin(); it != peer.sources.end(); ++it) {
    if (*it == key) {
      peer.sources.erase(it);
      return claims.Remove(key);
    }
  }
  // Not tracked here, either never claimed or beyond the limit. The disconnect passes only while
  // no other connection has a claim on the id.
  return claims.Count(key) == 0;
}

Drop surfaceDrop(const Error& e) {
  if (e.Is(frames::kSurfaceNotBGRA)) return Drop::kSurfaceMismatch;
  if (e.Is(frames::kSurfaceUnsealed)) return Drop::kSurfaceUnsealed;
  if (e.Is(frames::kSurfaceBadHeader)) return Drop::kBadSurfaceHeader;
  if (e.Is(frames::kSurfaceOutOfRange)) return Drop::kSurfaceLayoutOutOfRange;
  if (e.Is(frames::kSurfaceShortFile)) return Drop::kShortFile;
  return Drop::kSurfaceUnsealed;  // the kernel refused to tell or to map
}

Drop headerDrop(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::kTooShort:
      return Drop::kHeaderTruncated;
    case HeaderFault::kBadMagic:
      return Drop::kBadMagic;
    case HeaderFault::kBadVersion:
      return Drop::kBadVersion;
    case HeaderFault::kReservedSet:
      return Drop::kReservedSet;
    default:
      return Drop::kMetaSizeMismatch;
  }
}

// Takes surfaceFd by value, so an early return closes it unless it was already moved into
// Surface::Open.
void dispatch(std::span<const uint8_t> datagram, Fd surfaceFd, Peer& peer, SourceClaims& claims,
              const Route& route) {
  Header header;
  if (const HeaderFault fault = DecodeHeader(datagram, header); fault != HeaderFault::kNone) {
    Dropped(peer, headerDrop(fault));
    return;
  }
  if (!senderTrusted(peer, route.sink)) {
    Dropped(peer, Drop::kUntrustedSender);
    return;
  }
  // Set before the sink is looked at, so it also becomes true while the service is stopping.
  peer.valid = true;
  Sink* const sink = route.sink;
  if (sink == nullptr) return;
  const int64_t pid = peer.pid;
  if (header.id < kConnect || header.id > kControl) {
    Dropped(peer, Drop::kUnknownMessageId, fmt::format("id={}", header.id));
    return;
  }
  // DecodeHeader refused anything shorter than the header and matched metaSize to the rest, so
  // meta is exactly the announced block.
  const std::span<const uint8_t> meta = datagram.subspan(kHeaderSize);
  const auto tooShort = [&](const char* kind) {
    Dropped(peer, Drop::kMetaTooShort, fmt::format("kind={} size={}", kind, meta.size()));
  };

  switch (header.id) {
    case kConnect: {
      // One byte longer than the wire field, because the sink's string_view is built from the
      // pointer and needs a zero at the end. Blocks under 40 bytes give an empty version.
      std::array<char, kVersionSize + 1> version{};
      if (meta.size() >= 40) version = ReadText<kVersionSize + 1>(meta, 0, kVersionSize);
      const auto source = ReadText<kSourceIdSize>(meta, 40, kSourceIdSize);
      claim(peer, claims, source.data());
      sink->OnPluginConnected(version.data(), source.data(), pid);
      return;
    }
    case kVideoFrame: {
      if (!surfaceFd.valid()) {
        Dropped(peer, Drop::kNoSurface);
        return;
      }
      if (meta.size() < 32) {
        tooShort("video");
        return;
      }
      const uint32_t width = ReadU32(meta, 0);
      const uint32_t height = ReadU32(meta, 4);
      // 8192 passes and 8193 does not. The limit also keeps the casts to int32_t below within
      // range.
      if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        Dropped(peer, Drop::kSizeOutOfRange, fmt::format("size={}x{}", width, height));
        return;
      }
      const auto source = ReadText<kSourceIdSize>(meta, 32, kSourceIdSize);
      // Asked before the descriptor is identified or mapped, so a frame of an unselected source
      // costs neither and claims nothing.
      if (!route.filter->Passes(source.data())) {
        Dropped(peer, Drop::kSourceNotSelected, fmt::format("kind=video source={}", Quote(source.data())));
        return;
      }
      // The timeline occupies bytes 48 to 55, so it needs a block of 56; a 48-byte block is still
      // accepted and gets 0.
      const int64_t timeline = meta.size() >= 56 ? ReadI64(meta, 48) : 0;
      SurfaceCache::Key key;
      // The key is device and inode, so a new descriptor for the same memory file finds the
      // surface mapped earlier.
      if (!SurfaceCache::KeyOf(surfaceFd.get(), key)) {
        Dropped(peer, Drop::kSurfaceUnsealed);
        return;
      }
      frames::Surface surface = peer.surfaces.Find(key);
      const bool fresh = !surface;
      // A known surface needs no second descriptor. Closing it now, before the listener wakes a
      // consumer, leaves that wake-up as the last thing this thread does before it sleeps again.
      if (!fresh) surfaceFd.reset();
      if (fresh) {
        // Open refuses (and closes) a descriptor that is not a sealed, well-formed surface.
        auto opened = frames::Surface::Open(std::move(surfaceFd));
        if (!opened) {
          const Drop drop = surfaceDrop(opened.error());
          if (drop == Drop::kSurfaceMismatch) {
            LogError(sink, "mach: frame dropped, surface does not match its meta");
          } else {
            Dropped(peer, drop, opened.error().Message());
          }
          return;
        }
        surface = std::move(*opened);
      }
      // Checked for cached surfaces too, since each frame brings its own width and height. BGRA
      // takes 4 bytes per pixel, so a width of 1920 needs rows of at least 7680 bytes.
      if (surface.PixelFormat() != frames::kPixelFormatBGRA ||
          surface.Width() != static_cast<int32_t>(width) ||
          surface.Height() != static_cast<int32_t>(height) ||
          surface.BytesPerRow() < std::size_t{width} * 4) {
        LogError(sink, "mach: frame dropped, surface does not match its meta");
        return;  // the handle releases the surface
      }
      // Cached only after the match, with a reference of its own; the other one moves to the sink
      // below.
      if (fresh) peer.surfaces.Insert(key, surface.Retain());
      // Frames claim as well as connects, so Hangup can report a source whose connect never came.
      claim(peer, claims, source.data());
      // The struct wants fourcc before the frame rate, while the block has the rate at 8 and 12
      // and fourcc at 16.
      const VideoFrameMeta frame{width,           height,           ReadU32(meta, 16), ReadU32(meta, 8),
                                 ReadU32(meta, 12), ReadI32(meta, 20), ReadI64(meta, 24), timeline};
      sink->OnVideoFrame(std::move(surface), frame, source.data());
      return;
    }
    case kAudioBatch: {
      if (meta.size() < 32) {
        tooShort("audio");
        return;
      }
      const auto source = ReadText<kSourceIdSize>(meta, 32, kSourceIdSize);
      if (!route.filter->Passes(source.data())) {
        Dropped(peer, Drop::kSourceNotSelected, fmt::format("kind=audio source={}", Quote(source.data())));
        return;
      }
      claim(peer, claims, source.data());
      sink->OnAudioBatch(ReadI64(meta, 0), ReadU32(meta, 12), ReadI64(meta, 24), source.data());
      return;
    }
    case kDisconnect: {
      std::array<char, kSourceIdSize> source{};
      // A shorter block leaves the source empty. claim never counts an empty id, so unclaim then
      // returns true and the sink gets the disconnect without a source name.
      if (meta.size() >= kConnectMetaSize) source = ReadText<kSourceIdSize>(meta, 40, kSourceIdSize);
      if (!unclaim(peer, claims, source.data())) {
        logging::Debug("channel: disconnect of source={} from pid={} kept back, another connection streams it",
                       Quote(source.data()), pid);
        return;
      }
      sink->OnPluginDisconnected(source.data());
      return;
    }
    case kControl: {
      if (meta.size() < kControlMetaSize) {
        tooShort("control");
        return;
      }
      const auto source = ReadText<kSourceIdSize>(meta, 0, kSourceIdSize);
      sink->OnControl(source.data(), ReadU32(meta, 16));
      return;
    }
    default:
      return;
  }
}

int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

const char* DropReason(Drop drop) {
  switch (drop) {
    case Drop::kDatagramTruncated:
      return "datagram truncated";
    case Drop::kTooManyDescriptors:
      return "too many descriptors";
    case Drop::kForeignControl:
      return "ancillary data not descriptors";
    case Drop::kHeaderTruncated:
      return "header truncated";
    case Drop::kBadMagic:
      return "bad magic";
    case Drop::kBadVersion:
      return "bad version";
    case Drop::kReservedSet:
      return "reserved header word set";
    case Drop::kMetaSizeMismatch:
      return "meta size mismatch";
    case Drop::kUntrustedSender:
      return "untrusted sender";
    case Drop::kUnknownMessageId:
      return "unknown message id";
    case Drop::kMetaTooShort:
      return "meta block too short";
    case Drop::kNoSurface:
      return "no surface descriptor";
    case Drop::kSizeOutOfRange:
      return "size out of range";
    case Drop::kSurfaceUnsealed:
      return "unsealed or non-memfd descriptor";
    case Drop::kBadSurfaceHeader:
      return "bad surface header";
    case Drop::kSurfaceLayoutOutOfRange:
      return "surface layout out of range";
    case Drop::kShortFile:
      return "short file";
    case Drop::kSurfaceMismatch:
      return "surface does not match its meta";
    case Drop::kSourceNotSelected:
      return "source not selected";
    case Drop::kCount:
      break;
  }
  return "unknown";
}

// Once a second per connection and reason: a sender that gets every message wrong must not fill
// the log, and the count of the ones left out still tells how many there were.
void Dropped(Peer& peer, Drop drop, std::string_view detail) {
  const auto logger = logging::Default();
  // With debug logging off the drop is not counted either.
  if (!logger || !logger->Enabled(logging::kDebug)) return;
  const auto i = static_cast<std::size_t>(drop);
  const int64_t now = monotonicNs();
  // 0 means this reason was never logged, so its first drop gets a line at once. If 300 more
  // follow within the second they are only counted, and the next one after it is logged with "300
  // more since the last line".
  if (peer.dropLoggedNs[i] != 0 && now - peer.dropLoggedNs[i] < 1000000000) {
    ++peer.dropsUnlogged[i];
    return;
  }
  peer.dropLoggedNs[i] = now;
  const uint32_t unlogged = std::exchange(peer.dropsUnlogged[i], 0);
  logger->Debug("channel: input dropped (pid={}, reason={}{}{}{})", peer.pid, DropReason(drop),
                detail.empty() ? "" : ", ", detail,
                unlogged == 0 ? std::string() : fmt::format(", {} more since the last line", unlogged));
}

// With two connections on one id, the first Remove takes the count from 2 to 1 and returns false,
// the second erases the entry and returns true. An id nobody claimed also returns true.
bool SourceClaims::Remove(const SourceId& id) {
  auto it = counts_.find(id);
  if (it == counts_.end()) return true;
  if (--it->second > 0) return false;
  counts_.erase(it);
  return true;
}

int SourceClaims::Count(const SourceId& id) const {
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

void Hangup(Peer& peer, SourceClaims& claims, Sink* sink) {
  for (const SourceId& id : peer.sources) {
    // Remove comes first in the condition so that the count drops even without a sink.
    if (claims.Remove(id) && sink != nullptr) sink->OnPluginDisconnected(id.data());
  }
  peer.sources.clear();
}

Peer PeerOf(int fd) {
  Peer peer;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // On failure pid stays 0 and uid stays -1, which senderTrusted refuses.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
  }
  return peer;
}

bool SourceFilter::Passes(const char* id) const {
  std::lock_guard lock(mu_);
  // Compares at most 15 characters, the length Set keeps, so a longer id matches on its first 15.
  return id_[0] == 0 || std::strncmp(id_.data(), id, kSourceIdSize - 1) == 0;
}

void SourceFilter::Set(std::string_view id) {
  std::lock_guard lock(mu_);
  id_.fill(0);
  id.substr(0, kSourceIdSize - 1).copy(id_.data(), kSourceIdSize - 1);
}

void LogError(Sink* sink, const char* format, ...) {
  if (sink == nullptr) return;
  std::array<char, 512> buf;
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  sink->OnChannelError(buf.data());
}

Received ReceiveOne(int fd, Peer& peer, SourceClaims& claims, const Route& route) {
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
    // MSG_CMSG_CLOEXEC marks the descriptors close-on-exec as they arrive, leaving no moment in
    // which a program started by another thread could inherit them. An interrupting signal only
    // repeats the call.
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kWouldBlock : Received::kClosed;

  // Take ownership of every descriptor before looking at anything else.
  std::array<Fd, kFdRoom> fds;
  std::size_t nfds = 0;
  std::optional<Drop> drop;
  // Later findings overwrite earlier ones: a message with both flags set is reported as
  // kTooManyDescriptors.
  if ((msg.msg_flags & MSG_TRUNC) != 0) drop = Drop::kDatagramTruncated;
  if ((msg.msg_flags & MSG_CTRUNC) != 0) drop = Drop::kTooManyDescriptors;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      drop = Drop::kForeignControl;
      // The loop goes on, since later blocks may hold descriptors that must be closed.
      continue;
    }
    // cmsg_len includes the block's header: three descriptors on 64-bit Linux give (28 - 16) / 4 =
    // 3.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, data + i * sizeof(int), sizeof one);
      if (nfds < fds.size()) {
        fds[nfds++].reset(one);
      } else {
        ::close(one);
        drop = Drop::kTooManyDescriptors;
      }
    }
  }
  if (nfds > kMaxDescriptors) drop = Drop::kTooManyDescriptors;
  // A zero-length read is the peer hanging up; the plug-in never sends an empty datagram.
  if (n == 0) return Received::kClosed;
  if (drop) {
    Dropped(peer, *drop, (msg.msg_flags & MSG_CTRUNC) != 0 ? "cut off by the kernel" : std::string_view());
  } else {
    // Without descriptors fds[0] is invalid, which a video frame turns into kNoSurface. The others
    // are closed when the array goes out of scope.
    dispatch({buf.data(), static_cast<std::size_t>(n)}, std::move(fds[0]), peer, claims, route);
  }
  return Received::kMessage;
}

}  // namespace velto::ingest::channel::detail
