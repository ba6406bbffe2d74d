#include "app/about.h"
#include "app/app.h"

namespace velto::app {

// One line per group of operations; each group lives in a file of its own.
void BindOperations(App& app) {
  BindSourceOps(app);
  BindScreenOps(app);
  BindSettingsOps(app);
  BindDiagnosticsOps(app);
  BindDownloadOps(app);
  BindSystemOps(app);
  BindAboutOps(app);
}

}  // namespace velto::app
