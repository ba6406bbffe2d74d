#include "ingest/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/fake_clock.h"
#include "support/log_capture.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A pipeline whose health is a function of the virtual time since it was built.
struct FakePipeline {
  FakeClock* clock;
  Clock::TimePoint built;
  Clock::Duration fails_after;
  std::string text = "Streaming connection error. Reconnecting now.";
  bool final = false;
  std::atomic<int> stops{0};

  std::string LastError() const { return clock->Now() - built >= fails_after ? text : std::string(); }
  bool LastErrorFinal() const { return final && !LastError().empty(); }
  Status Stop() {
    stops++;
    return Ok();
  }
};

// The owner side of the hooks, recording what the loop did and when (in virtual seconds).
struct Owner {
  FakeClock clock;
  std::shared_ptr<FakePipeline> current;
  std::vector<std::shared_ptr<FakePipeline>> built;
  std::vector<double> stop_times, rebuild_times;
  std::vector<State> states;
  std::vector<std::string> errors;
  std::function<Clock::Duration(int)> next_lifetime = [](int) { return 200ms; };
  std::function<Result<std::shared_ptr<FakePipeline>>()> rebuild_override;
  std::promise<bool> ended;
  TaskGroup tasks;  // last: OnEnded tasks are joined before anything they touch goes away

  std::shared_ptr<FakePipeline> Make(Clock::Duration lifetime) {
    auto p = std::make_shared<FakePipeline>();
    p->clock = &clock;
    p->built = clock.Now();
    p->fails_after = lifetime;
    built.push_back(p);
    return p;
  }

  BasicReconnectHooks<FakePipeline> Hooks() {
    BasicReconnectHooks<FakePipeline> h;
    h.Load = [this] { return current; };
    h.Swap = [this](std::shared_ptr<FakePipeline> p) {
      if (!p && current) stop_times.push_back(clock.Elapsed());
      current = std::move(p);
    };
    h.Rebuild = [this]() -> Result<std::shared_ptr<FakePipeline>> {
      rebuild_times.push_back(clock.Elapsed());
      if (rebuild_override) return rebuild_override();
      return Make(next_lifetime(static_cast<int>(rebuild_times.size())));
    };
    h.SetState = [this](State s) { states.push_back(s); };
    h.SetError = [this](const std::string& e) {
      if (errors.empty() || errors.back() != e) errors.push_back(e);
    };
    h.OnEnded = [this](bool final) { ended.set_value(final); };
    h.EndedTasks = &tasks;
    return h;
  }

  // The pause before each rebuild: rebuild time minus the time the failed pipeline was dropped.
  std::vector<double> Pauses() const {
    std::vector<double> out;
    for (size_t i = 0; i < rebuild_times.size() && i < stop_times.size(); ++i) {
      out.push_back(rebuild_times[i] - stop_times[i]);
    }
    return out;
  }
};

TEST(RunReconnect, BacksOffOneToThirtySecondsThenGivesUpAfterSixAttempts) {
  testing::LogCapture logs;
  Owner o;
  o.current = o.Make(200ms);
  auto ended = o.ended.get_future();
  std::stop_source stop;
  RunReconnect(stop.get_token(), o.Hooks(), o.clock);

  EXPECT_EQ(o.Pauses(), (std::vector<double>{1, 2, 4, 8, 16, 30}));
  EXPECT_EQ(o.rebuild_times.size(), 6U);
  for (auto& p : o.built) EXPECT_EQ(p->stops.load(), 1);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  ASSERT_FALSE(o.states.empty());
  EXPECT_EQ(o.states.back(), State::Error);
  EXPECT_EQ(std::count(o.states.begin(), o.states.end(), State::Streaming), 6);
  EXPECT_EQ(std::count(o.states.begin(), o.states.end(), State::Reconnecting), 7 - 1);
  EXPECT_EQ(logs.With("WHIP reconnect: giving up after 6 attempts - ingest cut").size(), 1U);
  EXPECT_EQ(logs.With("WHIP reconnect: pipeline rebuilt, streaming").size(), 6U);
  const auto terminal = logs.With("WHIP terminal error, reconnecting in ");
  ASSERT_EQ(terminal.size(), 7U);
  EXPECT_EQ(terminal[0],
            "WHIP terminal error, reconnecting in 1s: Streaming connection error. Reconnecting now.");
  EXPECT_EQ(terminal[5],
            "WHIP terminal error, reconnecting in 30s: Streaming connection error. Reconnecting now.");
  // The user saw the problem text while it lasted and an empty text whenever a pipeline was healthy.
  EXPECT_EQ(o.errors.front(), "Streaming connection error. Reconnecting now.");
  EXPECT_NE(std::find(o.errors.begin(), o.errors.end(), ""), o.errors.end());
}

