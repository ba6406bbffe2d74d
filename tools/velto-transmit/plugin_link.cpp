/*
 * Connects to the service's Unix socket and sends messages over it, and writes sample batches into
 * an audio ring in shared memory. Ensure drives the link: it reads the folder events, connects if
 * an attempt is due, and a new connection starts with the connect message and the stored control
 * flags. A send that fails closes the socket, so sock_ alone tells whether there is a connection,
 * and the next Ensure starts over. AudioRingWriter works without the link: Attach maps the ring,
 * Write advances its write position, and the destructor gives up its place in the attach count.
 */
#include "plugin_link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/channel/audio_ring_shm.h"
#include "ingest/channel/datagram_io.h"
#include "ingest/channel/service_dir.h"

namespace velto::transmit {
namespace ch = ingest::channel;
using velto::Fd;

PluginLink::PluginLink(std::string source) : source_(std::move(source)) {
  if (auto dir = ch::ServiceDir()) {
    dir_ = *dir;
    path_ = ch::SocketPath(dir_);
    // The watch exists before the first attempt, so a socket created after a failed attempt still
    // leaves an event to find. Without a service folder path_ stays empty and connectNow returns
    // early.
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.valid()) (void)::inotify_add_watch(inotify_.get(), dir_.c_str(), IN_CREATE | IN_MOVED_TO);
  }
}

bool PluginLink::socketAppeared() {
  if (!inotify_.valid()) return false;
  bool appeared = false;
  alignas(struct inotify_event) std::array<char, 4096> buf;
  // Reads until the non-blocking descriptor is empty: several events may be queued, and one left
  // behind would make the poll in WaitForService return at once.
  while (true) {
    const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
      if (ev->len > 0 && ch::kServiceName == ev->name) appeared = true;
      // Records vary in length: a 16-byte header followed by a name field of 16 bytes puts the
      // next record 32 bytes on.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return appeared;
}

bool PluginLink::Ensure() {
  // A new socket is a new (or restarted) application: forget the old one and connect at once.
  if (socketAppeared()) {
    sock_.reset();
    nextTry_ = {};
    // It may not listen yet: the next attempts follow closely.
    retry_ = kRetryAfterAppearing;
  }
  if (sock_.valid()) return true;
  const auto now = Clock::now();
  if (now < nextTry_) return false;
  connectNow();
  // connectNow reports through sock_, which is invalid again if announcing failed, so that case is
  // paced like a refused connection.
  if (sock_.valid()) {
    retry_ = kRetryFirst;
    return true;
  }
  // From kRetryFirst the pauses run 1000, 2000, 4000, 4000 ms; after a socket appeared they run
  // 100, 200, 400 and on up to the same cap.
  nextTry_ = now + retry_;
  retry_ = std::min<Clock::duration>(retry_ * 2, kRetryLongest);
  return false;
}

void PluginLink::WaitForService(Clock::time_point until) {
  if (sock_.valid()) return;
  const auto deadline = std::min(until, nextTry_);
  // Rounding up keeps a remainder of 0.4 ms from becoming 0, which would make a waiting caller
  // spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  struct pollfd p {
    inotify_.get(), POLLIN, 0
  };
  // Without a watch (no runtime folder) the poll is a plain sleep; a signal ends it early.
  (void)::poll(&p, inotify_.valid() ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
}

void PluginLink::connectNow() {
  if (path_.empty()) return;
  Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.valid()) return;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The terminating zero is copied too, so a path that fills sun_path exactly is refused.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  sock_ = std::move(s);
  ++connections_;
  (void)announce();
}

// Every connection starts as a host plug-in's does: connect, then the control state it holds.
bool PluginLink::announce() {
  if (!Send(ch::EncodeConnect({.pid = ::getpid(), .source = source_}), -1, kConnectDeadline)) return false;
  ++connectsSent_;
  if (!control_) return true;
  if (!Send(ch::EncodeControl({.source = source_, .flags = *control_}), -1, kControlDeadline)) return false;
  ++controlsSent_;
  return true;
}

void PluginLink::SetSource(std::string source) {
  source_ = std::move(source);
  if (sock_.valid()) (void)announce();
}

void PluginLink::SetControl(uint32_t flags) {
  control_ = flags;
  if (!sock_.valid()) {
    (void)Ensure();  // a connection made now announces the new flags itself
    return;
  }
  if (Send(ch::EncodeControl({.source = source_, .flags = flags}), -1, kControlDeadline)) ++controlsSent_;
}

bool PluginLink::Send(const ch::Datagram& d, int fd, std::chrono::milliseconds deadline) {
  if (fd < 0) return SendRaw(d.view(), {}, deadline);
  const std::array<int, 1> fds{fd};
  return SendRaw(d.view(), fds, deadline);
}

