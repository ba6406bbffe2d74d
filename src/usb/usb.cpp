/*
 * Reads capture devices and sound inputs from two GStreamer device monitors and keeps a current
 * list of each. Start opens the monitors, reads once, attaches a bus watch to each running monitor
 * and reads again; after that, device messages trigger reread. It builds fresh lists outside mu_,
 * compares the capture devices with the stored ones by ID, swaps the lists in under mu_ and then
 * calls onChange_. rereadMu_ lets one whole reading run at a time, callback included, while mu_
 * covers only the lists, so the getters do not wait for device probing.
 */
#include "usb/usb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "logging/logging.h"

namespace velto::usb {
namespace {

using gstreamer::CapsPtr;
using gstreamer::GCharPtr;
using gstreamer::ObjectPtr;
using gstreamer::StructurePtr;

// Video4Linux device capabilities (linux/videodev2.h): a capture node has one of these.
constexpr guint kCapVideoCapture = 0x00000001;
constexpr guint kCapVideoCaptureMplane = 0x00001000;

// g_ascii_tolower ignores the locale, so the mode keys built with this come out the same on every
// system.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// A null structure, a missing field and a field that is not a string all read as "", so callers
// need no checks of their own.
std::string stringField(const GstStructure* s, const char* name) {
  const gchar* v = s != nullptr ? gst_structure_get_string(s, name) : nullptr;
  return v != nullptr ? v : "";
}

// The frame rates a caps field offers: a fraction, a list of them, or the top of a range.
std::vector<std::pair<int, int>> ratesOf(const GValue* v) {
  std::vector<std::pair<int, int>> rates;
  if (v == nullptr) return rates;
  if (GST_VALUE_HOLDS_FRACTION(v)) {
    rates.emplace_back(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      for (auto r : ratesOf(gst_value_list_get_value(v, i))) rates.push_back(r);
    }
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
    const GValue* top = gst_value_get_fraction_range_max(v);
    rates.emplace_back(gst_value_get_fraction_numerator(top), gst_value_get_fraction_denominator(top));
  }
  // Drops rates such as 0/1, GStreamer's mark for a variable rate. The sort in ModesOf multiplies
  // across denominators and needs them positive.
  std::erase_if(rates, [](const auto& r) { return r.first <= 0 || r.second <= 0; });
  return rates;
}

// The capture formats a structure offers ("MJPEG", or the raw formats we convert).
std::vector<std::string> formatsOf(const GstStructure* s) {
  const std::string_view media = gst_structure_get_name(s);
  if (media == "image/jpeg") return {"MJPEG"};
  if (media != "video/x-raw") return {};
  std::vector<std::string> out;
  const auto take = [&](const GValue* v) {
    if (v == nullptr || !G_VALUE_HOLDS_STRING(v)) return;
    const std::string f = g_value_get_string(v);
    if (f == "YUY2" || f == "NV12" || f == "I420") out.push_back(f);
  };
  const GValue* v = gst_structure_get_value(s, "format");
  if (v != nullptr && GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) take(gst_value_list_get_value(v, i));
  } else {
    // Either a single string or, when the caps name no format, null, which take ignores.
    take(v);
  }
  return out;
}

// The properties of a device (transfer full), or null.
StructurePtr propertiesOf(GstDevice* d) {
  return StructurePtr(gst_device_get_properties(d));
}

// Creates a throwaway element just to learn which factory the device uses, and on request copies
// out the element's "device" property. Returns "" when no element can be made.
std::string factoryOf(GstDevice* d, std::string* deviceProp = nullptr) {
  ObjectPtr<GstElement> e(gst_device_create_element(d, nullptr));
  if (!e) return "";
  // The new element comes with a floating reference; sinking it makes that an ordinary reference
  // without raising the count, so e owns exactly one.
  gst_object_ref_sink(e.get());
  // Looked up first because g_object_get on a property the class lacks logs a warning and leaves
  // dev unset.
  if (deviceProp != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), "device") != nullptr) {
    gchar* dev = nullptr;
    g_object_get(e.get(), "device", &dev, nullptr);
    // g_object_get hands out a copy of the string, which the caller has to free.
    const GCharPtr owned(dev);
    if (dev != nullptr) *deviceProp = dev;
  }
  GstElementFactory* f = gst_element_get_factory(e.get());
  return f != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