TEST(RunReconnect, TenHealthySecondsEarnAFreshBudget) {
  struct Case {
    Clock::Duration second_lifetime;
    std::vector<double> pauses;
  };
  // 10.5 s of health covers twenty checks; 9 s does not, so the back-off keeps growing.
  for (const Case& c : {Case{10500ms, {1, 1}}, Case{9s, {1, 2}}}) {
    Owner o;
    o.current = o.Make(200ms);
    o.next_lifetime = [&](int n) { return n == 1 ? c.second_lifetime : Clock::Duration(1h); };
    std::stop_source stop;
    o.clock.on_sleep = [&](auto, auto) {
      if (o.rebuild_times.size() >= 2) stop.request_stop();
    };
    RunReconnect(stop.get_token(), o.Hooks(), o.clock);
    EXPECT_EQ(o.Pauses(), c.pauses);
  }
}

TEST(RunReconnect, FinalErrorEndsAtOnceWithoutRebuild) {
  testing::LogCapture logs;
  Owner o;
  o.current = o.Make(0ms);
  o.current->text =
      "The streaming server has disabled this ingest. Endpoint and key are fine, the server has to allow it "
      "again.";
  o.current->final = true;
  auto ended = o.ended.get_future();
  std::stop_source stop;
  RunReconnect(stop.get_token(), o.Hooks(), o.clock);
  EXPECT_TRUE(o.rebuild_times.empty());
  EXPECT_EQ(o.built[0]->stops.load(), 1);
  EXPECT_EQ(o.current, nullptr);
  EXPECT_EQ(o.states, std::vector<State>{State::Error});
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(logs.With("WHIP refused for good: The streaming server has disabled this ingest.").size(), 1U);
  EXPECT_EQ(logs.With("WHIP reconnect: server refused for good - ingest cut, no retry").size(), 1U);
  EXPECT_EQ(o.errors.back(), o.built[0]->text);
}

TEST(RunReconnect, CancelDuringSixteenSecondPauseReturnsQuietly) {
  Owner o;
  o.current = o.Make(200ms);
  std::stop_source stop;
  size_t states_at_cancel = 0;
  o.clock.on_sleep = [&](Clock::TimePoint now, Clock::TimePoint deadline) {
    if (deadline - now == 16s) {
      states_at_cancel = o.states.size();
      stop.request_stop();
    }
  };
  auto ended = o.ended.get_future();
  RunReconnect(stop.get_token(), o.Hooks(), o.clock);
  EXPECT_EQ(o.rebuild_times.size(), 4U);  // after 1, 2, 4 and 8 s
  EXPECT_EQ(o.states.size(), states_at_cancel);
  EXPECT_EQ(o.states.back(), State::Reconnecting);
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
}

TEST(RunReconnect, FailedRebuildCountsAsTheNextAttempt) {
  testing::LogCapture logs;
  Owner o;
  o.current = o.Make(200ms);
  o.rebuild_override = [] { return Result<std::shared_ptr<FakePipeline>>(Error("pipeline: no sink")); };
  auto ended = o.ended.get_future();
  std::stop_source stop;
  RunReconnect(stop.get_token(), o.Hooks(), o.clock);
  EXPECT_EQ(o.rebuild_times.size(), 6U);
  // Without a pipeline nothing more is stopped or logged as terminal: only the first failure is.
  EXPECT_EQ(logs.With("WHIP terminal error").size(), 1U);
  EXPECT_EQ(logs.With("WHIP reconnect: rebuild failed: pipeline: no sink").size(), 6U);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

TEST(RunReconnect, PipelineBuiltAfterCancelIsStopped) {
  Owner o;
  o.current = o.Make(200ms);
  std::stop_source stop;
  std::shared_ptr<FakePipeline> late;
  o.rebuild_override = [&]() -> Result<std::shared_ptr<FakePipeline>> {
    late = o.Make(1h);
    stop.request_stop();
    return late;
  };
  RunReconnect(stop.get_token(), o.Hooks(), o.clock);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->stops.load(), 1);
  EXPECT_EQ(o.current, nullptr);
  EXPECT_EQ(o.states, std::vector<State>{State::Reconnecting});
}

