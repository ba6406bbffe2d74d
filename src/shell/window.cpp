#include "shell/window.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/rpc.h"
#include "glib/ptr.h"
#include "logging/logging.h"
#include "shell/bridge.h"
#include "shell/folder.h"

namespace velto::shell {
namespace {

constexpr int kInitialWidth = 1280;
constexpr int kInitialHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 720;
constexpr const char* kHandlerName = "velto";
constexpr const char* kStartPage = "velto-page://monitor/index.html";

// Delivers the core's events to the page, on the main thread, while the view exists.
class PageEvents final : public app::EventSink, public std::enable_shared_from_this<PageEvents> {
 public:
  explicit PageEvents(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ~PageEvents() override { g_weak_ref_clear(&view_); }
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  void Event(std::string_view name, const Json& args) override {
    struct Job {
      std::shared_ptr<PageEvents> self;
      std::string script;
    };
    auto* job = new Job{shared_from_this(),  // NOLINT(cppcoreguidelines-owning-memory): freed by the notify
                        fmt::format("window.velto && window.velto._deliver({}, {});", app::ToLine(Json(name)),
                                    app::ToLine(args))};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if (const glib::GObjectPtr<WebKitWebView> view(
                  static_cast<WebKitWebView*>(g_weak_ref_get(&j->self->view_)));
              view) {
            webkit_web_view_evaluate_javascript(view.get(), j->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

 private:
  GWeakRef view_;
};

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const noexcept { webkit_script_message_reply_unref(r); }
};

// An answer on its way back to the page: sent on the main thread.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  glib::GObjectPtr<JSCValue> value;  // the request, whose script context the answer is made in
  std::string text;

  PendingReply(WebKitScriptMessageReply* r, JSCValue* v)
      : reply(webkit_script_message_reply_ref(r)), value(JSC_VALUE(g_object_ref(v))) {}

  void Send() const {
    const glib::GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value.get()), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), answer.get());
  }
};

struct Shell {
  WindowOptions options;
  GtkApplication* gtk = nullptr;
  app::App* app = nullptr;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<PageEvents> events;
  std::shared_ptr<FolderChooser> chooser;
  app::RpcDispatch shellDispatch;  // main thread: the shell's own methods
  app::RpcDispatch coreDispatch;   // worker threads: the App's operations
  app::CallPool calls;  // the page's calls to the core
  std::vector<guint> signalWatches;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::pair<int, int> centre;  // where the window's top left goes on its screen
  // The last press on the view: a drag the page starts continues it.
  struct {
    GdkDevice* device = nullptr;
    int button = 0;
    double x = 0, y = 0;
    guint32 time = 0;
  } press;
  bool titlebarHeld = false;  // the press held now is on the page's title bar
  double dragDistance = 0;    // how far the pointer has travelled since that press
  // The last press on the title bar, to tell a double click by the desktop's own rules.
  struct {
    double x = 0, y = 0;
    guint32 time = 0;
    bool armed = false;
  } titlebarPress;
};

std::string gtkSetting(const char* name) {
  gchar* raw = nullptr;
  g_object_get(gtk_settings_get_default(), name, &raw, nullptr);
  const glib::GCharPtr owned(raw);
  return raw != nullptr ? raw : "";
}

int gtkIntSetting(const char* name) {
  int value = 0;
  g_object_get(gtk_settings_get_default(), name, &value, nullptr);
  return value;
}

// True when the press just recorded is the second of a double click on the title bar (by the
// desktop's double-click time and distance).
bool isTitlebarDoubleClick(Shell* s) {
  auto& last = s->titlebarPress;
  const auto& now = s->press;
  const int distance = gtkIntSetting("gtk-double-click-distance");
  const bool twice = last.armed && now.time - last.time <= static_cast<guint32>(gtkIntSetting("gtk-double-click-time")) &&
                     std::abs(now.x - last.x) <= distance && std::abs(now.y - last.y) <= distance;
  last = {.x = now.x, .y = now.y, .time = now.time, .armed = !twice};
  return twice;
}

// What the desktop does on a title bar's double click: the display server's own gesture where it
// has one (Wayland), else the gtk-titlebar-double-click setting, as GTK's title bars do. Toggling
// the maximised state leaves a fixed-size window as it is.
void titlebarDoubleClick(Shell* s, GdkToplevel* toplevel) {
  if (gdk_toplevel_titlebar_gesture(toplevel, GDK_TITLEBAR_GESTURE_DOUBLE_CLICK)) return;
  const std::string action = gtkSetting("gtk-titlebar-double-click");
  if (action == "minimize") {
    gtk_window_minimize(s->window);
  } else if (action == "lower") {
    gdk_toplevel_lower(toplevel);
  } else if (action.starts_with("toggle-maximize") && gtk_window_get_resizable(s->window)) {
    if (gtk_window_is_maximized(s->window)) {
      gtk_window_unmaximize(s->window);
    } else {
      gtk_window_maximize(s->window);
    }
  }
}

// Moves the window with the pointer once a press held on the title bar has travelled the desktop's
// drag threshold.
void maybeBeginMove(Shell* s) {
  if (s->window == nullptr || s->press.device == nullptr) return;
  if (s->dragDistance < gtkIntSetting("gtk-dnd-drag-threshold")) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(s->window));
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
  s->titlebarHeld = false;
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), s->press.device, s->press.button, s->press.x, s->press.y,
                          GDK_CURRENT_TIME);
}

