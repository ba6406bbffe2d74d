// USB capture discovery: the Video4Linux capture devices (USB grabbers, cameras) and the sound
// server's inputs, found through GStreamer's device monitors and followed while the program runs
// (devices plugged in or out appear and leave through the monitors' bus messages). Each capture
// device carries the modes its caps offer, best first, labelled for people ("1080p 29.97").
//
// The records and the pure functions are plain values, safe from any thread. A Monitor is owned by
// whoever starts it (the "usb" source); its reads may be called from any thread, its change
// callback runs on the monitor's own bus thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"

namespace velto::usb {

// One capturable mode of a device.
struct Mode {
  std::string Key{};   // stable name stored in the settings: "mjpeg-1920x1080@60000/1001"
  std::string Label{}; // for people: "1080p 59.94", "1024x768 30"
  int Width = 0;
  int Height = 0;
  int FpsNum = 0;
  int FpsDen = 1;
  std::string Format{};  // "MJPEG", "YUY2", "NV12", "I420"

  double Fps() const { return FpsDen > 0 ? static_cast<double>(FpsNum) / FpsDen : 0; }
  bool Raw() const { return Format != "MJPEG"; }
  bool operator==(const Mode&) const = default;
};

// A Video4Linux capture node.
struct Device {
  std::string ID;       // the bus path, stable across re-plugging into the same port; else the node
  std::string Name;     // the device's display name
  std::string BusPath;  // udev's ID_PATH ("pci-0000:00:14.0-usb-0:2:1.0"); "" when unknown
  std::string Path;     // the device node ("/dev/video0")
  std::string Factory;  // the capture element the device makes ("v4l2src")
  std::vector<Mode> Modes{};  // best first

  bool operator==(const Device&) const = default;
};

// A sound input of the sound server.
struct AudioInput {
  std::string ID;       // the server's source name, what the capture element opens
  std::string Name;     // its description
  std::string BusPath;  // "" for inputs that are no hardware (monitors, virtual sources)

  bool operator==(const AudioInput&) const = default;
};

// JSON for the window: {id, name, busPath, modes: [{key, label, width, height, fps, format}]} and
// {id, name, busPath}.
nlohmann::ordered_json ToJson(const Mode& m);
nlohmann::ordered_json ToJson(const Device& d);
nlohmann::ordered_json ToJson(const AudioInput& a);

// "23.98", "29.97", "59.94" for the NTSC rates, "60" for whole rates, else the rate with at most
// two decimals ("7.5", "14.99").
std::string RateLabel(int num, int den);
// "720p", "1080p" (1280 and 1920 wide), "UHD" (3840 wide), else "<w>x<h>".
std::string SizeLabel(int width, int height);
// The modes a device's caps offer: raw YUY2, NV12, I420 and MJPEG at fixed sizes, every listed
// frame rate (the top of a range), without duplicates; best first: the largest size, then the
// highest rate, then raw before MJPEG, else in the caps' order.
std::vector<Mode> ModesOf(const GstCaps* caps);
// True when the two bus paths name one USB device (a grabber's picture and sound are two
// interfaces of it: "...-usb-0:2:1.0" and "...-usb-0:2:1.2"), or are equal otherwise.
bool SameDevice(std::string_view busPathA, std::string_view busPathB);

// The device with this id (or, failing that, whose node is this path); null when absent.
const Device* Find(const std::vector<Device>& devices, std::string_view id);
// The mode with this key; "" picks the best (the first). Null when absent.
const Mode* FindMode(const Device& device, std::string_view key);

// What changed between two readings of the capture devices.
struct Change {
  std::vector<Device> Added;
  std::vector<Device> Removed;
};

// A running pair of device monitors (Video4Linux capture devices, sound server inputs).
class Monitor {
  struct Private {};

 public:
  using OnChange = std::function<void(const Change&)>;

  Monitor(Private, OnChange onChange);
  // Stops both monitors and joins the bus thread. Not from OnChange.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the monitors. Error "device monitor failed to start" when the capture devices' monitor
  // does not start; a sound server that cannot be reached only leaves the inputs empty.
  // onChange (may be empty) is called on the bus thread after each change of the capture devices.
  static Result<std::unique_ptr<Monitor>> Start(OnChange onChange);

  // Copies of the current lists, in the monitors' order.
  std::vector<Device> Devices() const;
  std::vector<AudioInput> AudioInputs() const;

 private:
  // Reads both lists again; notify: tell onChange what changed.
  void reread(bool notify);

  const OnChange onChange_;
  gstreamer::ObjectPtr<GstDeviceMonitor> video_;
  gstreamer::ObjectPtr<GstDeviceMonitor> audio_;  // null when the sound server was not reachable
  mutable std::mutex mu_;
  std::vector<Device> devices_;      // guarded by mu_
  std::vector<AudioInput> inputs_;   // guarded by mu_
  std::mutex rereadMu_;              // one reading at a time (start-up and the bus threads)
  gstreamer::BusWatch videoWatch_, audioWatch_;
};

// The capture devices of these GStreamer devices (the monitor's list): Video4Linux capture
// nodes only (no metadata or output nodes, no other providers' copies). For tests.
std::vector<Device> DevicesOf(GList* gstDevices);
std::vector<AudioInput> AudioInputsOf(GList* gstDevices);

}  // namespace velto::usb
