#include "ingest/tasks.h"

#include <utility>

namespace velto::ingest {

TaskGroup::~TaskGroup() {
  Wait();
  // A task that destroyed its own group cannot join itself: its thread is let go. It touches
  // nothing of the group after fn returns, so nothing is left to race with.
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t->thread.joinable()) t->thread.detach();
  }
}

void TaskGroup::reapLocked(std::list<std::thread>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      finished.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Start(std::function<void()> fn) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    auto task = std::make_shared<Task>();
    tasks_.push_back(task);
    // The thread is stored under the lock, so no reaper sees a finished task without its thread.
    task->thread = std::thread([task, fn = std::move(fn)] {
      fn();
      task->done.store(true, std::memory_order_release);
    });
  }
  for (auto& t : finished) {
    if (t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  while (true) {
    std::thread next;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if ((*it)->thread.get_id() == self) continue;
        next = std::move((*it)->thread);
        tasks_.erase(it);
        break;
      }
    }
    if (!next.joinable()) return;
    next.join();
  }
}

}  // namespace velto::ingest
