// The share download operations of the window and the deep links of the velto scheme. The one
// Downloader is made here at start-up; its transfer task reports through "download:progress".
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/endpoint.h"
#include "app/app.h"
#include "download/downloader.h"
#include "download/links.h"
#include "logging/logging.h"

namespace velto::app {
namespace {

Result<Json> manifestAnswer(Result<download::Manifest> m) {
  if (!m) return std::move(m).error();
  return Json(download::ToJSON(*m));
}

}  // namespace

void BindDownloadOps(App& app) {
  api::Init();
  logging::Debug("env: api={}", api::BaseURL());
  auto d = std::make_shared<download::Downloader>();
  // The transfer task must be gone before the App's event sink is.
  app.OnShutdown([d] { d->Shutdown(); });
  App* a = &app;
  const download::ProgressFunc progress = [a](const download::Progress& p) {
    a->Emit(kEventDownloadProgress, Json::array({download::ToJSON(p)}));
  };

  app.Bind("OpenShare", [d](std::string link) -> Result<Json> {
    auto l = download::resolveShareLink(link);
    if (!l) return std::move(l).error();
    return manifestAnswer(d->Manifest(*l));
  });
  app.Bind("UnlockShare", [d](std::string link, std::string password) -> Result<Json> {
    auto l = download::resolveShareLink(link);
    if (!l) return std::move(l).error();
    return manifestAnswer(d->Unlock(*l, password));
  });
  app.Bind("RefreshShare", [d]() -> Result<Json> { return manifestAnswer(d->Reload()); });
  app.Bind("ForgetShare", [d]() -> Result<void> { return d->Forget(); });
  app.Bind("StartDownload", [d, progress](std::string dir, std::vector<std::string> ids) -> Result<void> {
    if (dir.empty()) return Error("no destination chosen");
    return d->Start(dir, ids, progress);
  });
  app.Bind("ResumeDownload", [d, progress]() -> Result<void> { return d->Resume(progress); });
  app.Bind("PauseDownload", [d]() { d->Pause(); });
  app.Bind("CancelDownload", [d]() { d->Cancel(); });
  app.Bind("TakeLaunchLink", [a]() { return a->TakeLaunchLink(); });
}

void App::handleDeepLink(std::string_view url) {
  auto link = download::shareFromDeepLink(url);
  if (!link) {
    logging::Info("download: deep link without a usable url parameter");
    return;
  }
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = frontendUp_;
    // Before the page asked for it, the link waits; a later one replaces an earlier one.
    if (!up) pendingLink_ = *link;
  }
  // The page asks the user before it opens the share.
  if (up) Emit(kEventShareOpen, Json::array({*link}));
}

std::string App::TakeLaunchLink() {
  std::lock_guard lock(mu_);
  frontendUp_ = true;
  return std::exchange(pendingLink_, std::string());
}

}  // namespace velto::app