TEST(RunReconnect, RealClockWaitEndsOnStop) {
  Owner o;
  o.current = o.Make(0ms);
  std::stop_source stop;
  auto hooks = o.Hooks();
  hooks.Load = [&] { return std::shared_ptr<FakePipeline>(); };  // no pipeline: straight into back-off
  const auto start = std::chrono::steady_clock::now();
  std::jthread loop([&] { RunReconnect(stop.get_token(), hooks); });
  std::this_thread::sleep_for(700ms);  // past the first check, inside the 1 s pause
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_TRUE(o.rebuild_times.empty());
}

// Each session that gives up reports on a task of its own: a slow reaction delays no other
// session's, and a reaction that stops its session (joining the very loop that gave up) completes.
TEST(RunReconnect, EachEndedSessionReportsOnATaskOfItsOwn) {
  TaskGroup tasks;
  std::promise<void> release_slow;
  std::shared_future<void> slow_released = release_slow.get_future().share();
  std::promise<void> slow_entered, fast_done, stopped;

  // Session 1: its reaction blocks until the test lets it go.
  Owner slow;
  slow.current = slow.Make(0ms);
  slow.current->final = true;
  auto slow_hooks = slow.Hooks();
  slow_hooks.EndedTasks = &tasks;
  slow_hooks.OnEnded = [&](bool) {
    slow_entered.set_value();
    slow_released.wait();
  };
  std::stop_source never;
  RunReconnect(never.get_token(), slow_hooks, slow.clock);
  ASSERT_EQ(slow_entered.get_future().wait_for(5s), std::future_status::ready);

  // Session 2 ends while session 1's reaction is still running, and stops itself from its reaction
  // the way an owner does: cancel the loop's task and join it.
  Owner fast;
  fast.current = fast.Make(0ms);
  fast.current->final = true;
  auto fast_hooks = fast.Hooks();
  fast_hooks.EndedTasks = &tasks;
  std::jthread loop;
  std::mutex loop_mu;
  fast_hooks.OnEnded = [&](bool final) {
    EXPECT_TRUE(final);
    std::lock_guard lock(loop_mu);
    loop.request_stop();
    loop.join();
    stopped.set_value();
  };
  {
    std::lock_guard lock(loop_mu);
    loop = std::jthread([&](const std::stop_token& stop) { RunReconnect(stop, fast_hooks, fast.clock); });
  }
  EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready)
      << "a slow reaction of another session held this one up";
  release_slow.set_value();
  tasks.Wait();
}