bool PluginLink::SendRaw(std::span<const uint8_t> bytes, std::span<const int> fds,
                         std::chrono::milliseconds deadline) {
  if (!sock_.valid()) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The first try happens even with a zero deadline. A full socket is waited on and tried again; a
  // timeout or another error ends the loop and closes the connection.
  while (true) {
    if (ch::SendDatagram(sock_.get(), bytes, fds, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The count is rounded down, so with less than 1 ms left the send gives up.
    if (left.count() <= 0) break;
    struct pollfd p {
      sock_.get(), POLLOUT, 0
    };
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  sock_.reset();
  return false;
}

namespace {

std::atomic_ref<uint64_t> position(uint8_t* base, std::size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}
std::atomic_ref<uint32_t> attachCount(uint8_t* base) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + ch::kRingAttachOffset));
}

void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

Result<AudioRingWriter> AudioRingWriter::Attach() {
  bool created = true;
  // O_EXCL lets one process be the creator, which sizes the object and fills in the format; the
  // others open what exists.
  Fd fd(::shm_open(ch::kAudioRingName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    fd.reset(::shm_open(ch::kAudioRingName, O_RDWR | O_CLOEXEC, 0));
  }
  if (!fd.valid()) return Error::FromErrno("shm_open", errno);
  if (created) {
    if (::ftruncate(fd.get(), static_cast<off_t>(ch::kRingTotalBytes)) != 0) {
      // Saved first, because shm_unlink may overwrite errno.
      const int err = errno;
      (void)::shm_unlink(ch::kAudioRingName);
      return Error::FromErrno("ftruncate", err);
    }
  } else {
    // Another user's object (or one others can reach) would carry the host's sound to them.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::FromErrno("fstat", errno);
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
      return Error(fmt::format("audio ring {} not private (owner uid={} mode={:04o}) - not attached",
                               ch::kAudioRingName, info.st_uid, info.st_mode & 07777));
    }
    // The creator may still be sizing it; mapping a short object would fault on first touch.
    for (int i = 0; i < 100; ++i) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && st.st_size >= static_cast<off_t>(ch::kRingTotalBytes)) break;
      // 100 checks with 99 pauses of 10 ms give the creator about one second.
      if (i == 99) return Error("audio ring exists with the wrong size");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void* p = ::mmap(nullptr, ch::kRingTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return Error::FromErrno("mmap", errno);
  auto* base = static_cast<uint8_t*>(p);
  // A new object is filled with zeros, so the count goes from 0 to 1 and both positions start at
  // 0.
  attachCount(base).fetch_add(1);
  if (created) {
    putU32(base + ch::kRingSampleRateOffset, 48000);
    putU32(base + ch::kRingChannelsOffset, 2);
    putU32(base + ch::kRingFrameBytesOffset, 8);
  }
  return AudioRingWriter(base, std::move(fd));
}

AudioRingWriter::AudioRingWriter(AudioRingWriter&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), fd_(std::move(o.fd_)) {}

AudioRingWriter::~AudioRingWriter() {
  if (base_ == nullptr) return;
  // fetch_sub returns the count before the subtraction, so 1 means nobody else is attached. The
  // count lives in the mapping and must be read before munmap.
  const bool last = attachCount(base_).fetch_sub(1) == 1;
  ::munmap(base_, ch::kRingTotalBytes);
  fd_.reset();
  if (last) (void)::shm_unlink(ch::kAudioRingName);
}

uint32_t AudioRingWriter::Channels() const {
  uint32_t v;
  std::memcpy(&v, base_ + ch::kRingChannelsOffset, sizeof v);
  return v;
}

bool AudioRingWriter::Write(std::span<const float> samples) {
  uint32_t frameBytes;
  std::memcpy(&frameBytes, base_ + ch::kRingFrameBytesOffset, sizeof frameBytes);
  if (frameBytes == 0) return false;
  // An incomplete last frame is cut off: 961 floats are 3844 bytes, which at 8 bytes per frame
  // gives 480 frames or 3840 bytes.
  const uint64_t frames = samples.size_bytes() / frameBytes;
  const uint64_t bytes = frames * frameBytes;
  const uint64_t w = position(base_, ch::kRingWritePosOffset).load(std::memory_order_relaxed);
  const uint64_t r = position(base_, ch::kRingReadPosOffset).load(std::memory_order_acquire);
  // Positions count bytes and do not wrap at the ring size, so w - r is what is still unread. In a
  // 100-byte ring with w=250 and r=200, 50 more bytes fit and 60 are dropped whole.
  if (bytes == 0 || bytes > ch::kRingDataBytes || (w - r) + bytes > ch::kRingDataBytes) return false;
  uint8_t* data = base_ + ch::kRingDataOffset;
  const std::size_t at = w % ch::kRingDataBytes;
  // A batch may cross the end of the ring: with 100 bytes, w=290 and 40 to write, 10 go to offset
  // 90 and 30 to the start.
  const std::size_t first = std::min<std::size_t>(bytes, ch::kRingDataBytes - at);
  const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
  std::memcpy(data + at, in, first);
  if (first < bytes) std::memcpy(data, in + first, bytes - first);
  // The release store comes after both copies, so a reader that loads this position with acquire
  // also sees the samples.
  position(base_, ch::kRingWritePosOffset).store(w + bytes, std::memory_order_release);
  return true;
}

}  // namespace velto::transmit
