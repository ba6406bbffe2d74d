/*
 * Starts GStreamer once per process, watches a pipeline's bus on a thread of its own, and strips
 * URLs for logging. WatchPipelineBus is WatchBus with a handler that ends on the first
 * end-of-stream or error message. The watch thread sleeps in a private main context, and a stop
 * from either token sets a flag and wakes it.
 */
#include "gstreamer/gstreamer.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <utility>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/whipsink.h"
#include "http/url.h"
#include "logging/logging.h"

namespace velto::gstreamer {

namespace {

std::once_flag initOnce;

}  // namespace

void EnsureInit() {
  std::call_once(initOnce, [] {
    // Must precede the registration, which needs an initialised GStreamer.
    gst_init(nullptr, nullptr);
    whipsink::RegisterStatic();
  });
}

std::string RedactURLs(std::string_view text) {
  // Built once, on first use. A match ends at white space, a comma, a closing parenthesis or a
  // quote, so punctuation around a URL stays in the text.
  static const std::regex url_re(R"re(https?://[^\s,)"']+)re");
  std::string out;
  out.reserve(text.size());
  auto begin = std::regex_iterator<std::string_view::const_iterator>(text.begin(), text.end(), url_re);
  std::size_t last = 0;
  for (auto it = begin; it != decltype(begin){}; ++it) {
    const auto pos = static_cast<std::size_t>(it->position(0));
    const std::string_view url = text.substr(pos, static_cast<std::size_t>(it->length(0)));
    out.append(text.substr(last, pos - last));
    // Host and port only: user information, path and query may carry credentials.
    const auto parsed = http::ParseURL(url);
    if (!parsed || parsed->Hostname().empty()) {
      out.append("<redacted-url>");
    } else {
      // The pattern guarantees "://", so find() succeeds here.
      out.append(url.substr(0, url.find("://") + 3)).append(parsed->Host).append("/<redacted>");
    }
    last = pos + url.size();
  }
  out.append(text.substr(last));
  return out;
}

BusWatch WatchBus(GstBus* bus, GstMessageType types, std::stop_token stop,
                  std::function<bool(GstMessage*)> on_message) {
  // Taken before the thread starts, so the caller may drop its own reference as soon as this
  // returns.
  ObjectPtr<GstBus> owned(GST_BUS(gst_object_ref(bus)));
  BusWatch watch;
  watch.thread_ = std::jthread([bus = std::move(owned), types, stop = std::move(stop),
                                on_message = std::move(on_message)](const std::stop_token& own) {
    struct Loop {
      glib::ContextPtr owned{g_main_context_new()};
      GMainContext* context = owned.get();
      std::atomic<bool> done{false};
      GstMessageType types;
      const std::function<bool(GstMessage*)>* on_message;
    } loop{.types = types, .on_message = &on_message};
    // The wake-up stays pending until the context next polls, so a stop between the check of done
    // and the sleep is not lost.
    const auto wake = [&loop] {
      loop.done = true;
      g_main_context_wakeup(loop.context);
    };
    // If stop was already requested, wake runs right here and the loop below never starts. Both
    // callbacks are declared after loop, so they are gone before the state they use.
    const std::stop_callback on_stop(stop, wake);
    const std::stop_callback on_own_stop(own, wake);
    // The bus watch attaches to the thread-default context, so this has to come before it is
    // added; the handler then runs on this thread.
    g_main_context_push_thread_default(loop.context);
    const guint id = gst_bus_add_watch_full(
        bus.get(), G_PRIORITY_DEFAULT,
        [](GstBus* /*bus*/, GstMessage* msg, gpointer data) -> gboolean {
          auto* l = static_cast<Loop*>(data);
          if (!l->done && (GST_MESSAGE_TYPE(msg) & l->types) != 0 && !(*l->on_message)(msg)) l->done = true;
          // The source stays attached even when done is set; it is removed in one place, after the
          // loop.
          return G_SOURCE_CONTINUE;
        },
        &loop, nullptr);
    if (id == 0) logging::Error("gstreamer: bus {} already has a watch", GST_OBJECT_NAME(bus.get()));
    while (!loop.done) g_main_context_iteration(loop.context, TRUE);
    if (id != 0) gst_bus_remove_watch(bus.get());
    g_main_context_pop_thread_default(loop.context);
  });
  return watch;
}

BusWatch WatchPipelineBus(GstBus* bus, std::stop_token stop, std::string name,
                          std::function<void(std::string)> on_error, std::function<void()> on_done) {
  return WatchBus(
      bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), std::move(stop),
      [name = std::move(name), on_error = std::move(on_error), on_done = std::move(on_done)](GstMessage* msg) {
        // Runs at most once per watch, since both paths return false after it.
        const auto finish = [&](const char* user_text) {
          if (on_error) on_error(user_text);
          if (on_done) on_done();
        };
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
          logging::Info("{} pipeline: EOS", name);
          finish("Playback ended");
          return false;
        }
        GError* raw_err = nullptr;
        gchar* raw_debug = nullptr;
        gst_message_parse_error(msg, &raw_err, &raw_debug);
        // The parse call hands over both strings' ownership, so the handles free them on return.
        const GErrorPtr err(raw_err);
        const GCharPtr debug(raw_debug);
        const char* src = GST_MESSAGE_SRC_NAME(msg);
        const std::string text = fmt::format("{} pipeline: {} | src={} | {}", name, err ? err->message : "",
                                             src != nullptr ? src : "", debug ? debug.get() : "");
        // The whole line is redacted because the message and the debug text may quote URLs;
        // on_error gets only a fixed phrase.
        logging::Error("{}", RedactURLs(text));
        finish("Output error");
        return false;
      });
}

}  // namespace velto::gstreamer
