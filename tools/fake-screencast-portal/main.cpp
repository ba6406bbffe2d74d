// fake-screencast-portal: a desktop's ScreenCast portal for tests, on the session bus as
// org.freedesktop.portal.Desktop with the real interface, Request and Session objects. Its
// "picker" chooses the one PipeWire node it was given, and its remote descriptor is a socket
// connected to the given PipeWire daemon, as a real portal's is.
//
// Standard input takes commands, one a line:
//   picker accept|cancel|fail|hold   what the pickers from now on do (hold: never answer)
//   caps VERSION SOURCETYPES CURSORMODES   the interface version and masks from now on
//   close                            the desktop ends every open session (Session::Closed)
//   mark TEXT                        records TEXT (a test's barrier between earlier records and its own)
// Standard output records what clients asked, one line each:
//   ready
//   select types=U cursor=U|- persist=U restore=TOKEN|-
//   picker shown | picker restored
//   start node=N token=TOKEN|-  |  start response=U
//   remote | request closed | session closed by client | session closed by portal
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"
#include "glib/options.h"
#include "glib/ptr.h"

namespace glib = velto::glib;

namespace {

// GDBus checks incoming calls against this description before a handler runs, so the g_variant_get
// format in each handler has to match the "in" arguments here. Changing an argument type means
// changing both places. The Request and Session interfaces are looked up by name each time such an
// object is exported.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Path of the portal object itself, and the prefix under which openRequest and createSession build
// their object paths.
constexpr const char* kRoot = "/org/freedesktop/portal/desktop";

// The flush matters because standard output to a pipe is block buffered: without it a test waiting
// for a line would not see it until the buffer filled or the process ended.
void record(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What is remembered about one session between its calls. createSession makes it, selectSources
// fills in the choices, start reads them and sets started, and openRemote refuses to work until
// started is set. dropSession erases it, whichever side ends it.
struct Session {
  // The bus name of the client that made the session. It is compared with the sender of later
  // calls and is the destination of the Closed signal.
  std::string owner;
  // Registration id from GDBus, needed to take the object off the bus again.
  guint id = 0;
  bool selected = false;
  bool started = false;
  uint32_t types = 0;
  // Any value but 0 makes start hand out a restore token, provided the interface version is at
  // least 4.
  uint32_t persist = 0;
  // Token the client gave to SelectSources; empty when it gave none, which start treats as nothing
  // to restore.
  std::string restore;
};

// A call still waiting for its Response. It lives from openRequest until respond answers it or the
// client calls Close, and with a "hold" picker it stays until that Close.
struct Request {
  std::string owner;
  guint id = 0;
};

// State shared by the D-Bus handlers, the idle callbacks and the command reader. They run on the
// one main loop, so nothing here is locked; moving a handler to another thread would change that.
struct Portal {
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::string pipewireSocket;
  uint32_t node = 0;
  uint32_t version = 4;
  uint32_t sourceTypes = 3;
  uint32_t cursorModes = 3;
  // Compared as text in start: "hold", "cancel" and "fail" are special, and another word behaves
  // like "accept".
  std::string picker = "accept";
  std::map<std::string, Session> sessions;   // by path
  std::map<std::string, Request> requests;   // by path
  std::map<std::string, uint32_t> tokens;    // restore token -> node, each usable once
  // One counter for both made-up handle tokens and restore tokens, so a number is not used twice
  // in one run.
  int serial = 0;
  GMainLoop* loop = nullptr;
};

Portal g;

// Turns a unique bus name into one path element, since ':' and '.' may not appear in an object
// path: ":1.42" becomes "1_42". Clients work out the request path by the same rule, so they can
// subscribe to Response before calling.
std::string pathElement(const char* sender) {
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : s) c = c == '.' ? '_' : c;
  return s;
}

// Uses the client's own token if the options hold a string under key, else makes one from the
// counter. A first CreateSession without tokens gets "t1" for its session and "t2" for its
// request.
std::string tokenOf(GVariant* options, const char* key) {
  const gchar* t = nullptr;
  if (g_variant_lookup(options, key, "&s", &t)) return t;
  return fmt::format("t{}", ++g.serial);
}

// Sends the signal to one client rather than broadcasting it. A floating params is consumed by the
// call, so callers pass a fresh g_variant_new and do not free it.
void emit(const std::string& to, const std::string& path, const char* iface, const char* signal, GVariant* params) {
  g_dbus_connection_emit_signal(g.conn, to.c_str(), path.c_str(), iface, signal, params, nullptr);
}

// Unknown paths are ignored, so a request that was closed by the client and one that was answered
// can both end here without a check by the caller.
void dropRequest(const std::string& path) {
  auto it = g.requests.find(path);
  if (it == g.requests.end()) return;
  g_dbus_connection_unregister_object(g.conn, it->second.id);
  g.requests.erase(it);
}

// Answers a request (unless it was closed meanwhile) and removes its object.
void respond(const std::string& path, uint32_t code, GVariant* results) {
  // The client may have called Close while the answer sat in the idle queue. The request is then
  // gone from the map and no Response is sent.
  auto it = g.requests.find(path);
  if (it == g.requests.end()) {
    if (results != nullptr) g_variant_unref(g_variant_ref_sink(results));
    return;
  }
  if (results == nullptr) results = g_variant_new("a{sv}", nullptr);
  // The signal goes out before dropRequest erases the entry, because the owner's name is read from
  // that entry.
  emit(it->second.owner, path, "org.freedesktop.portal.Request", "Response", g_variant_new("(u@a{sv})", code, results));
  dropRequest(path);
}

// Ends a session for either side. Only an end by the portal sends Closed; a client that called
// Close itself gets just the method reply.
void dropSession(const std::string& path, bool byPortal) {
  auto it = g.sessions.find(path);
  if (it == g.sessions.end()) return;
  if (byPortal) {
    emit(it->second.owner, path, "org.freedesktop.portal.Session", "Closed", g_variant_new("(a{sv})", nullptr));
  }
  g_dbus_connection_unregister_object(g.conn, it->second.id);
  // path may refer to the map's own key, as it does for the "close" command, so it must not be
  // read after this erase.
  g.sessions.erase(it);
  record(byPortal ? "session closed by portal" : "session closed by client");
}

// Handles Close on both kinds of exported object and tells them apart by interface name. The null
// return value is an empty reply, which is what Close declares.
void onObjectCall(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* path, const gchar* iface,
                  const gchar* method, GVariant* /*params*/, GDBusMethodInvocation* inv, gpointer /*data*/) {
  const std::string p = path;
  if (std::strcmp(iface, "org.freedesktop.portal.Request") == 0 && std::strcmp(method, "Close") == 0) {
    if (g.requests.contains(p)) record("request closed");
    dropRequest(p);
  } else if (std::strcmp(iface, "org.freedesktop.portal.Session") == 0 && std::strcmp(method, "Close") == 0) {
    dropSession(p, false);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Of the two interfaces behind this table only Session declares a property, its version, so the
// name need not be looked at.
GVariant* onObjectProperty(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                           const gchar* /*iface*/, const gchar* /*prop*/, GError** /*err*/, gpointer /*data*/) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kObjectVTable = {onObjectCall, onObjectProperty, nullptr, {}};

// Exports a Request object for the caller and returns its path through the invocation.
std::string openRequest(GDBusMethodInvocation* inv, GVariant* options) {
  const char* sender = g_dbus_method_invocation_get_sender(inv);
  const std::string path =
      fmt::format("{}/request/{}/{}", kRoot, pathElement(sender), tokenOf(options, "handle_token"));
  // The object is exported before the reply goes out, so a client can call Close as soon as it has
  // the path.
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(g.info, "org.freedesktop.portal.Request");
  const guint id = g_dbus_connection_register_object(g.conn, path.c_str(), iface, &kObjectVTable, nullptr, nullptr, nullptr);
  g.requests[path] = Request{sender, id};
  // Replying gives up the invocation, and strings borrowed from it, such as sender, may go with
  // it. That is why the owner is stored first, and why callers must not use inv after openRequest.
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  return path;
}

// Responses go out after the method's reply, as a picker's would.
void respondLater(const std::string& path, uint32_t code, GVariant* results) {
  struct Later {
    std::string path;
    uint32_t code;
    GVariant* results;
  };
  // A variant fresh from a builder is floating and has no owner. Sinking it gives Later a
  // reference that lasts until the idle callback runs.
  auto* later = new Later{path, code, results != nullptr ? g_variant_ref_sink(results) : nullptr};  // NOLINT
  g_idle_add_once(
      [](gpointer data) {
        std::unique_ptr<Later> l(static_cast<Later*>(data));
        respond(l->path, l->code, l->results != nullptr ? g_variant_ref(l->results) : nullptr);
        if (l->results != nullptr) g_variant_unref(l->results);
      },
      later);
}

// Finds the session for a call by its owner. On null the error reply has already been sent, so
// callers must return without answering again. The pointer goes into the map and stays valid until
// that session is erased; adding other sessions does not move it.
Session* ownedSession(GDBusMethodInvocation* inv, const char* path) {
  auto it = g.sessions.find(path);
  // An unknown path and another client's session get the same error.
  if (it == g.sessions.end() || it->second.owner != g_dbus_method_invocation_get_sender(inv)) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.InvalidArgument", "Invalid session");
    return nullptr;
  }
  return &it->second;
}

void createSession(GDBusMethodInvocation* inv, GVariant* params) {
  GVariant* options = nullptr;
  g_variant_get(params, "(@a{sv})", &options);
  // The "@a{sv}" format hands over a reference of our own. It keeps options, and strings borrowed
  // from it, alive after openRequest has used up the invocation.
  glib::VariantPtr opts(options);
  const char* sender = g_dbus_method_invocation_get_sender(inv);
  const std::string session =
      fmt::format("{}/session/{}/{}", kRoot, pathElement(sender), tokenOf(options, "session_handle_token"));
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(g.info, "org.freedesktop.portal.Session");
  const guint id = g_dbus_connection_register_object(g.conn, session.c_str(), iface, &kObjectVTable, nullptr, nullptr, nullptr);
  Session s;
  s.owner = sender;
  s.id = id;
  // The session is stored and exported before the client learns its handle from the Response, so a
  // SelectSources sent right after that Response finds it.
  g.sessions[session] = std::move(s);
  const std::string request = openRequest(inv, options);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_object_path(session.c_str()));
  respondLater(request, 0, g_variant_builder_end(&results));
}

void selectSources(GDBusMethodInvocation* inv, GVariant* params) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  glib::VariantPtr opts(options);
  Session* s = ownedSession(inv, path);
  if (s == nullptr) return;
  // path is borrowed from the call's parameters, which may be freed once openRequest replies, and
  // dropSession still needs it after that.
  const std::string sessionPath = path;
  // Defaults for options the client leaves out; a failed lookup leaves its variable unchanged.
  // Without "types" the record shows types=1, and without "cursor_mode" it shows cursor=- rather
  // than 0.
  uint32_t types = 1, cursor = 0, persist = 0;
  const bool hasCursor = g_variant_lookup(options, "cursor_mode", "u", &cursor);
  (void)g_variant_lookup(options, "types", "u", &types);
  (void)g_variant_lookup(options, "persist_mode", "u", &persist);
  const gchar* restore = nullptr;
  (void)g_variant_lookup(options, "restore_token", "&s", &restore);
  // Written before the checks below, so a refused selection is recorded too.
  record(fmt::format("select types={} cursor={} persist={} restore={}", types, hasCursor ? std::to_string(cursor) : "-",
                     persist, restore != nullptr ? restore : "-"));
  const std::string request = openRequest(inv, options);
  // A mode the portal does not offer, or a second selection, closes the session.
  if ((hasCursor && (cursor & g.cursorModes) == 0) || s->selected) {
    // The Response waits for the main loop to go idle while dropSession signals at once, so Closed
    // is sent before the Response with code 2. As an example, cursor_mode 4 with the mask 3 gives
    // 4 & 3 = 0 and ends here.
    respondLater(request, 2, nullptr);
    dropSession(sessionPath, true);
    return;
  }
  s->selected = true;
  s->types = types;
  s->persist = persist;
  s->restore = restore != nullptr ? restore : "";
  respondLater(request, 0, nullptr);
}

