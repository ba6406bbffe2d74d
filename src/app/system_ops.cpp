// Bound operations about the process and the machine: relaunch for new hardware, the system
// statistics of the footer and showing the log in the file manager.
#include <memory>
#include <string>

#include <glib.h>

#include "app/app.h"
#include "app/reveal.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "sysstats/sysstats.h"

namespace velto::app {

void BindSystemOps(App& app) {
  const App* a = &app;
  app.Bind("RestartForNewHardware", [a] {
    runtime::SetRelaunchRequested(true);
    logging::Info("restart requested to detect new hardware");
    a->services().QuitShell();
  });

  // Made once at start-up: the first sample compares against this moment.
  auto sampler = std::make_shared<sysstats::Sampler>();
  app.Bind("GetSystemStats", [sampler] { return sampler->Sample(); });

  app.Bind("RevealLogFile", []() -> Result<void> {
    auto dir = logging::LogDir();
    if (!dir) return std::move(dir).error();
    const std::string file = *dir + "/monitor.log";
    if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return RevealInFileManager(file, false);
    return RevealInFileManager(*dir, true);
  });
}

}  // namespace velto::app
