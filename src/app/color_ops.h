// The frame services behind the App's colour and test-pattern seams: the live colour correction
// (ApplyColorLive, SaveColorSettings, the stored settings at start-up) and the native test pattern
// used when no active source arms one itself. Installed once during start-up, before the first call.
#pragma once

#include "app/app.h"

namespace velto::app {

void InstallColorServices(App& app);

}  // namespace velto::app
