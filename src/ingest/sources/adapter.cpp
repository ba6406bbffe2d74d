#include "ingest/sources/adapter.h"

#include <fmt/format.h>

#include <string>

namespace velto::ingest::sources {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
void readKey(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end()) it->get_to(out);
}

// A 32-bit peak written with the digits a float needs (0.1, not 0.10000000149011612).
Json floatValue(float v) {
  return Json::parse(fmt::format("{}", v));
}

}  // namespace

void to_json(Json& j, const Installation& v) {
  j = Json{{"displayName", v.DisplayName},
           {"appPath", v.AppPath},
           {"version", v.Version},
           {"pluginDir", v.PluginDir}};
}

void from_json(const Json& j, Installation& v) {
  readKey(j, "displayName", v.DisplayName);
  readKey(j, "appPath", v.AppPath);
  readKey(j, "version", v.Version);
  readKey(j, "pluginDir", v.PluginDir);
}

void to_json(Json& j, const Status& v) {
  j = Json{{"state", v.State},
           {"sourceConnected", v.SourceConnected},
           {"width", v.Width},
           {"height", v.Height},
           {"scaled", v.Scaled},
           {"fpsLabel", v.FpsLabel},
           {"videoKbps", v.VideoKbps},
           {"audioKbps", v.AudioKbps},
           {"framesDropped", v.FramesDropped},
           {"audioPeakL", floatValue(v.AudioPeakL)},
           {"audioPeakR", floatValue(v.AudioPeakR)}};
  if (!v.LastError.empty()) j["lastError"] = v.LastError;
  if (!v.EndedReason.empty()) j["endedReason"] = v.EndedReason;
}

void from_json(const Json& j, Status& v) {
  readKey(j, "state", v.State);
  readKey(j, "sourceConnected", v.SourceConnected);
  readKey(j, "width", v.Width);
  readKey(j, "height", v.Height);
  readKey(j, "scaled", v.Scaled);
  readKey(j, "fpsLabel", v.FpsLabel);
  readKey(j, "videoKbps", v.VideoKbps);
  readKey(j, "audioKbps", v.AudioKbps);
  readKey(j, "framesDropped", v.FramesDropped);
  readKey(j, "audioPeakL", v.AudioPeakL);
  readKey(j, "audioPeakR", v.AudioPeakR);
  readKey(j, "lastError", v.LastError);
  readKey(j, "endedReason", v.EndedReason);
}

void to_json(Json& j, const SourceFormat& v) {
  j = Json{{"width", v.Width}, {"height", v.Height}, {"fpsLabel", v.FpsLabel}};
}

void from_json(const Json& j, SourceFormat& v) {
  readKey(j, "width", v.Width);
  readKey(j, "height", v.Height);
  readKey(j, "fpsLabel", v.FpsLabel);
}

void to_json(Json& j, const SourceListItem& v) {
  j = Json{{"id", v.ID},
           {"displayName", v.DisplayName},
           {"vendor", v.Vendor},
           {"active", v.Active},
           {"requiresPlugin", v.RequiresPlugin},
           {"pluginGroup", v.PluginGroup},
           {"readiness", v.Readiness}};
}

void from_json(const Json& j, SourceListItem& v) {
  readKey(j, "id", v.ID);
  readKey(j, "displayName", v.DisplayName);
  readKey(j, "vendor", v.Vendor);
  readKey(j, "active", v.Active);
  readKey(j, "requiresPlugin", v.RequiresPlugin);
  readKey(j, "pluginGroup", v.PluginGroup);
  readKey(j, "readiness", v.Readiness);
}

}  // namespace velto::ingest::sources