// The first screen marked primary, else the first screen; nullptr when there is none.
GdkMonitor* chosenMonitor(GdkDisplay* display) {
  if (display == nullptr) return nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    if (GdkMonitor* primary = gdk_x11_display_get_primary_monitor(display)) return primary;
  }
#endif
  GListModel* monitors = gdk_display_get_monitors(display);
  if (g_list_model_get_n_items(monitors) == 0) return nullptr;
  const glib::GObjectPtr<GdkMonitor> first(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
  return first.get();  // the display's list keeps it
}

// The window's size on its screen; it is centred there where the display server lets an
// application place its window (X11: moved before it is mapped, so it first appears there).
// Wayland leaves placement to the compositor, which offers no call for it.
void applyAdaptiveWindow(Shell* s) {
  GtkWindow* window = s->window;
  GdkMonitor* monitor = chosenMonitor(gtk_widget_get_display(GTK_WIDGET(window)));
  if (monitor == nullptr) {
    gtk_window_set_default_size(window, kInitialWidth, kInitialHeight);
    return;
  }
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const WindowSize size = AdaptiveWindowSize(geometry.width, geometry.height);
  gtk_window_set_default_size(window, size.width, size.height);
  s->centre = {std::max(geometry.x + (geometry.width - size.width) / 2, geometry.x),
               std::max(geometry.y + (geometry.height - size.height) / 2, geometry.y)};
#ifdef GDK_WINDOWING_X11
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                           const auto* sh = static_cast<Shell*>(data);
                           GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
                           if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return;
                           XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), sh->centre.first,
                                       sh->centre.second);
                         }),
                         s);
#endif
  logging::Info("adaptive window: {}x{} (screen {}x{}, 45%/80%)", size.width, size.height, geometry.width,
                geometry.height);
}

bool isWebAddress(std::string_view url) {
  // Interned by GLib: never freed.
  const char* scheme = g_uri_peek_scheme(std::string(url).c_str());
  const std::string_view s = scheme != nullptr ? scheme : "";
  return s == "http" || s == "https" || s == "mailto";
}

// Serves the page's files on the custom scheme.
void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* s = static_cast<Shell*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  Result<PageFile> file = path == kBindingsPath
                              ? Result<PageFile>(PageFile{BindingsScript(s->app->OperationNames()), "text/javascript"})
                              : s->options.files.Load(path);
  if (!file) {
    const glib::GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", file.error().Message().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const std::string type = file->contentType.substr(0, file->contentType.find(';'));
  const glib::BytesPtr bytes(g_bytes_new(file->bytes.data(), file->bytes.size()));
  const glib::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(file->bytes.size()), type.c_str());
}

void replyNow(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  PendingReply p(reply, value);
  p.text = text;
  p.Send();
}

// A call from the page: the shell's own methods at once on this (the main) thread, everything
// else on a worker thread whose answer comes back through the main loop.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "velto: a call is one JSON-RPC request as text");
    return TRUE;
  }
  const glib::GCharPtr raw(jsc_value_to_string(value));
  app::ParsedMessage parsed = app::ParseMessage(raw != nullptr ? raw.get() : "");
  if (parsed.refusal) {
    replyNow(reply, value, app::ToLine(*parsed.refusal));
    return TRUE;
  }
  Json& msg = parsed.message;
  if (msg.is_object() && msg.contains("method") && msg["method"].is_string() &&
      IsShellMethod(msg["method"].get<std::string>())) {
    auto answer = app::AnswerRpc(s->shellDispatch, std::move(msg));
    replyNow(reply, value, answer ? app::ToLine(*answer) : "null");
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, value);
  auto request = std::make_shared<Json>(std::move(msg));
  auto submitted = s->calls.Submit([dispatch = s->coreDispatch, request, pending]() mutable {
    auto answer = app::AnswerRpc(dispatch, std::move(*request));
    pending->text = answer ? app::ToLine(*answer) : "null";
    auto* job = new std::shared_ptr<PendingReply>(std::move(pending));  // NOLINT(cppcoreguidelines-owning-memory)
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::shared_ptr<PendingReply>*>(d))->Send();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer d) { delete static_cast<std::shared_ptr<PendingReply>*>(d); });
  });
  if (!submitted) {
    // Refused unrun: every request in it is answered with the pool's error.
    auto answer = app::AnswerRpc(app::RefusingDispatch(std::move(submitted).error()), std::move(*request));
    replyNow(reply, value, answer ? app::ToLine(*answer) : "null");
  }
  return TRUE;
}

