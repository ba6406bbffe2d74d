// The pacing core under scripted host rhythms: a virtual clock, frames that log their release, and
// a loop that behaves as the session's pacing task does (frames between ticks go straight to the
// pacer; frames that arrive while the loop is held up wait in the queue for the next tick).
#include "ingest/pacing.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Logs its id when it goes away; moved-from handles log nothing.
struct Tracked {
  int id = 0;
  std::vector<int>* released = nullptr;

  Tracked() = default;
  Tracked(int i, std::vector<int>* log) : id(i), released(log) {}
  Tracked(Tracked&& o) noexcept : id(o.id), released(std::exchange(o.released, nullptr)) {}
  Tracked& operator=(Tracked&& o) noexcept {
    if (this != &o) {
      drop();
      id = o.id;
      released = std::exchange(o.released, nullptr);
    }
    return *this;
  }
  ~Tracked() { drop(); }
  explicit operator bool() const { return released != nullptr; }
  void drop() {
    if (released != nullptr) released->push_back(id);
    released = nullptr;
  }
};

constexpr int kFallbackId = 0;
constexpr int kNothing = -1;
constexpr int64_t kTl0 = 10'000'000;  // where the host's timeline starts, µs
constexpr int64_t kF = 40'000;        // one frame at 25 fps, µs

struct Offered {
  int id;
  int64_t pts;
  int slots;
};

class ScriptIO final : public PacerIO<Tracked> {
 public:
  explicit ScriptIO(std::vector<int>* log) : log_(log) {}
  std::optional<PacedFrame<Tracked>> TryTake() override {
    if (queue.empty()) return std::nullopt;
    auto f = std::move(queue.front());
    queue.pop_front();
    return f;
  }
  bool Closed() override { return closed; }
  int64_t DisconnectGen() override { return gen; }
  Tracked Fallback() override { return fallback ? Tracked(kFallbackId, log_) : Tracked(); }
  void Offer(const Tracked& f, int64_t pts, int slots) override { offers.push_back({f.id, pts, slots}); }

  std::deque<PacedFrame<Tracked>> queue;
  bool closed = false;
  bool fallback = true;
  int64_t gen = 0;
  std::vector<Offered> offers;

 private:
  std::vector<int>* log_;
};

// One thing that happens at a time in ms after the loop started.
struct Ev {
  enum Kind { Frame, Hold, Disconnect, Close } kind;
  double atMs;
  int64_t tl = 0;  // Frame: timeline µs
  int id = 0;      // Frame: its id (the capture time is id × 1000)
  double holdMs = 0;
};
Ev F(double at, int64_t tl, int id) { return {Ev::Frame, at, tl, id}; }
Ev HoldFor(double at, double ms) { return {Ev::Hold, at, 0, 0, ms}; }
Ev Gone(double at) { return {Ev::Disconnect, at}; }

struct Played {
  std::vector<int> offered;  // per tick: frame id, kFallbackId, or kNothing
  std::vector<Offered> offers;
  BasicPacer<Tracked>::Counters counters;
  std::map<int, int> releases;  // id -> times released
  bool ended = false;
};

// Plays the script against a 25 fps pacer for `ticks` ticks.
Played Play(std::vector<Ev> script, int ticks, SourceFormat src = {1920, 1080, 25, 1, 2}, bool fallback = true) {
  std::vector<int> log;
  Played out;
  {
    const TimePoint t0{};
    ScriptIO io(&log);
    io.fallback = fallback;
    BasicPacer<Tracked> pacer(src, t0, 0);
    const auto at = [&](double ms) { return t0 + std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)); };
    std::size_t next = 0;
    double holdFrom = -1, holdUntil = -1;
    for (int k = 0; k < ticks; ++k) {
      const double deadline = std::chrono::duration<double, std::milli>(pacer.Deadline() - t0).count();
      // A hold that starts before this deadline delays the tick to its end.
      while (true) {
        const double tickAt = std::max(deadline, holdUntil);
        if (next >= script.size() || script[next].atMs >= tickAt) break;
        Ev& e = script[next++];
        switch (e.kind) {
          case Ev::Frame: {
            PacedFrame<Tracked> fr{Tracked(e.id, &log), e.id * 1000, e.tl};
            if (e.atMs >= holdFrom && e.atMs < holdUntil) {
              io.queue.push_back(std::move(fr));
            } else {
              pacer.OnFrame(std::move(fr), at(e.atMs));
            }
            break;
          }
          case Ev::Hold:
            holdFrom = e.atMs;
            holdUntil = e.atMs + e.holdMs;
            break;
          case Ev::Disconnect:
            ++io.gen;
            break;
          case Ev::Close:
            io.closed = true;
            break;
        }
      }
      const std::size_t before = io.offers.size();
      if (!pacer.Tick(at(std::max(deadline, holdUntil)), io)) {
        out.ended = true;
        break;
      }
      out.offered.push_back(io.offers.size() > before ? io.offers.back().id : kNothing);
    }
    out.offers = io.offers;
    out.counters = pacer.Count();
    pacer.Clear();
  }
  for (int id : log) out.releases[id]++;
  return out;
}

