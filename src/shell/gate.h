// Browser mode's front door: an accept loop of our own on 127.0.0.1 that hands each connection to a
// SoupServer (libsoup's own listener stops for good when an accept fails, so a full descriptor table
// would end the server). It caps how many connections are open, drops a connection whose request
// headers are not in soon after it was accepted or whose plain HTTP exchange is not done within a
// minute (a WebSocket is exempt), and keeps accepting after the descriptor table was full.
//
// Threads: created on, driven by and destroyed on the thread that owns the thread-default main
// context at Listen, which must also be the SoupServer's.
#pragma once

#include <libsoup/soup.h>

#include <memory>

#include "base/error.h"
#include "shell/connection_limits.h"

namespace velto::shell {

class Gate {
 public:
  // Listens on 127.0.0.1:port (0: any free port). server outlives the gate.
  static Result<std::unique_ptr<Gate>> Listen(SoupServer* server, int port, ConnectionLimits limits);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  int Port() const;

  // msg's request has all its headers: its header deadline ends, the exchange's begins.
  void HeadersIn(SoupServerMessage* msg);
  // msg's connection becomes a WebSocket, which no deadline applies to. Answers its socket
  // (transfer none; valid while the connection lives), null for a connection the gate never saw.
  GSocket* Upgrading(SoupServerMessage* msg);

  struct Impl;

 private:
  explicit Gate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::shell
