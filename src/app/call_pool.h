// The worker threads that run the page's and the scripts' calls (the window's bridge, browser
// mode's WebSocket, `rpc`): a bounded pool with a bounded queue, shared by every connection of a
// front end. Workers start on demand up to the limit and end after a short idle spell, so an idle
// program holds none and a connection that closes leaves nothing behind.
//
// Thread-safe. The owner drains it (or destroys it) before whatever the calls use goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace velto::app {

// A call refused because too many are in progress or no thread could be started for it.
inline constexpr ErrorKind kCallsBusy{"calls busy"};

struct CallPoolLimits {
  // Calls running at once. The page keeps four quick calls going (status, statistics, preview,
  // footer) and a user starts at most a few slow ones at a time (starting or stopping a stream,
  // opening a share, an update check, the folder dialog, which waits for the user); sixteen
  // leave a dozen workers for the quick calls while that many slow ones wait on the network or
  // a pipeline, at the cost of at most sixteen idle-able stacks.
  size_t workers = 16;
  // Calls waiting for a worker. A script's burst (a few hundred saves in one write) is queued,
  // not refused; beyond that a flood is answered "busy" at once instead of growing without end.
  size_t queued = 256;
  // A worker with nothing to do for this long ends. Longer than the page's slowest poll (1.5 s),
  // so a page that polls keeps its workers and no thread is started per call.
  std::chrono::milliseconds idle{2000};
};

class CallPool {
 public:
  explicit CallPool(CallPoolLimits limits = {});
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs fn on a worker, now or once one is free (Result<void>, not Status: X11 headers, included
  // beside this one by the window, define Status as a macro). Refused with kCallsBusy (fn dropped unrun)
  // when `queued` calls already wait, or when no worker runs and none can be started (the
  // system's thread limit).
  [[nodiscard]] Result<void> Submit(std::function<void()> fn);
  // Waits until every call submitted so far has run, then joins every worker.
  void Drain();

 private:
  void work(std::list<std::thread>::iterator self);
  // Starts a worker; false when the system refuses a thread. Called with mu_ held.
  bool startWorker();

  const CallPoolLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;  // workers: a call queued or the pool stopping
  std::condition_variable idle_;  // Drain: nothing queued or running
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::list<std::thread> workers_;           // guarded by mu_; running or waiting workers
  std::thread retired_;   // guarded by mu_; the last worker that ended, joined by the next one
  size_t waiting_ = 0;    // guarded by mu_; workers waiting for a call
  size_t running_ = 0;    // guarded by mu_; calls being run
  bool stopping_ = false; // guarded by mu_
  bool refusedThread_ = false;  // guarded by mu_; logged once per spell of refusals
};

}  // namespace velto::app
