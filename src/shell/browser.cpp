#include "shell/browser.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "glib/ptr.h"
#include "logging/logging.h"
#include "shell/gate.h"
#include "shell/message_cap.h"

namespace velto::shell {
namespace {

constexpr std::string_view kCookieName = "velto_token";
// A whole message from the page, however many frames it comes in.
constexpr guint64 kMaxMessage = 128 * 1024;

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

// An answer written on a connection taken from libsoup; the connection is closed after it.
struct Refusal {
  GObjectPtr<GIOStream> stream;
  std::string bytes;

  // Takes the stream's reference.
  static void Send(GIOStream* stream, std::string bytes) {
    auto r = std::make_unique<Refusal>(Refusal{GObjectPtr<GIOStream>(stream), std::move(bytes)});
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    const std::string& text = r->bytes;
    g_output_stream_write_all_async(out, text.data(), text.size(), G_PRIORITY_DEFAULT, nullptr, written, r.release());
  }

  static void written(GObject* out, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<Refusal> r(static_cast<Refusal*>(data));
    (void)g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr);
    g_io_stream_close_async(r->stream.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
  }
};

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
  std::unique_ptr<Gate> gate;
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

  // What every answer carries: the page runs only its own files and talks only to its own server,
  // and no other page may show it in a frame (other ports of 127.0.0.1 are the same site, so the
  // cookie would reach such a frame).
  std::vector<std::pair<const char*, std::string>> guardHeaders() const {
    return {
        {"Content-Security-Policy",
         fmt::format("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                     "font-src 'self'; connect-src 'self' ws://127.0.0.1:{}; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'",
                     port)},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        // The token is in the page's address: it must not travel on as a referrer.
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
    };
  }

  // Judged as soon as a request's headers are in, before any body is read. Every request needs
  // the right Host (no other name may reach us through a rebinding resolver), must not come from
  // another site's page, and carries the token, as a query parameter or as the cookie it set.
  // Nothing here takes a body.
  struct Verdict {
    guint status = 0;      // 0: go on
    std::string location;  // for a redirect
  };
  Verdict judge(SoupServerMessage* msg) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_one(headers, "Host");
    const std::string own = fmt::format("127.0.0.1:{}", port);
    const bool local = host != nullptr && std::string_view(host) == fmt::format("localhost:{}", port);
    if (host == nullptr || (std::string_view(host) != own && !local)) return {SOUP_STATUS_FORBIDDEN, {}};
    // A page of another site (or of another port here, the same site) gets nothing, not even a
    // navigation in a frame.
    if (const char* site = soup_message_headers_get_one(headers, "Sec-Fetch-Site");
        site != nullptr && (std::string_view(site) == "same-site" || std::string_view(site) == "cross-site")) {
      return {SOUP_STATUS_FORBIDDEN, {}};
    }
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = g_uri_get_query(uri);
    const char* cookie = soup_message_headers_get_one(headers, "Cookie");
    if (!(query != nullptr && sameSecret(queryValue(query, "token"), token)) &&
        !(cookie != nullptr && sameSecret(cookieValue(cookie, kCookieName), token))) {
      return {SOUP_STATUS_FORBIDDEN, {}};
    }
    const SoupEncoding body = soup_message_headers_get_encoding(headers);
    if (body == SOUP_ENCODING_CHUNKED ||
        (body == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(headers) > 0)) {
      return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, {}};
    }
    // The WebSocket accepts only the page's own origin: a page opened as localhost continues on
    // 127.0.0.1, where the token sets the cookie that origin's requests carry.
    if (local) {
      return {SOUP_STATUS_TEMPORARY_REDIRECT,
              fmt::format("http://{}{}{}{}", own, g_uri_get_path(uri), query != nullptr ? "?" : "",
                          query != nullptr ? query : "")};
    }
    return {};
  }

  void gotHeaders(SoupServerMessage* msg) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : guardHeaders()) soup_message_headers_replace(out, name, value.c_str());
    const Verdict verdict = judge(msg);
    if (verdict.status == SOUP_STATUS_FORBIDDEN || verdict.status == SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE) {
      refuse(msg, verdict.status);
      return;
    }
    if (gate) gate->HeadersIn(msg);
    if (verdict.status != 0) {
      soup_server_message_set_status(msg, verdict.status, nullptr);
      soup_message_headers_replace(out, "Location", verdict.location.c_str());
    }
  }

  // Answers and closes without reading what follows the headers: the connection is taken from
  // libsoup, which would otherwise read a body in full before answering.
  void refuse(SoupServerMessage* msg, guint status) const {
    const std::string_view body = status == SOUP_STATUS_FORBIDDEN ? "forbidden\n" : "a request body is not accepted\n";
    std::string answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n",
                                     status, soup_status_get_phrase(status), body.size());
    for (const auto& [name, value] : guardHeaders()) answer += fmt::format("{}: {}\r\n", name, value);
    answer += "\r\n";
    answer += body;
    const GObjectPtr<SoupServerMessage> hold(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
    // Should the connection not be handed over, libsoup answers this status itself: a message
    // that already has one never reaches a handler.
    soup_server_message_set_status(msg, status, nullptr);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (stream != nullptr) Refusal::Send(stream, std::move(answer));
  }

  void serveFile(SoupServerMessage* msg, const char* path) const {
    const std::string_view method = soup_server_message_get_method(msg);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(out, "Connection", "close");
    if (method != "GET" && method != "HEAD") {
      respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "method not allowed\n");
      return;
    }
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

  // The WebSocket handshake of "/rpc", done here rather than by libsoup's WebSocket handler so
  // that the connection is made with the message cap and without compression (a compressed frame
  // would inflate past any cap).
  void upgrade(SoupServerMessage* msg) {
    const std::string own = origin();
    if (!soup_websocket_server_process_handshake(msg, own.c_str(), nullptr, nullptr, nullptr)) return;
    g_signal_connect(msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       static_cast<Impl*>(self)->upgraded(m);
                     }),
                     this);
  }

  void upgraded(SoupServerMessage* msg) {
    const GObjectPtr<SoupServerMessage> hold(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
    GSocket* socket = gate ? gate->Upgrading(msg) : nullptr;
    const char* peerOrigin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    const GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(msg));
    if (!stream) return;
    const GObjectPtr<SoupWebsocketConnection> conn(soup_websocket_connection_new(
        stream.get(), soup_server_message_get_uri(msg), SOUP_WEBSOCKET_CONNECTION_SERVER, peerOrigin, nullptr,
        g_list_append(nullptr, NewMessageCap(socket, kMaxMessage))));
    soup_websocket_connection_set_max_incoming_payload_size(conn.get(), kMaxMessage);
    connected(conn.get());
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

  auto gate = Gate::Listen(impl->server.get(), impl->options.port, impl->options.limits);
  if (!gate) return std::move(gate).error();
  impl->gate = std::move(*gate);
  impl->port = impl->gate->Port();

  Impl* self = impl.get();
  g_signal_connect(impl->server.get(), "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                     g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer d) {
                                        static_cast<Impl*>(d)->gotHeaders(m);
                                      }),
                                      data);
                   }),
                   self);
  soup_server_add_handler(
      impl->server.get(), "/",
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->serveFile(msg, path);
      },
      self, nullptr);
  soup_server_add_handler(
      impl->server.get(), "/rpc",
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->upgrade(msg);
      },
      self, nullptr);
  logging::Info("browser: serving on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() {
  Impl& s = *impl_;
  s.gate.reset();  // accepts nothing more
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
