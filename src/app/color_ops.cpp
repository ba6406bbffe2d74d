#include "app/color_ops.h"

#include "ingest/native/color.h"

namespace velto::app {

void InstallColorServices(App& app) {
  Services& s = app.services();
  s.ApplyColor = [](const settings::ColorSettings& c) {
    ingest::native::ApplyColorSettings(c.SourceRange, c.Bypass, c.Lift, c.Gamma, c.Gain);
  };
  s.ArmTestPattern = [](int steps) {
    ingest::native::SetTestPattern(steps);
    return ingest::native::VeltoColorTestPatternSteps();
  };
  s.ArmedTestPattern = [] { return ingest::native::VeltoColorTestPatternSteps(); };
}

}  // namespace velto::app
