/*
 * Points the App's colour and test-pattern services at the free functions of ingest/frames; the
 * lambdas capture nothing.
 */
#include "app/color_ops.h"

#include "ingest/frames/color.h"

namespace velto::app {

void InstallColorServices(App& app) {
  Services& s = app.services();
  s.ApplyColor = [](const settings::ColorSettings& c) {
    ingest::frames::ApplyColorSettings(c.SourceRange, c.Bypass, c.Lift, c.Gamma, c.Gain);
  };
  s.ArmTestPattern = [](int steps) {
    ingest::frames::SetTestPattern(steps);
    // The count is read back after arming rather than echoed from the request.
    return ingest::frames::VeltoColorTestPatternSteps();
  };
  s.ArmedTestPattern = [] { return ingest::frames::VeltoColorTestPatternSteps(); };
}

}  // namespace velto::app