// Navigation stays on the page; web addresses open in the system's browser, anything else is
// refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* s = static_cast<Shell*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      uri.starts_with(std::string(kPageScheme) + ":")) {
    return FALSE;
  }
  if (isWebAddress(uri)) gtk_show_uri(s->window, uri.c_str(), GDK_CURRENT_TIME);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void createWindow(Shell* s) {
  if (s->window != nullptr) return;
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(s->gtk));
  s->window = window;
  gtk_window_set_title(window, kWindowTitle);
  gtk_window_set_decorated(window, FALSE);  // the page draws its own title bar
  gtk_window_set_resizable(window, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(window), kMinWidth, kMinHeight);
  applyAdaptiveWindow(s);

  const glib::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #09090b; }", -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                             GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  const glib::GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  g_signal_connect(manager.get(), "script-message-with-reply-received::velto", G_CALLBACK(onMessage), s);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), kHandlerName, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager.get(),
                                            "web-context", webkit_web_context_get_default(), nullptr));
  const GdkRGBA background{9.0F / 255.0F, 9.0F / 255.0F, 11.0F / 255.0F, 1.0F};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), s);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     logging::Error("shell: the page's process ended (reason={}), reloading", static_cast<int>(reason));
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  GtkGesture* press = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
  g_signal_connect(press, "pressed", G_CALLBACK(+[](GtkGestureClick* g, gint, gdouble x, gdouble y, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     auto* controller = GTK_EVENT_CONTROLLER(g);
                     sh->press.device = gtk_event_controller_get_current_event_device(controller);
                     sh->press.button =
                         static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)));
                     sh->press.x = x;
                     sh->press.y = y;
                     sh->press.time = gtk_event_controller_get_current_event_time(controller);
                     sh->titlebarHeld = false;  // until the page says the press is on its title bar
                   }),
                   s);
  gtk_widget_add_controller(GTK_WIDGET(view), GTK_EVENT_CONTROLLER(press));

  // A press on the title bar moves the window once the pointer has travelled the desktop's drag
  // threshold, as GTK's own title bars do: a move begun at the press itself would take the second
  // press of a double click away from the page.
  GtkGesture* drag = gtk_gesture_drag_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_CAPTURE);
  g_signal_connect(drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag*, gdouble dx, gdouble dy, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     sh->dragDistance = std::hypot(dx, dy);
                     if (sh->titlebarHeld) maybeBeginMove(sh);
                   }),
                   s);
  g_signal_connect(drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, gdouble, gdouble, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     sh->titlebarHeld = false;
                     sh->dragDistance = 0;
                   }),
                   s);
  gtk_widget_add_controller(GTK_WIDGET(view), GTK_EVENT_CONTROLLER(drag));

  gtk_window_set_child(window, GTK_WIDGET(view));
  g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->app->BeforeClose();
                     return FALSE;
                   }),
                   s);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     if (sh->events) sh->hub->Remove(sh->events.get());
                     sh->events.reset();
                     sh->window = nullptr;
                     sh->view = nullptr;
                   }),
                   s);

  s->events = std::make_shared<PageEvents>(view);
  s->hub->Add(s->events);
  s->window = window;
  s->view = view;
  webkit_web_view_load_uri(view, kStartPage);
}

ShellMethods windowMethods(Shell* s) {
  ShellMethods m;
  m.Minimise = [s] {
    if (s->window != nullptr) gtk_window_minimize(s->window);
  };
  m.Quit = [s] { g_application_quit(G_APPLICATION(s->gtk)); };
  m.OpenURL = [s](const std::string& url) -> Result<void> {
    if (!isWebAddress(url)) return Error(fmt::format("only web addresses open in the browser: {}", url));
    gtk_show_uri(s->window, url.c_str(), GDK_CURRENT_TIME);
    return Ok();
  };
  m.CopyText = [s](const std::string& text) -> Result<void> {
    if (s->window == nullptr) return Error("no window");
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(s->window)), text.c_str());
    return Ok();
  };
  m.StartDrag = [s] {
    if (s->window == nullptr || s->press.device == nullptr) return;
    if (isTitlebarDoubleClick(s)) {
      if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(s->window)); surface != nullptr && GDK_IS_TOPLEVEL(surface)) {
        titlebarDoubleClick(s, GDK_TOPLEVEL(surface));
      }
      return;
    }
    s->titlebarHeld = true;
    maybeBeginMove(s);  // the pointer may have travelled while the page answered
  };
  m.DecorationLayout = [] { return gtkSetting("gtk-decoration-layout"); };
  return m;
}

