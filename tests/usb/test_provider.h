// A device provider of the tests' own that announces Video4Linux-like capture devices as the v4l2
// provider does (class "Video/Source", properties "v4l2deviceprovider" with device.api "v4l2",
// device.path, device.bus_path and the node's device caps), with real grabbers' caps, and that
// plugs and unplugs them while a monitor runs. Each device makes an element "veltotestv4l2src"
// (property "device", like v4l2src) that produces what the caps after it ask for: real MJPEG
// (videotestsrc into jpegenc) or raw video, live, in the device's colour. Unplugging a device makes
// its running elements fail as v4l2src does when its node goes away, and refuses to open it.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velto::usb::testing {

// Video4Linux device caps of a UVC capture node and of its metadata node.
inline constexpr guint kCaptureNode = 0x04200001;
inline constexpr guint kMetadataNode = 0x04a00000;

struct FakeDevice {
  std::string name;
  std::string path;     // "/dev/video0"
  std::string busPath;  // "pci-0000:00:14.0-usb-0:2:1.0"
  std::string caps;     // structures separated by ";"
  std::string pattern = "blue";  // videotestsrc's pattern: the picture's colour
  guint deviceCaps = kCaptureNode;
};

// A 1080p grabber's caps as a real one reports them: MJPEG 1920x1080 at 60 and 30, 59.94 too, and
// raw YUY2 1280x720 at 60 (and slow full-size raw).
inline std::string GrabberCaps() {
  return "image/jpeg, width=(int)1920, height=(int)1080, pixel-aspect-ratio=(fraction)1/1, "
         "framerate=(fraction){ 60/1, 60000/1001, 30/1 }; "
         "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, pixel-aspect-ratio=(fraction)1/1, "
         "framerate=(fraction){ 60/1, 30/1 }; "
         "video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, pixel-aspect-ratio=(fraction)1/1, "
         "framerate=(fraction)5/1";
}

