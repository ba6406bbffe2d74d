// Wire format of the plug-in frame channel, shared by the application's receiving end and the
// plug-in side (tools/velto-transmit). One message is one SOCK_SEQPACKET datagram: a 16-byte
// header, then the meta block; a video frame carries its surface descriptor as SCM_RIGHTS.
// Every integer is little-endian. Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velto::ingest::channel {

// Name of the service socket in the runtime folder; also the name the plug-in waits for.
inline constexpr std::string_view kServiceName = "io.velto.monitor.frames";
// The receive thread's name; Linux keeps the first 15 bytes.
inline constexpr std::string_view kThreadName = "io.velto.monitor.listener";

// Header: magic "VFM1", version, message id, meta size, reserved zero.
inline constexpr uint32_t kMagic = 0x314D4656;
inline constexpr uint16_t kWireVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
// Largest meta block a datagram may carry; longer datagrams are truncated by the kernel and dropped.
inline constexpr std::size_t kMaxMetaSize = 4096;
inline constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxMetaSize;
// More descriptors than this in one message make it malformed.
inline constexpr std::size_t kMaxDescriptors = 8;

enum MessageId : uint16_t {
  kConnect = 1,
  kVideoFrame = 2,
  kAudioBatch = 3,
  kDisconnect = 4,
  kControl = 5,
};

inline constexpr std::size_t kConnectMetaSize = 56;
inline constexpr std::size_t kVideoMetaSize = 56;
inline constexpr std::size_t kAudioMetaSize = 48;
inline constexpr std::size_t kControlMetaSize = 24;
inline constexpr std::size_t kSourceIdSize = 16;
inline constexpr std::size_t kVersionSize = 32;

inline constexpr uint32_t kFourccBGRA = 0x42475241;
inline constexpr std::string_view kPluginVersion = "1.0.0";

struct Header {
  uint16_t id = 0;
  uint32_t metaSize = 0;
};

// Why a datagram's header is refused: too short for a header, magic, version or reserved word
// off, or a meta size that does not cover exactly the rest of the datagram (or exceeds the largest).
enum class HeaderFault { kNone, kTooShort, kBadMagic, kBadVersion, kReservedSet, kBadMetaSize };

// The header of a whole datagram into h, or why there is none (h is then unspecified).
HeaderFault DecodeHeader(std::span<const uint8_t> datagram, Header& h);
// The same, for callers that need no reason.
std::optional<Header> DecodeHeader(std::span<const uint8_t> datagram);

// Little-endian field access inside a meta block; the caller checks the bounds.
uint32_t ReadU32(std::span<const uint8_t> meta, std::size_t offset);
int32_t ReadI32(std::span<const uint8_t> meta, std::size_t offset);
int64_t ReadI64(std::span<const uint8_t> meta, std::size_t offset);

// A zero-terminated text field of `size` bytes at `offset` copied into a zeroed buffer with at most
// size - 1 significant bytes; stays empty when the meta block is shorter than offset + size.
template <std::size_t N>
std::array<char, N> ReadText(std::span<const uint8_t> meta, std::size_t offset, std::size_t size) {
  std::array<char, N> out{};
  if (meta.size() < offset + size) return out;
  for (std::size_t i = 0; i + 1 < N && i < size && meta[offset + i] != 0; ++i) {
    out[i] = static_cast<char>(meta[offset + i]);
  }
  return out;
}

// The plug-in's messages, as it fills them in.
struct ConnectMeta {
  std::string_view version = kPluginVersion;
  int64_t pid = 0;
  std::string_view source;
};
struct VideoMeta {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 0;
  uint32_t fpsDen = 0;
  uint32_t fourcc = kFourccBGRA;
  int32_t playMode = 0;
  int64_t ptsUs = 0;
  std::string_view source;
  int64_t timelineUs = 0;
};
struct AudioMeta {
  int64_t frames = 0;
  uint32_t sampleRate = 48000;
  uint32_t channels = 2;
  int64_t ptsUs = 0;
  std::string_view source;
};
struct ControlMeta {
  std::string_view source;
  uint32_t flags = 0;
  int32_t value = 0;
};

// One encoded message of the plug-in's own sizes; no allocation, for the per-frame path.
struct Datagram {
  std::array<uint8_t, kHeaderSize + 56> bytes{};
  std::size_t size = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

Datagram EncodeConnect(const ConnectMeta& m);
Datagram EncodeDisconnect(const ConnectMeta& m);
Datagram EncodeVideo(const VideoMeta& m);
Datagram EncodeAudio(const AudioMeta& m);
Datagram EncodeControl(const ControlMeta& m);

// A message with any id and any meta bytes (tests and fuzzing build malformed ones with it).
std::vector<uint8_t> EncodeRaw(uint16_t id, std::span<const uint8_t> meta);

}  // namespace velto::ingest::channel
