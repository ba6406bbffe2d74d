/*
 * Turns lines of JSON into calls on a dispatch function and writes the answers back. ServeRpc
 * reads and splits the input on one thread and hands each line to an RpcSession, which parses and
 * checks it there and leaves the call itself to the pool. Answers from the workers and events from
 * the App meet in Shared::Send, whose mutex keeps them apart. The in-flight count in the same
 * Shared lets ServeRpc wait for outstanding answers before it closes the session.
 */
#include "app/rpc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"

namespace velto::app {
namespace {

Json errorResponse(const Json& id, int code, std::string message) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

// A request checked for its shape; call it on a worker.
struct Request {
  Json id;
  bool notification = false;
  std::string method;
  Json params;
};

// Either a request to run or the error answer to send at once (nullopt for a bad notification).
struct Checked {
  std::optional<Request> request;
  std::optional<Json> answer;
};

// Reads the id first so that every later refusal can carry it. An id of another type, such as [1],
// is refused with a null id.
Checked check(Json&& msg) {
  Checked out;
  Json id = nullptr;
  // Presence decides, not the value: a message with "id": null is a request and gets an answer,
  // while one without the member is a notification.
  const bool hasId = msg.is_object() && msg.contains("id");
  if (hasId) {
    const Json& raw = msg.at("id");
    if (raw.is_string() || raw.is_number() || raw.is_null()) id = raw;
  }
  auto invalid = [&](std::string why) {
    out.answer = errorResponse(id, kRpcInvalidRequest, "invalid request: " + std::move(why));
    return out;
  };
  if (!msg.is_object()) return invalid("not an object");
  // A missing member reads as null and so fails the comparison too.
  if (msg.value("jsonrpc", Json()) != "2.0") return invalid("\"jsonrpc\" must be \"2.0\"");
  if (hasId && !(msg.at("id").is_string() || msg.at("id").is_number() || msg.at("id").is_null())) {
    return invalid("\"id\" must be a string, a number or null");
  }
  const auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return invalid("\"method\" must be a string");
  Json params = Json::array();
  if (const auto p = msg.find("params"); p != msg.end()) {
    if (!p->is_array()) {
      // From here on the message is a recognisable notification, so its bad params go unanswered:
      // request and answer both stay empty. The faults checked above are answered even without an
      // id.
      if (!hasId) return out;
      out.answer = errorResponse(id, kRpcInvalidParams, "params must be an array of arguments");
      return out;
    }
    params = std::move(*p);
  }
  out.request = Request{id, !hasId, method->get<std::string>(), std::move(params)};
  return out;
}

std::optional<Json> answerChecked(const RpcDispatch& dispatch, Checked checked) {
  if (!checked.request) return checked.answer;
  Request& req = *checked.request;
  auto result = dispatch(req.method, req.params);
  // The operation has run by now; a notification drops its result and its error alike.
  if (req.notification) return std::nullopt;
  if (result) return Json{{"jsonrpc", "2.0"}, {"id", req.id}, {"result", std::move(*result)}};
  const Error& err = result.error();
  // An operation's own failure keeps this code; the three marked errors below replace it.
  int code = kRpcOperationError;
  if (err.Is(kUnknownOperation)) {
    code = kRpcMethodNotFound;
  } else if (err.Is(kInvalidArguments)) {
    code = kRpcInvalidParams;
  } else if (err.Is(kCallsBusy)) {
    code = kRpcBusy;
  }
  return errorResponse(req.id, code, err.Message());
}

// Runs the elements one after another on the calling thread and keeps their order. Two requests
// and one notification give an array of two answers; notifications alone give nothing, not an
// empty array. A nested array is refused as not an object.
std::optional<Json> answerBatch(const RpcDispatch& dispatch, Json&& batch) {
  Json answers = Json::array();
  for (auto& one : batch) {
    if (auto answer = answerChecked(dispatch, check(std::move(one)))) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

// Writes whole lines to a descriptor; a reader that has gone is not an error of ours.
void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line: if it accepts 4 of 10 bytes, the loop goes on with the
    // other 6.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone; the calls still finish and the input's end stops us
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ParsedMessage ParseMessage(std::string_view text) {
  ParsedMessage out;
  binding::DepthReport depth;
  try {
    out.message = binding::parseBounded(text, kMaxJsonDepth, depth);
  } catch (const std::exception& e) {
    out.refusal = errorResponse(nullptr, kRpcParseError, binding::jsonErrorText(e));
    return out;
  }
  // Excess depth is no exception: the parsed value is still there to search for the request's id.
  // A batch nested too deep is refused as a whole, with a null id.
  if (!depth.tooDeep) return out;
  const std::string why = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
  Json id = nullptr;
  if (out.message.is_object()) {
    if (const auto it = out.message.find("id"); it != out.message.end() && (it->is_string() || it->is_number())) {
      id = *it;
    }
  }
  out.refusal = out.message.is_object() && depth.topKey == "params"
                    ? errorResponse(id, kRpcInvalidParams, "params " + why)
                    : errorResponse(id, kRpcInvalidRequest, "invalid request: " + why);
  out.message = nullptr;
  return out;
}

std::optional<Json> AnswerRpc(const RpcDispatch& dispatch, Json message) {
  if (message.is_array()) {
    if (message.empty()) return errorResponse(nullptr, kRpcInvalidRequest, "invalid request: empty batch");
    return answerBatch(dispatch, std::move(message));
  }
  return answerChecked(dispatch, check(std::move(message)));
}

RpcDispatch RefusingDispatch(Error why) {
  return [why = std::move(why)](std::string_view, const Json&) -> Result<Json> { return why; };
}

// Serialises before locking, so slow conversions don't hold up other senders. closed is tested
// under the mutex that also covers send, so once Close has returned no send is running or can
// start. The send function must not call back into the session: it would lock mu again.
void RpcSession::Shared::Send(const Json& message) {
  std::string text = ToLine(message);
  std::lock_guard lock(mu);
  if (closed) return;
  send(std::move(text));
}

RpcSession::RpcSession(RpcDispatch dispatch, std::function<void(std::string)> send, CallPool& pool)
    : shared_(std::make_shared<Shared>()), pool_(pool) {
  // Set before any call can start; workers read dispatch without the lock.
  shared_->dispatch = std::move(dispatch);
  shared_->send = std::move(send);
}

RpcSession::~RpcSession() {
  Close();
}

void RpcSession::Event(std::string_view name, const Json& args) {
  shared_->Send(Json{{"jsonrpc", "2.0"}, {"method", name}, {"params", args}});
}

void RpcSession::HandleMessage(std::string_view text) {
  ParsedMessage parsed = ParseMessage(text);
  if (parsed.refusal) {
    shared_->Send(*parsed.refusal);
    return;
  }
  Json& msg = parsed.message;
  if (msg.is_array()) {
    if (msg.empty()) {
      shared_->Send(errorResponse(nullptr, kRpcInvalidRequest, "invalid request: empty batch"));
      return;
    }
    // A batch is one job on the pool, however many calls it holds.
    run([batch = std::move(msg)](const RpcDispatch& dispatch) mutable {
      return answerBatch(dispatch, std::move(batch));
    });
    return;
  }
  // A malformed request is answered here, without taking a worker.
  Checked checked = check(std::move(msg));
  if (!checked.request) {
    if (checked.answer) shared_->Send(*checked.answer);
    return;
  }
  run([checked = std::move(checked)](const RpcDispatch& dispatch) mutable {
    return answerChecked(dispatch, std::move(checked));
  });
}

void RpcSession::run(std::function<std::optional<Json>(const RpcDispatch&)> answer) {
  {
    // Counted before Submit, because the job may finish before Submit returns and Drain must not
    // miss it.
    std::lock_guard lock(shared_->mu);
    ++shared_->inFlight;
  }
  // Shared between the pool's job and the refusal path below, so the answer is still at hand when
  // Submit turns the job down. One of the two runs it.
  auto job = std::make_shared<decltype(answer)>(std::move(answer));
  auto finished = [](Shared& s) {
    std::lock_guard lock(s.mu);
    if (--s.inFlight == 0) s.done.notify_all();
  };
  // Captures shared_ and not this, since the job may outlive the session. The count drops after
  // Send, so Drain also waits for the answer to go out.
  auto submitted = pool_.Submit([shared = shared_, job, finished] {
    if (auto reply = (*job)(shared->dispatch)) shared->Send(*reply);
    finished(*shared);
  });
  if (!submitted) {
    // Refused unrun: each request is answered with the pool's error.
    if (auto reply = (*job)(RefusingDispatch(std::move(submitted).error()))) shared_->Send(*reply);
    finished(*shared_);
  }
}

void RpcSession::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
}

// Messages handed in meanwhile raise the count again and prolong the wait, so the caller stops
// feeding the session first.
void RpcSession::Drain() {
  std::unique_lock lock(shared_->mu);
  shared_->done.wait(lock, [this] { return shared_->inFlight == 0; });
}

int ServeRpc(App& app, int inFd, int outFd, int stopFd, CallPoolLimits limits) {
  App* a = &app;
  // Declared before the session, which keeps a reference to it.
  CallPool pool(limits);
  auto server = std::make_shared<RpcSession>(
      [a](std::string_view method, const Json& params) { return a->Call(method, params); },
      [outFd](std::string text) { writeLine(outFd, std::move(text)); }, pool);
  app.SetEventSink(server);
  int rc = 0;
  bool eof = false;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Without a stopFd the count of 1 hides the second entry from poll.
    if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    // Checked before the input: a stop leaves unread requests and a half-received line unserved.
    if (stopFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) break;
    // A hang-up still leads to read, which delivers what is left before it returns 0.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(inFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logging::Error("rpc: read failed: {}", Error::FromErrno("read", errno).Message());
      rc = 1;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // Handles the complete lines and keeps the rest: from "a\nb\nc" it passes on a and b, start
    // ends at 4, and c waits for the next read.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.find_first_not_of(" \t") != std::string_view::npos) server->HandleMessage(line);
    }
    buffer.erase(0, start);
  }
  // A last line without its newline still counts.
  if (eof && buffer.find_first_not_of(" \t\r") != std::string::npos) server->HandleMessage(buffer);
  // Drained while still open, because a closed session would drop the remaining answers. Then the
  // events are detached, and only after that is the session closed.
  server->Drain();
  app.SetEventSink(nullptr);
  server->Close();
  pool.Drain();
  return rc;
}

}  // namespace velto::app
