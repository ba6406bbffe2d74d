// The About dialog's data and the update check.
#include <filesystem>
#include <utility>

#include <glib.h>

#include "api/endpoint.h"
#include "app/about.h"
#include "app/build_info.h"
#include "app/changelog.h"
#include "base/json_fields.h"
#include "glib/ptr.h"
#include "logging/logging.h"
#include "runtime/runtime.h"

namespace velto::app {

// Ties each JSON key to its member; a new member of AboutData reaches the JSON only once it has an
// entry in this table.
nlohmann::ordered_json ToJson(const AboutData& a) {
  static constexpr json::Fields kFields{
      json::Field{"version", &AboutData::Version},     json::Field{"arch", &AboutData::Arch},
      json::Field{"machine", &AboutData::Machine},
      json::Field{"released", &AboutData::Released},   json::Field{"copyright", &AboutData::Copyright},
      json::Field{"notice", &AboutData::Notice},       json::Field{"changelog", &AboutData::Changelog},
  };
  return kFields.Write(a);
}

std::string_view Changelog() {
  return build::kChangelog;
}

std::string NoticePath() {
  const std::string exe = runtime::ExecutablePath();
  if (exe.empty()) return {};
  // Drops the file name, then the folder it is in: "/usr/bin/x" gives "/usr", so the notice is
  // looked for in "/usr/share/velto-monitor".
  const auto prefix = std::filesystem::path(exe).parent_path().parent_path();
  return (prefix / "share" / "velto-monitor" / "NOTICE.txt").string();
}

AboutData About(const std::string& noticePath) {
  AboutData a{.Version = build::kVersion,
              .Arch = build::kArchLabel,
              .Machine = build::kMachine,
              .Released = build::kReleaseDate,
              .Copyright = {},
              .Notice = {},
              .Changelog = std::string(build::kChangelog)};
  gchar* text = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (noticePath.empty()) {
    logging::Info("about: no NOTICE.txt beside the binary ({})", "the executable's path is unknown");
    return a;
  }
  if (!g_file_get_contents(noticePath.c_str(), &text, &len, &err)) {
    // GLib leaves the error to the caller to free; owned does so on return, after err->message has
    // been logged.
    const glib::GErrorPtr owned(err);
    logging::Info("about: no NOTICE.txt beside the binary ({})", err->message);
    return a;
  }
  const glib::GCharPtr owned(text);
  // The length comes from GLib, so a zero byte inside the file does not cut the notice short.
  a.Notice.assign(text, len);
  if (const size_t blank = a.Notice.find("\n\n"); blank != std::string::npos) a.Copyright = a.Notice.substr(0, blank);
  return a;
}

void BindAboutOps(App& app, std::string noticePath, update::Options updateOpts) {
  // The notice file is read anew on each call; only its path is fixed at binding.
  app.Bind("AboutInfo", [noticePath = std::move(noticePath)] { return About(noticePath); });
  app.Bind("CheckForUpdate", [opts = std::move(updateOpts)]() -> Result<update::Result> {
    auto r = update::Check(opts, build::kVersion, build::kArchLabel);
    if (!r) {
      logging::Error("update: manifest unreachable: {}", r.error().Message());
      return std::move(r).error();
    }
    logging::Info("update: current {}, latest {}", r->Current, r->Latest);
    return r;
  });
}

// UpdateHost runs here, at binding, so a later change of the environment does not reach the bound
// check.
void BindAboutOps(App& app) {
  BindAboutOps(app, NoticePath(), update::Options{.host = api::UpdateHost(build::kUpdateHost), .caFile = {}});
}

}  // namespace velto::app
