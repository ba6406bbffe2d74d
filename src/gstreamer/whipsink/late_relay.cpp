/*
 * Adds a TURN server to ICE streams that already exist and gives the relays back at the end.
 * AddLateRelay parses the URI, resolves the host to a numeric address, collects libnice stream ids
 * from webrtcbin's transceivers and sets the relay on each stream. ReleaseRelays closes the agent
 * and waits a limited time for it to finish. Both reach the NiceAgent through object properties
 * looked up at run time, and both can block the calling thread.
 */
#include "gstreamer/whipsink/late_relay.h"

#include <fmt/format.h>
#include <gio/gio.h>
// Has to be defined before the WebRTC header is included, which otherwise warns that its API is
// unstable.
#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

#include <charconv>
#include <memory>
#include <set>

#include "gstreamer/ptr.h"
#include "http/url.h"

namespace velto::gstreamer::whipsink {
namespace {

// g_object_get of an object-valued property, owned.
template <typename T = GObject>
GObjectPtr<T> objectProperty(gpointer obj, const char* name) {
  // A null obj gives an empty result, so lookups can be chained and checked once at the end. The
  // property is checked first because g_object_get would log a warning for an unknown name.
  if (obj == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) == nullptr) return {};
  gpointer raw = nullptr;
  g_object_get(obj, name, &raw, nullptr);
  return GObjectPtr<T>(static_cast<T*>(raw));
}

}  // namespace

// "turn:host:3479?transport=tcp" gives host "host", port 3479 and the TURN over TCP type. Without
// a port or transport, "turn:host" means 3478 over UDP.
Result<TurnTarget> ParseTurnUri(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return Error(fmt::format("not a TURN URI: {}", uri));
  const std::string scheme = http::ToLower(uri.substr(0, colon));
  if (scheme != "turn" && scheme != "turns") return Error(fmt::format("not a TURN URI: {}", uri));
  TurnTarget t;
  std::string_view rest = uri.substr(colon + 1);
  std::string_view query;
  // The query is cut off first, so that a colon in it is not taken for the start of the port.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("TURN URI with an open bracket: {}", uri));
    // The brackets are dropped, leaving the bare IPv6 address, which is the form the address check
    // in AddLateRelay recognises.
    t.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':'))
      port = rest.substr(1);
    else if (!rest.empty())
      return Error(fmt::format("TURN URI with text after the host: {}", uri));
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 address has to be in brackets to be read
    // correctly. An empty port, as in "turn:host:", falls back to the default.
    t.host = std::string(rest.substr(0, c));
    port = rest.substr(c + 1);
  } else {
    t.host = std::string(rest);
  }
  if (t.host.empty()) return Error(fmt::format("TURN URI without a host: {}", uri));
  t.port = scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The number must use up the whole text: "3478x" stops at the x and is refused.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      return Error(fmt::format("TURN URI with a bad port: {}", uri));
    }
    t.port = p;
  }
  std::string transport = "udp";
  // Unknown parameters are ignored, and the last transport given wins.
  for (std::string_view q = query; !q.empty();) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (http::ToLower(kv.substr(0, kv.find('='))) == "transport" && kv.find('=') != std::string_view::npos) {
      transport = http::ToLower(kv.substr(kv.find('=') + 1));
    }
  }
  if (transport != "udp" && transport != "tcp") {
    return Error(fmt::format("TURN URI with an unknown transport: {}", uri));
  }
  // transport is also "udp" when the URI names none, so the query is looked at too: "turns:host"
  // goes on to TLS, while "turns:host?transport=udp" is refused.
  if (scheme == "turns") {
    // RFC 7065: turns over UDP would be DTLS, which libnice cannot speak.
    if (transport == "udp" && query.find("transport") != std::string_view::npos) {
      return Error(fmt::format("TURN over DTLS is not supported: {}", uri));
    }
    t.type = NICE_RELAY_TYPE_TURN_TLS;
  } else {
    t.type = transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
  }
  return t;
}

