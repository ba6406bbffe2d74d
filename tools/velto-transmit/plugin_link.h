// The plug-in's side of the host link, as the host plug-in speaks it: finding the application's
// service socket (at once when it appears, otherwise with a growing pause between attempts while
// the application is gone), announcing itself on every connection (connect, then the last control
// state), sending messages with their deadlines, and writing the shared audio ring. One thread
// uses a PluginLink at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "ingest/channel/wire.h"
#include "base/fd.h"

namespace velto::transmit {

// Send deadlines of the plug-in.
inline constexpr std::chrono::milliseconds kMediaDeadline{50};
inline constexpr std::chrono::milliseconds kControlDeadline{200};
inline constexpr std::chrono::milliseconds kConnectDeadline{500};

// Pauses between connection attempts while the application is gone: from the first up to the
// longest, doubling; a socket appearing in the runtime folder starts over at the shortest.
inline constexpr std::chrono::milliseconds kRetryFirst{1000};
inline constexpr std::chrono::milliseconds kRetryAfterAppearing{100};
inline constexpr std::chrono::milliseconds kRetryLongest{4000};

class PluginLink {
 public:
  using Clock = std::chrono::steady_clock;

  // The connect message is sent with this source id and the caller's process id.
  explicit PluginLink(std::string source);

  // Connected to the service (and announced)? Tries to connect when the socket just appeared or
  // the pause after the last failed attempt has passed.
  bool Ensure();
  // While not connected: blocks until the next attempt is due, the service's socket appears, a
  // signal arrives or `until`, whichever comes first. Costs no CPU while it waits.
  void WaitForService(Clock::time_point until);
  // When the next attempt to connect is due.
  Clock::time_point NextAttempt() const { return nextTry_; }
  // Sends one message, with the descriptor (-1 for none) as SCM_RIGHTS. A failed or late send
  // forgets the connection; the next Ensure finds the service again.
  bool Send(const ingest::channel::Datagram& d, int fd, std::chrono::milliseconds deadline);
  bool SendRaw(std::span<const uint8_t> bytes, std::span<const int> fds, std::chrono::milliseconds deadline);
  // Sends connect again for a new source id.
  void SetSource(std::string source);
  // Records the control flags and sends them now if connected; every later connection repeats
  // them after connect, so an application that restarted learns the host's state again.
  void SetControl(uint32_t flags);
  const std::string& Source() const { return source_; }
  bool Connected() const { return sock_.valid(); }
  // Times the service was found (1 for one connection, more after application restarts).
  int Connections() const { return connections_; }
  // Connect and control messages delivered.
  int ConnectsSent() const { return connectsSent_; }
  int ControlsSent() const { return controlsSent_; }

 private:
  bool socketAppeared();
  void connectNow();
  bool announce();

  std::string source_;
  std::string dir_;
  std::string path_;
  Fd sock_;
  Fd inotify_;
  Clock::time_point nextTry_{};
  Clock::duration retry_ = kRetryFirst;
  std::optional<uint32_t> control_;
  int connections_ = 0;
  int connectsSent_ = 0;
  int controlsSent_ = 0;
};

// The plug-in's writer of "/velto.transmit.audio": creates it exclusively (owner-only) or attaches
// to an existing one, counts itself in the attach count and removes the name when it is the last.
class AudioRingWriter {
 public:
  static Result<AudioRingWriter> Attach();
  AudioRingWriter(AudioRingWriter&& o) noexcept;
  AudioRingWriter& operator=(AudioRingWriter&&) = delete;
  AudioRingWriter(const AudioRingWriter&) = delete;
  ~AudioRingWriter();

  // Writes whole frames of interleaved samples; false when the batch is dropped (empty, larger
  // than the ring, or it would overwrite what the reader has not consumed).
  bool Write(std::span<const float> samples);
  uint32_t Channels() const;

 private:
  AudioRingWriter(uint8_t* base, Fd fd) : base_(base), fd_(std::move(fd)) {}
  uint8_t* base_ = nullptr;
  Fd fd_;
};

}  // namespace velto::transmit
