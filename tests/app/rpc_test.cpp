// JSON-RPC access to an App over real pipes: protocol answers, overlapping calls, events as
// notifications, and the end of input waiting for calls in flight.
#include "app/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// An App served over pipes on a thread of the test; lines are read back with a deadline.
class RpcTest : public ::testing::Test {
 protected:
  RpcTest() : app_(registry_) {}

  void serve() {
    server_ = std::async(std::launch::async, [this] { return ServeRpc(app_, in_.r, out_.w, stop_.r); });
  }
  void send(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(in_.w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next line, or "" after 10 s without one.
  std::string next() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_.r, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(out_.r, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  Json nextJson() {
    const std::string line = next();
    EXPECT_FALSE(line.empty()) << "no answer";
    return line.empty() ? Json() : Json::parse(line);
  }
  // Ends the input and waits for the server; afterwards the output reads to its end at once.
  int finish() {
    in_.closeWrite();
    EXPECT_EQ(server_.wait_for(10s), std::future_status::ready);
    const int rc = server_.get();
    out_.closeWrite();
    return rc;
  }

  ingest::sources::Registry registry_;
  App app_;
  Pipe in_, out_, stop_;
  std::future<int> server_;
  std::string pending_;
};

TEST_F(RpcTest, ProtocolAnswers) {
  app_.Bind("Echo", [](std::string s) { return s; });
  app_.Bind("Fail", []() -> Result<void> { return Error("stream key empty. Set it in Ingest Settings"); });
  serve();
  struct Case {
    const char* request;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":["hi"]})",
       R"({"jsonrpc":"2.0","id":1,"result":"hi"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"Fail"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"stream key empty. Set it in Ingest Settings"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Nope","params":[]})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown operation: Nope"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Echo","params":[]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Echo: expected 1 argument, got 0"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"Echo","params":{"s":"x"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"params must be an array of arguments"}})"},
      {R"({"jsonrpc":"1.0","id":5,"method":"Echo"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"invalid request: \"method\" must be a string"}})"},
      {R"(42)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: not an object"}})"},
      {R"([])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: empty batch"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    send(c.request);
    EXPECT_EQ(next(), c.answer);
  }
  send("{oops");
  const Json parseError = nextJson();
  EXPECT_EQ(parseError["error"]["code"], -32700);
  EXPECT_EQ(parseError["id"], nullptr);

  // A notification gets no answer, a batch one array without the notification's entry.
  send(R"({"jsonrpc":"2.0","method":"Echo","params":["quiet"]})");
  send(
      R"([{"jsonrpc":"2.0","id":7,"method":"Echo","params":["a"]},{"jsonrpc":"2.0","method":"Echo","params":["b"]},)"
      R"({"jsonrpc":"2.0","id":8,"method":"Nope"}])");
  EXPECT_EQ(next(),
            R"([{"jsonrpc":"2.0","id":7,"result":"a"},)"
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"unknown operation: Nope"}}])");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(next(), "");  // nothing more was written
}

TEST_F(RpcTest, CallsOverlapAndEventsArriveAsNotifications) {
  // Wait blocks until Release has run on another worker: only overlapping calls can answer both.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  app_.Bind("Wait", [&]() -> Result<std::string> {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return released; })) return Error("never released");
    return std::string("waited");
  });
  app_.Bind("Release", [&] {
    app_.Emit(kEventShareOpen, "https://share.example/s/abc");
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  serve();
  send(R"({"jsonrpc":"2.0","id":1,"method":"Wait"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"Release"})");
  std::map<std::string, Json> got;
  for (int i = 0; i < 3; ++i) {
    const Json msg = nextJson();
    got[msg.contains("id") ? msg["id"].dump() : msg.value("method", "")] = msg;
  }
  EXPECT_EQ(got["1"].dump(), R"({"jsonrpc":"2.0","id":1,"result":"waited"})");
  EXPECT_EQ(got["2"].dump(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_EQ(got["share:open"].dump(),
            R"({"jsonrpc":"2.0","method":"share:open","params":["https://share.example/s/abc"]})");

  app_.Emit(kEventAboutOpen);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","method":"about:open","params":[]})");
  EXPECT_EQ(finish(), 0);
  app_.Emit(kEventAboutOpen);  // after the end: dropped
  EXPECT_EQ(next(), "");
}

TEST_F(RpcTest, EndOfInputWaitsForCallsInFlight) {
  std::atomic<bool> finished{false};
  app_.Bind("Slow", [&] {
    std::this_thread::sleep_for(300ms);
    finished = true;
    return 1;
  });
  serve();
  // The last request has no newline: the end of input still delivers it.
  const std::string last = R"({"jsonrpc":"2.0","id":9,"method":"Slow"})";
  ASSERT_EQ(::write(in_.w, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":9,"result":1})");
}

TEST_F(RpcTest, StopDescriptorEndsServing) {
  app_.Bind("One", [] { return 1; });
  serve();
  send(R"({"jsonrpc":"2.0","id":1,"method":"One"})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":1,"result":1})");
  stop_.closeWrite();
  EXPECT_EQ(server_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_.get(), 0);
}

}  // namespace
}  // namespace velto::app
