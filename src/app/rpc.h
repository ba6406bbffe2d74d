// JSON-RPC 2.0 access to the App over a pair of file descriptors, one message per line:
// requests {"jsonrpc":"2.0","id":…,"method":"<Operation>","params":[…]} are answered with
// "result" or "error" (-32000 with the operation's error text; -32700, -32600, -32601, -32602
// for protocol faults); the App's events go out as notifications (method = event name, params =
// the event's arguments, [] when it has none). Batches are answered as one array.
// Requests run on a bounded pool of workers (CallPool), so calls overlap as they do from the
// window; every line is written whole under one mutex.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/call_pool.h"

namespace velto::app {

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcOperationError = -32000;
inline constexpr int kRpcBusy = -32001;  // refused unrun: too many calls in progress

// Runs one operation by name; the default is App::Call. A transport puts its own methods in front
// (the desktop shell's "shell.*" methods) and hands the rest to the App.
using RpcDispatch = std::function<Result<Json>(std::string_view method, const Json& params)>;

// The answer to one request message (an object or a batch array): the response to send, or
// nothing for notifications. Runs the calls on the calling thread.
std::optional<Json> AnswerRpc(const RpcDispatch& dispatch, Json message);
// A dispatch that answers every call with why: for messages a pool refused to run.
RpcDispatch RefusingDispatch(Error why);

// A message as parsed for answering: the value, or the error answer to send instead (a syntax
// error -32700; nesting deeper than kMaxJsonDepth -32602 when it lies in a request's params,
// else -32600, answered with the request's id where there is one).
struct ParsedMessage {
  Json message;
  std::optional<Json> refusal;
};
ParsedMessage ParseMessage(std::string_view text);

// One JSON-RPC peer over any message transport: each message handed to HandleMessage is parsed
// and runs on the front end's pool (a message refused there is answered at once with the pool's
// error); answers and the events given to Event go out through send as one JSON text each, never
// two at once. Thread-safe. Calls still running when it is closed or destroyed finish on the pool
// without sending anything; Drain waits for them.
class RpcSession final : public EventSink {
 public:
  // pool outlives every HandleMessage.
  RpcSession(RpcDispatch dispatch, std::function<void(std::string text)> send, CallPool& pool);
  ~RpcSession() override;
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  void HandleMessage(std::string_view text);
  // An event as a notification: method = event name, params = its arguments.
  void Event(std::string_view name, const Json& args) override;
  // After this nothing more is sent, not even events emitted by background work later.
  void Close();
  // Waits for every call of this session in flight.
  void Drain();

 private:
  // What the session's calls on the pool hold on to, so that a closed session can go at once.
  struct Shared {
    RpcDispatch dispatch;
    std::function<void(std::string)> send;
    std::mutex mu;
    std::condition_variable done;
    bool closed = false;  // guarded by mu
    int inFlight = 0;     // guarded by mu
    void Send(const Json& message);
  };
  // Runs answer on the pool and sends what it returns; refused there, answer runs at once with
  // a dispatch that answers every call with the pool's error.
  void run(std::function<std::optional<Json>(const RpcDispatch&)> answer);

  std::shared_ptr<Shared> shared_;
  CallPool& pool_;
};

// Serves requests read from inFd on a CallPool of its own until it reaches end of file or stopFd
// (when >= 0) becomes readable, then waits for every call in flight and detaches from the App's
// events. Answers go
// to outFd. Returns 0, or 1 when reading inFd failed.
int ServeRpc(App& app, int inFd, int outFd, int stopFd = -1, CallPoolLimits limits = {});

}  // namespace velto::app