// Plays the picker. A known restore token skips it; otherwise the current picker mode decides
// between no answer, an error code and success. Success yields one stream with the chosen node
// and, where the client asked to persist, a new token.
void start(GDBusMethodInvocation* inv, GVariant* params) {
  const gchar* path = nullptr;
  const gchar* parent = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&s@a{sv})", &path, &parent, &options);
  glib::VariantPtr opts(options);
  Session* s = ownedSession(inv, path);
  if (s == nullptr) return;
  const std::string request = openRequest(inv, options);
  uint32_t node = g.node;
  bool restored = false;
  // A match takes precedence over the picker mode, so a restored start succeeds even under
  // "cancel" or "hold". The node is the one saved with the token, and erasing the entry makes a
  // second use show the picker.
  if (auto it = g.tokens.find(s->restore); !s->restore.empty() && it != g.tokens.end()) {
    node = it->second;
    g.tokens.erase(it);
    restored = true;
    record("picker restored");
  } else {
    record("picker shown");
    // The request stays exported and unanswered, so the client can still close it.
    if (g.picker == "hold") return;
    const uint32_t code = g.picker == "cancel" ? 1 : g.picker == "fail" ? 2 : 0;
    if (code != 0) {
      record(fmt::format("start response={}", code));
      respondLater(request, code, nullptr);
      return;
    }
  }
  (void)restored;
  s->started = true;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // If bit 2 was among the requested types the stream reports 2, otherwise 1: types=3 gives 2 and
  // types=1 gives 1.
  g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32((s->types & 2) != 0 ? 2 : 1));
  g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 320, 240));
  g_variant_builder_add(&props, "{sv}", "id", g_variant_new_string("0"));
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  g_variant_builder_add(&streams, "(u@a{sv})", node, g_variant_builder_end(&props));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  std::string token;
  // The version is read at this moment, so a "caps" command that lowers it below 4 stops tokens
  // from then on. A restored session that persists gets a fresh token in place of the one just
  // used up.
  if (s->persist != 0 && g.version >= 4) {
    token = fmt::format("token-{}-{}", ::getpid(), ++g.serial);
    g.tokens[token] = node;
    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  }
  record(fmt::format("start node={} token={}", node, token.empty() ? "-" : token));
  respondLater(request, 0, g_variant_builder_end(&results));
}

