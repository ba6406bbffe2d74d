// JSON-RPC access to an App over real pipes: protocol answers, overlapping calls, events as
// notifications, the end of input waiting for calls in flight, messages nested too deep, and the
// bounded pool the calls run on (its thread count, its refusals, a system that refuses threads).
#include "app/rpc.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/call_pool.h"
#include "support/proc_status.h"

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

  void serve(CallPoolLimits limits = {}) {
    server_ = std::async(std::launch::async, [this, limits] { return ServeRpc(app_, in_.r, out_.w, stop_.r, limits); });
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

// "[[[…]]]" nested depth times around inner.
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST_F(RpcTest, MessagesNestedTooDeepAreRefusedAndServingGoesOn) {
  app_.Bind("Echo", [](Json v) { return v; });
  serve();
  const std::string deep = nested(50000);  // 100 KB: copying or writing it out would overflow the stack
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":[)" + deep + "]}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params nested deeper than 64 levels"}})"},
      {R"({"jsonrpc":"2.0","id":"b","method":"Echo","params":[1],"x":)" + deep + "}",
       R"({"jsonrpc":"2.0","id":"b","error":{"code":-32600,"message":"invalid request: nested deeper than 64 levels"}})"},
      {R"({"jsonrpc":"2.0","params":[)" + deep + R"(],"method":"Echo"})",  // a notification is answered too
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"params nested deeper than 64 levels"}})"},
      {R"([{"jsonrpc":"2.0","id":3,"method":"Echo","params":[)" + deep + "]}]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: nested deeper than 64 levels"}})"},
      {deep, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: nested deeper than 64 levels"}})"},
      // The limit itself: the message, params and 62 levels of argument make 64.
      {R"({"jsonrpc":"2.0","id":4,"method":"Echo","params":[)" + nested(62) + "]}",
       R"({"jsonrpc":"2.0","id":4,"result":)" + nested(62) + "}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"Echo","params":[)" + nested(63) + "]}",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"params nested deeper than 64 levels"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    send(c.request);
    EXPECT_EQ(next(), c.answer);
  }
  send(R"({"jsonrpc":"2.0","id":6,"method":"Echo","params":["still here"]})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":6,"result":"still here"})");
  EXPECT_EQ(finish(), 0);
}

// A call that blocks until the test opens the gate, counting how many are inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;

  void Pass() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 60s, [this] { return open; });
    --inside;
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return inside == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Waits until the process runs at most n threads; the last count seen.
int64_t threadsDownTo(int64_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  int64_t now = testing::ThreadCount();
  while (now > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = testing::ThreadCount();
  }
  return now;
}

TEST_F(RpcTest, SlowCallsRunOnABoundedPoolAndAFloodIsRefusedNotFatal) {
  Gate gate;
  app_.Bind("Slow", [&] {
    gate.Pass();
    return 1;
  });
  app_.Bind("Quick", [] { return 2; });
  const int64_t before = testing::ThreadCount();
  const CallPoolLimits limits;
  serve(limits);

  // Below the pool's size a quick call is answered while slow ones hold their workers.
  std::string burst;
  for (size_t i = 0; i < limits.workers - 1; ++i) {
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"Slow"})" "\n";
  }
  send(burst);
  ASSERT_TRUE(gate.WaitInside(static_cast<int>(limits.workers) - 1));
  send(R"({"jsonrpc":"2.0","id":"q","method":"Quick"})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"q","result":2})");

  // A thousand more: the pool runs its size, queues its queue, and answers the rest "busy" at once.
  constexpr int kFlood = 1000;
  burst.clear();
  for (int i = 0; i < kFlood; ++i) {
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) + R"(,"method":"Slow"})" "\n";
  }
  send(burst);
  const size_t accepted = limits.workers + limits.queued;  // with the first ones
  const size_t refused = kFlood + (limits.workers - 1) - accepted;
  for (size_t i = 0; i < refused; ++i) {
    const Json answer = nextJson();
    ASSERT_EQ(answer["error"]["code"], kRpcBusy) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], "The application is busy with too many calls. Try again in a moment.");
  }
  ASSERT_TRUE(gate.WaitInside(static_cast<int>(limits.workers)));
  // The test's thread, the server's, and the pool's workers.
  EXPECT_LE(testing::ThreadCount(), before + 1 + static_cast<int64_t>(limits.workers));

  gate.Open();
  std::set<int> answered;
  for (size_t i = 0; i < accepted; ++i) {
    const Json answer = nextJson();
    ASSERT_EQ(answer.value("result", Json()), 1) << answer.dump();
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), accepted);
  send(R"({"jsonrpc":"2.0","id":"after","method":"Quick"})");
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":"after","result":2})");

  // Idle workers end by themselves, before the session does.
  EXPECT_LE(threadsDownTo(before + 1), before + 1);
  EXPECT_EQ(finish(), 0);
}

// In a child process whose user may start no thread at all: every call is answered with the
// pool's error instead of the process ending, and a pool that still has a worker queues.
TEST(CallPoolTest, ThreadsRefusedBySystemLimitAreAnsweredNotFatal) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a forked child of a sanitised threaded process";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 0;
    {
      CallPool pool;
      int released[2];
      if (::pipe(released) != 0) ::_exit(10);
      // One worker started while threads are still allowed; it waits for the pipe.
      std::atomic<int> ran{0};
      if (!pool.Submit([&] {
            char c;
            (void)!::read(released[0], &c, 1);
            ++ran;
          })) {
        ::_exit(11);
      }
      const gid_t nogroup = 65534;
      const rlimit none{0, 0};
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
        ::_exit(12);
      }
      // No thread can start now: the calls wait for the one worker.
      for (int i = 0; i < 3; ++i) {
        if (!pool.Submit([&] { ++ran; })) rc = 13;
      }
      (void)!::write(released[1], "x", 1);
      pool.Drain();  // the worker has ended; none can start again
      if (ran != 4) rc = 14;

      std::vector<std::string> sent;
      ingest::sources::Registry registry;
      App app(registry);
      app.Bind("Quick", [] { return 2; });
      RpcSession session([&](std::string_view m, const Json& p) { return app.Call(m, p); },
                         [&](std::string text) { sent.push_back(std::move(text)); }, pool);
      session.HandleMessage(R"({"jsonrpc":"2.0","id":1,"method":"Quick"})");
      session.HandleMessage(R"([{"jsonrpc":"2.0","id":2,"method":"Quick"},{"jsonrpc":"2.0","method":"Quick"}])");
      session.Drain();
      const std::string refusal =
          R"("error":{"code":-32001,"message":"The application cannot start another thread for this call )"
          R"((the system's limit). Try again in a moment."}})";
      if (sent.size() != 2 || sent[0] != R"({"jsonrpc":"2.0","id":1,)" + refusal ||
          sent[1] != R"([{"jsonrpc":"2.0","id":2,)" + refusal + "]") {
        rc = 15;
      }
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velto::app