void addAction(Shell* s, const char* name, void (*fn)(GSimpleAction*, GVariant*, gpointer)) {
  const glib::GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
  g_signal_connect(action.get(), "activate", G_CALLBACK(fn), s);
  g_action_map_add_action(G_ACTION_MAP(s->gtk), G_ACTION(action.get()));
}

void onStartup(GApplication*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->app = &s->options.startCore();
  s->hub = std::make_shared<EventHub>();
  s->app->SetEventSink(s->hub);
  s->chooser = std::make_shared<FolderChooser>([s] { return s->window; });
  BindPickDownloadDir(*s->app, s->chooser);
  s->app->services().QuitShell = [gtk = s->gtk] {
    g_main_context_invoke(
        nullptr,
        [](gpointer g) -> gboolean {
          g_application_quit(G_APPLICATION(g));
          return G_SOURCE_REMOVE;
        },
        gtk);
  };
  s->shellDispatch = Dispatch(*s->app, std::make_shared<const ShellMethods>(windowMethods(s)));
  app::App* a = s->app;
  s->coreDispatch = [a](std::string_view method, const Json& params) -> Result<Json> {
    // The shell's own methods touch the window: they run on the main thread only.
    if (IsShellMethod(method)) return Error(app::kUnknownOperation, fmt::format("unknown operation: {}", method));
    return a->Call(method, params);
  };

  // The Help menu's two items of the page's platform, as actions with keys here: both open About.
  auto about = +[](GSimpleAction*, GVariant*, gpointer d) { static_cast<Shell*>(d)->app->Emit(app::kEventAboutOpen); };
  addAction(s, "about", about);
  addAction(s, "check-for-updates", about);
  addAction(s, "quit", +[](GSimpleAction*, GVariant*, gpointer d) {
    g_application_quit(G_APPLICATION(static_cast<Shell*>(d)->gtk));
  });
  const char* aboutKeys[] = {"F1", nullptr};
  const char* quitKeys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(s->gtk, "app.about", aboutKeys);
  gtk_application_set_accels_for_action(s->gtk, "app.quit", quitKeys);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kPageScheme, serveScheme, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  for (int sig : {SIGINT, SIGTERM}) {
    s->signalWatches.push_back(g_unix_signal_add(
        sig,
        [](gpointer g) -> gboolean {
          g_application_quit(G_APPLICATION(g));
          return G_SOURCE_CONTINUE;
        },
        s->gtk));
  }
}

void onShutdown(GApplication*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  for (guint id : s->signalWatches) g_source_remove(id);
  s->signalWatches.clear();
  if (s->window != nullptr) gtk_window_destroy(s->window);
  // A worker waiting for the chooser must not hold up the end.
  if (s->chooser) s->chooser->CancelAll();
  s->calls.Drain();
  if (s->app != nullptr) {
    s->app->services().QuitShell = [] {};
    s->app->SetEventSink(nullptr);
  }
  // Answers and events queued by the last calls: released now rather than left behind.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

WindowSize AdaptiveWindowSize(int screenWidth, int screenHeight) {
  WindowSize size{std::max(screenWidth * 45 / 100, 1080), std::max(screenHeight * 80 / 100, 800)};
  if (screenWidth > 0) size.width = std::min(size.width, screenWidth);
  if (screenHeight > 0) size.height = std::min(size.height, screenHeight);
  return size;
}

int RunWindow(const std::vector<std::string>& links, WindowOptions options) {
  Shell s;
  s.options = std::move(options);
  const glib::GObjectPtr<GtkApplication> gtk(gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN));
  s.gtk = gtk.get();
  g_signal_connect(s.gtk, "startup", G_CALLBACK(onStartup), &s);
  g_signal_connect(s.gtk, "shutdown", G_CALLBACK(onShutdown), &s);
  g_signal_connect(s.gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     createWindow(sh);
                     gtk_window_present(sh->window);
                   }),
                   &s);
  g_signal_connect(s.gtk, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
                     auto* sh = static_cast<Shell*>(data);
                     createWindow(sh);
                     for (gint i = 0; i < n; ++i) {
                       const glib::GCharPtr uri(g_file_get_uri(files[i]));
                       sh->app->handleDeepLink(uri.get());
                     }
                     gtk_window_present(sh->window);
                   }),
                   &s);
  // Only the links reach GApplication: a second start hands them to the running instance.
  std::vector<std::string> args{g_get_prgname() != nullptr ? g_get_prgname() : "velto-monitor"};
  args.insert(args.end(), links.begin(), links.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(s.gtk), static_cast<int>(args.size()), argv.data());
}

}  // namespace velto::shell
