// JSON-RPC 2.0 access to the App over a pair of file descriptors, one message per line:
// requests {"jsonrpc":"2.0","id":…,"method":"<Operation>","params":[…]} are answered with
// "result" or "error" (-32000 with the operation's error text; -32700, -32600, -32601, -32602
// for protocol faults); the App's events go out as notifications (method = event name, params =
// the event's arguments, [] when it has none). Batches are answered as one array.
// Each request runs on a worker thread of its own, so calls overlap as they do from the window;
// every line is written whole under one mutex.
#pragma once

#include "app/app.h"

namespace velto::app {

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcOperationError = -32000;

// Serves requests read from inFd until it reaches end of file or stopFd (when >= 0) becomes
// readable, then waits for every call in flight and detaches from the App's events. Answers go
// to outFd. Returns 0, or 1 when reading inFd failed.
int ServeRpc(App& app, int inFd, int outFd, int stopFd = -1);

}  // namespace velto::app
