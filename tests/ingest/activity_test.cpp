/*
 * Tests that StreamingActivity holds a login manager's idle lock while sessions stream, and that
 * it does without one when no manager can be reached. SystemBusAddress redirects the system bus
 * through the environment, so it must exist before the first StreamingActivity of a test.
 * FakeLoginManager runs a private dbus-daemon and, once startManager is called, serves Inhibit on
 * a thread of its own. That thread records calls and pipe ends under a mutex, and the test thread
 * reads them to see whether a lock is still held.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ingest/activity.h"
#include "base/fd.h"

namespace velto::ingest {
namespace {

// Points the system bus at addr for the length of a test. Tests run one at a time and no other
// thread reads the environment meanwhile.  NOLINTBEGIN(concurrency-mt-unsafe)
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& addr) {
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // run.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (old_.empty()) {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    }
  }
  // A copy would restore the old address a second time, perhaps in the middle of a later test.
  SystemBusAddress(const SystemBusAddress&) = delete;
  SystemBusAddress& operator=(const SystemBusAddress&) = delete;

 private:
  std::string old_;
};
// NOLINTEND(concurrency-mt-unsafe)

std::filesystem::path tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velto-activity-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(StreamingActivity, WithoutASystemBusHoldsNothingAndNeverFails) {
  const auto dir = tempDir();
  // Nothing listens at this path, so connecting to the bus fails.
  const SystemBusAddress bus("unix:path=" + (dir / "no-bus").string());
  const auto start = std::chrono::steady_clock::now();
  {
    const StreamingActivity a;
    EXPECT_FALSE(StreamingActivity::Held());
    const StreamingActivity b;
  }
  EXPECT_FALSE(StreamingActivity::Held());
  // A missing bus must not hold up the start of a stream, so both objects together stay well below
  // a bus call's usual timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
}

// A private message bus standing in for the system bus, and on it a login manager that answers
// Inhibit the way the real one does: with the write end of a pipe whose closing ends the lock.
class FakeLoginManager : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    address_ = "unix:path=" + (dir_ / "bus").string();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Fd readEnd(out[0]), writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, so the daemon inherits only this copy, as descriptor 3,
    // where print-address writes.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    // Its complaints about resource limits it may not raise are noise here.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string listen = "--address=" + address_;
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),
                               const_cast<char*>("--session"),
                               const_cast<char*>("--nofork"),
                               const_cast<char*>("--nosyslog"),
                               const_cast<char*>("--print-address=3"),
                               const_cast<char*>(listen.c_str()),
                               nullptr};
    ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a daemon that dies before printing leads to end of file
    // and a failed check; otherwise the read would block forever.
    writeEnd.reset();
    // The daemon prints its address once it listens.
    char buf[256];
    ASSERT_GT(::read(readEnd.get(), buf, sizeof buf), 0);
  }

  void TearDown() override {
    // Assigning an empty jthread asks the old thread to stop and joins it, so serve has left the
    // bus before the daemon is ended.
    manager_ = {};
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the login manager on the bus; it serves until the test ends.
  void startManager() {
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    manager_ = std::jthread([this, &ready](const std::stop_token& stop) { serve(stop, ready); });
    // Waiting here means the manager has asked for its name before a test creates a session, which
    // would otherwise find nobody to call.
    readyFuture.wait();
  }

  struct Call {
    std::string what, who, why, mode;
  };
  // Returns a copy, because the serving thread may append to calls_ while the test looks at the
  // result.
  std::vector<Call> calls() {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether the lock handed out by call i has been given back (every write end closed).
  bool released(std::size_t i) {
    int fd = -1;
    {
      const std::lock_guard lock(mu_);
      // Only the number is taken under the mutex. It stays valid afterwards because entries are
      // never removed from locks_, and moving an Fd when the vector grows does not close it.
      fd = locks_.at(i).get();
    }
    pollfd p{fd, POLLIN, 0};
    // poll reports a hang-up on the read end once no write end is open. The zero timeout makes
    // this a look at the present moment.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }
  // The lock's end travels between processes, so its closing may be seen a little late; this looks
  // again every 5 ms up to the limit.
  bool releasedWithin(std::size_t i, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!released(i)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string address_;

 private:
  static int onInhibit(sd_bus_message* m, void* self, sd_bus_error* /*error*/) {
    auto* t = static_cast<FakeLoginManager*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    Fd readEnd(p[0]), writeEnd(p[1]);
    {
      const std::lock_guard lock(t->mu_);
      // The strings belong to the message and are copied into the Call. Recording comes before the
      // reply, so a client that has its lock can already be found in calls().
      t->calls_.push_back({what, who, why, mode});
      t->locks_.push_back(std::move(readEnd));
    }
    // The reply carries its own duplicate of the descriptor. writeEnd closes on return, which
    // leaves the caller's copy to decide when the pipe hangs up.
    return sd_bus_reply_method_return(m, "h", writeEnd.get());
  }

  void serve(const std::stop_token& stop, std::promise<void>& ready) {
    // sd-bus keeps using the table after registration, so it has to outlive the slot.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // The steps stop at the first failure. The name is requested last, so whoever sees it on the
    // bus also finds the object behind it.
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    EXPECT_TRUE(ok) << "fake login manager on " << address_;
    // Set even after a failure, or startManager would wait forever.
    ready.set_value();
    while (ok && !stop.stop_requested()) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) break;
      // The wait ends after 50,000 microseconds at the latest, so a stop request is noticed within
      // about 50 ms on an idle bus.
      sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::mutex mu_;
  std::vector<Call> calls_;
  // Runs parallel to calls_: entry i is the read end of the pipe handed out for call i.
  std::vector<Fd> locks_;
  // Declared last and so destroyed first, which joins the thread before the members it uses are
  // gone.
  std::jthread manager_;
};

TEST_F(FakeLoginManager, NoLoginManagerOnTheBusHoldsNothing) {
  const SystemBusAddress bus(address_);
  const StreamingActivity a;
  EXPECT_FALSE(StreamingActivity::Held());
}

TEST_F(FakeLoginManager, HoldsOneIdleLockFromBeginToEnd) {
  startManager();
  const SystemBusAddress bus(address_);
  // Held by pointer so that the test can end each session at a chosen moment.
  auto first = std::make_unique<StreamingActivity>();
  ASSERT_TRUE(StreamingActivity::Held());
  auto second = std::make_unique<StreamingActivity>();  // a second session while held asks for nothing
  const auto c = calls();
  ASSERT_EQ(c.size(), 1U);
  EXPECT_EQ(c[0].what, "idle");
  EXPECT_EQ(c[0].who, "velto monitor");
  EXPECT_EQ(c[0].why, "velto monitor is streaming");
  EXPECT_EQ(c[0].mode, "block");
  EXPECT_FALSE(released(0)) << "held while streaming";
  // The session that took the lock ends first, which shows that the lock belongs to all running
  // sessions and not to its creator.
  first.reset();
  EXPECT_TRUE(StreamingActivity::Held()) << "held while the other session streams";
  EXPECT_FALSE(released(0));

  second.reset();
  EXPECT_FALSE(StreamingActivity::Held());
  EXPECT_TRUE(releasedWithin(0, std::chrono::seconds(2))) << "the lock is given back at the end";

  first = std::make_unique<StreamingActivity>();
  // The count goes from 1 to 2, so the new lock is entry 1 in the check below.
  EXPECT_EQ(calls().size(), 2U) << "a new session takes a new lock";
  first.reset();
  EXPECT_TRUE(releasedWithin(1, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace velto::ingest
