// The plug-in's side of the host link, as the host plug-in speaks it: finding the application's
// service socket (at once when it appears, otherwise at most once a second), sending messages with
// their deadlines, and writing the shared audio ring. One thread uses a PluginLink at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "ingest/channel/wire.h"
#include "ingest/native/fd.h"

namespace velto::transmit {

// Send deadlines of the plug-in.
inline constexpr std::chrono::milliseconds kMediaDeadline{50};
inline constexpr std::chrono::milliseconds kControlDeadline{200};
inline constexpr std::chrono::milliseconds kConnectDeadline{500};

class PluginLink {
 public:
  // The connect message is sent with this source id and the caller's process id.
  explicit PluginLink(std::string source);

  // Connected to the service (and the connect message delivered)? Tries to connect when the socket
  // just appeared or a second has passed since the last try.
  bool Ensure();
  // Sends one message, with the descriptor (-1 for none) as SCM_RIGHTS. A failed or late send
  // forgets the connection; the next Ensure finds the service again.
  bool Send(const ingest::channel::Datagram& d, int fd, std::chrono::milliseconds deadline);
  bool SendRaw(std::span<const uint8_t> bytes, std::span<const int> fds, std::chrono::milliseconds deadline);
  // Sends connect again for a new source id.
  void SetSource(std::string source);
  const std::string& Source() const { return source_; }
  bool Connected() const { return sock_.valid(); }
  // Times the service was found (1 for one connection, more after application restarts).
  int Connections() const { return connections_; }

 private:
  bool socketAppeared();
  void connectNow();

  std::string source_;
  std::string dir_;
  std::string path_;
  ingest::native::Fd sock_;
  ingest::native::Fd inotify_;
  std::chrono::steady_clock::time_point lastTry_{};
  int connections_ = 0;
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
  AudioRingWriter(uint8_t* base, ingest::native::Fd fd) : base_(base), fd_(std::move(fd)) {}
  uint8_t* base_ = nullptr;
  ingest::native::Fd fd_;
};

}  // namespace velto::transmit
