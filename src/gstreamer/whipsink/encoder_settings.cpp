#include "gstreamer/whipsink/encoder_settings.h"

#include "gstreamer/ptr.h"

namespace velto::gstreamer::whipsink {

PropertyList X264Properties(const X264Settings& s) {
  return {{"bitrate", std::to_string(s.bitrateKbps)},
          {"tune", "zerolatency"},
          {"speed-preset", s.speedPreset},
          {"threads", "0"},
          {"key-int-max", std::to_string(s.keyIntMax)},
          {"b-adapt", "false"},
          {"vbv-buf-capacity", "120"},
          {"option-string", "scenecut=0"}};
}

PropertyList PayloaderProperties(bool video) {
  if (!video) return {{"mtu", "1200"}};
  return {{"config-interval", "-1"}, {"aggregate-mode", "zero-latency"}, {"mtu", "1200"}};
}

bool ApplyProperty(GObject* obj, const char* name, const std::string& text) {
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
  if (ps == nullptr) return false;
  Value v(ps->value_type);
  if (!gst_value_deserialize(v.get(), text.c_str())) return false;
  g_param_value_validate(ps, v.get());
  g_object_set_property(obj, name, v.get());
  return true;
}

void ApplyProperties(GstElement* element, const PropertyList& props) {
  for (const auto& [name, text] : props) ApplyProperty(G_OBJECT(element), name, text);
}

}  // namespace velto::gstreamer::whipsink
