// The USB capture source through the program's bound operations, end to end: a device provider of
// the tests' own plugs a grabber in and out while the program runs; its element sends real MJPEG
// through the capture (jpegdec) and its sound comes from a private sound server's input on the
// same USB device; the WHIP test endpoint decodes the picture's colour and the tone. Private HOME,
// no session bus (the stream key stays in the private settings file).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "gstreamer/gstreamer.h"
#include "ingest/sources/premiere/adapter.h"
#include "ingest/sources/usb/adapter.h"
#include "ingest/tap/pulse_fixture.h"
#include "logging/test_env.h"
#include "support/child.h"
#include "usb/test_provider.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using ingest::sources::usb::Adapter;
using usb::testing::FakeDevice;
using usb::testing::TestProvider;

// Calls the app's operations by name and judges the result by what a local endpoint decodes. The
// fixture registers the Premiere and USB sources, builds the App over them, and gives the endpoint
// callbacks that store the centre pixel and recent sound under one mutex, where the test's
// predicates read them. Plugging, mode changes and streaming are awaited by polling with
// eventually() before the related values are asserted. The endpoint has to start before the app,
// which is given its URL. The second test needs no app: it parses the launch text and inspects the
// resulting elements.
constexpr const char* kKey = "usb-test-key";
constexpr const char* kVideoBus = "pci-0000:00:14.0-usb-0:2:1.0";
// The same USB device as kVideoBus: the paths agree up to the port (0:2) and differ in the
// interface, 1.0 against 1.2. The test expects the audio setting "auto" to pick this input for
// that camera.
constexpr const char* kAudioBus = "pci-0000:00:14.0-usb-0:2:1.2";
// Has to match the 640x360 entry that grabber() appends to its caps, because saving a mode the
// device does not offer is refused.
constexpr const char* kSmallMjpeg = "mjpeg-640x360@30/1";

// Tests the predicate before the clock, so it runs at least once; the deadline does not interrupt
// a predicate that is itself slow.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds deadline = 60s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

FakeDevice grabber() {
  return {.name = "USB3 Video",
          .path = "/dev/video0",
          .busPath = kVideoBus,
          .caps = usb::testing::GrabberCaps() +
                  "; image/jpeg, width=(int)640, height=(int)360, framerate=(fraction)30/1"};
}

struct Yuv {
  // -1 lies outside the 0 to 255 range of a sample and marks that no frame has been decoded yet;
  // blue() and black() are both false for it.
  int y = -1, u = -1, v = -1;
};

class UsbTest : public ::testing::Test {
 protected:
  UsbTest() {
    // The environment is changed before GStreamer and the app start, so that they come up with the
    // private one.
    home_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home_.set("XDG_RUNTIME_DIR", home_.Path());
    gstreamer::EnsureInit();
    TestProvider::Announce({});
  }
  ~UsbTest() override {
    // The order matters. The app goes before the registry it was built on. The endpoint must be
    // gone before the body ends: its callbacks lock mu_ and write centre_ and sound_, which are
    // declared after endpoint_ and so would be destroyed before it if this were left to the
    // members' own order.
    app_.reset();
    usb_.reset();
    registry_.reset();
    endpoint_.reset();
    TestProvider::Unplug("/dev/video0");
  }

  void startApp(const std::string& whipURL) {
    registry_ = std::make_unique<ingest::sources::Registry>();
    // Registration order fixes the positions in ListSources: Premiere is 0 and USB is 1, and
    // readiness() and the test index by them.
    registry_->Register(ingest::sources::premiere::New(nullptr, whipURL));
    // The fixture keeps its own pointer to the adapter so that the test can look into the running
    // capture, which the operations do not expose.
    usb_ = std::make_shared<Adapter>(whipURL);
    registry_->Register(usb_);
    app_ = std::make_unique<App>(*registry_);
    BindOperations(*app_);
  }
  void startEndpoint() {
    whiptest::Options o;
    o.behaviour.token = kKey;
    o.onFrame = [this](const whiptest::DecodedFrame& f) {
      // The chroma planes have half the picture's width and height, so the centre is halved again
      // for them. At 640x360 luma is read at column 320, row 180, and U and V at column 160, row
      // 90.
      const int cx = f.width / 2, cy = f.height / 2;
      std::lock_guard lock(mu_);
      centre_ = {f.y[cy * f.yStride + cx], f.u[(cy / 2) * f.uStride + cx / 2], f.v[(cy / 2) * f.vStride + cx / 2]};
    };
    o.onAudio = [this](const int16_t* samples, std::size_t count, int channels) {
      std::lock_guard lock(mu_);
      // Samples are interleaved and count covers all channels, so stepping by channels keeps the
      // first one: 960 stereo samples add 480 values. Dividing by 32768 maps 16384 to 0.5 and the
      // lowest sample to -1.
      for (std::size_t i = 0; i + channels <= count; i += channels) sound_.push_back(samples[i] / 32768.0f);
      while (sound_.size() > 48000) sound_.pop_front();
    };
    auto ep = whiptest::TestEndpoint::Start(std::move(o));
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    endpoint_ = std::move(*ep);
  }
  Yuv centre() {
    std::lock_guard lock(mu_);
    return centre_;
  }
  // The level of the tone in the last second the endpoint decoded.
  double tone(double freq) {
    std::lock_guard lock(mu_);
    const std::vector<float> mono(sound_.begin(), sound_.end());
    return velto::testing::ToneLevel(mono, freq);
  }

