#include "ingest/portal/screencast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::ingest::portal {

struct Cast::Shared {
  ClosedFn onClosed;
  std::atomic<bool> closed{false};
};

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastIface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr int kCallTimeoutMs = 10000;
// Closing is best effort on the way out: a portal that does not answer must not hold up a stop.
constexpr int kCloseTimeoutMs = 2000;
constexpr uint32_t kPersistUntilRevoked = 2;

// Portal response codes of org.freedesktop.portal.Request::Response.
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;

using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::VariantPtr;

std::string messageOf(const GErrorPtr& err) { return err ? err->message : "unknown error"; }

// The session bus as its clients find it, without GLib's fallback of launching a bus of its own
// (dbus-launch) when there is none.
std::optional<std::string> sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') return env;  // NOLINT(concurrency-mt-unsafe)
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {  // NOLINT(concurrency-mt-unsafe)
    const std::string path = std::string(run) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      glib::GCharPtr escaped(g_dbus_address_escape_value(path.c_str()));
      return std::string("unix:path=") + escaped.get();
    }
  }
  return std::nullopt;
}

// A private connection: the process-wide one would end the process when the bus goes away.
Result<GObjectPtr<GDBusConnection>> connectSessionBus(GCancellable* cancellable) {
  const auto address = sessionBusAddress();
  if (!address) return Error(kNoPortal, "no session bus");
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &raw));
  GErrorPtr err(raw);
  if (!conn) return Error::Wrap(kNoPortal, "no session bus: ", Error(messageOf(err)));
  return conn;
}

uint32_t uintOf(GVariant* dict, const char* key) {
  uint32_t v = 0;
  if (dict != nullptr) (void)g_variant_lookup(dict, key, "u", &v);
  return v;
}

Result<Capabilities> readCapabilities(GDBusConnection* conn, int timeoutMs, GCancellable* cancellable) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(conn, kBusName, kObjectPath, "org.freedesktop.DBus.Properties",
                                               "GetAll", g_variant_new("(s)", kScreenCastIface),
                                               G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                               cancellable, &raw));
  GErrorPtr err(raw);
  if (!reply) {
    if (err) g_dbus_error_strip_remote_error(err.get());
    return Error::Wrap(kNoPortal, "screen cast portal: ", Error(messageOf(err)));
  }
  VariantPtr props(g_variant_get_child_value(reply.get(), 0));
  Capabilities caps;
  caps.Version = uintOf(props.get(), "version");
  caps.SourceTypes = uintOf(props.get(), "AvailableSourceTypes");
  caps.CursorModes = uintOf(props.get(), "AvailableCursorModes");
  if (caps.Version == 0) return Error::Wrap(kNoPortal, "screen cast portal: ", Error("no version"));
  return caps;
}

// One signal subscription, dropped with its owner.
class Subscription {
 public:
  Subscription(GDBusConnection* conn, guint id) : conn_(conn), id_(id) {}
  Subscription(Subscription&& o) noexcept : conn_(o.conn_), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(conn_, id_);
  }

 private:
  GDBusConnection* conn_;
  guint id_;
};

struct Opened {
  Stream stream;
  Fd fd;
  std::string token;
};

