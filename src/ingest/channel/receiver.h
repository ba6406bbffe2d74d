// One connection's receiving step, shared by the service thread and the decoder's fuzz target:
// reads one datagram with its descriptors, applies the drop rules, checks the sender and calls the
// listener's entry points. Every descriptor a message brings is closed whatever happens to it,
// except a surface handed on to the listener, which then owns it. Receive thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "ingest/channel/surface_cache.h"

namespace velto::ingest::channel::detail {

// The sending process as the kernel saw it when it connected, and what the receiver keeps for
// the connection while it lasts.
struct Peer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  std::optional<bool> trusted;  // this connection's verdict, once judged
  SurfaceCache surfaces;        // the sender's surfaces seen so far, kept mapped
};

// SO_PEERCRED of a connected socket; pid 0 when the kernel could not tell.
Peer PeerOf(int fd);

enum class Received {
  kMessage,     // one datagram was taken (and handled or dropped)
  kWouldBlock,  // nothing waiting
  kClosed,      // the peer hung up or the socket failed
};

Received ReceiveOne(int fd, Peer& peer, uint64_t goHandle);

// The source filter shared with VeltoMachSetSelectedSource.
bool SourcePasses(const char* id);

}  // namespace velto::ingest::channel::detail
