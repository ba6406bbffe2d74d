/*
 * Writes and reads the channel's datagrams: a header of magic, version, message id, block size and
 * a zero word, then a meta block with fields at fixed offsets. Numbers are little-endian whatever
 * the host, because they are built byte by byte. The typed encoders share start, which fills the
 * header and sets the size, and then put their fields behind it. When reading, DecodeHeader has to
 * accept the datagram first; the Read functions here take offsets without checking them.
 */
#include "ingest/channel/wire.h"

#include <algorithm>
#include <cstring>

namespace velto::ingest::channel {
namespace {

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first: 1920 (0x780) becomes 80 07 00 00.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies at most size - 1 bytes so the field always stays zero-terminated.
void putText(uint8_t* p, std::size_t size, std::string_view text) {
  // No terminator is written, so the field has to be zero before the copy.
  std::memcpy(p, text.data(), std::min(text.size(), size - 1));
}

uint64_t readU64(std::span<const uint8_t> b, std::size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}

void putHeader(uint8_t* p, uint16_t id, std::size_t metaSize) {
  putU32(p, kMagic);
  putU16(p + 4, kWireVersion);
  putU16(p + 6, id);
  putU32(p + 8, static_cast<uint32_t>(metaSize));
  putU32(p + 12, 0);
}

Datagram start(uint16_t id, std::size_t metaSize) {
  Datagram d;
  putHeader(d.bytes.data(), id, metaSize);
  d.size = kHeaderSize + metaSize;
  return d;
}

Datagram encodeSession(uint16_t id, const ConnectMeta& m) {
  Datagram d = start(id, kConnectMetaSize);
  uint8_t* meta = d.bytes.data() + kHeaderSize;
  putText(meta, kVersionSize, m.version);
  // The receiver reports the pid the kernel gave it and does not read this one.
  putU64(meta + 32, static_cast<uint64_t>(m.pid));
  putText(meta + 40, kSourceIdSize, m.source);
  return d;
}

}  // namespace

// h is left alone until the magic, version and reserved word have passed; on kBadMetaSize it is
// already filled.
HeaderFault DecodeHeader(std::span<const uint8_t> datagram, Header& h) {
  if (datagram.size() < kHeaderSize) return HeaderFault::kTooShort;
  if (ReadU32(datagram, 0) != kMagic) return HeaderFault::kBadMagic;
  const uint16_t version = static_cast<uint16_t>(datagram[4] | (datagram[5] << 8));
  if (version != kWireVersion) return HeaderFault::kBadVersion;
  if (ReadU32(datagram, 12) != 0) return HeaderFault::kReservedSet;
  h.id = static_cast<uint16_t>(datagram[6] | (datagram[7] << 8));
  h.metaSize = ReadU32(datagram, 8);
  // The block must fill the datagram exactly, so a later size check on the block also covers the
  // bytes received. The subtraction cannot wrap, as shorter datagrams were refused above.
  if (h.metaSize > kMaxMetaSize || h.metaSize != datagram.size() - kHeaderSize) return HeaderFault::kBadMetaSize;
  return HeaderFault::kNone;
}

std::optional<Header> DecodeHeader(std::span<const uint8_t> datagram) {
  Header h;
  if (DecodeHeader(datagram, h) != HeaderFault::kNone) return std::nullopt;
  return h;
}

uint32_t ReadU32(std::span<const uint8_t> meta, std::size_t offset) {
  // Widened before the shift: a byte of 0x80 or more moved up by 24 would not fit a signed 32-bit
  // int.
  return static_cast<uint32_t>(meta[offset]) | (static_cast<uint32_t>(meta[offset + 1]) << 8) |
         (static_cast<uint32_t>(meta[offset + 2]) << 16) | (static_cast<uint32_t>(meta[offset + 3]) << 24);
}

int32_t ReadI32(std::span<const uint8_t> meta, std::size_t offset) {
  return static_cast<int32_t>(ReadU32(meta, offset));
}

int64_t ReadI64(std::span<const uint8_t> meta, std::size_t offset) {
  return static_cast<int64_t>(readU64(meta, offset));
}

Datagram EncodeConnect(const ConnectMeta& m) {
  return encodeSession(kConnect, m);
}

Datagram EncodeDisconnect(const ConnectMeta& m) {
  return encodeSession(kDisconnect, m);
}

Datagram EncodeVideo(const VideoMeta& m) {
  Datagram d = start(kVideoFrame, kVideoMetaSize);
  uint8_t* meta = d.bytes.data() + kHeaderSize;
  putU32(meta, m.width);
  putU32(meta + 4, m.height);
  putU32(meta + 8, m.fpsNum);
  putU32(meta + 12, m.fpsDen);
  putU32(meta + 16, m.fourcc);
  putU32(meta + 20, static_cast<uint32_t>(m.playMode));
  putU64(meta + 24, static_cast<uint64_t>(m.ptsUs));
  putText(meta + 32, kSourceIdSize, m.source);
  // Placed after the source, so a reader can tell from the block size whether it is there.
  putU64(meta + 48, static_cast<uint64_t>(m.timelineUs));
  return d;
}

Datagram EncodeAudio(const AudioMeta& m) {
  Datagram d = start(kAudioBatch, kAudioMetaSize);
  uint8_t* meta = d.bytes.data() + kHeaderSize;
  putU64(meta, static_cast<uint64_t>(m.frames));
  putU32(meta + 8, m.sampleRate);
  putU32(meta + 12, m.channels);
  putU64(meta + 24, static_cast<uint64_t>(m.ptsUs));
  putText(meta + 32, kSourceIdSize, m.source);
  return d;
}

Datagram EncodeControl(const ControlMeta& m) {
  Datagram d = start(kControl, kControlMetaSize);
  uint8_t* meta = d.bytes.data() + kHeaderSize;
  putText(meta, kSourceIdSize, m.source);
  putU32(meta + 16, m.flags);
  putU32(meta + 20, static_cast<uint32_t>(m.value));
  return d;
}

std::vector<uint8_t> EncodeRaw(uint16_t id, std::span<const uint8_t> meta) {
  // No limit is applied here: a block above kMaxMetaSize is encoded, and DecodeHeader then refuses
  // it.
  std::vector<uint8_t> out(kHeaderSize + meta.size());
  putHeader(out.data(), id, meta.size());
  std::copy(meta.begin(), meta.end(), out.begin() + kHeaderSize);
  return out;
}

}  // namespace velto::ingest::channel