// The part of a USB bus path that names the device, without its interface (":1.0").
std::string_view usbDevicePart(std::string_view path) {
  // Without this test "pci-0000:00:14.0" would lose its "14.0" as if that were an interface, and
  // different PCI devices would look alike. For "pci-0000:00:14.0-usb-0:2:1.0" the tail after the
  // last colon is "1.0", which leaves "pci-0000:00:14.0-usb-0:2".
  if (path.find("-usb-") == std::string_view::npos) return path;
  const auto colon = path.rfind(':');
  if (colon == std::string_view::npos) return path;
  const std::string_view tail = path.substr(colon + 1);
  const bool iface = !tail.empty() && tail.find('.') != std::string_view::npos &&
                     std::all_of(tail.begin(), tail.end(), [](char c) { return g_ascii_isdigit(c) || c == '.'; });
  return iface ? path.substr(0, colon) : path;
}

}  // namespace

nlohmann::ordered_json ToJson(const Mode& m) {
  return {{"key", m.Key},       {"label", m.Label},   {"width", m.Width},
          {"height", m.Height}, {"fps", m.Fps()},     {"format", m.Format}};
}

nlohmann::ordered_json ToJson(const Device& d) {
  // Made an array explicitly so that a device without modes gives [] and not null.
  nlohmann::ordered_json modes = nlohmann::ordered_json::array();
  for (const Mode& m : d.Modes) modes.push_back(ToJson(m));
  return {{"id", d.ID}, {"name", d.Name}, {"busPath", d.BusPath}, {"modes", std::move(modes)}};
}

nlohmann::ordered_json ToJson(const AudioInput& a) {
  return {{"id", a.ID}, {"name", a.Name}, {"busPath", a.BusPath}};
}

std::string RateLabel(int num, int den) {
  if (den <= 0) return "0";
  if (num % den == 0) return std::to_string(num / den);
  // 60000/1001 gives "59.94" and 15/2 gives "7.50", then "7.5". A rate that rounds to a whole
  // number, such as 59999/1000, gives "60.00"; the zeros go only as far as the dot, so "60" keeps
  // its own zero.
  std::string s = fmt::format("{:.2f}", static_cast<double>(num) / den);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The width picks the form and the height fills it in: 1920x1200 becomes "1200p".
std::string SizeLabel(int width, int height) {
  if (width == 1280 || width == 1920) return fmt::format("{}p", height);
  if (width == 3840) return "UHD";
  return fmt::format("{}x{}", width, height);
}

std::vector<Mode> ModesOf(const GstCaps* caps) {
  std::vector<Mode> modes;
  if (caps == nullptr) return modes;
  // The key holds format, size and rate, so an equal key means the same mode; the first one found
  // is kept.
  std::set<std::string> seen;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int w = 0, h = 0;
    // Stepwise sizes (ranges) are left out: a grabber lists the sizes it sends.
    if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) || w <= 0 || h <= 0) continue;
    const std::string interlace = stringField(s, "interlace-mode");
    // Caps without an interlace-mode field count as progressive.
    if (!interlace.empty() && interlace != "progressive") continue;
    for (const std::string& format : formatsOf(s)) {
      for (const auto& [num, den] : ratesOf(gst_structure_get_value(s, "framerate"))) {
        Mode m{.Key = fmt::format("{}-{}x{}@{}/{}", lower(format), w, h, num, den),
               .Label = fmt::format("{} {}", SizeLabel(w, h), RateLabel(num, den)),
               .Width = w, .Height = h, .FpsNum = num, .FpsDen = den, .Format = format};
        if (seen.insert(m.Key).second) modes.push_back(std::move(m));
      }
    }
  }
  // Stable, so that modes equal in area, rate and rawness keep the order of the caps. The products
  // are 64-bit to avoid overflow; 30000/1001 against 30/1 compares 30000 with 30030, so 30/1 comes
  // first. FindMode relies on this order when it takes the front as the best mode.
  std::stable_sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) {
    const int64_t areaA = int64_t{a.Width} * a.Height, areaB = int64_t{b.Width} * b.Height;
    if (areaA != areaB) return areaA > areaB;
    // Compared as fractions: 60000/1001 is below 60/1.
    const int64_t rateA = int64_t{a.FpsNum} * b.FpsDen, rateB = int64_t{b.FpsNum} * a.FpsDen;
    if (rateA != rateB) return rateA > rateB;
    return a.Raw() && !b.Raw();
  });
  return modes;
}

