// A libsoup client for the shell's tests: plain GETs, the WebSocket to "/rpc", and an inbox of the
// JSON messages it receives. Everything runs on the test thread's default main context.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::shell {

// Runs the test thread's default context until done() or the deadline.
inline bool iterateUntil(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // done() is tested before the clock, so a condition that already holds gives true whatever the
  // deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // FALSE keeps the call from blocking when no source is ready, so the deadline is still
    // checked; the short sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Reply {
  guint status = 0;
  std::string body;
  std::string setCookie;
};

// Starts the request, then runs the main context until the callback has filled out. A transport
// error fails the test and leaves the body empty; an HTTP error status is no failure here and
// comes back in status.
inline Reply Get(SoupSession* session, const std::string& url, const std::string& cookie = "") {
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!cookie.empty()) soup_message_headers_replace(soup_message_get_request_headers(msg), "Cookie", cookie.c_str());
  // Asynchronously on this thread: the blocking form runs a thread of libsoup's own.
  struct Outcome {
    bool done = false;
    GBytes* body = nullptr;
    GError* err = nullptr;
  } out;
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* s, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        // A null body marks failure, with the reason in err; both are owned by Get from here on
        // and freed below.
        o->body = soup_session_send_and_read_finish(SOUP_SESSION(s), res, &o->err);
        o->done = true;
      },
      &out);
  EXPECT_TRUE(iterateUntil([&] { return out.done; }));
  GError* err = out.err;
  GBytes* body = out.body;
  Reply r;
  if (body == nullptr) {
    ADD_FAILURE() << "GET " << url << ": " << (err != nullptr ? err->message : "?");
    if (err != nullptr) g_error_free(err);
  } else {
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &n));
    // The bytes carry no terminating zero, so the length goes along.
    r.body.assign(data, n);
    g_bytes_unref(body);
  }
  r.status = soup_message_get_status(msg);
  // The header's text belongs to msg, so it is copied before msg is released.
  if (const char* c = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Set-Cookie")) {
    r.setCookie = c;
  }
  g_object_unref(msg);
  return r;
}

// A WebSocket to url (owned by the caller); on failure null and the reason in why.
inline SoupWebsocketConnection* ConnectRpc(SoupSession* session, const std::string& url, const std::string& origin,
                                           const std::string& cookie, std::string* why) {
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!cookie.empty()) soup_message_headers_replace(soup_message_get_request_headers(msg), "Cookie", cookie.c_str());
  struct Outcome {
    bool done = false;
    SoupWebsocketConnection* conn = nullptr;
    std::string error;
  } out;
  soup_session_websocket_connect_async(
      session, msg, origin.empty() ? nullptr : origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* s, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* err = nullptr;
        o->conn = soup_session_websocket_connect_finish(SOUP_SESSION(s), res, &err);
        // The message is copied out, so the GError can be freed within the callback.
        if (err != nullptr) {
          o->error = err->message;
          g_error_free(err);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(iterateUntil([&] { return out.done; }));
  // Written on success too, then with an empty error text, so the returned pointer, not why, tells
  // whether the connection was made.
  if (why != nullptr) *why = out.error + " (status " + std::to_string(soup_message_get_status(msg)) + ")";
  g_object_unref(msg);
  return out.conn;
}

// Collects the JSON text messages of one client connection; closes and releases it at the end.
struct Inbox {
  explicit Inbox(SoupWebsocketConnection* c) : conn(c) {
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer self) {
                       gsize n = 0;
                       const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                       static_cast<Inbox*>(self)->messages.push_back(nlohmann::ordered_json::parse(std::string(d, n)));
                     }),
                     this);
  }
  ~Inbox() {
    // Disconnected first, because the wait below runs the context and could otherwise still
    // deliver messages into an object being destroyed.
    g_signal_handlers_disconnect_by_data(conn, this);
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      // The closing handshake needs the context to run; after five seconds the connection is
      // released regardless.
      iterateUntil([&] { return soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_CLOSED; },
                   std::chrono::seconds(5));
    }
    g_object_unref(conn);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  // Only queues the message; it goes out as the main context runs.
  void send(const std::string& text) { soup_websocket_connection_send_text(conn, text.c_str()); }
  // n counts everything held in messages, not just new arrivals: with three there already, waiting
  // for the next one takes waitFor(4).
  bool waitFor(size_t n) {
    return iterateUntil([&] { return messages.size() >= n; });
  }
  SoupWebsocketConnection* conn;
  std::vector<nlohmann::ordered_json> messages;
};

}  // namespace velto::shell
