// Bound operations of the settings store. The reading operations answer whatever was read over
// the defaults and do not report read failures; the writers report theirs.
#include "app/app.h"
#include "settings/settings.h"

namespace velto::app {

void BindSettingsOps(App& app) {
  const App* a = &app;

  app.Bind("GetIngestSettings", [] { return settings::LoadIngest().Value; });
  // The per-source offsets have operations of their own; whatever the caller sent for them is
  // ignored so that a save from the settings form never resets them.
  app.Bind("SaveIngestSettings", [](const settings::IngestSettings& in) {
    return settings::UpdateIngest([&](settings::IngestSettings& s) {
      s.StreamKey = in.StreamKey;
      s.VideoKbps = in.VideoKbps;
      s.AudioKbps = in.AudioKbps;
      s.AudioEnabled = in.AudioEnabled;
    });
  });

  app.Bind("StreamKeyNotice", [] { return settings::StreamKeyNotice(); });

  app.Bind("GetPerformanceSettings", [] { return settings::LoadPerformance().Value; });
  app.Bind("SavePerformanceSettings",
           [](const settings::PerformanceSettings& s) { return settings::SavePerformance(s); });

  app.Bind("GetAppSettings", [] { return settings::LoadApp().Value; });
  app.Bind("SaveAppSettings", [](const settings::AppSettings& in) {
    return settings::UpdateApp([&](settings::AppSettings& s) {
      s.AutoStopHours = in.AutoStopHours;
      s.AutoStopSourceGoneMin = in.AutoStopSourceGoneMin;
    });
  });

  app.Bind("GetColorSettings", [] { return settings::LoadColor().Value; });
  app.Bind("SaveColorSettings", [a](const settings::ColorSettings& c) -> Result<void> {
    if (auto saved = settings::SaveColor(c); !saved) return saved;
    a->services().ApplyColor(c);
    return Ok();
  });
}

}  // namespace velto::app
