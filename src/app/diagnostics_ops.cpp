// Bound operations of diagnostics and the build's identity.
#include <string>

#include "app/app.h"
#include "app/build_info.h"
#include "logging/logging.h"

namespace velto::app {

void BindDiagnosticsOps(App& app) {
  app.Bind("GetDebugLogging", [] {
    auto logger = logging::Default();
    return logger != nullptr && logger->Level() == logging::kDebug;
  });
  app.Bind("SetDebugLogging", [](bool on) -> Result<void> {
    if (auto applied = logging::SetDebug(on); !applied) return applied;
    // Written only when switching on: off has just silenced the log.
    logging::Info("debug logging {}", on ? "ON" : "off");
    return Ok();
  });
  app.Bind("LogFilePath", [] {
    auto dir = logging::LogDir();
    return dir ? *dir + "/monitor.log" : std::string();
  });
  app.Bind("AppVersion", [] { return std::string(build::kVersion); });
  app.Bind("AppArch", [] { return std::string(build::kArchLabel); });
  app.Bind("AppMachine", [] { return std::string(build::kMachine); });
}

}  // namespace velto::app
