// JSON-RPC 2.0 access to the App over a pair of file descriptors, one message per line:
// requests {"jsonrpc":"2.0","id":…,"method":"<Operation>","params":[…]} are answered with
// "result" or "error" (-32000 with the operation's error text; -32700, -32600, -32601, -32602
// for protocol faults); the App's events go out as notifications (method = event name, params =
// the event's arguments, [] when it has none). Batches are answered as one array.
// Each request runs on a worker thread of its own, so calls overlap as they do from the window;
// every line is written whole under one mutex.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"

namespace velto::app {

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcOperationError = -32000;

// Runs one operation by name; the default is App::Call. A transport puts its own methods in front
// (the desktop shell's "shell.*" methods) and hands the rest to the App.
using RpcDispatch = std::function<Result<Json>(std::string_view method, const Json& params)>;

// The answer to one request message (an object or a batch array): the response to send, or
// nothing for notifications. Runs the calls on the calling thread.
std::optional<Json> AnswerRpc(const RpcDispatch& dispatch, const Json& message);

// Threads for calls that may overlap: each Run starts one, finished ones are joined by the next
// Run, Drain (and the destructor) joins them all. Thread-safe.
class CallThreads {
 public:
  CallThreads() = default;
  ~CallThreads() { Drain(); }
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  void Run(std::function<void()> fn);
  void Drain();

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

// One JSON-RPC peer over any message transport: each message handed to HandleMessage is parsed
// and runs on a worker thread of its own; answers and the events given to Event go out through
// send as one JSON text each, never two at once. Thread-safe. Destroying it waits for the calls in
// flight.
class RpcSession final : public EventSink {
 public:
  RpcSession(RpcDispatch dispatch, std::function<void(std::string text)> send);
  ~RpcSession() override;
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  void HandleMessage(std::string_view text);
  // An event as a notification: method = event name, params = its arguments.
  void Event(std::string_view name, const Json& args) override;
  // After this nothing more is sent, not even events emitted by background work later.
  void Close();
  // Waits for every call in flight.
  void Drain();

 private:
  void send(const Json& message);

  const RpcDispatch dispatch_;
  const std::function<void(std::string)> send_;
  std::mutex sendMu_;
  bool closed_ = false;  // guarded by sendMu_
  CallThreads calls_;
};

// Serves requests read from inFd until it reaches end of file or stopFd (when >= 0) becomes
// readable, then waits for every call in flight and detaches from the App's events. Answers go
// to outFd. Returns 0, or 1 when reading inFd failed.
int ServeRpc(App& app, int inFd, int outFd, int stopFd = -1);

}  // namespace velto::app
