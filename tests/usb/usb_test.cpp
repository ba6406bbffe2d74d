// USB discovery: the modes a device's caps offer, in order and labelled; which devices count as
// capture devices; devices plugged in and pulled out while the monitor runs.
#include "usb/usb.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/gstreamer.h"
#include "usb/test_provider.h"

namespace velto::usb {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::TestProvider;

// Joins key and label into one string, so a single vector comparison checks the order, the modes
// and their labels together.
std::vector<std::string> keysOf(const std::vector<Mode>& modes) {
  std::vector<std::string> keys;
  for (const Mode& m : modes) keys.push_back(m.Key + " " + m.Label);
  return keys;
}

std::vector<Mode> modesOf(const std::string& caps) {
  // GStreamer has to be initialised before caps are parsed. The CapsPtr keeps the caps alive while
  // ModesOf reads them through the bare pointer.
  gstreamer::EnsureInit();
  const gstreamer::CapsPtr c(gst_caps_from_string(caps.c_str()));
  return ModesOf(c.get());
}

// Size ranks before rate: 1080p at 5 comes ahead of 720p at 60. Within one size the faster rate
// comes first.
TEST(UsbModes, AGrabbersCapsGiveItsModesBestFirst) {
  EXPECT_EQ(keysOf(modesOf(testing::GrabberCaps())),
            (std::vector<std::string>{
                "mjpeg-1920x1080@60/1 1080p 60",
                "mjpeg-1920x1080@60000/1001 1080p 59.94",
                "mjpeg-1920x1080@30/1 1080p 30",
                "yuy2-1920x1080@5/1 1080p 5",
                "yuy2-1280x720@60/1 720p 60",
                "yuy2-1280x720@30/1 720p 30",
            }));
  const Mode best = modesOf(testing::GrabberCaps()).front();
  EXPECT_EQ(best.Width, 1920);
  EXPECT_EQ(best.Height, 1080);
  EXPECT_EQ(best.Format, "MJPEG");
  EXPECT_DOUBLE_EQ(best.Fps(), 60);
}

TEST(UsbModes, RawBeforeMjpegAtEqualSizeAndRateAndWhatIsLeftOut) {
  // At 1920x1080 and 29.97 the expected order is NV12, YUY2, MJPEG, although the caps list MJPEG
  // first; RGB from the same format list is dropped. The range from 1/1 to 30/1 yields one mode,
  // at 30. The repeated 30000/1001 at 1024x768 also yields one mode, placed before the slower
  // 15/2. A size without a short name is labelled by its width and height.
  const auto modes = modesOf(
      "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)30000/1001; "
      "video/x-raw, format=(string){ NV12, YUY2, RGB }, width=(int)1920, height=(int)1080, "
      "framerate=(fraction)30000/1001; "
      "video/x-raw, format=(string)I420, width=(int)[ 16, 4096 ], height=(int)[ 16, 2160 ], "
      "framerate=(fraction)30/1; "  // stepwise sizes: left out
      "video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, interlace-mode=(string)interleaved, "
      "framerate=(fraction)25/1; "  // interlaced: left out
      "video/x-raw, format=(string)BGR, width=(int)640, height=(int)480, framerate=(fraction)30/1; "  // not ours
      "video/x-h264, width=(int)1920, height=(int)1080, framerate=(fraction)30/1; "
      "image/jpeg, width=(int)3840, height=(int)2160, framerate=(fraction)[ 1/1, 30/1 ]; "  // the top of a range
      "image/jpeg, width=(int)1024, height=(int)768, framerate=(fraction){ 15/2, 30000/1001, 30000/1001 }");
  EXPECT_EQ(keysOf(modes), (std::vector<std::string>{
                               "mjpeg-3840x2160@30/1 UHD 30",
                               "nv12-1920x1080@30000/1001 1080p 29.97",
                               "yuy2-1920x1080@30000/1001 1080p 29.97",
                               "mjpeg-1920x1080@30000/1001 1080p 29.97",
                               "mjpeg-1024x768@30000/1001 1024x768 29.97",
                               "mjpeg-1024x768@15/2 1024x768 7.5",
                           }));
  // Caps with neither size nor rate give an empty list rather than a mode with zeros.
  EXPECT_TRUE(modesOf("video/x-raw, format=(string)YUY2").empty());
}

TEST(UsbModes, RateLabelsAndTheUsbDeviceOfABusPath) {
  const struct {
    int num, den;
    const char* label;
  } rates[] = {{24000, 1001, "23.98"}, {30000, 1001, "29.97"}, {60000, 1001, "59.94"}, {25, 1, "25"},
               {120, 1, "120"},        {15, 2, "7.5"},         {50, 2, "25"}};
  // Labels are rounded to two decimals with trailing zeros dropped: 24000/1001 is 23.976 and reads
  // 23.98, 15/2 reads 7.5, and 50/2 reads 25.
  for (const auto& r : rates) EXPECT_EQ(RateLabel(r.num, r.den), r.label) << r.num << "/" << r.den;

  // A grabber's picture and sound are two interfaces of one USB device.
  EXPECT_TRUE(SameDevice("pci-0000:00:14.0-usb-0:2:1.0", "pci-0000:00:14.0-usb-0:2:1.2"));
  // Only the interface after the last colon may differ. The port before it has to match whole, so
  // 2.4 and 2 are different devices.
  EXPECT_TRUE(SameDevice("pci-0000:00:14.0-usb-0:2.4:1.0", "pci-0000:00:14.0-usb-0:2.4:1.3"));
  EXPECT_FALSE(SameDevice("pci-0000:00:14.0-usb-0:2:1.0", "pci-0000:00:14.0-usb-0:3:1.2"));
  EXPECT_FALSE(SameDevice("pci-0000:00:14.0-usb-0:2.4:1.0", "pci-0000:00:14.0-usb-0:2:1.2"));
  EXPECT_TRUE(SameDevice("platform-fe801000.csi", "platform-fe801000.csi"));
  EXPECT_FALSE(SameDevice("pci-0000:00:14.0-usb-0:2:1.0", ""));
  // Two empty paths do not match either, so devices without a bus path are not taken for one
  // another.
  EXPECT_FALSE(SameDevice("", ""));
}

// The monitor's change callback, waited for from the test thread.
struct Changes {
  // Guards seen, which the monitor's callback fills and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> seen;

