// A device provider registered by the tests that announces DeckLink-like devices as the card's
// own provider does: class "Video/Source/Hardware", a display name, the caps of every mode and
// pixel format the card reports, and an element of the card's factory ("decklinkvideosrc") made
// from each. Devices of other factories stand for cameras; a device may make no element. A
// second provider, of the class "Velto/Failing", never starts.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace velto::decklink::testing {

struct FakeDevice {
  std::string name;
  std::string factory = "decklinkvideosrc";  // "" makes no element
  // Structures separated by ";". (A device without caps never passes the monitor's own filter.)
  std::string caps;
};

class TestProvider {
 public:
  // Registers both providers once per process; later calls only replace the announced devices.
  static void Announce(std::vector<FakeDevice> devices) {
    registerOnce();
    std::lock_guard lock(mu());
    devicesRef() = std::move(devices);
  }
  // How often the monitor asked for the devices (once per started monitor).
  static int Probes() { return probes().load(); }
  static int FailedStarts() { return failedStarts().load(); }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<FakeDevice>& devicesRef() {
    static std::vector<FakeDevice> d;
    return d;
  }
  static std::atomic<int>& probes() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& failedStarts() {
    static std::atomic<int> n{0};
    return n;
  }

  static GstElement* createElement(GstDevice* device, const gchar* name) {
    const auto* factory = static_cast<const char*>(g_object_get_data(G_OBJECT(device), "velto-factory"));
    if (factory == nullptr || *factory == '\0') return nullptr;
    return gst_element_factory_make(factory, name);
  }
  static GType deviceType() {
    static GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE, "VeltoTestDeckDevice", sizeof(GstDeviceClass),
        [](gpointer klass, gpointer) { static_cast<GstDeviceClass*>(klass)->create_element = createElement; },
        sizeof(GstDevice), nullptr, static_cast<GTypeFlags>(0));
    return type;
  }
  static GList* probe(GstDeviceProvider*) {
    probes().fetch_add(1);
    std::lock_guard lock(mu());
    GList* list = nullptr;
    for (const FakeDevice& d : devicesRef()) {
      GstCaps* caps = d.caps.empty() ? nullptr : gst_caps_from_string(d.caps.c_str());
      auto* device = static_cast<GstDevice*>(g_object_new(deviceType(), "display-name", d.name.c_str(), "caps", caps,
                                                          "device-class", "Video/Source/Hardware", nullptr));
      if (caps != nullptr) gst_caps_unref(caps);
      g_object_set_data_full(G_OBJECT(device), "velto-factory", g_strdup(d.factory.c_str()), g_free);
      list = g_list_append(list, gst_object_ref_sink(device));
    }
    return list;
  }
  static void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
      const GType provider = g_type_register_static_simple(
          GST_TYPE_DEVICE_PROVIDER, "VeltoTestDeckProvider", sizeof(GstDeviceProviderClass),
          [](gpointer klass, gpointer) {
            auto* k = static_cast<GstDeviceProviderClass*>(klass);
            k->probe = probe;
            gst_device_provider_class_set_static_metadata(k, "Test DeckLink provider", "Video/Source/Hardware",
                                                          "Announces DeckLink-like devices", "velto tests");
          },
          sizeof(GstDeviceProvider), nullptr, static_cast<GTypeFlags>(0));
      gst_device_provider_register(nullptr, "veltotestdeckprovider", GST_RANK_PRIMARY, provider);
      const GType failing = g_type_register_static_simple(
          GST_TYPE_DEVICE_PROVIDER, "VeltoFailingProvider", sizeof(GstDeviceProviderClass),
          [](gpointer klass, gpointer) {
            auto* k = static_cast<GstDeviceProviderClass*>(klass);
            k->start = [](GstDeviceProvider*) -> gboolean {
              failedStarts().fetch_add(1);
              return FALSE;
            };
            gst_device_provider_class_set_static_metadata(k, "Failing provider", "Velto/Failing",
                                                          "Never starts", "velto tests");
          },
          sizeof(GstDeviceProvider), nullptr, static_cast<GTypeFlags>(0));
      gst_device_provider_register(nullptr, "veltofailingprovider", GST_RANK_PRIMARY, failing);
    });
  }
};

// One structure of a card's caps, as the card's provider writes them.
inline std::string CardMode(int w, int h, const char* rate, bool interlaced = false, const char* format = "UYVY") {
  return "video/x-raw, format=(string)" + std::string(format) + ", width=(int)" + std::to_string(w) +
         ", height=(int)" + std::to_string(h) + ", pixel-aspect-ratio=(fraction)1/1, interlace-mode=(string)" +
         (interlaced ? "interleaved" : "progressive") + ", framerate=(fraction)" + rate;
}

}  // namespace velto::decklink::testing