class TestProvider {
 public:
  // Registers the provider and the element once per process; announces devices (replacing the
  // list) before any monitor starts.
  static void Announce(std::vector<FakeDevice> devices) {
    registerOnce();
    std::lock_guard lock(mu());
    state().devices = std::move(devices);
  }
  // Plugs a device in while monitors run (and for the ones that start later).
  static void Plug(const FakeDevice& d) {
    registerOnce();
    std::vector<GstDeviceProvider*> providers;
    {
      std::lock_guard lock(mu());
      state().unplugged.erase(d.path);
      state().devices.push_back(d);
      providers = startedRefs();
    }
    for (GstDeviceProvider* p : providers) {
      gst_device_provider_device_add(p, makeDevice(d));
      gst_object_unref(p);
    }
  }
  // Pulls a device out: monitors see it leave, its running elements fail, opening it fails.
  static void Unplug(const std::string& path) {
    std::vector<GstDeviceProvider*> providers;
    std::vector<GstElement*> live;
    {
      std::lock_guard lock(mu());
      std::erase_if(state().devices, [&](const FakeDevice& d) { return d.path == path; });
      state().unplugged.insert(path);
      providers = startedRefs();
      for (GstElement* e : state().live) {
        if (devicePath(e) == path) live.push_back(GST_ELEMENT(gst_object_ref(e)));
      }
    }
    for (GstDeviceProvider* p : providers) {
      GList* devs = gst_device_provider_get_devices(p);
      for (GList* l = devs; l != nullptr; l = l->next) {
        auto* gd = static_cast<GstDevice*>(l->data);
        if (static_cast<const char*>(g_object_get_data(G_OBJECT(gd), "velto-path")) == path) {
          gst_device_provider_device_remove(p, gd);
        }
      }
      g_list_free_full(devs, gst_object_unref);
      gst_object_unref(p);
    }
    for (GstElement* e : live) {
      // What v4l2src posts when its node is gone (ENODEV on the next poll).
      GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Could not read from resource.");
      gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), err, "poll error 1: No such device (19)"));
      g_error_free(err);
      gst_object_unref(e);
    }
  }
  // Called with the raw video pad of every element that starts (before any encoding), for probes.
  static void OnRawPad(std::function<void(GstPad*)> f) {
    std::lock_guard lock(mu());
    state().onRawPad = std::move(f);
  }
  // Replaces what the elements produce by this description (its element "raw" reported through
  // OnRawPad), for a benchmark that feeds its own pictures; "" restores the test pictures.
  static void Inside(std::string description) {
    std::lock_guard lock(mu());
    state().inside = std::move(description);
  }
  // Elements made from the devices that are in a state above NULL now.
  static int LiveElements() {
    std::lock_guard lock(mu());
    return static_cast<int>(state().live.size());
  }

 private:
  struct State {
    std::vector<FakeDevice> devices;
    std::set<std::string> unplugged;
    std::set<GstDeviceProvider*> started;
    std::set<GstElement*> live;
    std::function<void(GstPad*)> onRawPad;
    std::string inside;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
  static std::vector<GstDeviceProvider*> startedRefs() {
    std::vector<GstDeviceProvider*> out;
    for (GstDeviceProvider* p : state().started) out.push_back(GST_DEVICE_PROVIDER(gst_object_ref(p)));
    return out;
  }
  static std::string devicePath(GstElement* e) {
    const auto* p = static_cast<const char*>(g_object_get_data(G_OBJECT(e), "velto-device"));
    return p != nullptr ? p : "";
  }

  // ---- the device ----
  static GstElement* createElement(GstDevice* device, const gchar* name) {
    GstElement* e = gst_element_factory_make("veltotestv4l2src", name);
    if (e != nullptr) {
      g_object_set(e, "device", static_cast<const char*>(g_object_get_data(G_OBJECT(device), "velto-path")), nullptr);
    }
    return e;
  }
  static GType deviceType() {
    static GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE, "VeltoTestV4l2Device", sizeof(GstDeviceClass),
        [](gpointer klass, gpointer) { static_cast<GstDeviceClass*>(klass)->create_element = createElement; },
        sizeof(GstDevice), nullptr, static_cast<GTypeFlags>(0));
    return type;
  }
  static GstDevice* makeDevice(const FakeDevice& d) {
    GstCaps* caps = gst_caps_from_string(d.caps.c_str());
    GstStructure* props = gst_structure_new(
        "v4l2deviceprovider", "udev-probed", G_TYPE_BOOLEAN, TRUE, "device.bus_path", G_TYPE_STRING, d.busPath.c_str(),
        "device.api", G_TYPE_STRING, "v4l2", "device.path", G_TYPE_STRING, d.path.c_str(), "v4l2.device.driver",
        G_TYPE_STRING, "uvcvideo", "v4l2.device.card", G_TYPE_STRING, d.name.c_str(), "v4l2.device.device_caps",
        G_TYPE_UINT, d.deviceCaps, nullptr);
    auto* device = static_cast<GstDevice*>(g_object_new(deviceType(), "display-name", d.name.c_str(), "caps", caps,
                                                        "device-class", "Video/Source", "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    g_object_set_data_full(G_OBJECT(device), "velto-path", g_strdup(d.path.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(device), "velto-pattern", g_strdup(d.pattern.c_str()), g_free);
    return device;
  }

  // ---- the provider ----
  static gboolean start(GstDeviceProvider* p) {
    std::vector<FakeDevice> devices;
    {
      std::lock_guard lock(mu());
      state().started.insert(p);
      devices = state().devices;
    }
    for (const FakeDevice& d : devices) gst_device_provider_device_add(p, makeDevice(d));
    return TRUE;
  }
  static void stop(GstDeviceProvider* p) {
    std::lock_guard lock(mu());
    state().started.erase(p);
  }

  // ---- the element: a bin whose inside is made when it starts, from the caps asked of it ----
  static std::string patternOf(const std::string& path) {
    std::lock_guard lock(mu());
    for (const FakeDevice& d : state().devices) {
      if (d.path == path) return d.pattern;
    }
    return "blue";
  }
  static GstStateChangeReturn changeState(GstElement* e, GstStateChange t) {
    const std::string path = devicePath(e);
    if (t == GST_STATE_CHANGE_NULL_TO_READY) {
      {
        std::lock_guard lock(mu());
        if (state().unplugged.contains(path)) {
          GError* err = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                                    "Cannot identify device '%s'.", path.c_str());
          gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), err, "No such file or directory"));
          g_error_free(err);
          return GST_STATE_CHANGE_FAILURE;
        }
        state().live.insert(e);
      }
      if (!buildInside(e, path)) return GST_STATE_CHANGE_FAILURE;
    }
    const GstStateChangeReturn r = GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(e)))->change_state(e, t);
    if (t == GST_STATE_CHANGE_READY_TO_NULL) {
      std::lock_guard lock(mu());
      state().live.erase(e);
    }
    return r;
  }
  static bool buildInside(GstElement* e, const std::string& path) {
    if (g_object_get_data(G_OBJECT(e), "velto-built") != nullptr) return true;
    GstPad* ghost = gst_element_get_static_pad(e, "src");
    GstCaps* wanted = gst_pad_peer_query_caps(ghost, nullptr);
    const bool jpeg = wanted != nullptr && !gst_caps_is_empty(wanted) &&
                      gst_structure_has_name(gst_caps_get_structure(wanted, 0), "image/jpeg");
    if (wanted != nullptr) gst_caps_unref(wanted);
    std::string desc = "videotestsrc name=raw is-live=true pattern=" + patternOf(path) + (jpeg ? " ! jpegenc" : "");
    {
      std::lock_guard lock(mu());
      if (!state().inside.empty()) desc = state().inside;
    }
    GError* err = nullptr;
    GstElement* inner = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
    if (inner == nullptr) {
      if (err != nullptr) g_error_free(err);
      gst_object_unref(ghost);
      return false;
    }
    gst_bin_add(GST_BIN(e), inner);
    GstPad* innerSrc = gst_element_get_static_pad(inner, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), innerSrc);
    gst_object_unref(innerSrc);
    gst_object_unref(ghost);
    g_object_set_data(G_OBJECT(e), "velto-built", GINT_TO_POINTER(1));
    std::function<void(GstPad*)> onRaw;
    {
      std::lock_guard lock(mu());
      onRaw = state().onRawPad;
    }
    if (onRaw) {
      GstElement* raw = gst_bin_get_by_name(GST_BIN(inner), "raw");
      GstPad* pad = gst_element_get_static_pad(raw, "src");
      onRaw(pad);
      gst_object_unref(pad);
      gst_object_unref(raw);
    }
    return true;
  }
  static GType elementType() {
    static GType type = [] {
      const GType t = g_type_register_static_simple(
          GST_TYPE_BIN, "VeltoTestV4l2Src", sizeof(GstBinClass),
          [](gpointer klass, gpointer) {
            auto* oc = G_OBJECT_CLASS(klass);
            oc->set_property = [](GObject* o, guint, const GValue* v, GParamSpec*) {
              g_object_set_data_full(o, "velto-device", g_value_dup_string(v), g_free);
            };
            oc->get_property = [](GObject* o, guint, GValue* v, GParamSpec*) {
              g_value_set_string(v, static_cast<const char*>(g_object_get_data(o, "velto-device")));
            };
            g_object_class_install_property(
                oc, 1, g_param_spec_string("device", "Device", "Device location", nullptr, G_PARAM_READWRITE));
            auto* ec = GST_ELEMENT_CLASS(klass);
            ec->change_state = changeState;
            static GstStaticPadTemplate src =
                GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
            gst_element_class_add_static_pad_template(ec, &src);
            gst_element_class_set_static_metadata(ec, "Test V4L2 source", "Source/Video",
                                                  "A capture device stand-in", "velto tests");
          },
          sizeof(GstBin),
          [](GTypeInstance* instance, gpointer klass) {
            GstPadTemplate* tmpl = gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "src");
            gst_element_add_pad(GST_ELEMENT(instance), gst_ghost_pad_new_no_target_from_template("src", tmpl));
          },
          static_cast<GTypeFlags>(0));
      return t;
    }();
    return type;
  }
  static void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
      gst_element_register(nullptr, "veltotestv4l2src", GST_RANK_NONE, elementType());
      const GType provider = g_type_register_static_simple(
          GST_TYPE_DEVICE_PROVIDER, "VeltoTestV4l2Provider", sizeof(GstDeviceProviderClass),
          [](gpointer klass, gpointer) {
            auto* k = static_cast<GstDeviceProviderClass*>(klass);
            k->start = start;
            k->stop = stop;
            gst_device_provider_class_set_static_metadata(k, "Test V4L2 provider", "Video/Source",
                                                          "Announces Video4Linux-like devices", "velto tests");
          },
          sizeof(GstDeviceProvider), nullptr, static_cast<GTypeFlags>(0));
      gst_device_provider_register(nullptr, "veltotestv4l2provider", GST_RANK_PRIMARY, provider);
    });
  }
};

}  // namespace velto::usb::testing
