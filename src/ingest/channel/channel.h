// Plug-in frame channel: the application's receiving end of the host plug-in link.
// A SOCK_SEQPACKET Unix socket named "io.velto.monitor.frames" in the runtime folder stands in for
// the Mach bootstrap service: a lock file held with flock makes one instance own the name, the
// socket file appearing is the announce, and the peer's SO_PEERCRED stands in for its code
// signature. One receive thread decodes the messages and calls the frame listener's VeltoGoOn*
// entry points (callbacks.h) one at a time. Start, Stop and SetSelectedSource may be called from any
// thread.
#pragma once

#include <cstdint>

namespace velto::ingest::channel {

// Starts the service and its receive thread with the listener token handed back on every callback.
// 1 when the service is up (also when it was already started), 0 when the name could not be
// taken (another instance owns it) or the socket could not be made; waits at most 3 s.
int VeltoMachStartListener(uint64_t goHandle);

// Stops the service, removes the socket and joins the receive thread; nothing when not started.
// A message still in flight reaches the listener with the token 0.
void VeltoMachStopListener();

// The source filter for frames and audio: at most the first 15 bytes of id are kept; null or empty
// accepts every source.
void VeltoMachSetSelectedSource(const char* id);

// printf-style; the text is cut to 511 bytes and handed to VeltoGoLogError.
void VeltoLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velto::ingest::channel
