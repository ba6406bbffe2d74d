// One connection's receiving step, shared by the service thread and the decoder's fuzz target:
// reads one datagram with its descriptors, applies the drop rules, checks the sender and calls the
// service's sink. Every descriptor a message brings is closed whatever happens to it,
// except a surface handed on to the sink, which then owns it. Each refusal is logged at debug
// level with its reason, at most once a second per connection and reason. Receive thread only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ingest/channel/sink.h"
#include "ingest/channel/surface_cache.h"
#include "ingest/channel/wire.h"

namespace velto::ingest::channel::detail {

using SourceId = std::array<char, kSourceIdSize>;

// The source ids a connection may speak for; ids beyond these are passed on but not tracked, so
// a sender cannot grow the bookkeeping without bound.
inline constexpr std::size_t kMaxSourcesPerConnection = 8;

// Why input was dropped; each has its own debug line and rate limit.
enum class Drop : uint8_t {
  kDatagramTruncated,   // longer than the largest message
  kTooManyDescriptors,  // more than a message may carry, or cut off by the kernel
  kForeignControl,      // ancillary data other than descriptors
  kHeaderTruncated,
  kBadMagic,
  kBadVersion,
  kReservedSet,
  kMetaSizeMismatch,
  kUntrustedSender,
  kUnknownMessageId,
  kMetaTooShort,
  kNoSurface,
  kSizeOutOfRange,         // width or height of the meta
  kSurfaceUnsealed,        // not a memfd sealed against shrinking and growing
  kBadSurfaceHeader,
  kSurfaceLayoutOutOfRange,  // row padding or pixel offset (alignment) out of bounds
  kShortFile,
  kSurfaceMismatch,  // not BGRA, or not the meta's size
  kSourceNotSelected,
  kCount,
};

// The reason as the debug line names it.
const char* DropReason(Drop drop);

// How many connections speak for each source id: a source is disconnected when the last
// connection that spoke for it says so or goes away.
class SourceClaims {
 public:
  void Add(const SourceId& id) { ++counts_[id]; }
  // One claim fewer; true when no connection claims the id any more.
  bool Remove(const SourceId& id);
  int Count(const SourceId& id) const;

 private:
  std::map<SourceId, int> counts_;
};

// The sending process as the kernel saw it when it connected, and what the receiver keeps for
// the connection while it lasts.
struct Peer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  std::optional<bool> trusted;  // this connection's verdict, once judged
  bool valid = false;           // a well-formed message of a trusted sender arrived
  SurfaceCache surfaces;        // the sender's surfaces seen so far, kept mapped
  std::vector<SourceId> sources;  // ids this connection spoke for (claimed in SourceClaims)
  // Rate limit of the drop lines: when each reason was last logged and how many were not.
  std::array<int64_t, static_cast<std::size_t>(Drop::kCount)> dropLoggedNs{};
  std::array<uint32_t, static_cast<std::size_t>(Drop::kCount)> dropsUnlogged{};
};

// SO_PEERCRED of a connected socket; pid 0 when the kernel could not tell.
Peer PeerOf(int fd);

enum class Received {
  kMessage,     // one datagram was taken (and handled or dropped)
  kWouldBlock,  // nothing waiting
  kClosed,      // the peer hung up or the socket failed
};

// Which source's frames and audio pass: at most the first 15 bytes of an id; empty passes every
// source. Set from any thread, read by the receive thread.
class SourceFilter {
 public:
  void Set(std::string_view id);
  bool Passes(const char* id) const;

 private:
  mutable std::mutex mu_;
  SourceId id_{};  // guarded by mu_
};

// Where a connection's messages go: sink null drops them (a stopping service).
struct Route {
  Sink* sink = nullptr;
  const SourceFilter* filter = nullptr;
};

Received ReceiveOne(int fd, Peer& peer, SourceClaims& claims, const Route& route);

// The connection is gone: each source it spoke for that no other connection claims is reported
// disconnected, as if the sender had said so.
void Hangup(Peer& peer, SourceClaims& claims, Sink* sink);

// printf-style; the text is cut to 511 bytes and handed to the sink's OnChannelError (nothing
// without a sink).
void LogError(Sink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs a drop at debug level, rate-limited per connection and reason.
void Dropped(Peer& peer, Drop drop, std::string_view detail = {});

}  // namespace velto::ingest::channel::detail