  Json ok(std::string_view op, const Json& args = Json::array()) {
    auto r = app_->Call(op, args);
    // A refusal is recorded without ending the test, and the caller gets a null Json. Inside a
    // polled predicate that would record a failure on every refused attempt, so use this there
    // only for operations expected to succeed each time.
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().Message();
    return r.ok() ? *r : Json();
  }
  std::string fails(std::string_view op, const Json& args = Json::array()) {
    auto r = app_->Call(op, args);
    EXPECT_FALSE(r.ok()) << op << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().Message();
  }
  std::string readiness() { return ok("ListSources")[1]["readiness"]; }
  // Pure blue in video range is roughly Y 41, U 240, V 110 and passes; black at 16, 128, 128 fails
  // on U.
  bool blue() {
    const Yuv c = centre();
    return c.y < 80 && c.u > 200 && c.v < 140;
  }
  // The lower bound on Y rejects the -1 of a picture not yet received. Black at 16, 128, 128 sits
  // in the middle of the chroma window, which leaves room for coding error.
  bool black() {
    const Yuv c = centre();
    return c.y >= 0 && c.y < 30 && c.u > 110 && c.u < 146 && c.v > 110 && c.v < 146;
  }

  // Declared first, so it is destroyed after the members below that run inside this home.
  velto::testing::TempHome home_;
  std::unique_ptr<whiptest::TestEndpoint> endpoint_;
  std::unique_ptr<ingest::sources::Registry> registry_;
  std::shared_ptr<Adapter> usb_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  Yuv centre_;
  std::deque<float> sound_;
};

