// TaskGroup: work that must not run on the thread that raises it (typically because the receiver
// stops and joins that very thread), each piece on a thread of its own, owned by whoever owns the
// sessions that raise it. The group joins its threads, so nothing it started outlives it; an owner
// that is not a static object therefore never has such work running during static destruction.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velto::ingest {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task (Wait).
  ~TaskGroup();

  // Runs fn on a new thread at once, independent of every other task (a slow one delays no
  // other). Threads of tasks that have finished are joined here. MT safe, also from a task.
  void Start(std::function<void()> fn);
  // Joins every task started so far. Called from one of the group's own tasks it joins the others
  // and leaves the caller's own thread to be joined later by the group.
  void Wait();

 private:
  // Shared with the task's own thread, which marks it done without touching the group (a task
  // may outlive a group it destroyed itself).
  struct Task {
    std::thread thread;  // guarded by mu_
    std::atomic<bool> done{false};
  };
  void reapLocked(std::list<std::thread>& finished);

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace velto::ingest
