#include "app/rpc.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

Checked check(const Json& msg) {
  Checked out;
  Json id = nullptr;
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
  if (msg.value("jsonrpc", Json()) != "2.0") return invalid("\"jsonrpc\" must be \"2.0\"");
  if (hasId && !(msg.at("id").is_string() || msg.at("id").is_number() || msg.at("id").is_null())) {
    return invalid("\"id\" must be a string, a number or null");
  }
  const auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return invalid("\"method\" must be a string");
  Json params = Json::array();
  if (const auto p = msg.find("params"); p != msg.end()) {
    if (!p->is_array()) {
      if (!hasId) return out;
      out.answer = errorResponse(id, kRpcInvalidParams, "params must be an array of arguments");
      return out;
    }
    params = *p;
  }
  out.request = Request{id, !hasId, method->get<std::string>(), std::move(params)};
  return out;
}

std::optional<Json> answerChecked(const RpcDispatch& dispatch, Checked checked) {
  if (!checked.request) return checked.answer;
  Request& req = *checked.request;
  auto result = dispatch(req.method, req.params);
  if (req.notification) return std::nullopt;
  if (result) return Json{{"jsonrpc", "2.0"}, {"id", req.id}, {"result", std::move(*result)}};
  const Error& err = result.error();
  int code = kRpcOperationError;
  if (err.Is(kUnknownOperation)) {
    code = kRpcMethodNotFound;
  } else if (err.Is(kInvalidArguments)) {
    code = kRpcInvalidParams;
  }
  return errorResponse(req.id, code, err.Message());
}

std::optional<Json> answerBatch(const RpcDispatch& dispatch, const Json& batch) {
  Json answers = Json::array();
  for (const auto& one : batch) {
    if (auto answer = answerChecked(dispatch, check(one))) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

// Writes whole lines to a descriptor; a reader that has gone is not an error of ours.
void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone; the calls still finish and the input's end stops us
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<Json> AnswerRpc(const RpcDispatch& dispatch, const Json& message) {
  if (message.is_array()) {
    if (message.empty()) return errorResponse(nullptr, kRpcInvalidRequest, "invalid request: empty batch");
    return answerBatch(dispatch, message);
  }
  return answerChecked(dispatch, check(message));
}

RpcSession::RpcSession(RpcDispatch dispatch, std::function<void(std::string)> send)
    : dispatch_(std::move(dispatch)), send_(std::move(send)) {}

RpcSession::~RpcSession() {
  Drain();
}

void RpcSession::Event(std::string_view name, const Json& args) {
  send(Json{{"jsonrpc", "2.0"}, {"method", name}, {"params", args}});
}

void RpcSession::HandleMessage(std::string_view text) {
  Json msg;
  try {
    msg = Json::parse(text);
  } catch (const std::exception& e) {
    send(errorResponse(nullptr, kRpcParseError, binding::jsonErrorText(e)));
    return;
  }
  if (msg.is_array()) {
    if (msg.empty()) {
      send(errorResponse(nullptr, kRpcInvalidRequest, "invalid request: empty batch"));
      return;
    }
    calls_.Run([this, batch = std::move(msg)] {
      if (auto answers = answerBatch(dispatch_, batch)) send(*answers);
    });
    return;
  }
  Checked checked = check(msg);
  if (!checked.request) {
    if (checked.answer) send(*checked.answer);
    return;
  }
  calls_.Run([this, checked = std::move(checked)]() mutable {
    if (auto answer = answerChecked(dispatch_, std::move(checked))) send(*answer);
  });
}

void RpcSession::Close() {
  std::lock_guard lock(sendMu_);
  closed_ = true;
}

void RpcSession::Drain() {
  calls_.Drain();
}

void CallThreads::Drain() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

void CallThreads::Run(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Finished workers are joined here so a long session does not accumulate threads.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.push_back(Worker{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void RpcSession::send(const Json& message) {
  std::string text = ToLine(message);
  std::lock_guard lock(sendMu_);
  if (closed_) return;
  send_(std::move(text));
}

int ServeRpc(App& app, int inFd, int outFd, int stopFd) {
  App* a = &app;
  auto server = std::make_shared<RpcSession>(
      [a](std::string_view method, const Json& params) { return a->Call(method, params); },
      [outFd](std::string text) { writeLine(outFd, std::move(text)); });
  app.SetEventSink(server);
  int rc = 0;
  bool eof = false;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    if (stopFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) break;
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
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.find_first_not_of(" \t") != std::string_view::npos) server->HandleMessage(line);
    }
    buffer.erase(0, start);
  }
  // A last line without its newline still counts.
  if (eof && buffer.find_first_not_of(" \t\r") != std::string::npos) server->HandleMessage(buffer);
  server->Drain();
  app.SetEventSink(nullptr);
  server->Close();
  return rc;
}

}  // namespace velto::app