// Opens a new connection to the PipeWire socket and passes it to the client. A session that has
// not been through a successful Start gets an error, as does a failed connect.
void openRemote(GDBusMethodInvocation* inv, GVariant* params) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  glib::VariantPtr opts(options);
  Session* s = ownedSession(inv, path);
  if (s == nullptr) return;
  if (!s->started) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "Session not started");
    return;
  }
  velto::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g.pipewireSocket.c_str());
  if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {  // NOLINT
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "No PipeWire");
    return;
  }
  glib::GObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
  // The list duplicates the descriptor, so sock keeps its own copy. The "h" value in the reply is
  // this index into the list, not a descriptor number.
  const int index = g_unix_fd_list_append(list.get(), sock.get(), nullptr);
  record("remote");
  g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list.get());
}

void onPortalCall(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/, const gchar* /*iface*/,
                  const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer /*data*/) {
  const std::string m = method;
  if (m == "CreateSession") {
    createSession(inv, params);
  } else if (m == "SelectSources") {
    selectSources(inv, params);
  } else if (m == "Start") {
    start(inv, params);
  } else if (m == "OpenPipeWireRemote") {
    openRemote(inv, params);
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* onPortalProperty(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                           const gchar* /*iface*/, const gchar* prop, GError** /*err*/, gpointer /*data*/) {
  const std::string p = prop;
  if (p == "AvailableSourceTypes") return g_variant_new_uint32(g.sourceTypes);
  if (p == "AvailableCursorModes") return g_variant_new_uint32(g.cursorModes);
  // GDBus passes on only properties named in kXml, so what is left here is "version".
  return g_variant_new_uint32(g.version);
}

const GDBusInterfaceVTable kPortalVTable = {onPortalCall, onPortalProperty, nullptr, {}};

gboolean onCommand(GIOChannel* channel, GIOCondition /*cond*/, gpointer /*data*/) {
  gchar* raw = nullptr;
  gsize len = 0;
  // End of input counts like a read error: closing the standard input pipe stops the portal, so it
  // does not outlive a test that went away.
  if (g_io_channel_read_line(channel, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(g.loop);
    return G_SOURCE_REMOVE;
  }
  glib::GCharPtr line(raw);
  // g_strstrip trims in place and returns a pointer into the same buffer, so line still owns the
  // memory while cmd is a copy.
  std::string cmd = g_strstrip(line.get());
  if (cmd.starts_with("picker ")) {
    // Takes effect for the next Start; a request already held or queued is not changed.
    g.picker = cmd.substr(7);
  } else if (cmd.starts_with("caps ")) {
    (void)std::sscanf(cmd.c_str(), "caps %u %u %u", &g.version, &g.sourceTypes, &g.cursorModes);
  } else if (cmd.starts_with("mark ")) {
    // Printed from the same loop that prints the other records, so it falls after the records of
    // calls already handled.
    record(cmd.substr(5));
  } else if (cmd == "close") {
    while (!g.sessions.empty()) dropSession(g.sessions.begin()->first, true);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gchar* socketPath = nullptr;
  gint node = 0, version = 4, sourceTypes = 3, cursorModes = 3;
  GOptionEntry entries[] = {
      {"pipewire-socket", 0, 0, G_OPTION_ARG_FILENAME, &socketPath, "PipeWire socket the remote connects to", "PATH"},
      {"node", 0, 0, G_OPTION_ARG_INT, &node, "PipeWire node the picker chooses", "ID"},
      {"version", 0, 0, G_OPTION_ARG_INT, &version, "Interface version (4)", "N"},
      {"source-types", 0, 0, G_OPTION_ARG_INT, &sourceTypes, "AvailableSourceTypes (3)", "MASK"},
      {"cursor-modes", 0, 0, G_OPTION_ARG_INT, &cursorModes, "AvailableCursorModes (3)", "MASK"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  const glib::OptionContextPtr ctx(g_option_context_new(nullptr));
  g_option_context_set_summary(ctx.get(), "A desktop's ScreenCast portal for tests, on the session bus.");
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);
  if (!glib::ParseCommandLine(ctx.get(), argc, argv)) return glib::kUsageExit;
  // Takes over the string GOption allocated, so it is freed on the usage-error path as well.
  const glib::GCharPtr socketOwner(socketPath);
  if (socketPath == nullptr || node <= 0) return glib::UsageError("--pipewire-socket and --node are needed");
  g.pipewireSocket = socketPath;
  g.node = static_cast<uint32_t>(node);
  g.version = static_cast<uint32_t>(version);
  g.sourceTypes = static_cast<uint32_t>(sourceTypes);
  g.cursorModes = static_cast<uint32_t>(cursorModes);

  GError* raw = nullptr;
  glib::GObjectPtr<GDBusConnection> conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // raw is wrapped after the call because the call is what fills it in.
  glib::GErrorPtr err(raw);
  if (!conn) {
    std::fprintf(stderr, "fake-screencast-portal: no session bus: %s\n", err ? err->message : "unknown");
    return 1;
  }
  g.conn = conn.get();
  g.info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The object is on the bus before the name is requested, so a client that sees the name appear
  // can call it straight away.
  g_dbus_connection_register_object(g.conn, kRoot,
                                    g_dbus_node_info_lookup_interface(g.info, "org.freedesktop.portal.ScreenCast"),
                                    &kPortalVTable, nullptr, nullptr, nullptr);
  glib::LoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // The name-lost callback, the command reader and the signal handlers quit through this pointer,
  // so it has to be set before they are installed.
  g.loop = loop.get();
  g_bus_own_name_on_connection(
      g.conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) { record("ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        // With DO_NOT_QUEUE this also runs when another process already has the name, so the
        // program stops rather than waiting for its turn.
        std::fputs("fake-screencast-portal: lost the portal's name\n", stderr);
        g_main_loop_quit(g.loop);
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onCommand, nullptr);
  // The watch keeps its own reference to the channel.
  g_io_channel_unref(in);
  // GLib runs this from the main loop, not inside the signal handler, so calling g_main_loop_quit
  // here is allowed.
  g_unix_signal_add(SIGTERM, [](gpointer) { g_main_loop_quit(g.loop); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGINT, [](gpointer) { g_main_loop_quit(g.loop); return G_SOURCE_REMOVE; }, nullptr);
  g_main_loop_run(g.loop);
  g_dbus_node_info_unref(g.info);
  return 0;
}
