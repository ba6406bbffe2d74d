// What the window and browser mode share between the page and the core: the hub that fans the
// App's events out to every connected page, and the dispatch of a page's call either to the
// shell's own methods ("shell.*": minimise, quit, open a URL, copy text, start a window drag, the
// desktop's decoration layout) or to the App's operation table.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/rpc.h"

namespace velto::shell {

using app::Json;

// The App's one event sink: forwards each event to every subscriber. Thread-safe; a subscriber
// is called on the emitting thread, outside the hub's lock.
class EventHub final : public app::EventSink {
 public:
  void Add(std::shared_ptr<app::EventSink> sink);
  void Remove(const app::EventSink* sink);
  void Event(std::string_view name, const Json& args) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<app::EventSink>> sinks_;  // guarded by mu_
};

// The shell's own methods as a transport offers them; a missing one answers "unknown operation".
// Each is called on the thread that received the call.
struct ShellMethods {
  std::function<void()> Minimise;
  std::function<void()> Quit;
  std::function<Result<void>(const std::string& url)> OpenURL;
  std::function<Result<void>(const std::string& text)> CopyText;
  // A press on the page's title bar: starts moving the window, or, as the second press of a
  // double click, does what the desktop does on a title bar's double click.
  std::function<void()> StartDrag;
  // The desktop's arrangement of the window controls (gtk-decoration-layout).
  std::function<std::string()> DecorationLayout;
};

inline constexpr std::string_view kShellMethodPrefix = "shell.";

// True for the methods answered by ShellMethods rather than by the App.
bool IsShellMethod(std::string_view method);

// Runs one shell method with its JSON arguments.
Result<Json> CallShell(const ShellMethods& methods, std::string_view method, const Json& params);

// A dispatch for app::RpcSession: shell methods through methods, everything else through app.
app::RpcDispatch Dispatch(app::App& app, std::shared_ptr<const ShellMethods> methods);

}  // namespace velto::shell