// The exchange with the portal, on the portal thread only. The portal answers each call twice: the
// method returns the path of a Request object at once, and that object's Response signal carries
// the outcome later (after the user has used the picker). The signal is subscribed before the call
// on the path the portal will use, so that a quick answer is not missed.
class Exchange {
 public:
  Exchange(GMainContext* ctx, GCancellable* cancellable, std::stop_token stop, Cast::Shared& shared)
      : ctx_(ctx), cancellable_(cancellable), stop_(std::move(stop)), shared_(shared) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    closedSub_.reset();
    if (nameWatch_ != 0) g_bus_unwatch_name(nameWatch_);
    if (conn_) {
      g_signal_handlers_disconnect_by_data(conn_.get(), this);
      (void)g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
    }
  }

  Result<Opened> Open(const Options& options) {
    auto conn = connectSessionBus(cancellable_);
    if (!conn) return std::move(conn).error();
    conn_ = std::move(*conn);
    auto caps = readCapabilities(conn_.get(), kCallTimeoutMs, cancellable_);
    if (!caps) return std::move(caps).error();
    // ":1.42" becomes "1_42" in the paths of this client's requests and sessions.
    std::string sender = g_dbus_connection_get_unique_name(conn_.get()) + 1;
    for (char& c : sender) c = c == '.' ? '_' : c;
    sender_ = std::move(sender);
    g_signal_connect(conn_.get(), "closed", G_CALLBACK(onConnectionClosed), this);
    nameWatch_ = g_bus_watch_name_on_connection(conn_.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                onPortalVanished, this, nullptr);

    if (auto s = createSession(); !s) return std::move(s).error();
    if (auto s = selectSources(options, *caps); !s) return std::move(s).error();
    auto stream = start();
    if (!stream) return std::move(stream).error();
    auto fd = openRemote();
    if (!fd) return std::move(fd).error();
    logging::Info("portal: cast started node={} type={} restored={}", stream->stream.NodeId, stream->stream.SourceType,
                  !options.RestoreToken.empty() && caps->Version >= 4);
    stream->fd = std::move(*fd);
    return stream;
  }

  // Serves the session's signals until the owner stops the cast.
  void Serve() {
    while (!stop_.stop_requested()) g_main_context_iteration(ctx_, TRUE);
  }

  // Closes the session unless the desktop already did.
  void Close() {
    if (!sessionOpen_ || !conn_) return;
    sessionOpen_ = false;
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(conn_.get(), kBusName, session_.c_str(), kSessionIface, "Close",
                                                 nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, nullptr,
                                                 &raw));
    GErrorPtr err(raw);
    if (!reply) logging::Debug("portal: session close: {}", messageOf(err));
  }

 private:
  struct Answer {
    uint32_t code = 2;
    VariantPtr results;
  };

  std::string nextToken() { return fmt::format("velto{}", ++tokens_); }
  std::string requestPath(const std::string& token) const {
    return fmt::format("{}/request/{}/{}", kObjectPath, sender_, token);
  }

  // Calls a method that answers through a Request; params is a floating tuple whose options carry
  // the handle_token `token`. The answer, or an error when the call fails, the wait is cancelled,
  // or the session ends meanwhile.
  Result<Answer> request(const char* method, GVariant* params, const std::string& token) {
    awaited_ = requestPath(token);
    answer_.reset();
    std::optional<Subscription> sub;
    sub.emplace(conn_.get(), subscribeResponse(awaited_));
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(conn_.get(), kBusName, kObjectPath, kScreenCastIface, method, params,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 cancellable_, &raw));
    GErrorPtr err(raw);
    if (!reply) {
      if (stop_.stop_requested()) {
        // The portal may have taken the call and opened its dialog before the answer came.
        closeRequest();
        return Error(kCancelled, kCancelledText);
      }
      if (err) g_dbus_error_strip_remote_error(err.get());
      return Error::Wrap(fmt::format("screen cast portal: {}: ", method), Error(messageOf(err)));
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    if (awaited_ != handle) {
      // Portals older than handle_token choose the path themselves.
      awaited_ = handle;
      sub.reset();
      sub.emplace(conn_.get(), subscribeResponse(awaited_));
    }
    while (!answer_ && !stop_.stop_requested() && !shared_.closed.load()) g_main_context_iteration(ctx_, TRUE);
    if (!answer_) {
      if (!shared_.closed.load()) closeRequest();
      if (stop_.stop_requested()) return Error(kCancelled, kCancelledText);
      return Error::WrapWith(kRefusedText, Error(kRefused, fmt::format("screen cast portal: {}: session closed", method)));
    }
    Answer a = std::move(*answer_);
    answer_.reset();
    if (a.code == kResponseSuccess) return a;
    logging::Info("portal: {} answered response={}", method, a.code);
    if (a.code == kResponseCancelled) return Error(kCancelled, kCancelledText);
    return Error::WrapWith(kRefusedText, Error(kRefused, fmt::format("screen cast portal: {}: response {}", method, a.code)));
  }

  // Dismisses the picker of the request being waited for.
  void closeRequest() {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(conn_.get(), kBusName, awaited_.c_str(), kRequestIface, "Close",
                                                 nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, nullptr,
                                                 &raw));
    GErrorPtr err(raw);
    if (!reply) logging::Debug("portal: request close: {}", messageOf(err));
  }

  guint subscribeResponse(const std::string& path) {
    return g_dbus_connection_signal_subscribe(conn_.get(), kBusName, kRequestIface, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, onResponse, this, nullptr);
  }

  Status createSession() {
    const std::string token = nextToken();
    const std::string sessionToken = nextToken();
    session_ = fmt::format("{}/session/{}/{}", kObjectPath, sender_, sessionToken);
    watchSession();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    auto answer = request("CreateSession", g_variant_new("(a{sv})", &opts), token);
    if (!answer) return std::move(answer).error();
    sessionOpen_ = true;
    // Documented as an object path; portals have sent it as a string.
    const gchar* handle = nullptr;
    if (g_variant_lookup(answer->results.get(), "session_handle", "&o", &handle) ||
        g_variant_lookup(answer->results.get(), "session_handle", "&s", &handle)) {
      if (session_ != handle && g_variant_is_object_path(handle)) {
        session_ = handle;
        watchSession();
      }
    }
    return Ok();
  }

  void watchSession() {
    closedSub_.reset();
    closedSub_.emplace(conn_.get(), g_dbus_connection_signal_subscribe(
                                        conn_.get(), kBusName, kSessionIface, "Closed", session_.c_str(), nullptr,
                                        G_DBUS_SIGNAL_FLAGS_NONE, onSessionClosed, this, nullptr));
  }

  Status selectSources(const Options& options, const Capabilities& caps) {
    uint32_t types = options.Types & caps.SourceTypes;
    if (types == 0) types = caps.SourceTypes & (kMonitor | kWindow);
    if (types == 0) return Error::WrapWith(kRefusedText, Error(kRefused, "screen cast portal: no window or monitor sources"));
    const std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(types));
    g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // A mode the portal does not list closes the session, so only a listed one is asked for.
    const uint32_t cursor = options.Pointer ? kCursorEmbedded : kCursorHidden;
    if (caps.Version >= 2 && (caps.CursorModes & cursor) != 0) {
      g_variant_builder_add(&opts, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
    }
    if (caps.Version >= 4) {
      g_variant_builder_add(&opts, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!options.RestoreToken.empty()) {
        g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(options.RestoreToken.c_str()));
      }
    }
    auto answer = request("SelectSources", g_variant_new("(oa{sv})", session_.c_str(), &opts), token);
    if (!answer) return std::move(answer).error();
    return Ok();
  }

  Result<Opened> start() {
    const std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto answer = request("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &opts), token);
    if (!answer) return std::move(answer).error();
    Opened opened;
    VariantPtr streams(g_variant_lookup_value(answer->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      return Error::WrapWith(kRefusedText, Error(kRefused, "screen cast portal: Start: no stream"));
    }
    VariantPtr props;
    {
      GVariant* rawProps = nullptr;
      g_variant_get_child(streams.get(), 0, "(u@a{sv})", &opened.stream.NodeId, &rawProps);
      props.reset(rawProps);
    }
    opened.stream.SourceType = uintOf(props.get(), "source_type");
    gint32 w = 0, h = 0;
    if (g_variant_lookup(props.get(), "size", "(ii)", &w, &h)) {
      opened.stream.Width = w;
      opened.stream.Height = h;
    }
    const gchar* restore = nullptr;
    if (g_variant_lookup(answer->results.get(), "restore_token", "&s", &restore)) opened.token = restore;
    return opened;
  }

  Result<Fd> openRemote() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* rawList = nullptr;
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        conn_.get(), kBusName, kObjectPath, kScreenCastIface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), &opts), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &rawList, cancellable_, &raw));
    GObjectPtr<GUnixFDList> list(rawList);
    GErrorPtr err(raw);
    if (!reply) {
      if (stop_.stop_requested()) return Error(kCancelled, kCancelledText);
      if (err) g_dbus_error_strip_remote_error(err.get());
      return Error::Wrap("screen cast portal: OpenPipeWireRemote: ", Error(messageOf(err)));
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The list keeps its own descriptor (closed with the list); this is a duplicate of it.
    const int fd = list ? g_unix_fd_list_get(list.get(), index, &raw) : -1;
    err.reset(raw);
    if (fd < 0) return Error::Wrap("screen cast portal: OpenPipeWireRemote: ", Error(messageOf(err)));
    return Fd(fd);
  }

  void desktopClosed(const char* why) {
    if (shared_.closed.exchange(true)) return;
    sessionOpen_ = false;
    logging::Info("portal: cast ended by the desktop reason={}", why);
    // Before Start has returned, the waiting request reports it instead.
    if (opened_ && shared_.onClosed) shared_.onClosed(kClosedText);
  }

 public:
  // Set once Open has handed the cast to its owner.
  void MarkOpened() { opened_ = true; }

 private:
  static void onResponse(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* path, const gchar* /*iface*/,
                         const gchar* /*signal*/, GVariant* params, gpointer self) {
    auto* x = static_cast<Exchange*>(self);
    if (x->awaited_ != path || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    Answer a;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &a.code, &results);
    a.results.reset(results);
    x->answer_ = std::move(a);
  }
  static void onSessionClosed(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                              const gchar* /*iface*/, const gchar* /*signal*/, GVariant* /*params*/, gpointer self) {
    static_cast<Exchange*>(self)->desktopClosed("closed");
  }
  static void onPortalVanished(GDBusConnection* /*conn*/, const gchar* /*name*/, gpointer self) {
    auto* x = static_cast<Exchange*>(self);
    if (x->sessionOpen_) x->desktopClosed("portal gone");
  }
  static void onConnectionClosed(GDBusConnection* /*conn*/, gboolean /*peerVanished*/, GError* /*err*/, gpointer self) {
    auto* x = static_cast<Exchange*>(self);
    if (x->sessionOpen_) x->desktopClosed("bus gone");
  }

  GMainContext* ctx_;
  GCancellable* cancellable_;
  std::stop_token stop_;
  Cast::Shared& shared_;
  GObjectPtr<GDBusConnection> conn_;
  std::string sender_;
  std::string session_;
  bool sessionOpen_ = false;
  bool opened_ = false;
  int tokens_ = 0;
  guint nameWatch_ = 0;
  std::string awaited_;
  std::optional<Answer> answer_;
  std::optional<Subscription> closedSub_;
};