// Frames one per period, arriving `phaseMs` into each period, timeline one frame apart.
std::vector<Ev> Steady(int n, double phaseMs, int firstId = 1, int64_t tl0 = kTl0, double startMs = 0) {
  std::vector<Ev> s;
  for (int i = 0; i < n; ++i) s.push_back(F(startMs + phaseMs + 40.0 * i, tl0 + kF * i, firstId + i));
  return s;
}

std::vector<Ev> Cat(std::vector<Ev> a, const std::vector<Ev>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Counts {
  int64_t Recv, Paced, Repeat, TlBack, TlJump;
};

struct Case {
  std::string name;
  std::vector<Ev> script;
  int ticks;
  std::vector<int> offered;
  Counts counts;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PacingRhythm : public ::testing::TestWithParam<Case> {};

TEST_P(PacingRhythm, OffersAndCounts) {
  const Case& c = GetParam();
  const Played r = Play(c.script, c.ticks);
  EXPECT_EQ(r.offered, c.offered);
  EXPECT_EQ(r.counters.Recv, c.counts.Recv);
  EXPECT_EQ(r.counters.Paced, c.counts.Paced);
  EXPECT_EQ(r.counters.Repeat, c.counts.Repeat);
  EXPECT_EQ(r.counters.TlBack, c.counts.TlBack);
  EXPECT_EQ(r.counters.TlJump, c.counts.TlJump);
  // Every surface the pacer was handed went back exactly once, and so did every fallback.
  for (const Ev& e : c.script) {
    if (e.kind == Ev::Frame) {
      EXPECT_EQ(r.releases.at(e.id), 1) << "frame " << e.id;
    }
  }
  int fallbacks = 0;
  for (int id : r.offered) fallbacks += id == kFallbackId;
  EXPECT_EQ(r.releases.contains(kFallbackId) ? r.releases.at(kFallbackId) : 0, fallbacks);
  // The capture time travels with the frame; the fallback carries none.
  for (const Offered& o : r.offers) EXPECT_EQ(o.pts, o.id * 1000);
}

// Frame at 10 ms sets the playhead one frame behind it; used to start the cases below.
const Ev kFirst = F(10, kTl0, 1);

INSTANTIATE_TEST_SUITE_P(
    Host, PacingRhythm,
    ::testing::Values(
        // One frame a period, early in it: every frame once, at the first tick after its arrival.
        Case{"steady_early", Steady(10, 10), 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 0, 0, 0, 0}},
        // Late in the period: the playhead starts two frames behind, so the first frame shows twice.
        Case{"steady_late", Steady(10, 30), 10, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 0, 1, 0, 0}},
        // The host stops: the current frame repeats on every tick.
        Case{"stall", Steady(3, 10), 7, {1, 2, 3, 3, 3, 3, 3}, {3, 0, 4, 0, 0}},
        // Nothing yet: the fallback picture, never counted.
        Case{"no_frame", {}, 3, {0, 0, 0}, {0, 0, 0, 0, 0}},
        // Five frames ahead between two ticks: four wait, the fifth pushes out the first; then each
        // tick promotes what it reached, replacing an unshown one (paced).
        Case{"five_ahead",
             {kFirst, F(50, kTl0 + 24000, 2), F(51, kTl0 + 48000, 3), F(52, kTl0 + 72000, 4),
              F(53, kTl0 + 96000, 5), F(54, kTl0 + 120000, 6)},
             5,
             {1, 3, 5, 6, 6},
             {6, 2, 1, 0, 0}},
        // Two frames with the same position while ahead: the second takes the first one's place.
        Case{"same_position_ahead", {kFirst, F(50, kTl0 + kF, 2), F(55, kTl0 + kF, 3)}, 3, {1, 3, 3},
             {3, 1, 1, 1, 0}},
        // Faster than real time: the host sends a period's worth of timeline every 10 ms. The ahead
        // queue fills, then a frame beyond four periods restarts the playhead at it.
        Case{"burst",
             {kFirst, F(41, kTl0 + kF, 2), F(51, kTl0 + 2 * kF, 3), F(61, kTl0 + 3 * kF, 4),
              F(71, kTl0 + 4 * kF, 5), F(81, kTl0 + 5 * kF, 6), F(91, kTl0 + 6 * kF, 7)},
             4,
             {1, 2, 7, 7},
             {7, 4, 1, 0, 0}},
        // A 10 s jump forward with frames waiting ahead: counted, the queue emptied into paced, the
        // new frame current at once, the playhead one frame behind it (20 ms left = half a period).
        Case{"jump_forward",
             Cat({kFirst, F(50, kTl0 + kF, 2), F(52, kTl0 + 2 * kF, 3), F(60, kTl0 + 10'000'000, 4)},
                 Steady(3, 10, 5, kTl0 + 10'000'000 + kF, 80)),
             5,
             {1, 4, 5, 6, 7},
             {7, 2, 0, 0, 1}},
        // The same jump with less than half a period left: two frames behind, so it shows twice.
        Case{"jump_forward_late",
             Cat({kFirst, F(70, kTl0 + 10'000'000, 2)}, Steady(2, 30, 3, kTl0 + 10'000'000 + kF, 80)), 5,
             {1, 2, 2, 3, 4}, {4, 0, 1, 0, 1}},
        // Scrubbing back 10 s: a step back, not a jump; the frame shows at once.
        Case{"jump_back", Cat(Steady(2, 10), Steady(2, 10, 3, kTl0 - 10'000'000, 80)), 4, {1, 2, 3, 4},
             {4, 0, 0, 1, 0}},
        // A small step back within four frames moves the playhead back to it.
        Case{"step_back", {kFirst, F(50, kTl0 + kF, 2), F(90, kTl0 - kF, 3), F(130, kTl0, 4)}, 4,
             {1, 2, 3, 4}, {4, 0, 0, 1, 0}},
        // The same position sent again counts as going back and replaces the unshown frame.
        Case{"repeat_position", {kFirst, F(20, kTl0, 2)}, 2, {2, 2}, {2, 1, 1, 1, 0}},
        // Frames without a timeline position become current at once and touch no counter but recv.
        Case{"no_timeline", {F(10, 0, 1), F(20, 0, 2), F(50, 0, 3)}, 3, {2, 3, 3}, {3, 1, 1, 0, 0}},
        // A tick held up by 2.5 periods stands for three; frames of the hold wait for it.
        Case{"held_tick",
             Cat({kFirst, HoldFor(45, 135), F(50, kTl0 + kF, 2), F(90, kTl0 + 2 * kF, 3),
                  F(130, kTl0 + 3 * kF, 4)},
                 Steady(2, 10, 5, kTl0 + 4 * kF, 160)),
             4,
             {1, 4, 5, 6},
             {6, 2, 0, 0, 0}},
        // The plug-in goes away (after a skipped frame): what was held is let go uncounted, the fallback shows until the
        // next connection's first frame, which starts a new playhead.
        Case{"disconnect",
             Cat(Cat(Steady(2, 10), {F(90, kTl0 + 3 * kF, 3), Gone(95)}), Steady(2, 10, 4, 555'000'000, 160)),
             6,
             {1, 2, 0, 0, 4, 5},
             {5, 0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(Pacing, HeldTickMovesDeadlineAndPlayheadByThreePeriods) {
  std::vector<int> log;
  ScriptIO io(&log);
  const TimePoint t0{};
  BasicPacer<Tracked> pacer({1920, 1080, 25, 1, 0}, t0, 0);
  pacer.OnFrame({Tracked(1, &log), 1000, kTl0}, t0 + 10ms);
  ASSERT_TRUE(pacer.Tick(t0 + 40ms, io));
  EXPECT_EQ(pacer.Playhead(), kTl0);
  // Due at 80 ms, run at 80 + 2.5 periods.
  ASSERT_TRUE(pacer.Tick(t0 + 180ms, io));
  EXPECT_EQ(pacer.LastTicks(), 3);
  EXPECT_EQ(pacer.Deadline(), t0 + 200ms);
  EXPECT_EQ(pacer.Playhead(), kTl0 + 3 * kF);
  ASSERT_EQ(io.offers.size(), 2u);
  EXPECT_EQ(io.offers[1].slots, 3);
  EXPECT_EQ(io.offers[0].slots, 1);
}

TEST(Pacing, AheadQueueHoldsFourAndAFarFrameEmptiesIt) {
  std::vector<int> log;
  ScriptIO io(&log);
  const TimePoint t0{};
  BasicPacer<Tracked> pacer({1920, 1080, 25, 1, 0}, t0, 0);
  pacer.OnFrame({Tracked(1, &log), 0, kTl0}, t0 + 10ms);
  ASSERT_TRUE(pacer.Tick(t0 + 40ms, io));
  for (int i = 0; i < 5; ++i) pacer.OnFrame({Tracked(2 + i, &log), 0, kTl0 + (i + 1) * 24000}, t0 + 50ms);
  EXPECT_EQ(pacer.AheadLen(), 4u);
  EXPECT_EQ(pacer.Count().Paced, 1);
  EXPECT_EQ(log, std::vector<int>{2});  // the first one queued went back at once
  // More than four frames beyond the playhead: the four waiting ones go, counted.
  pacer.OnFrame({Tracked(9, &log), 0, kTl0 + 5 * kF}, t0 + 55ms);
  EXPECT_EQ(pacer.AheadLen(), 0u);
  EXPECT_EQ(pacer.Count().Paced, 5);
  EXPECT_EQ(pacer.Playhead(), kTl0 + 4 * kF);  // 25 ms left: one frame behind
}

TEST(Pacing, ClosedQueueEndsTheLoopAfterTakingWhatWaits) {
  std::vector<int> log;
  ScriptIO io(&log);
  const TimePoint t0{};
  BasicPacer<Tracked> pacer({}, t0, 0);
  io.queue.push_back({Tracked(1, &log), 0, 0});
  io.closed = true;
  EXPECT_FALSE(pacer.Tick(t0 + 40ms, io));
  EXPECT_TRUE(io.offers.empty());
  EXPECT_EQ(pacer.Count().Recv, 1);
  pacer.Clear();
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST(Pacing, NoFallbackPictureOffersNothing) {
  const Played r = Play({}, 3, {1920, 1080, 25, 1, 0}, /*fallback=*/false);
  EXPECT_EQ(r.offered, (std::vector<int>{kNothing, kNothing, kNothing}));
}

// The frame period follows the source's rate, 25 fps when it is unknown.
TEST(Pacing, FramePeriodFromTheDetectedRate) {
  struct Rate {
    int64_t num, den, ns;
  };
  for (const Rate& r : {Rate{25, 1, 40'000'000}, Rate{30000, 1001, 33'366'666}, Rate{60000, 1001, 16'683'333},
                        Rate{24000, 1001, 41'708'333}, Rate{50, 1, 20'000'000}, Rate{0, 0, 40'000'000},
                        Rate{30, 0, 40'000'000}, Rate{-30, 1, 40'000'000}}) {
    SourceFormat f{1920, 1080, r.num, r.den, 2};
    EXPECT_EQ(FrameDurationNs(f), r.ns) << r.num << "/" << r.den;
    const TimePoint t0{};
    BasicPacer<Tracked> pacer(f, t0, 0);
    EXPECT_EQ(pacer.Deadline() - t0, std::chrono::nanoseconds(r.ns));
  }
  // At 29.97 the steady rhythm still shows every frame once; half a period is 16,683 µs.
  std::vector<Ev> s;
  const int64_t f = 33'366;
  for (int i = 0; i < 30; ++i) s.push_back(F(5 + 33.3666 * i, kTl0 + f * i, i + 1));
  const Played r = Play(s, 30, {1920, 1080, 30000, 1001, 2});
  for (int i = 0; i < 30; ++i) EXPECT_EQ(r.offered[static_cast<std::size_t>(i)], i + 1) << i;
  EXPECT_EQ(r.counters.Repeat + r.counters.Paced + r.counters.TlJump + r.counters.TlBack, 0);
}

}  // namespace
}  // namespace velto::ingest