TEST_F(UsbTest, AGrabberPluggedInWhileRunningStreamsItsPictureAndSoundAndIsFollowedOutAndBack) {
  velto::testing::PulseServer pulse;
  // The grabber's own sound input: an input of the sound server on the same USB device, fed by the
  // tone this test plays; the server's monitor stays as another input.
  velto::testing::Child remap({"pactl", "load-module", "module-remap-source", "master=velto_null.monitor",
                               "source_name=grabber_in",
                               std::string("source_properties=device.bus_path=") + kAudioBus});
  // pactl exits once the module is loaded, so from here on the grabber's input exists for the app
  // to find.
  ASSERT_EQ(remap.Wait(), 0);
  velto::testing::TonePlayer player(440);
  startEndpoint();
  startApp(endpoint_->Url());

  const Json sources = ok("ListSources");
  ASSERT_EQ(sources.size(), 2U);
  EXPECT_EQ(sources[1]["id"], "usb");
  EXPECT_EQ(sources[1]["displayName"], "USB Capture");
  EXPECT_EQ(sources[1]["vendor"], "Video4Linux");
  EXPECT_EQ(sources[1]["requiresPlugin"], false);
  EXPECT_EQ(sources[1]["readiness"], "no-device");
  EXPECT_EQ(ok("ListUsbDevices"), Json::array());
  ok("SwitchSource", {"usb"});
  // Selecting a source without a device is accepted; it is starting the session that is refused.
  EXPECT_EQ(fails("StartIngest"), ingest::sources::usb::kNoDeviceMsg);

  // Plugged in while the program runs: listed, ready, and the selected source opens it.
  TestProvider::Plug(grabber());
  ASSERT_TRUE(eventually([&] { return readiness() == "ready"; }));
  const Json devices = ok("ListUsbDevices");
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0]["id"], kVideoBus);
  EXPECT_EQ(devices[0]["name"], "USB3 Video");
  EXPECT_EQ(devices[0]["busPath"], kVideoBus);
  EXPECT_EQ(devices[0]["modes"][0]["key"], "mjpeg-1920x1080@60/1");
  EXPECT_EQ(devices[0]["modes"][1]["label"], "1080p 59.94");
  const Json inputs = ok("ListUsbAudioInputs");
  ASSERT_GE(inputs.size(), 2U) << inputs.dump();
  ASSERT_TRUE(eventually([&] { return usb_->Streamer().Capture() != nullptr; })) << "opened when plugged in";

  // The dialog's refusals, then a small MJPEG mode with the device's own sound.
  const Json refusals[][2] = {
      {Json::parse(R"({"device":"pci-0000:00:14.0-usb-0:9:1.0"})"),
       R"(capture settings: no capture device "pci-0000:00:14.0-usb-0:9:1.0" is connected)"},
      {Json::parse(R"({"mode":"mjpeg-4096x2160@30/1"})"),
       R"(capture settings: the device does not offer the mode "mjpeg-4096x2160@30/1")"},
      {Json::parse(R"({"audio":"alsa_input.nowhere"})"), R"(capture settings: no sound input "alsa_input.nowhere")"},
  };
  // Operations take their arguments as an array, so the settings object is wrapped in one of its
  // own.
  for (const auto& [settings, text] : refusals) EXPECT_EQ(fails("SaveUsbInputSettings", Json::array({settings})), text);
  ok("SaveUsbInputSettings", Json::parse(fmt::format(R"([{{"device":"{}","mode":"{}","audio":"auto"}}])", kVideoBus,
                                                      kSmallMjpeg)));
  EXPECT_EQ(ok("GetUsbInputSettings"),
            Json::parse(fmt::format(R"({{"device":"{}","mode":"{}","audio":"auto"}})", kVideoBus, kSmallMjpeg)));
  // Waiting for the new width also makes sure that the capture examined next is the one opened
  // with the saved mode, not the earlier one.
  ASSERT_TRUE(eventually([&] { return ok("GetDetectedSourceFormat")["width"] == 640; }));
  EXPECT_EQ(ok("GetDetectedSourceFormat"), Json::parse(R"({"width":640,"height":360,"fpsLabel":"30"})"));
  auto asrc = usb_->Streamer().Capture()->Element("asrc");
  ASSERT_TRUE(asrc) << "the device's own sound input is opened";
  gchar* audioDevice = nullptr;
  g_object_get(asrc.get(), "device", &audioDevice, nullptr);
  // The setting was "auto", so this name was resolved by the program from the device's bus path.
  EXPECT_STREQ(audioDevice, "grabber_in");
  // g_object_get returns a newly allocated copy of a string property, which the caller has to
  // free.
  g_free(audioDevice);

  // The key has to equal the token given to the endpoint in startEndpoint().
  ok("SaveIngestSettings", Json::parse(fmt::format(R"([{{"streamKey":"{}","videoKbps":1000}}])", kKey)));
  ok("SavePerformanceSettings",
     Json::parse(R"([{"congestionControl":"disabled","minBitratePct":50,"startBitratePct":100,"encoderPreset":"ultrafast"}])"));
  // Called directly and not through ok(), because a refusal here is just a reason to try again and
  // must not count as a failure.
  ASSERT_TRUE(eventually([&] { return app_->Call("StartIngest", Json::array()).ok(); }));
  // All three must hold in the same poll: enough frames, the device's colour, and the 440 Hz tone
  // from its own sound input.
  ASSERT_TRUE(eventually([&] { return endpoint_->GetStats().videoFrames >= 30 && blue() && tone(440) > 0.1; }))
      << endpoint_->StatsJson() << " tone " << tone(440);
  EXPECT_EQ(endpoint_->GetStats().width, 640);
  EXPECT_EQ(endpoint_->GetStats().height, 360);
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");

  // Pulled out during the session: the list and the readiness follow at once, and the session goes
  // on in black, saying why.
  TestProvider::Unplug("/dev/video0");
  ASSERT_TRUE(eventually([&] { return readiness() == "no-device"; }));
  EXPECT_EQ(ok("ListUsbDevices"), Json::array());
  // The lastError key is absent while nothing is wrong, hence the default; indexing it directly
  // would not give a string to compare.
  ASSERT_TRUE(eventually([&] { return ok("GetIngestStatus").value("lastError", "") == ingest::sources::usb::kDisconnectedMsg; }))
      << ok("GetIngestStatus").dump();
  // Taken while the device is away, so the comparison after replugging shows whether its return
  // opened another session.
  const int64_t sessions = endpoint_->GetStats().sessions;
  // centre_ keeps the last decoded pixel, so this turns true only when a black frame has really
  // arrived after the blue ones.
  ASSERT_TRUE(eventually([&] { return black(); })) << "black pictures while the device is away";
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");

  // Back in the same port: the same session continues with the device's picture.
  TestProvider::Plug(grabber());
  ASSERT_TRUE(eventually([&] { return readiness() == "ready"; }));
  ASSERT_TRUE(eventually([&] { return blue() && !ok("GetIngestStatus").contains("lastError"); }))
      << ok("GetIngestStatus").dump();
  EXPECT_EQ(endpoint_->GetStats().sessions, sessions) << "one session throughout";
  EXPECT_EQ(ok("GetIngestStatus")["state"], "streaming");
  ok("StopIngest");

  // A raw mode: no decoder, the same frames.
  ok("SaveUsbInputSettings", Json::parse(R"([{"mode":"yuy2-1280x720@30/1","audio":"none"}])"));
  ASSERT_TRUE(eventually([&] { return ok("GetDetectedSourceFormat")["width"] == 1280; }));
  EXPECT_FALSE(usb_->Streamer().Capture()->Element("asrc")) << "no sound input chosen";
  ok("SwitchSource", {"premiere"});
  EXPECT_EQ(usb_->Streamer().Capture(), nullptr) << "switching away closes the device";
  EXPECT_EQ(TestProvider::LiveElements(), 0);
}

