#include "shell/browser.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::shell {
namespace {

constexpr std::string_view kCookieName = "velto_token";

using glib::ContextPtr;
using glib::GObjectPtr;

// Compares without an early exit, so the answer's timing says nothing about the token.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of one cookie in a Cookie header ("a=1; b=2").
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && TrimSpace(pair.substr(0, eq)) == name) return TrimSpace(pair.substr(eq + 1));
  }
  return {};
}

// The value of a query parameter, undecoded (a token is plain hex).
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

void respond(SoupServerMessage* msg, guint status, std::string_view type, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, std::string(type).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

// A text queued for one WebSocket, sent on the server's thread.
struct Outgoing {
  GObjectPtr<SoupWebsocketConnection> conn;
  std::string text;
};

gboolean sendOnServerThread(gpointer data) {
  auto* out = static_cast<Outgoing*>(data);
  if (soup_websocket_connection_get_state(out->conn.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_send_text(out->conn.get(), out->text.c_str());
  }
  return G_SOURCE_REMOVE;
}

void freeOutgoing(gpointer data) {
  delete static_cast<Outgoing*>(data);  // NOLINT(cppcoreguidelines-owning-memory): GLib's destroy notify
}

}  // namespace

struct BrowserServer::Impl {
  app::App* app = nullptr;
  EventHub* hub = nullptr;
  BrowserOptions options;
  std::shared_ptr<const ShellMethods> methods;
  ContextPtr context;
  GObjectPtr<SoupServer> server;
  int port = 0;
  std::string token;

  struct Peer {
    GObjectPtr<SoupWebsocketConnection> conn;
    std::shared_ptr<app::RpcSession> session;
  };
  std::map<SoupWebsocketConnection*, Peer> peers;  // server thread only
  // Every connection's calls; a closed connection's calls finish here and send nothing.
  app::CallPool calls;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  // Every request: the right Host (no other name may reach us through a rebinding resolver) and
  // the token, as a query parameter or as the cookie it set.
  void checkAccess(SoupServerMessage* msg) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (host == nullptr || (std::string_view(host) != fmt::format("127.0.0.1:{}", port) &&
                            std::string_view(host) != fmt::format("localhost:{}", port))) {
      respond(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8", "forbidden\n");
      return;
    }
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    if (query != nullptr && sameSecret(queryValue(query, "token"), token)) return;
    const char* cookie = soup_message_headers_get_one(headers, "Cookie");
    if (cookie != nullptr && sameSecret(cookieValue(cookie, kCookieName), token)) return;
    respond(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8", "forbidden\n");
  }

  void serveFile(SoupServerMessage* msg, const char* path) const {
    const std::string_view method = soup_server_message_get_method(msg);
    if (method != "GET" && method != "HEAD") {
      respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "method not allowed\n");
      return;
    }
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    // The token is in the page's address: it must not travel on as a referrer.
    soup_message_headers_replace(out, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    if (query != nullptr && sameSecret(queryValue(query, "token"), token)) {
      soup_message_headers_append(out, "Set-Cookie",
                                  fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token).c_str());
    }
    if (std::string_view(path) == kBindingsPath) {
      respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", BindingsScript(app->OperationNames()));
      return;
    }
    auto file = options.files.Load(path);
    if (!file) {
      respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
      return;
    }
    respond(msg, SOUP_STATUS_OK, file->contentType, file->bytes);
  }

  void connected(SoupWebsocketConnection* conn) {
    GMainContext* ctx = context.get();
    GObjectPtr<SoupWebsocketConnection> ref(static_cast<SoupWebsocketConnection*>(g_object_ref(conn)));
    auto send = [ctx, weak = conn](std::string text) {
      auto* out = new Outgoing{  // NOLINT(cppcoreguidelines-owning-memory): freed by freeOutgoing
          GObjectPtr<SoupWebsocketConnection>(static_cast<SoupWebsocketConnection*>(g_object_ref(weak))),
          std::move(text)};
      g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, sendOnServerThread, out, freeOutgoing);
    };
    auto session = std::make_shared<app::RpcSession>(Dispatch(*app, methods), std::move(send), calls);
    hub->Add(session);
    g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* bytes, gpointer self) {
                       static_cast<Impl*>(self)->message(c, type, bytes);
                     }),
                     this);
    g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer self) {
                       static_cast<Impl*>(self)->closed(c);
                     }),
                     this);
    peers.emplace(conn, Peer{std::move(ref), std::move(session)});
  }

  void message(SoupWebsocketConnection* conn, gint type, GBytes* bytes) {
    auto it = peers.find(conn);
    if (it == peers.end()) return;
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA, "text messages only");
      return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    it->second.session->HandleMessage(std::string_view(data, size));
  }

  void closed(SoupWebsocketConnection* conn) {
    auto it = peers.find(conn);
    if (it == peers.end()) return;
    retire(it->second);
    g_signal_handlers_disconnect_by_data(conn, this);
    peers.erase(it);
  }

  void retire(Peer& peer) {
    hub->Remove(peer.session.get());
    peer.session->Close();
    peer.session.reset();
  }
};

std::string NewAccessToken() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source there is no secret worth having; GLib's is seeded from it too.
      for (auto& b : raw) b = static_cast<unsigned char>(g_random_int_range(0, 256));
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(app::App& app, EventHub& hub, BrowserOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->hub = &hub;
  impl->methods = std::make_shared<const ShellMethods>(options.methods);
  impl->options = std::move(options);
  impl->token = NewAccessToken();
  impl->context.reset(g_main_context_ref_thread_default());
  impl->server.reset(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "velto-monitor", nullptr)));

  GError* raw = nullptr;
  if (!soup_server_listen_local(impl->server.get(), static_cast<guint>(impl->options.port),
                                SOUP_SERVER_LISTEN_IPV4_ONLY, &raw)) {
    const glib::GErrorPtr why(raw);
    return Error(fmt::format("browser mode: cannot listen on 127.0.0.1:{}: {}", impl->options.port,
                             why != nullptr ? why->message : "unknown error"));
  }
  GSList* uris = soup_server_get_uris(impl->server.get());
  if (uris != nullptr) impl->port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));  // NOLINT

  Impl* self = impl.get();
  g_signal_connect(impl->server.get(), "request-read",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                     static_cast<Impl*>(data)->checkAccess(msg);
                   }),
                   self);
  soup_server_add_handler(
      impl->server.get(), "/",
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->serveFile(msg, path);
      },
      self, nullptr);
  const std::string origin = impl->origin();
  soup_server_add_websocket_handler(
      impl->server.get(), "/rpc", origin.c_str(), nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
        static_cast<Impl*>(data)->connected(conn);
      },
      self, nullptr);
  logging::Info("browser: serving on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() {
  Impl& s = *impl_;
  soup_server_disconnect(s.server.get());
  for (auto& [conn, peer] : s.peers) {
    g_signal_handlers_disconnect_by_data(conn, &s);
    s.retire(peer);
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the application is closing");
    }
  }
  s.calls.Drain();
  // Sends queued by the last calls hold connection references until their sources run.
  while (g_main_context_pending(s.context.get())) g_main_context_iteration(s.context.get(), FALSE);
  s.peers.clear();
  g_signal_handlers_disconnect_by_data(s.server.get(), &s);
}

int BrowserServer::Port() const {
  return impl_->port;
}

const std::string& BrowserServer::Token() const {
  return impl_->token;
}

std::string BrowserServer::Origin() const {
  return impl_->origin();
}

std::string BrowserServer::PageURL() const {
  return fmt::format("{}/?token={}", impl_->origin(), impl_->token);
}

}  // namespace velto::shell
