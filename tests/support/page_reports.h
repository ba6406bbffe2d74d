// What a test page posts to http://127.0.0.1:PORT/report (JSON {"kind": ..., "value": ...}),
// received by a libsoup server on a thread of its own, each report with the time it arrived.
// For the window tests and benchmarks; link libsoup-3.0 and nlohmann_json. Next() may be called
// from any thread.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glib/ptr.h"

namespace velto::testing {

class PageReports {
 public:
  struct Report {
    nlohmann::json value;
    std::chrono::steady_clock::time_point at;
  };

  PageReports() {
    std::promise<void> up;
    thread_ = std::jthread([&] {
      const glib::ContextPtr ctx(g_main_context_new());
      g_main_context_push_thread_default(ctx.get());
      loop_.reset(g_main_loop_new(ctx.get(), FALSE));
      const glib::GObjectPtr<SoupServer> server(soup_server_new(nullptr, nullptr));
      soup_server_add_handler(
          server.get(), "/report",
          [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
            const auto at = std::chrono::steady_clock::now();
            const glib::BytesPtr bytes(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
            gsize n = 0;
            const auto* d = static_cast<const char*>(g_bytes_get_data(bytes.get(), &n));
            static_cast<PageReports*>(self)->add(std::string(d, n), at);
            soup_server_message_set_status(msg, 204, nullptr);
          },
          this, nullptr);
      soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
      GSList* uris = soup_server_get_uris(server.get());
      if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));  // NOLINT
      up.set_value();
      g_main_loop_run(loop_.get());
      soup_server_disconnect(server.get());
      g_main_context_pop_thread_default(ctx.get());
    });
    up.get_future().wait();
  }
  ~PageReports() {
    g_main_context_invoke(
        g_main_loop_get_context(loop_.get()),
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }
  PageReports(const PageReports&) = delete;
  PageReports& operator=(const PageReports&) = delete;

  int port() const { return port_; }

  // The next report of that kind (reports of other kinds stay for later), or nullopt after the
  // deadline.
  std::optional<Report> Next(const std::string& kind, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    std::optional<Report> found;
    cv_.wait_for(lock, deadline, [&] {
      for (auto it = reports_.begin(); it != reports_.end(); ++it) {
        if (it->value["kind"] == kind) {
          found = Report{it->value["value"], it->at};
          reports_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void add(const std::string& text, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    reports_.push_back(Report{nlohmann::json::parse(text, nullptr, false), at});
    cv_.notify_all();
  }

  glib::LoopPtr loop_;  // set before the constructor returns, released after the thread ends
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::jthread thread_;
};

}  // namespace velto::testing