TEST(TaskGroup, JoinsItsTasksAndSurvivesBeingDestroyedByOne) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Start([&] {
        std::this_thread::sleep_for(50ms);
        finished.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(finished.load(), 4) << "the group's end waits for every task";

  // Finished tasks are joined as new ones start, so a long-lived owner does not pile up threads.
  TaskGroup reused;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    reused.Start([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  reused.Wait();

  // A task may end the owner that holds the group (the group is then destroyed on its thread).
  auto owned = std::make_unique<TaskGroup>();
  std::promise<void> done;
  std::atomic<bool> other_ran{false};
  owned->Start([&] {
    std::this_thread::sleep_for(20ms);
    other_ran = true;
  });
  owned->Start([&] {
    owned.reset();  // joins the other task, lets its own thread go
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other_ran.load());
}

TEST(Ticker, DeliversOneMissedTickAtOnceAndDropsTheRest) {
  FakeClock clock;
  Ticker t(clock, 500ms);
  std::stop_source stop;
  ASSERT_TRUE(t.Wait(stop.get_token()));
  EXPECT_EQ(clock.Elapsed(), 0.5);
  clock.Advance(1700ms);  // busy until 2.2 s: ticks at 1.0 … 2.0 were missed
  ASSERT_TRUE(t.Wait(stop.get_token()));
  EXPECT_EQ(clock.Elapsed(), 2.2);
  ASSERT_TRUE(t.Wait(stop.get_token()));
  EXPECT_EQ(clock.Elapsed(), 2.5);
  stop.request_stop();
  EXPECT_FALSE(t.Wait(stop.get_token()));
}

struct AutoStopRun {
  FakeClock clock;
  std::vector<double> stops;
  int checks = 0;
  std::function<bool(double)> connected_at = [](double) { return true; };

  void Run(int64_t hours, int64_t minutes, const std::stop_token& stop = {}) {
    RunAutoStop(
        stop, hours, minutes,
        [&] {
          checks++;
          return connected_at(clock.Elapsed());
        },
        [&] {
          stops.push_back(clock.Elapsed());
          return Ok();
        },
        clock);
  }
};

TEST(RunAutoStop, NoLimitsReturnAtOnce) {
  AutoStopRun r;
  r.Run(0, 0);
  r.Run(-1, -5);
  EXPECT_TRUE(r.stops.empty());
  EXPECT_EQ(r.clock.Elapsed(), 0);
}

TEST(RunAutoStop, HourLimitStopsExactlyAndNeverAsksTheSource) {
  testing::LogCapture logs;
  AutoStopRun r;
  r.Run(2, 0);
  EXPECT_EQ(r.stops, std::vector<double>{7200});
  EXPECT_EQ(r.checks, 0);
  EXPECT_EQ(logs.With("auto-stop: max stream duration (2h) reached").size(), 1U);
}

TEST(RunAutoStop, SourceGoneStopsBetweenTheLimitAndFifteenSecondsLater) {
  testing::LogCapture logs;
  AutoStopRun r;
  r.connected_at = [](double t) { return t < 600; };  // gone at minute 10
  r.Run(0, 5);
  ASSERT_EQ(r.stops.size(), 1U);
  EXPECT_GE(r.stops[0], 900);
  EXPECT_LE(r.stops[0], 915);
  EXPECT_EQ(logs.With("auto-stop: source gone for 5 min").size(), 1U);
}

TEST(RunAutoStop, SourceBackForOneTickRestartsTheCount) {
  AutoStopRun r;
  // Gone from 60 s, back for the single tick at 240 s, gone again after.
  r.connected_at = [](double t) { return t < 60 || t == 240; };
  r.Run(0, 5);
  ASSERT_EQ(r.stops.size(), 1U);
  EXPECT_EQ(r.stops[0], 255 + 300);
}

// Settings allow any integer: limits beyond what the clock can count saturate instead of
// overflowing into a deadline in the past (UBSan checks the arithmetic in the sanitizer build).
TEST(RunAutoStop, LimitsBeyondTheClockNeverFallDue) {
  struct Case {
    int64_t hours, minutes;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const Case c : {Case{2'600'000, 0}, Case{3'000'000, 0}, Case{kMax, 0}, Case{0, 200'000'000},
                       Case{0, kMax}, Case{kMax, kMax}}) {
    AutoStopRun r;
    r.clock.Advance(24h * 40);  // a machine that has been up for a while
    r.connected_at = [](double) { return false; };
    std::stop_source stop;
    r.clock.on_sleep = [&](auto now, auto) {
      if (now - Clock::TimePoint{} >= 24h * 41) stop.request_stop();
    };
    r.Run(c.hours, c.minutes, stop.get_token());
    EXPECT_TRUE(r.stops.empty()) << c.hours << " h, " << c.minutes << " min stopped at " << r.stops.front();
  }
}

TEST(RunAutoStop, StopRequestEndsWithoutStopping) {
  AutoStopRun r;
  std::stop_source stop;
  r.clock.on_sleep = [&](auto now, auto) {
    if (now - Clock::TimePoint{} >= 1h) stop.request_stop();
  };
  r.Run(3, 10, stop.get_token());
  EXPECT_TRUE(r.stops.empty());
}

}  // namespace
}  // namespace velto::ingest
