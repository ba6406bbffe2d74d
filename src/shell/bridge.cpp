/*
 * Passes the App's events out to the connected pages and routes a page's calls back in. Dispatch
 * builds the function that sorts calls by prefix, handing shell ones to CallShell and the rest to
 * the App. Events take the other way, through a mutex-guarded list of sinks that is independent of
 * the calls.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velto::shell {

void EventHub::Add(std::shared_ptr<app::EventSink> sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

// Matches by address; an unknown sink changes nothing, and one added twice loses both entries.
void EventHub::Remove(const app::EventSink* sink) {
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [sink](const auto& s) { return s.get() == sink; });
}

void EventHub::Event(std::string_view name, const Json& args) {
  // The copy lets a sink call Add or Remove from its own Event without deadlock and keeps it alive
  // meanwhile, so a sink removed during the loop can still receive this event.
  std::vector<std::shared_ptr<app::EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    sinks = sinks_;
  }
  for (const auto& s : sinks) s->Event(name, args);
}

bool IsShellMethod(std::string_view method) {
  return method.starts_with(kShellMethodPrefix);
}

Result<Json> CallShell(const ShellMethods& methods, std::string_view method, const Json& params) {
  auto unknown = [&] { return Error(app::kUnknownOperation, fmt::format("unknown operation: {}", method)); };
  auto oneString = [&]() -> Result<std::string> {
    if (!params.is_array() || params.size() != 1 || !params[0].is_string()) {
      return Error(app::kInvalidArguments, fmt::format("{}: expected 1 string argument", method));
    }
    return params[0].get<std::string>();
  };
  // Needs the prefix to be there: "shell.quit" gives "quit", while a method shorter than six
  // characters makes substr throw.
  const std::string_view name = method.substr(kShellMethodPrefix.size());
  if (name == "minimise" && methods.Minimise) {
    methods.Minimise();
    return Json(nullptr);
  }
  if (name == "quit" && methods.Quit) {
    methods.Quit();
    return Json(nullptr);
  }
  if (name == "startDrag" && methods.StartDrag) {
    methods.StartDrag();
    return Json(nullptr);
  }
  if (name == "decorationLayout" && methods.DecorationLayout) return Json(methods.DecorationLayout());
  if (name == "openURL" && methods.OpenURL) {
    auto url = oneString();
    if (!url) return std::move(url).error();
    if (auto r = methods.OpenURL(*url); !r) return std::move(r).error();
    return Json(nullptr);
  }
  if (name == "copyText" && methods.CopyText) {
    auto text = oneString();
    if (!text) return std::move(text).error();
    if (auto r = methods.CopyText(*text); !r) return std::move(r).error();
    return Json(nullptr);
  }
  return unknown();
}

app::RpcDispatch Dispatch(app::App& app, std::shared_ptr<const ShellMethods> methods) {
  // Held as a plain pointer, so the App must outlive the returned function; methods is shared and
  // must not be null.
  app::App* a = &app;
  return [a, methods = std::move(methods)](std::string_view method, const Json& params) -> Result<Json> {
    if (IsShellMethod(method)) return CallShell(*methods, method, params);
    return a->Call(method, params);
  };
}

}  // namespace velto::shell