bool SameDevice(std::string_view busPathA, std::string_view busPathB) {
  // Two unknown paths are both "" and would otherwise count as the same device.
  if (busPathA.empty() || busPathB.empty()) return false;
  return usbDevicePart(busPathA) == usbDevicePart(busPathB);
}

// Searches in two passes, so an ID match anywhere in the list wins over an earlier device whose
// node path matches. The pointer refers into the given vector and is valid only while that vector
// lives unchanged.
const Device* Find(const std::vector<Device>& devices, std::string_view id) {
  for (const Device& d : devices) {
    if (d.ID == id) return &d;
  }
  for (const Device& d : devices) {
    if (!id.empty() && d.Path == id) return &d;
  }
  return nullptr;
}

const Mode* FindMode(const Device& device, std::string_view key) {
  if (key.empty()) return device.Modes.empty() ? nullptr : &device.Modes.front();
  for (const Mode& m : device.Modes) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

std::vector<Device> DevicesOf(GList* gstDevices) {
  std::vector<Device> out;
  for (GList* l = gstDevices; l != nullptr; l = l->next) {
    auto* gd = static_cast<GstDevice*>(l->data);
    if (!gst_device_has_classes(gd, "Video/Source")) continue;
    const StructurePtr props = propertiesOf(gd);
    // Only Video4Linux's own provider: the sound server's video provider announces the same
    // nodes again under its own properties.
    if (!props || !g_str_has_prefix(gst_structure_get_name(props.get()), "v4l2") ||
        stringField(props.get(), "device.api") != "v4l2") {
      continue;
    }
    guint caps = 0;
    // The capability test applies only when the property is present; a node that does not report
    // it is kept.
    if (gst_structure_get_uint(props.get(), "v4l2.device.device_caps", &caps) &&
        (caps & (kCapVideoCapture | kCapVideoCaptureMplane)) == 0) {
      continue;  // metadata and output nodes
    }
    Device d;
    d.Path = stringField(props.get(), "device.path");
    if (d.Path.empty()) continue;
    d.BusPath = stringField(props.get(), "device.bus_path");
    const GCharPtr name(gst_device_get_display_name(gd));
    d.Name = name ? name.get() : d.Path;
    d.Factory = factoryOf(gd);
    // Without an element there is nothing to capture with, so the device is left out.
    if (d.Factory.empty()) continue;
    const CapsPtr deviceCaps(gst_device_get_caps(gd));
    d.Modes = ModesOf(deviceCaps.get());
    // IDs must differ within the list because reread compares devices by them. If two nodes share
    // a bus path, the first keeps the plain path and the second gets its node added, as in "<bus
    // path>|/dev/video2".
    d.ID = d.BusPath.empty() ? d.Path : d.BusPath;
    // Two capture nodes of one device (some grabbers add an H.264 node) stay apart.
    if (Find(out, d.ID) != nullptr) d.ID += "|" + d.Path;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<AudioInput> AudioInputsOf(GList* gstDevices) {
  std::vector<AudioInput> out;
  for (GList* l = gstDevices; l != nullptr; l = l->next) {
    auto* gd = static_cast<GstDevice*>(l->data);
    if (!gst_device_has_classes(gd, "Audio/Source")) continue;
    // factoryOf fills a.ID while it finds the factory name, and || evaluates that call before a.ID
    // is tested for being empty.
    AudioInput a;
    // The sound server's own inputs, opened by name with pulsesrc.
    if (factoryOf(gd, &a.ID) != "pulsesrc" || a.ID.empty()) continue;
    const GCharPtr name(gst_device_get_display_name(gd));
    a.Name = name ? name.get() : a.ID;
    const StructurePtr props = propertiesOf(gd);
    a.BusPath = stringField(props.get(), "device.bus_path");
    out.push_back(std::move(a));
  }
  return out;
}

Monitor::Monitor(Private, OnChange onChange) : onChange_(std::move(onChange)) {}

// A bus callback still running uses the monitors, the lists and onChange_, so both watches are
// joined before anything is stopped or destroyed.
Monitor::~Monitor() {
  videoWatch_.Join();
  audioWatch_.Join();
  if (video_) gst_device_monitor_stop(video_.get());
  if (audio_) gst_device_monitor_stop(audio_.get());
}

Result<std::unique_ptr<Monitor>> Monitor::Start(OnChange onChange) {
  gstreamer::EnsureInit();
  // The constructor is public for make_unique, but Private can be named only inside the class, so
  // outside code has to come through Start.
  auto m = std::make_unique<Monitor>(Private{}, std::move(onChange));
  const auto open = [](const char* klass) {
    ObjectPtr<GstDeviceMonitor> mon(gst_device_monitor_new());
    gst_device_monitor_add_filter(mon.get(), klass, nullptr);
    // The sound server's providers would otherwise hide Video4Linux's own.
    gst_device_monitor_set_show_all_devices(mon.get(), TRUE);
    if (gst_device_monitor_start(mon.get()) == FALSE) mon.reset();
    return mon;
  };
  m->video_ = open("Video/Source");
  if (!m->video_) return Error("device monitor failed to start");
  m->audio_ = open("Audio/Source");
  if (!m->audio_) logging::Warn("usb: sound inputs unavailable, the sound server's monitor did not start");

  const auto types = static_cast<GstMessageType>(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED |
                                                 GST_MESSAGE_DEVICE_CHANGED);
  // A plain pointer is enough for the callbacks: the object stays at its heap address when the
  // unique_ptr moves, and the destructor joins the watches.
  Monitor* self = m.get();
  m->reread(false);
  {
    const ObjectPtr<GstBus> bus(gst_device_monitor_get_bus(m->video_.get()));
    m->videoWatch_ = gstreamer::WatchBus(bus.get(), types, {}, [self](GstMessage*) {
      self->reread(true);
      return true;
    });
  }
  if (m->audio_) {
    const ObjectPtr<GstBus> bus(gst_device_monitor_get_bus(m->audio_.get()));
    m->audioWatch_ = gstreamer::WatchBus(bus.get(), types, {}, [self](GstMessage*) {
      self->reread(true);
      return true;
    });
  }
  // A device that came between the first reading and the watches; nobody has seen a list yet.
  m->reread(false);
  logging::Info("usb: device monitor running, {} capture device(s)", m->Devices().size());
  return m;
}

void Monitor::reread(bool notify) {
  std::lock_guard one(rereadMu_);
  GList* vl = gst_device_monitor_get_devices(video_.get());
  std::vector<Device> devices = DevicesOf(vl);
  // The list and its device references belong to the caller. They can go now because DevicesOf has
  // copied what it needs into plain values.
  g_list_free_full(vl, gst_object_unref);
  std::vector<AudioInput> inputs;
  if (audio_) {
    GList* al = gst_device_monitor_get_devices(audio_.get());
    inputs = AudioInputsOf(al);
    g_list_free_full(al, gst_object_unref);
  }
  Change change;
  {
    std::lock_guard lock(mu_);
    // Only IDs are compared: a device whose modes changed under the same ID enters the new list
    // but counts as neither added nor removed.
    for (const Device& d : devices) {
      if (Find(devices_, d.ID) == nullptr) change.Added.push_back(d);
    }
    for (const Device& d : devices_) {
      if (Find(devices, d.ID) == nullptr) change.Removed.push_back(d);
    }
    devices_ = std::move(devices);
    inputs_ = std::move(inputs);
  }
  for (const Device& d : change.Added) {
    logging::Info("usb: device added name=\"{}\" bus={} node={} modes={}", d.Name, d.BusPath, d.Path, d.Modes.size());
  }
  for (const Device& d : change.Removed) {
    logging::Info("usb: device removed name=\"{}\" bus={} node={}", d.Name, d.BusPath, d.Path);
  }
  // mu_ is already released, so the callback may call Devices() or AudioInputs(). rereadMu_ is
  // still held, so a slow callback delays the next reading.
  if (notify && (!change.Added.empty() || !change.Removed.empty()) && onChange_) onChange_(change);
}

std::vector<Device> Monitor::Devices() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the lock is released, so a later reading cannot disturb the
  // caller's list.
  return devices_;
}

std::vector<AudioInput> Monitor::AudioInputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

}  // namespace velto::usb
