/*
 * Builds property lists in text form for the encoders and payloaders, works out an H.264 level,
 * and writes such lists to an element. H264LevelIdc yields the number that H264LevelText and
 * ConstrainedBaselineProfileLevelId turn into caps and SDP text. No state is kept.
 */
#include "gstreamer/whipsink/encoder_settings.h"

#include <fmt/format.h>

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

PropertyList OpusProperties() {
  return {{"inband-fec", "true"}};
}

int H264LevelIdc(int width, int height, int fpsNum, int fpsDen, long long maxKbps) {
  struct Level {
    int idc;
    long long maxFs, maxMbps, maxKbps;
  };
  // The rows must stay in ascending order, because the first one that fits is returned.
  static constexpr Level kLevels[] = {
      {10, 99, 1485, 64},         {11, 396, 3000, 192},       {12, 396, 6000, 384},
      {13, 396, 11880, 768},      {20, 396, 11880, 2000},     {21, 792, 19800, 4000},
      {22, 1620, 20250, 4000},    {30, 1620, 40500, 10000},   {31, 3600, 108000, 14000},
      {32, 5120, 216000, 20000},  {40, 8192, 245760, 20000},  {41, 8192, 245760, 50000},
      {42, 8704, 522240, 50000},  {50, 22080, 589824, 135000}, {51, 36864, 983040, 240000},
      {52, 36864, 2073600, 240000},
  };
  if (width <= 0 || height <= 0 || fpsNum <= 0 || fpsDen <= 0) return 40;
  // Partial macroblocks count as whole ones: 1920x1080 is 120 x 68 = 8160. At 30 fps that makes
  // 244800 per second, which fits level 4.0 if the bitrate is at most 20000 kbit/s.
  const long long mbs = static_cast<long long>((width + 15) / 16) * ((height + 15) / 16);
  // Rounded up, so that a rate such as 30000/1001 is not counted too low.
  const long long mbps = (mbs * fpsNum + fpsDen - 1) / fpsDen;
  for (const auto& l : kLevels) {
    if (mbs <= l.maxFs && mbps <= l.maxMbps && maxKbps <= l.maxKbps) return l.idc;
  }
  return 52;
}

std::string H264LevelText(int levelIdc) {
  return levelIdc % 10 == 0 ? std::to_string(levelIdc / 10) : fmt::format("{}.{}", levelIdc / 10, levelIdc % 10);
}

std::string ConstrainedBaselineProfileLevelId(int levelIdc) {
  // The level is written in hex: 40 becomes "28".
  return fmt::format("42c0{:02x}", levelIdc);
}

PropertyList PayloaderProperties(bool video) {
  if (!video) return {{"mtu", "1200"}};
  return {{"config-interval", "-1"}, {"aggregate-mode", "zero-latency"}, {"mtu", "1200"}};
}

bool ApplyProperty(GObject* obj, const char* name, const std::string& text) {
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
  if (ps == nullptr) return false;
  // The value takes the property's own type, which decides how the text is parsed, for example an
  // enum by its nick.
  Value v(ps->value_type);
  if (!gst_value_deserialize(v.get(), text.c_str())) return false;
  g_param_value_validate(ps, v.get());
  g_object_set_property(obj, name, v.get());
  return true;
}

void ApplyProperties(GstElement* element, const PropertyList& props) {
  // The result is ignored, so one property the element lacks does not keep the rest from being
  // set.
  for (const auto& [name, text] : props) ApplyProperty(G_OBJECT(element), name, text);
}

}  // namespace velto::gstreamer::whipsink
