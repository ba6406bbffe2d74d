// The About dialog's data (version, architecture label, release date, licence notice, change log)
// and the update check as bound operations. Everything here may be called from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "update/update.h"

namespace velto::app {

struct AboutData {
  std::string Version;    // "version"
  std::string Arch;       // "arch": the label the update manifest is keyed by ("INTEL", "ARM")
  std::string Machine;    // "machine": the architecture as the system names it ("x86_64", "aarch64")
  std::string Released;   // "released"
  std::string Copyright;  // "copyright": the notice up to its first empty line, or ""
  std::string Notice;     // "notice": the whole licence notice, or ""
  std::string Changelog;  // "changelog": the change log built into the program (Markdown)
};
nlohmann::ordered_json ToJson(const AboutData& a);

// The change log built into the program.
std::string_view Changelog();

// "NOTICE.txt" in the data folder of the install the executable belongs to
// (<exe folder>/../share/velto-monitor); empty when the executable's path is unknown.
std::string NoticePath();

// The build's constants, the notice read from noticePath and the change log. A notice that cannot
// be read is logged and leaves notice and copyright empty.
AboutData About(const std::string& noticePath);

// AboutInfo, CheckForUpdate (against the build's update host) with the build's constants.
void BindAboutOps(App& app);
// The same against another notice file and update host (tests).
void BindAboutOps(App& app, std::string noticePath, update::Options updateOpts);

}  // namespace velto::app