  // The callback captures this, so the Changes object has to outlive the monitor. The test below
  // declares it first, which destroys it last.
  Monitor::OnChange Callback() {
    return [this](const Change& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
      cv.notify_all();
    };
  }
  // Returns the n-th change since the start, counting from 1, not the next one. On a timeout it
  // records a failure and returns an empty Change, so the caller's size checks fail instead of
  // indexing past the end.
  Change WaitFor(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return seen.size() >= n; })) << "no change " << n;
    return seen.size() >= n ? seen[n - 1] : Change{};
  }
};

TEST(UsbMonitor, ListsCaptureNodesOnlyAndFollowsDevicesPluggedInAndOut) {
  gstreamer::EnsureInit();
  TestProvider::Announce({
      {.name = "USB3 Video", .path = "/dev/video0", .busPath = "pci-0000:00:14.0-usb-0:2:1.0",
       .caps = testing::GrabberCaps()},
      // The same grabber's metadata node.
      {.name = "USB3 Video", .path = "/dev/video1", .busPath = "pci-0000:00:14.0-usb-0:2:1.0",
       .caps = "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)30/1",
       .deviceCaps = testing::kMetadataNode},
  });
  // The devices announced before the start appear in Devices() at once and cause no change, so the
  // first change recorded is the webcam's.
  Changes changes;
  auto started = Monitor::Start(changes.Callback());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Monitor& m = **started;

  auto devices = m.Devices();
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].ID, "pci-0000:00:14.0-usb-0:2:1.0");
  EXPECT_EQ(devices[0].Name, "USB3 Video");
  EXPECT_EQ(devices[0].Path, "/dev/video0");
  EXPECT_EQ(devices[0].Factory, "veltotestv4l2src");
  ASSERT_EQ(devices[0].Modes.size(), 6U);
  const auto json = ToJson(devices[0]);
  EXPECT_EQ(json["busPath"], "pci-0000:00:14.0-usb-0:2:1.0");
  // Comparing the dumped text also fixes the order of the members. fps is the unrounded
  // 60000/1001, while the label shows 59.94.
  EXPECT_EQ(json["modes"][1].dump(),
            R"({"key":"mjpeg-1920x1080@60000/1001","label":"1080p 59.94","width":1920,"height":1080,)"
            R"("fps":59.94005994005994,"format":"MJPEG"})");

  // A camera on another port, plugged in while the monitor runs.
  TestProvider::Plug({.name = "HD Webcam", .path = "/dev/video2", .busPath = "pci-0000:00:14.0-usb-0:3:1.0",
                      .caps = "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, "
                              "framerate=(fraction)30/1"});
  Change c = changes.WaitFor(1);
  ASSERT_EQ(c.Added.size(), 1U);
  EXPECT_EQ(c.Added[0].Name, "HD Webcam");
  EXPECT_TRUE(c.Removed.empty());
  EXPECT_EQ(m.Devices().size(), 2U);

  TestProvider::Unplug("/dev/video0");
  // Waiting for the change before calling Devices() matters, since the removal may reach the
  // monitor after Unplug has returned.
  c = changes.WaitFor(2);
  ASSERT_EQ(c.Removed.size(), 1U);
  EXPECT_EQ(c.Removed[0].ID, "pci-0000:00:14.0-usb-0:2:1.0");
  devices = m.Devices();
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].Name, "HD Webcam");
  // Find returns a pointer into the vector it is given, so the result is valid only as long as
  // devices is left unchanged.
  EXPECT_EQ(Find(devices, "/dev/video2"), &devices[0]) << "a device node finds its device too";
  // An empty key still selects a mode, here the webcam's only one, whereas a key the device lacks
  // gives null.
  EXPECT_EQ(FindMode(devices[0], "")->Key, "yuy2-640x480@30/1");
  EXPECT_EQ(FindMode(devices[0], "mjpeg-1920x1080@60/1"), nullptr);
  TestProvider::Unplug("/dev/video2");
  changes.WaitFor(3);
  EXPECT_TRUE(m.Devices().empty());
}

}  // namespace
}  // namespace velto::usb