void run(const std::stop_token& stop, const Options& options, Cast::Shared& shared,
         std::promise<Result<Opened>>& opened) {
  pthread_setname_np(pthread_self(), "portal");
  glib::ContextPtr ctx(g_main_context_new());
  g_main_context_push_thread_default(ctx.get());
  {
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    std::stop_callback wake(stop, [&] {
      g_cancellable_cancel(cancellable.get());
      g_main_context_wakeup(ctx.get());
    });
    Exchange exchange(ctx.get(), cancellable.get(), stop, shared);
    auto result = exchange.Open(options);
    // Whatever a stop interrupted, the caller asked for it.
    if (!result.ok() && stop.stop_requested() && !result.error().Is(kCancelled)) result = Error(kCancelled, kCancelledText);
    const bool ok = result.ok();
    if (ok) exchange.MarkOpened();
    opened.set_value(std::move(result));
    if (ok) exchange.Serve();
    exchange.Close();
  }
  // Signal subscriptions release their data from this context: let them before it goes.
  while (g_main_context_iteration(ctx.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(ctx.get());
}

}  // namespace

Result<Capabilities> Probe(std::chrono::milliseconds timeout) {
  auto conn = connectSessionBus(nullptr);
  if (!conn) return std::move(conn).error();
  auto caps = readCapabilities(conn->get(), static_cast<int>(timeout.count()), nullptr);
  (void)g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
  return caps;
}

Cast::~Cast() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool Cast::Closed() const { return shared_ && shared_->closed.load(); }

std::string Cast::SourceLaunch(const std::string& name, int64_t fps) const {
  // The compositor sends a picture only when it changes (its stream's rate is variable): the last
  // one is sent again after a frame period without a new one, and videorate puts the pictures on
  // the session's fixed rate. Buffers carry no time of their own.
  fps = fps > 0 ? fps : 30;
  return fmt::format(
      "pipewiresrc name={} fd={} path={} do-timestamp=true keepalive-time={} ! videorate ! "
      "video/x-raw,framerate={}/1 ",
      name, fd_.get(), stream_.NodeId, 1000 / fps, fps);
}

Result<std::unique_ptr<Cast>> Start(const Options& options, Cast::ClosedFn onClosed, std::stop_token cancel) {
  std::unique_ptr<Cast> cast(new Cast());
  cast->shared_ = std::make_shared<Cast::Shared>();
  cast->shared_->onClosed = std::move(onClosed);
  std::promise<Result<Opened>> promise;
  auto future = promise.get_future();
  cast->thread_ = std::jthread([shared = cast->shared_, options, promise = std::move(promise)](
                                   const std::stop_token& stop) mutable { run(stop, options, *shared, promise); });
  {
    std::stop_callback relay(cancel, [&cast] { cast->thread_.request_stop(); });
    auto opened = future.get();
    if (!opened) return std::move(opened).error();
    cast->stream_ = opened->stream;
    cast->fd_ = std::move(opened->fd);
    cast->token_ = std::move(opened->token);
  }
  return cast;
}

}  // namespace velto::ingest::portal
