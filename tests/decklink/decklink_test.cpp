// Device discovery and mode labels through the tests' device provider: labels and nicks, order,
// interlaced and duplicate formats left out, unmapped sizes, device numbering, the cache and a
// monitor that does not start.
#include "decklink/decklink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "decklink/test_provider.h"
#include "gstreamer/gstreamer.h"

namespace velto::decklink {
namespace {

using namespace std::chrono_literals;
using testing::CardMode;
using testing::FakeDevice;
using testing::TestProvider;
using types::DeckLinkMode;

// Joins the structures with "; ", the separator GStreamer's caps syntax expects; an empty list
// gives an empty string.
std::string caps(std::initializer_list<std::string> modes) {
  std::string out;
  for (const auto& m : modes) out += (out.empty() ? "" : "; ") + m;
  return out;
}

TEST(Detect, ListsTheCardsProgressiveModesInDisplayOrderAndNumbersOnlyCards) {
  gstreamer::EnsureInit();
  // The 14 modes of the first card are announced out of order, so the sorted result must come from
  // Detect. The BGRA duplicate, the two interlaced modes and 1024x768 fall away, which leaves 10.
  TestProvider::Announce({
      {.name = "HD Pro Webcam", .factory = "videotestsrc", .caps = caps({CardMode(1280, 720, "30/1")})},
      {.name = "DeckLink 8K Pro",
       .factory = "decklinkvideosrc",
       .caps = caps({
           CardMode(1920, 1080, "30000/1001"), CardMode(1920, 1080, "30000/1001", false, "BGRA"),
           CardMode(1920, 1080, "25/1"), CardMode(1920, 1080, "25/1", true), CardMode(720, 486, "30000/1001", true),
           CardMode(1280, 720, "60000/1001"), CardMode(2048, 1080, "24/1"), CardMode(2048, 1556, "25/1"),
           CardMode(3840, 2160, "25/1"), CardMode(1440, 1080, "50/1"), CardMode(1024, 768, "60/1"),
           CardMode(4096, 2160, "24000/1001"), CardMode(7680, 4320, "25/1"), CardMode(1920, 1080, "24000/1001"),
       })},
      {.name = "Broken", .factory = "", .caps = caps({CardMode(1920, 1080, "25/1")})},
      {.name = "DeckLink Mini Recorder", .factory = "decklinkvideosrc", .caps = caps({CardMode(1024, 768, "60/1")})},
  });
  // The probe counter runs for the whole process, so the test works with differences from this
  // starting value.
  const int probesBefore = TestProvider::Probes();
  auto found = Detect("Video/Source", "decklinkvideosrc");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  const auto& devs = **found;
  ASSERT_EQ(devs.size(), 2U) << "the camera and the device that makes no element are left out";
  // Numbers follow the cards that are kept: they were announced second and fourth but become 0 and
  // 1.
  EXPECT_EQ(devs[0].Number, 0);
  EXPECT_EQ(devs[0].Name, "DeckLink 8K Pro");
  EXPECT_EQ(devs[1].Number, 1);
  EXPECT_EQ(devs[1].Name, "DeckLink Mini Recorder");
  EXPECT_TRUE(devs[1].Modes.empty()) << "a card with no mappable mode is still listed";

  const std::vector<DeckLinkMode> want = {
      {"1440x1080 50", "1440x1080p50"},  // rank 1, by rate
      {"720p 59.94", "720p5994"},        // rank 1 goes before 1080p although its rate is higher
      {"1080p 23.98", "1080p2398"},
      {"1080p 25", "1080p25"},
      {"1080p 29.97", "1080p2997"},  // once, whatever its pixel formats
      {"2K DCI 24", "2kdcip24"},
      {"2048x1556 25", "1556p25"},
      {"UHD 25", "2160p25"},
      {"4K DCI 23.98", "4kdcip2398"},
      {"8K 25", "8kp25"},
  };
  EXPECT_EQ(devs[0].Modes, want);
  EXPECT_EQ(nlohmann::ordered_json(devs[0].Modes[3]).dump(), R"({"label":"1080p 25","mode":"1080p25"})");
  EXPECT_EQ(nlohmann::ordered_json(devs[1]).dump(), R"({"number":1,"name":"DeckLink Mini Recorder","modes":[]})");

  // Within 2 s the same list comes back without monitoring again; after them the monitor runs.
  const int probesOnce = TestProvider::Probes() - probesBefore;
  // One detection may probe more than once, so later checks compare with this count instead of
  // assuming 1.
  EXPECT_GE(probesOnce, 1);
  auto again = Detect("Video/Source", "decklinkvideosrc");
  ASSERT_TRUE(again.ok());
  // Compares addresses, because a freshly built list with equal contents would not prove that the
  // cache was used.
  EXPECT_EQ(again->get(), found->get()) << "the cached list itself";
  EXPECT_EQ(TestProvider::Probes() - probesBefore, probesOnce);
  // The devices change before the wait, so a stale list would show up as a result that is not
  // empty.
  TestProvider::Announce({});
  std::this_thread::sleep_for(2100ms);
  auto later = Detect("Video/Source", "decklinkvideosrc");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(TestProvider::Probes() - probesBefore, 2 * probesOnce);
  EXPECT_TRUE((*later)->empty()) << "no card (and no driver here): an empty list, no error";
}

TEST(Detect, AMonitorThatDoesNotStartIsAnErrorAndNotCached) {
  gstreamer::EnsureInit();
  TestProvider::Announce({});
  // The second round proves that the first failure was not stored. The counter is expected to be
  // exactly i, so nothing else in this process may start the failing provider beforehand.
  for (int i = 1; i <= 2; ++i) {
    auto found = Detect("Velto/Failing", "decklinkvideosrc-failing");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().Message(), "device monitor failed to start");
    EXPECT_EQ(TestProvider::FailedStarts(), i) << "tried again";
  }
}

}  // namespace
}  // namespace velto::decklink