// The real Video4Linux source: what the launch text makes, read from the parsed elements.
TEST(UsbLaunch, TheV4l2SourceTakesTheDeviceNodeTheModesCapsAndTheSoundInput) {
  // This test does not use the fixture, so it has to initialise GStreamer itself.
  gstreamer::EnsureInit();
  if (gst_element_factory_find("v4l2src") == nullptr) GTEST_SKIP() << "no v4l2src";
  // The path is unlike the ID, so the check on the source's device property shows that the node
  // comes from Path. The pipeline is never started, so /dev/video7 need not exist.
  const usb::Device device{.ID = kVideoBus, .Name = "USB3 Video", .BusPath = kVideoBus, .Path = "/dev/video7",
                           .Factory = "v4l2src"};
  // The two cases cover both branches: MJPEG with a fractional rate, a decoder and sound, and raw
  // YUY2 with neither decoder nor sound, where the tee follows the caps directly.
  const struct {
    usb::Mode mode;
    std::string audio;
    const char* caps;
    const char* decoder;  // the element after the caps, or "tee"
  } cases[] = {
      {{.Width = 1920, .Height = 1080, .FpsNum = 60000, .FpsDen = 1001, .Format = "MJPEG"},
       "alsa_input.usb-MACROSILICON_USB3_Video-02.analog-stereo",
       "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)60000/1001", "jpegdec"},
      {{.Width = 1280, .Height = 720, .FpsNum = 60, .FpsDen = 1, .Format = "YUY2"}, "",
       "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, framerate=(fraction)60/1", "tee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const std::string launch = ingest::sources::usb::Launch(device, c.mode, c.audio);
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
    // gst_parse_launch can return an element and still set an error, so the error is what has to
    // be checked.
    ASSERT_EQ(err, nullptr) << err->message;
    // The parsed pipeline comes with a floating reference; sinking it gives the test a reference
    // of its own, dropped at the end of the loop.
    gst_object_ref_sink(pipeline);
    GstElement* vsrc = gst_bin_get_by_name(GST_BIN(pipeline), "vsrc");
    ASSERT_NE(vsrc, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(vsrc)), "v4l2src");
    gchar* node = nullptr;
    g_object_get(vsrc, "device", &node, nullptr);
    EXPECT_STREQ(node, "/dev/video7");
    g_free(node);
    // The element after the source is the mode's caps filter, then the decoder (or the tee).
    GstPad* out = gst_element_get_static_pad(vsrc, "src");
    GstPad* peer = gst_pad_get_peer(out);
    GstElement* filter = gst_pad_get_parent_element(peer);
    GstCaps* caps = nullptr;
    g_object_get(filter, "caps", &caps, nullptr);
    gchar* capsText = gst_caps_to_string(caps);
    // The comparison is of text, so field order and the written types such as (int) count as well
    // as the values.
    EXPECT_STREQ(capsText, c.caps);
    g_free(capsText);
    gst_caps_unref(caps);
    GstPad* filterOut = gst_element_get_static_pad(filter, "src");
    GstPad* nextIn = gst_pad_get_peer(filterOut);
    GstElement* next = gst_pad_get_parent_element(nextIn);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(next)), c.decoder);
    GstElement* asrc = gst_bin_get_by_name(GST_BIN(pipeline), "asrc");
    if (c.audio.empty()) {
      EXPECT_EQ(asrc, nullptr);
    } else {
      ASSERT_NE(asrc, nullptr);
      EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(asrc)), "pulsesrc");
      gchar* input = nullptr;
      g_object_get(asrc, "device", &input, nullptr);
      EXPECT_EQ(input, c.audio);
      g_free(input);
      gst_object_unref(asrc);
    }
    // Lookups by name, pad peers and pad parents each return a reference of their own, so these
    // are released separately from the pipeline.
    for (GstElement* e : {next, filter, vsrc}) gst_object_unref(e);
    for (GstPad* p : {nextIn, filterOut, peer, out}) gst_object_unref(p);
    gst_object_unref(pipeline);
  }
}

}  // namespace
}  // namespace velto::app
