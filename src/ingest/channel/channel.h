// Plug-in frame channel: the application's receiving end of the host plug-in link.
// A SOCK_SEQPACKET Unix socket named "io.velto.monitor.frames" in the runtime folder is the
// service the plug-in looks up: a lock file held with flock makes one owner of the name, the
// socket file appearing is the announce, and the peer's SO_PEERCRED tells a trusted sender. One
// receive thread per Service decodes the messages and hands them to its Sink (sink.h), one at a
// time. Whoever starts a Service owns it; its methods may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ingest/channel/sink.h"

namespace velto::ingest::channel {

class Service {
 public:
  // Takes the name and starts the receive thread, which hands every message to sink; the sink must
  // outlive the Service. Fails (after telling the sink's OnChannelError) when another owner holds
  // the name, in this process or another, or the socket could not be made; waits at most 3 s.
  static Result<std::unique_ptr<Service>> Start(Sink& sink);

  // Stops first.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Removes the socket, gives up the name and joins the receive thread; a message still in flight
  // is dropped instead of reaching the sink. Idempotent.
  void Stop();

  // The source filter for frames and audio: at most the first 15 bytes of id are kept; empty
  // accepts every source.
  void SetSelectedSource(std::string_view id);

  class Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::ingest::channel
