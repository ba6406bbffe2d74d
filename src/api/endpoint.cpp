#include "api/endpoint.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "http/url.h"

#ifndef VELTO_DEFAULT_API_URL
#error "VELTO_DEFAULT_API_URL must be set by the build"
#endif

namespace velto::api {
namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

struct Endpoints {
  std::string defaultBase = trimSlashes(VELTO_DEFAULT_API_URL);
  std::string defaultHost = hostOf(defaultBase);
  std::string envBase;
  std::string envHost;
};

// Every snapshot made by Init stays alive for the process, so readers may hold a plain pointer.
// Which of its two URLs is current is one atomic flag: switching servers never allocates and
// readers never lock.
std::mutex gInitMu;
std::vector<std::unique_ptr<const Endpoints>> gKept;  // guarded by gInitMu

const Endpoints* keep(std::unique_ptr<const Endpoints> e) {
  std::lock_guard lock(gInitMu);
  gKept.push_back(std::move(e));
  return gKept.back().get();
}

std::atomic<const Endpoints*> gEndpoints{keep(std::make_unique<const Endpoints>())};
std::atomic<bool> gUseEnv{false};

// The line goes to standard error with the date prefix of the process's plain logger: the file
// log is not open yet when the environment is read.
void stderrLog(std::string_view line) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", tm, line);
}

}  // namespace

std::string hostOf(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return "";
  return http::ToLower(u->Hostname());
}

std::string initEnvBaseURL() {
  const char* raw = std::getenv("VELTO_API_URL");  // NOLINT(concurrency-mt-unsafe): read at start-up
  const std::string_view v = raw != nullptr ? raw : "";
  if (v.empty()) return "";
  if (auto u = http::ParseURL(v); u) {
    const std::string host = http::ToLower(u->Hostname());
    if (u->Scheme == "https" || (u->Scheme == "http" && http::IsLoopbackHost(host))) return trimSlashes(v);
  }
  stderrLog("VELTO_API_URL rejected (https, or http on loopback, required)");
  return "";
}

std::string WhipURL(std::string_view builtIn) {
  const char* raw = std::getenv("VELTO_WHIP_URL");  // NOLINT(concurrency-mt-unsafe): read at start-up
  const std::string_view v = raw != nullptr ? raw : "";
  if (v.empty()) return std::string(builtIn);
  if (auto u = http::ParseURL(v); u && !u->Host.empty()) {
    const std::string host = http::ToLower(u->Hostname());
    if (u->Scheme == "https" || (u->Scheme == "http" && http::IsLoopbackHost(host))) return std::string(v);
  }
  stderrLog("VELTO_WHIP_URL rejected (https, or http on loopback, required)");
  return std::string(builtIn);
}

std::string UpdateHost(std::string_view builtIn) {
  const char* raw = std::getenv("VELTO_UPDATE_HOST");  // NOLINT(concurrency-mt-unsafe): read at start-up
  const std::string_view v = raw != nullptr ? raw : "";
  if (v.empty()) return std::string(builtIn);
  if (auto u = http::ParseURL(v); u && u->Scheme == "https" && !u->Hostname().empty()) return trimSlashes(v);
  stderrLog("VELTO_UPDATE_HOST rejected (an https URL required)");
  return std::string(builtIn);
}

void Init() {
  auto e = std::make_unique<Endpoints>();
  e->envBase = initEnvBaseURL();
  e->envHost = e->envBase.empty() ? "" : hostOf(e->envBase);
  gUseEnv.store(!e->envBase.empty());
  gEndpoints.store(keep(std::move(e)));
}

Status UseEndpointFor(std::string_view host) {
  const Endpoints* e = gEndpoints.load();
  const std::string h = http::ToLower(host);
  if (h == e->defaultHost) {
    gUseEnv.store(false);
    return Ok();
  }
  if (!e->envBase.empty() && h == e->envHost) {
    gUseEnv.store(true);
    return Ok();
  }
  return Error(fmt::format("{} is not a velto meeting server", host));
}

std::string BaseURL() {
  const Endpoints* e = gEndpoints.load();
  return gUseEnv.load() && !e->envBase.empty() ? e->envBase : e->defaultBase;
}
std::string DefaultBaseURL() {
  return gEndpoints.load()->defaultBase;
}

}  // namespace velto::api