Result<int> AddLateRelay(GstElement* webrtcbin, const IceServer& server) {
  auto target = ParseTurnUri(server.url);
  if (!target) return std::move(target).error();

  std::string ip = target->host;
  // libnice wants a numeric address for the relay, so only a host name goes through the resolver,
  // which blocks until it has an answer.
  if (!g_hostname_is_ip_address(ip.c_str())) {
    GObjectPtr<GResolver> resolver(g_resolver_get_default());
    GError* raw = nullptr;
    GList* addrs = g_resolver_lookup_by_name(resolver.get(), ip.c_str(), nullptr, &raw);
    const GErrorPtr err(raw);
    if (addrs == nullptr) {
      return Error(
          fmt::format("cannot resolve TURN server {}: {}", target->host, err ? err->message : "no address"));
    }
    // IPv4 first: it is what every host candidate here can reach.
    GInetAddress* pick = nullptr;
    for (GList* l = addrs; l != nullptr; l = l->next) {
      auto* a = G_INET_ADDRESS(l->data);
      // The first address is kept unless it is not IPv4 and a later one is: from IPv6, IPv4 A,
      // IPv4 B the choice is A.
      if (pick == nullptr || (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4 &&
                              g_inet_address_get_family(pick) != G_SOCKET_FAMILY_IPV4)) {
        pick = a;
      }
    }
    // pick belongs to the list, so its text is copied out before the list is freed.
    GCharPtr text(g_inet_address_to_string(pick));
    ip = text.get();
    g_resolver_free_addresses(addrs);
  }

  // The libnice stream of each transceiver's transport (one for all of them under max-bundle).
  std::set<guint> streams;
  // The number of transceivers is not asked for; the first index without one ends the loop.
  for (guint i = 0;; ++i) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtcbin, "get-transceiver", i, &raw);
    if (raw == nullptr) break;
    GObjectPtr<GObject> trans(G_OBJECT(raw));
    auto sender = objectProperty(trans.get(), "sender");
    auto dtls = objectProperty(sender.get(), "transport");
    auto ice = objectProperty(dtls.get(), "transport");
    auto stream = objectProperty(ice.get(), "stream");
    // A transceiver whose chain of transports is not complete yet has no stream to add a relay to
    // and is passed over.
    if (!stream || g_object_class_find_property(G_OBJECT_GET_CLASS(stream.get()), "stream-id") == nullptr) {
      continue;
    }
    guint id = 0;
    g_object_get(stream.get(), "stream-id", &id, nullptr);
    // libnice numbers its streams from 1, so 0 means that no id was read.
    if (id != 0) streams.insert(id);
  }
  auto ice = objectProperty(webrtcbin, "ice-agent");
  auto agent = objectProperty<NiceAgent>(ice.get(), "agent");
  if (!agent || streams.empty()) return Error("no ICE stream to relay: the offer is not set yet");
  int added = 0;
  for (guint id : streams) {
    // Component 1: RTP and RTCP share it (rtcp-mux is always on).
    if (nice_agent_set_relay_info(agent.get(), id, 1, ip.c_str(), static_cast<guint>(target->port),
                                  server.username.c_str(), server.credential.c_str(), target->type)) {
      ++added;
    }
  }
  // The count covers the streams that accepted the relay. It can be 0 without an Error, so a
  // caller has to look at the value as well.
  return added;
}

bool ReleaseRelays(GstElement* webrtcbin) {
  auto ice = objectProperty(webrtcbin, "ice-agent");
  auto agent = objectProperty<NiceAgent>(ice.get(), "agent");
  // Without an agent there is nothing to give back, which counts as success.
  if (!agent) return true;
  // Bound the deallocation's retransmissions (100, 200, 400 ms) so that an unreachable server
  // cannot hold the stop for the default several seconds.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "stun-initial-timeout") != nullptr) {
    // Set before the close begins, so that the requests it sends already use these limits.
    g_object_set(agent.get(), "stun-initial-timeout", 100u, "stun-max-retransmissions", 2u, nullptr);
  }
  // The completion is delivered to the caller's thread-default context: a private one, iterated
  // here only. Should the limit pass first, the context is never iterated again, so the callback
  // can never touch `done` after this returns.
  const glib::ContextPtr ctx(g_main_context_new());
  // Pushed before the close starts, since the operation picks up its context at that moment; the
  // pop below must follow on the same thread.
  g_main_context_push_thread_default(ctx.get());
  bool done = false;
  bool late = false;
  nice_agent_close_async(
      agent.get(), [](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &done);
  // The limit runs on the same private context. Its firing wakes the blocking iteration below,
  // which could otherwise wait forever for a close that does not complete.
  GSource* limit = g_timeout_source_new(2000);
  g_source_set_callback(
      limit,
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(limit, ctx.get());
  while (!done && !late) g_main_context_iteration(ctx.get(), TRUE);
  // If the close finished first, the timer is still attached and is removed here; if it has
  // already fired, this does nothing. The unref then drops the reference from its creation.
  g_source_destroy(limit);
  g_source_unref(limit);
  g_main_context_pop_thread_default(ctx.get());
  // False means that the 2 seconds ran out before the close was reported complete.
  return done;
}

}  // namespace velto::gstreamer::whipsink
