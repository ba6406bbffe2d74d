/*
 * Runs a WHIP server that takes H.264 and Opus streams and counts what arrives, with switchable
 * misbehaviour for testing clients. A POSTed offer becomes a Session with its own GStreamer
 * pipeline around a webrtcbin, and the HTTP request stays paused until ICE gathering is complete
 * and the answer can be sent. HTTP handling, answers and session teardown run on one server thread
 * with its own GLib main context, while media callbacks run on GStreamer's threads and hand work
 * over through State::invoke. State::mu guards the shared maps and settings, and the media
 * counters are atomics. A session must be in the map and have its owner set before its callbacks
 * are connected, and it is stopped in endSession before its memory goes.
 */
#include "whip-test-endpoint/endpoint.h"

// The GStreamer WebRTC headers warn about an unstable API unless this is defined before they are
// included.
#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>
#include <nice/agent.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace velto::whiptest {
namespace {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// Microseconds on a clock that wall-time changes don't move, so differences between frame times
// stay meaningful. 2 s and 500000 ns give 2000500.
int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Copies the SDP line by line with the line ends kept, and replaces the port of the matching media
// lines. With media "audio", "m=audio 9 UDP/TLS/RTP/SAVPF 111" becomes "m=audio 0
// UDP/TLS/RTP/SAVPF 111": the prefix ends after "m=audio ", the next space ends the old port, and
// the rest is copied from that space on.
std::string setPort(std::string_view sdp, std::string_view media) {
  // Rejects a media line by giving it port 0.
  std::string out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    std::string_view line =
        sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    std::string prefix = fmt::format("m={} ", media);
    if (line.starts_with(prefix)) {
      auto sp = line.find(' ', prefix.size());
      out.append(prefix).append("0").append(line.substr(sp));
    } else {
      out.append(line);
    }
    // A last line without a newline has been copied by now; going on would compute the next
    // position from npos.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

template <typename T>
T* as(gpointer p) {
  return static_cast<T*>(p);
}

}  // namespace

// What the offer announced, for strict binding: the SSRCs, the payload types of each MID and the
// MID extension's id. Filled before the session is published, read-only afterwards.
struct Binding {
  std::set<guint> ssrcs;
  std::map<std::string, std::set<int>> midPts;
  // 0 means that the offer had no MID extension, and Accepts then refuses every packet.
  int midExtId = 0;

  // Copies what it needs out of the message, so the caller may free sdp afterwards. A media
  // section without a mid adds no payload types, but its ssrc and extmap attributes are still
  // read.
  static Binding FromOffer(const GstSDPMessage* sdp) {
    Binding b;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
      const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid");
      for (guint f = 0; mid != nullptr && f < gst_sdp_media_formats_len(m); ++f) {
        b.midPts[mid].insert(std::atoi(gst_sdp_media_get_format(m, f)));
      }
      for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
        if (attr->value == nullptr) continue;
        std::string_view v = attr->value;
        if (g_str_equal(attr->key, "ssrc")) {
          // The attribute reads like "1234 cname:x"; the conversion stops at the space and yields
          // 1234. Several lines for one SSRC collapse in the set.
          b.ssrcs.insert(static_cast<guint>(std::strtoul(attr->value, nullptr, 10)));
        } else if (g_str_equal(attr->key, "extmap") && v.find("urn:ietf:params:rtp-hdrext:sdes:mid") != v.npos) {
          // The id is the leading number, and parsing stops at a space or at the slash of a
          // direction such as "2/recvonly". If media sections differ, the last one wins.
          b.midExtId = std::atoi(attr->value);
        }
      }
    }
    return b;
  }

  // Whether an RTP packet is bound to an announced stream.
  bool Accepts(GstBuffer* buf) const {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return false;
    bool ok = ssrcs.contains(gst_rtp_buffer_get_ssrc(&rtp)) && midExtId > 0;
    gpointer data = nullptr;
    guint size = 0;
    if (ok && gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(midExtId), 0, &data, &size)) {
      // The MID in the packet has no terminating zero, so the string is built from the length the
      // extension gives.
      auto it = midPts.find(std::string(static_cast<const char*>(data), size));
      ok = it != midPts.end() && it->second.contains(gst_rtp_buffer_get_payload_type(&rtp));
    } else {
      ok = false;
    }
    gst_rtp_buffer_unmap(&rtp);
    return ok;
  }
};

// One client's connection. The sessions map holds it by shared_ptr while GStreamer callbacks get
// the bare pointer, so it has to outlive its signal handlers and running pipeline. endSession sees
// to that by keeping a reference while it stops both.
struct Session {
  int id = 0;
  std::optional<Binding> binding;  // strict binding only
  guint64 rtcpIntervalNs = 0;
  guint64 rembBps = 0;
  bool watchExtensions = false;
  // Kept apart from binding, because a REMB has to list the sender's SSRCs also when strict
  // binding is off.
  std::set<guint> offeredSsrcs;
  // Published once the session's elements exist. Callbacks on GStreamer threads take the session
  // through sessionFrom(), whose acquire load orders the set-up before them also for
  // ThreadSanitizer: the hand-over inside GLib's thread pool is invisible to it.
  std::atomic<TestEndpoint::State*> owner{nullptr};
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtcbin = nullptr;
  GstElement* depay = nullptr;           // video depayloader, for key frame requests
  GstElement* recorder = nullptr;        // the muxer of a recording session, pads video_0 and audio_0
  SoupServerMessage* pending = nullptr;  // POST waiting for the answer (ref held)
  bool answered = false;
  // Guarded by State::mu. Set with the first drop timer, so that a later connected or completed
  // state doesn't start a second one.
  bool dropScheduled = false;
};

// An answer with only the extmap lines whose URI is in keep.
std::string keepExtensions(std::string_view sdp, const std::vector<std::string>& keep) {
  std::string out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    bool drop = false;
    if (line.starts_with("a=extmap:")) {
      // The leading space ties the match to the start of the URI, after the id and optional
      // direction. With an empty keep list none_of is true for each extmap line, so they are all
      // removed.
      drop = std::ranges::none_of(keep, [&](const std::string& uri) { return line.find(" " + uri) != line.npos; });
    }
    if (!drop) out.append(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The ids of the one-byte header extensions (RFC 8285) of an RTP packet.
void oneByteExtensionIds(GstBuffer* buf, std::set<int>& ids) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
  guint16 bits = 0;
  gpointer data = nullptr;
  guint words = 0;
  if (gst_rtp_buffer_get_extension_data(&rtp, &bits, &data, &words) && bits == 0xBEDE) {
    const auto* p = static_cast<const guint8*>(data);
    // The block's length is counted in 32-bit words.
    const guint len = words * 4;
    for (guint i = 0; i < len;) {
      if (p[i] == 0) {  // padding
        ++i;
        continue;
      }
      const int id = p[i] >> 4;
      // Id 15 is reserved in the one-byte form and ends the processing of the block.
      if (id == 15) break;
      ids.insert(id);
      // The low four bits hold the data length minus one, so a step covers the header byte plus
      // that value plus one. 0x22 is id 2 with three data bytes, and the next element starts 4
      // bytes further on. Only header bytes are read here, so a length that runs past the block
      // just ends the loop.
      i += 1 + (p[i] & 0x0f) + 1;
    }
  }
  gst_rtp_buffer_unmap(&rtp);
}

// A REMB (draft-alvestrand-rmcat-remb) of bps for ssrcs appended to an outgoing RTCP packet.
bool appendRemb(GstBuffer* buf, guint senderSsrc, guint64 bps, const std::set<guint>& ssrcs) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READWRITE, &rtcp)) return false;
  GstRTCPPacket p;
  bool ok = gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &p);
  // At most eight SSRCs are listed; the set is ordered, so these are the lowest ones.
  const guint n = static_cast<guint>(std::min<std::size_t>(ssrcs.size(), 8));
  if (ok) {
    gst_rtcp_packet_fb_set_type(&p, GST_RTCP_PSFB_TYPE_AFB);
    gst_rtcp_packet_fb_set_sender_ssrc(&p, senderSsrc);
    gst_rtcp_packet_fb_set_media_ssrc(&p, 0);
    // The length is in 32-bit words: one for the "REMB" tag, one for the count and bitrate, and
    // one per SSRC. The call fails when the RTCP buffer has no room left, and then no payload is
    // written.
    ok = gst_rtcp_packet_fb_set_fci_length(&p, static_cast<guint16>(2 + n));
  }
  if (ok) {
    guint8* fci = gst_rtcp_packet_fb_get_fci(&p);
    guint exp = 0;
    guint64 mantissa = bps;
    // The rate is sent as an 18-bit mantissa and an exponent, so it is halved until it fits and
    // low bits may be lost. 2500000 bps is halved four times to 156250 (0x2625A), which gives
    // exponent 4 and the bytes 0x12, 0x62, 0x5A.
    while (mantissa > 0x3ffff) {
      mantissa >>= 1;
      ++exp;
    }
    std::memcpy(fci, "REMB", 4);
    fci[4] = static_cast<guint8>(n);
    // Six bits of exponent share this byte with the top two bits of the mantissa.
    fci[5] = static_cast<guint8>((exp << 2) | ((mantissa >> 16) & 0x3));
    fci[6] = static_cast<guint8>((mantissa >> 8) & 0xff);
    fci[7] = static_cast<guint8>(mantissa & 0xff);
    guint i = 0;
    for (auto it = ssrcs.begin(); i < n; ++it, ++i) GST_WRITE_UINT32_BE(fci + 8 + 4 * i, *it);
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return ok;
}

static Session* sessionFrom(gpointer ud) {
  auto* s = as<Session>(ud);
  (void)s->owner.load(std::memory_order_acquire);
  return s;
}

// What the server thread, the GStreamer threads and the public methods share. opts is not written
// once the server thread has started, so it is read without the lock.
struct TestEndpoint::State {
  Options opts;
  TestEndpoint* owner = nullptr;
  // Guards behaviour, stats, sessions and nextId, and each session's depay and dropScheduled. It
  // is not recursive: release it before calling endSession, which locks it, or invoke, which may
  // run its function on the spot.
  mutable std::mutex mu;
  Behaviour behaviour;
  Stats stats;
  std::map<int, std::shared_ptr<Session>> sessions;
  int nextId = 1;
  // The media counters are written on streaming threads and therefore atomic. They add up over the
  // sessions of this endpoint and are not reset when one ends.
  std::atomic<int64_t> videoFrames{0}, keyFrames{0}, audioBuffers{0}, audioSamples{0};
  std::atomic<int> audioChannels{0};
  std::atomic<int> width{0}, height{0};
  std::atomic<int64_t> rtpBound{0}, rtpDropped{0};
  std::atomic<int64_t> rembsSent{0};
  std::set<int> extensionIds;  // guarded by mu
  // Presentation times in nanoseconds; -1 means that no frame with a valid time has come yet.
  std::atomic<int64_t> firstPts{-1}, lastPts{-1};
  GstSample* lastPicture = nullptr;  // guarded by mu; with a still path only
  int recordings = 0;                // guarded by mu

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;
  std::string baseUrl;

  void handle(SoupServerMessage* msg, const char* path);
  void handlePost(SoupServerMessage* msg, const char* path);
  // A session from a posted offer, in steps; the callbacks run on GStreamer's threads.
  struct Terms {
    bool twcc = false;
    bool strict = false;
  };
  void startSession(const std::shared_ptr<Session>& s, const std::string& offer);
  Terms takeTerms(Session& s, const std::string& offer);
  static void makePipeline(Session& s);
  void addRecorder(Session& s);
  void keepIceLocal(Session& s) const;
  static void watchIncomingRtp(Session& s);
  static void addReceivers(Session& s, const Terms& terms);
  void acceptOffer(const std::shared_ptr<Session>& s, const std::string& offer);
  static void onRtpbinPad(GstElement* bin, GstPad* pad, gpointer ud);
  static void sendRemb(GstElement* rtpbin, guint id, gpointer ud);
  static GstPadProbeReturn noteExtensionIds(GstPad* pad, GstPadProbeInfo* info, gpointer ud);
  static GstPadProbeReturn bindStreams(GstPad* pad, GstPadProbeInfo* info, gpointer ud);
  static void onIncomingStream(GstElement* wb, GstPad* pad, gpointer ud);
  static void countKeyFrames(Session& sess, GstElement* bin);
  static GstFlowReturn onVideoSample(GstAppSink* appsink, gpointer u);
  static GstFlowReturn onAudioSample(GstAppSink* appsink, gpointer u);
  static void linkRecorder(Session& sess, GstElement* bin, bool video);
  static void onGathering(GstElement* wb, GParamSpec* spec, gpointer ud);
  static void onIceState(GstElement* wb, GParamSpec* spec, gpointer ud);
  void endSession(int id);  // server thread only
  void respondAnswer(const std::shared_ptr<Session>& s, std::string answer);
  void invoke(std::function<void()> fn);
};

// Runs fn on the server thread. On that thread itself GLib calls it at once, before invoke
// returns; from other threads it is queued and invoke returns without waiting. The function is
// moved to the heap because it may outlive the caller's frame, and GLib's destroy callback frees
// it after the call.
void TestEndpoint::State::invoke(std::function<void()> fn) {
  auto* heap =
      new std::function<void()>(std::move(fn));  // NOLINT(cppcoreguidelines-owning-memory): freed below
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*as<std::function<void()>>(p))();
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer p) { delete as<std::function<void()>>(p); });  // NOLINT(cppcoreguidelines-owning-memory)
}

// Called by libsoup on the server thread. The resource path has to be tested before the general
// "/whip" prefix, which would match it too. Methods other than OPTIONS and POST under "/whip" fall
// through to the 404 at the end.
void TestEndpoint::State::handle(SoupServerMessage* msg, const char* path) {
  std::string method = soup_server_message_get_method(msg);
  std::string p = path;
  SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
  if (p == "/stats" && method == "GET") {
    // The server listens before the TestEndpoint object is constructed, so a request in between
    // finds no owner yet.
    if (owner == nullptr) {
      soup_server_message_set_status(msg, 503, nullptr);
      return;
    }
    std::string body = owner->StatsJson();
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    return;
  }
  if (p.starts_with("/whip/resource/")) {
    if (method != "DELETE") {
      soup_server_message_set_status(msg, 405, nullptr);
      return;
    }
    // Text that isn't a number gives 0, and ids start at 1, so such a path ends in 404 like an
    // unknown id.
    int id = std::atoi(p.c_str() + std::string_view("/whip/resource/").size());
    bool known;
    {
      std::lock_guard lock(mu);
      // Counts the DELETE requests received, also those for sessions that are unknown or already
      // over.
      ++stats.deletes;
      known = sessions.contains(id);
    }
    // Called after the lock is released, since endSession takes it again.
    if (known) endSession(id);
    soup_server_message_set_status(msg, known ? 200 : 404, nullptr);
    return;
  }
  if (p.starts_with("/whip")) {
    if (method == "OPTIONS") {
      std::vector<std::string> links;
      {
        std::lock_guard lock(mu);
        ++stats.options;
        if (behaviour.linksOnOptions) links = behaviour.links;
      }
      for (auto& l : links) soup_message_headers_append(resp, "Link", l.c_str());
      soup_message_headers_append(resp, "Accept-Post", "application/sdp");
      soup_server_message_set_status(msg, 204, nullptr);
      return;
    }
    if (method == "POST") {
      handlePost(msg, path);
      return;
    }
  }
  soup_server_message_set_status(msg, 404, nullptr);
}

// Records the request first and then goes through the configured refusals in a fixed order:
// redirect, token, forced failure, content type, hang. Redirected and refused posts therefore
// appear in the stats too. If none applies, the request is paused and a session is started to
// answer it.
void TestEndpoint::State::handlePost(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
  const char* auth = soup_message_headers_get_one(req, "Authorization");
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  std::string offer(body->data ? body->data : "", static_cast<std::size_t>(body->length));
  Behaviour b;
  int hop = 0;
  {
    std::lock_guard lock(mu);
    ++stats.posts;
    stats.authorizations.emplace_back(auth ? auth : "");
    stats.postPaths.emplace_back(path);
    stats.lastOffer = offer;
    // The rest of the method works on this copy, so a SetBehaviour in the meantime can't mix two
    // settings within one request.
    b = behaviour;
  }
  std::string p = path;
  if (p.starts_with("/whip/hop")) hop = std::atoi(p.c_str() + std::string_view("/whip/hop").size());
  // The hop number in the path counts the redirects already followed. With redirects = 2, "/whip"
  // (hop 0) leads to hop1 and hop1 to hop2, where 2 > 2 is false and the post is handled normally.
  if (b.redirects > hop) {
    std::string target = fmt::format("{}/whip/hop{}", b.redirectBase, hop + 1);
    soup_message_headers_append(resp, "Location", target.c_str());
    soup_server_message_set_status(msg, 307, nullptr);
    return;
  }
  if (!b.token.empty() && (auth == nullptr || std::string(auth) != "Bearer " + b.token)) {
    const char* text = "invalid token";
    soup_server_message_set_status(msg, 401, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
    return;
  }
  if (b.failStatus != 0) {
    soup_server_message_set_status(msg, static_cast<guint>(b.failStatus), nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, b.failBody.data(),
                                     b.failBody.size());
    return;
  }
  const char* ctype = soup_message_headers_get_content_type(req, nullptr);
  if (ctype == nullptr || std::string_view(ctype) != "application/sdp") {
    soup_server_message_set_status(msg, 415, nullptr);
    return;
  }
  // From here on libsoup sends nothing until the message is unpaused, which happens when the
  // answer is ready, the offer is refused or the session ends.
  soup_server_message_pause(msg);
  if (b.hang) {
    // Keep the request open; the client's time-out has to end it.
    g_object_ref(msg);
    // The server object takes over the reference. The message's address in the key keeps several
    // hanging requests apart, as a shared key would release the earlier message.
    g_object_set_data_full(G_OBJECT(server), fmt::format("hang-{}", static_cast<void*>(msg)).c_str(), msg,
                           g_object_unref);
    return;
  }
  auto s = std::make_shared<Session>();
  s->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  {
    // The session is registered before it starts: its id names the pipeline, and onGathering finds
    // its owning pointer through this map.
    std::lock_guard lock(mu);
    s->id = nextId++;
    sessions[s->id] = s;
    ++stats.sessions;
    ++stats.active;
  }
  startSession(s, offer);
}

// Moves the reply to the server thread, as it comes from a GStreamer thread. The closure holds the
// shared_ptr, so the session stays valid while the task waits in the queue.
void TestEndpoint::State::respondAnswer(const std::shared_ptr<Session>& s, std::string answer) {
  invoke([this, s, answer = std::move(answer)] {
    // Already answered, or ended by endSession, which has replied with 503. Taking the pointer out
    // with exchange below makes sure that the request is replied to once.
    if (s->pending == nullptr) return;
    SoupServerMessage* msg = std::exchange(s->pending, nullptr);
    Behaviour b;
    {
      std::lock_guard lock(mu);
      // Read anew at answer time, so a change made after the POST still affects the links, the
      // Location and the edits to the answer.
      b = behaviour;
    }
    // The edits touch the text sent to the client; webrtcbin keeps its unedited local description.
    std::string text = b.rejectAudio ? setPort(answer, "audio") : answer;
    if (b.answerExtensions) text = keepExtensions(text, *b.answerExtensions);
    SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
    if (!b.omitLocation) {
      soup_message_headers_append(resp, "Location", fmt::format("/whip/resource/{}", s->id).c_str());
    }
    for (auto& l : b.links) soup_message_headers_append(resp, "Link", l.c_str());
    soup_server_message_set_status(msg, 201, nullptr);
    soup_server_message_set_response(msg, "application/sdp", SOUP_MEMORY_COPY, text.data(), text.size());
    soup_server_message_unpause(msg);
    g_object_unref(msg);
    s->answered = true;
    // The client has a valid 201 in hand, but the peer it describes is torn down at once, so its
    // ICE checks get no reply. pending is empty by now, so endSession doesn't answer a second
    // time.
    if (b.breakIce) endSession(s->id);
  });
}

// The order matters. The terms come first because the later steps read them, and the recorder and
// RTP hooks are in place before negotiation can create pads. The owner is stored before anything
// can call back, and the signals are connected before the offer is applied, so that no pad or
// state change is missed.
void TestEndpoint::State::startSession(const std::shared_ptr<Session>& s, const std::string& offer) {
  const Terms terms = takeTerms(*s, offer);
  makePipeline(*s);
  if (!opts.recordPath.empty()) addRecorder(*s);
  keepIceLocal(*s);
  if (s->binding || s->rtcpIntervalNs > 0 || s->rembBps > 0 || s->watchExtensions) watchIncomingRtp(*s);
  s->owner.store(this, std::memory_order_release);
  addReceivers(*s, terms);
  g_signal_connect(s->webrtcbin, "pad-added", G_CALLBACK(onIncomingStream), s.get());
  g_signal_connect(s->webrtcbin, "notify::ice-gathering-state", G_CALLBACK(onGathering), s.get());
  g_signal_connect(s->webrtcbin, "notify::ice-connection-state", G_CALLBACK(onIceState), s.get());
  gst_element_set_state(s->pipeline, GST_STATE_PLAYING);
  acceptOffer(s, offer);
}

// The behaviour the session keeps from its start, and the streams its offer announces.
TestEndpoint::State::Terms TestEndpoint::State::takeTerms(Session& s, const std::string& offer) {
  Terms terms;
  {
    std::lock_guard lock(mu);
    terms.twcc = behaviour.twcc;
    terms.strict = behaviour.strictBinding;
    // Negative settings count as 0, which means off. 100 ms becomes 100000000 ns here, and 2500
    // kbit/s becomes 2500000 bit/s below.
    s.rtcpIntervalNs = static_cast<guint64>(std::max(0, behaviour.rtcpIntervalMs)) * GST_MSECOND;
    s.rembBps = static_cast<guint64>(std::max(0, behaviour.rembKbps)) * 1000;
    s.watchExtensions = behaviour.answerExtensions.has_value();
  }
  if (GstSDPMessage* parsed = nullptr; gst_sdp_message_new_from_text(offer.c_str(), &parsed) == GST_SDP_OK) {
    Binding announced = Binding::FromOffer(parsed);
    gst_sdp_message_free(parsed);
    // Copied before announced is moved into the binding, which would leave its set unusable.
    s.offeredSsrcs = announced.ssrcs;
    if (terms.strict) s.binding = std::move(announced);
  }
  return terms;
}

void TestEndpoint::State::makePipeline(Session& s) {
  s.pipeline = gst_pipeline_new(fmt::format("whip-endpoint-session-{}", s.id).c_str());
  // A new pipeline has a floating reference; sinking it makes the session the owner, and
  // endSession drops that reference.
  gst_object_ref_sink(s.pipeline);
  s.webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  // With max-bundle, audio and video share one transport.
  g_object_set(s.webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(s.pipeline), s.webrtcbin);
}

// The muxer and file of a recording session; the second and later recordings get a numbered name.
void TestEndpoint::State::addRecorder(Session& s) {
  std::string path = opts.recordPath;
  {
    std::lock_guard lock(mu);
    if (++recordings > 1) {
      const size_t dot = path.rfind('.');
      // Puts the number before the extension. A dot inside a directory name is not an extension:
      // "out/rec.mkv" becomes "out/rec-2.mkv", while "rec.d/out" has its last dot before the slash
      // and becomes "rec.d/out-2". Without a slash, rfind gives npos and npos + 1 wraps to 0, so
      // the dot is used.
      const size_t at = dot == std::string::npos || dot < path.rfind('/') + 1 ? path.size() : dot;
      path.insert(at, fmt::format("-{}", recordings));
    }
  }
  // A streamable Matroska file needs no closing index, so it plays even when the endpoint is
  // killed. Both streams' pads exist from the start: the muxer waits for both before it writes.
  GstElement* mux = gst_element_factory_make("matroskamux", nullptr);
  GstElement* file = gst_element_factory_make("filesink", nullptr);
  if (mux == nullptr || file == nullptr) {
    g_printerr("whip-test-endpoint: recording needs matroskamux and filesink\n");
    // An element in no bin still has its floating reference; sinking and then releasing it frees
    // it. The session goes on without a recorder.
    if (mux) gst_object_unref(gst_object_ref_sink(mux));
    if (file) gst_object_unref(gst_object_ref_sink(file));
    return;
  }
  g_object_set(mux, "streamable", TRUE, nullptr);
  // sync=FALSE writes data as it comes instead of by the clock, and async=FALSE keeps the
  // pipeline's state change from waiting for the first buffer here.
  g_object_set(file, "location", path.c_str(), "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(s.pipeline), mux, file, nullptr);
  gst_element_link(mux, file);
  // The first pad of each template is numbered 0, and linkRecorder looks them up under those
  // names.
  for (const char* templ : {"video_%u", "audio_%u"}) {
    if (GstPad* pad = gst_element_request_pad_simple(mux, templ))
      gst_object_unref(pad);  // the muxer keeps it
  }
  s.recorder = mux;  // the pipeline keeps it alive as long as the session
}

// ICE over UDP on the listen address only.
void TestEndpoint::State::keepIceLocal(Session& s) const {
  GstObject* ice = nullptr;
  g_object_get(s.webrtcbin, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (opts.listenAddress != "0.0.0.0" && opts.listenAddress != "::") {
    NiceAddress a;
    nice_address_init(&a);
    if (nice_address_set_from_string(&a, opts.listenAddress.c_str())) nice_agent_add_local_address(agent, &a);
  }
  // Test traffic stays on this machine: no SSDP discovery of a router.
  g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
  g_object_unref(agent);
  gst_object_unref(ice);
}

// Decrypted RTP enters the RTP session through rtpbin's receive pads: filter and watch it there.
void TestEndpoint::State::watchIncomingRtp(Session& s) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(s.webrtcbin), "rtpbin");
  g_signal_connect(rtpbin, "pad-added", G_CALLBACK(onRtpbinPad), &s);
  gst_object_unref(rtpbin);
}

void TestEndpoint::State::onRtpbinPad(GstElement* bin, GstPad* pad, gpointer ud) {
  guint id = 0;
  // Takes the RTP session number from the pad name: "recv_rtp_sink_0" gives 0. RTCP and sending
  // pads don't match and are left alone.
  if (std::sscanf(GST_PAD_NAME(pad), "recv_rtp_sink_%u", &id) != 1) return;
  Session* session = sessionFrom(ud);
  if (session->rtcpIntervalNs > 0) {
    GObject* rtpSession = nullptr;
    g_signal_emit_by_name(bin, "get-session", id, &rtpSession);
    if (rtpSession != nullptr) {
      // The property is 64 bits wide and passed as a variable argument, so the value has to be a
      // guint64, as the field is.
      g_object_set(rtpSession, "rtcp-min-interval", session->rtcpIntervalNs, nullptr);
      g_object_unref(rtpSession);
    }
  }
  if (session->rembBps > 0) sendRemb(bin, id, ud);
  // This probe is added before the binding probe and so runs first: extension ids are noted also
  // for packets that strict binding then drops.
  if (session->watchExtensions) {
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        noteExtensionIds, ud, nullptr);
  }
  if (session->binding) {
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        bindStreams, ud, nullptr);
  }
}

// Every RTCP packet the session sends carries a REMB of the configured rate.
void TestEndpoint::State::sendRemb(GstElement* rtpbin, guint id, gpointer ud) {
  GObject* internal = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", id, &internal);
  if (internal == nullptr) return;
  g_signal_connect(internal, "on-sending-rtcp",
                   G_CALLBACK(+[](GObject* sess, GstBuffer* buf, gboolean, gpointer u) -> gboolean {
                     auto* se = sessionFrom(u);
                     guint own = 0;
                     g_object_get(sess, "internal-ssrc", &own, nullptr);
                     if (appendRemb(buf, own, se->rembBps, se->offeredSsrcs)) ++se->owner.load()->rembsSent;
                     // TRUE tells the RTP session not to suppress this packet.
                     return TRUE;
                   }),
                   ud);
  g_object_unref(internal);
}

// Collects the ids of a buffer or a whole list in a local set first, so that the lock is taken
// once and not held while packets are parsed.
GstPadProbeReturn TestEndpoint::State::noteExtensionIds(GstPad*, GstPadProbeInfo* info, gpointer ud) {
  State* st = sessionFrom(ud)->owner;
  std::set<int> ids;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    oneByteExtensionIds(GST_PAD_PROBE_INFO_BUFFER(info), ids);
  } else {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      oneByteExtensionIds(gst_buffer_list_get(list, i), ids);
  }
  std::lock_guard lock(st->mu);
  st->extensionIds.insert(ids.begin(), ids.end());
  return GST_PAD_PROBE_OK;
}

// Strict binding: packets of streams the offer did not announce are dropped and counted.
GstPadProbeReturn TestEndpoint::State::bindStreams(GstPad*, GstPadProbeInfo* info, gpointer ud) {
  auto* sess = sessionFrom(ud);
  State* st = sess->owner;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    const bool ok = sess->binding->Accepts(GST_PAD_PROBE_INFO_BUFFER(info));
    ++(ok ? st->rtpBound : st->rtpDropped);
    return ok ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  // Making the list writable may replace it with a copy, so the probe info must point to the new
  // one before the probe returns.
  GST_PAD_PROBE_INFO_DATA(info) = list;
  gst_buffer_list_foreach(
      list,
      [](GstBuffer** b, guint, gpointer u) -> gboolean {
        auto* se = static_cast<Session*>(u);
        const bool ok = se->binding->Accepts(*b);
        ++(ok ? se->owner.load()->rtpBound : se->owner.load()->rtpDropped);
        // Releases the packet and sets the entry to null, which makes gst_buffer_list_foreach
        // remove it from the list.
        if (!ok) gst_clear_buffer(b);
        return TRUE;
      },
      sess);
  return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// One receive-only transceiver for video and one for audio, with the extensions the terms allow.
void TestEndpoint::State::addReceivers(Session& s, const Terms& terms) {
  // These caps limit what the answer accepts. The feedback types are what lets RequestKeyFrame
  // reach the sender as RTCP.
  std::string vcaps =
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
  std::string acaps = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";
  if (terms.twcc) {
    vcaps += fmt::format(",rtcp-fb-transport-cc=(boolean)true,extmap-1=(string){}", kTwccUri);
    acaps += fmt::format(",rtcp-fb-transport-cc=(boolean)true,extmap-1=(string){}", kTwccUri);
  }
  // A receiver that binds streams by MID accepts the MID extension in its answer.
  if (terms.strict || s.watchExtensions) {
    vcaps += fmt::format(",extmap-2=(string){}", kMidUri);
    acaps += fmt::format(",extmap-2=(string){}", kMidUri);
  }
  for (const auto& c : {vcaps, acaps}) {
    GstCaps* caps = gst_caps_from_string(c.c_str());
    GstWebRTCRTPTransceiver* t = nullptr;
    // The signal returns a reference that isn't needed; webrtcbin keeps the transceiver.
    g_signal_emit_by_name(s.webrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &t);
    if (t) gst_object_unref(t);
    gst_caps_unref(caps);
  }
}

// A stream arrived: decode it into an application sink that counts what it gets (and records the
// encoded stream when the session records).
void TestEndpoint::State::onIncomingStream(GstElement*, GstPad* pad, gpointer ud) {
  auto* sess = sessionFrom(ud);
  State* st = sess->owner;
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // The pad may not have fixed caps yet; the query then gives what it could carry, which is enough
  // to tell video from audio.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  bool video = media && std::string_view(media) == "video";
  gst_caps_unref(caps);
  // A recording session branches the encoded stream off to the muxer before decoding. The muxer
  // interleaves by time and waits for the later stream; its queue holds the earlier one for a
  // while and then drops rather than stall the decoder the counters come from.
  static constexpr const char* kRecordBranch =
      " t. ! queue name=rec max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 leaky=downstream";
  const bool record = sess->recorder != nullptr;
  // When recording, a tee behind the parser or audio depayloader feeds both the decoder and the
  // record branch, and the decoder gets its own queue so that the branches run on separate
  // threads. h264parse stands before the tee because both the muxer and the key frame count need
  // parsed frames.
  const std::string desc =
      video ? fmt::format(
                  "queue ! rtph264depay name=depay request-keyframe=true ! h264parse name=parse ! {}"
                  "avdec_h264 ! appsink name=sink sync=false caps=video/x-raw,format=I420{}",
                  record ? "tee name=t ! queue ! " : "", record ? kRecordBranch : "")
            : fmt::format("queue ! rtpopusdepay ! {}opusdec ! appsink name=sink sync=false{}",
                          record ? "tee name=t ! queue ! " : "", record ? kRecordBranch : "");
  GError* err = nullptr;
  // TRUE exposes unlinked pads on the bin: the first queue's input as "sink" and, when recording,
  // the record queue's output as "src". The code below and linkRecorder look them up by these
  // names.
  GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
  if (bin == nullptr) {
    g_printerr("whip-test-endpoint: %s\n", err ? err->message : "bin");
    g_clear_error(&err);
    return;
  }
  gst_bin_add(GST_BIN(sess->pipeline), bin);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  GstAppSinkCallbacks cb{};
  if (video) {
    countKeyFrames(*sess, bin);
    cb.new_sample = onVideoSample;
  } else {
    cb.new_sample = onAudioSample;
  }
  // The sample callbacks get the State and not the session, since they write to the endpoint's
  // shared counters.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, st, nullptr);
  gst_object_unref(sink);
  if (record) linkRecorder(*sess, bin, video);
  // A bin added to a running pipeline doesn't follow its state by itself.
  gst_element_sync_state_with_parent(bin);
  GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// Keeps the video depayloader for key-frame requests and counts the key frames that arrive.
void TestEndpoint::State::countKeyFrames(Session& sess, GstElement* bin) {
  State* st = sess.owner;
  {
    GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
    gst_object_unref(depay);  // the bin keeps it alive as long as the session
    // RequestKeyFrame reads the pointer from other threads under the same lock.
    std::lock_guard lock(st->mu);
    sess.depay = depay;
  }
  GstElement* parse = gst_bin_get_by_name(GST_BIN(bin), "parse");
  GstPad* src = gst_element_get_static_pad(parse, "src");
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer u) -> GstPadProbeReturn {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        // The parser marks frames that depend on others as delta units, so a buffer without the
        // flag is a key frame. Counted ahead of the decoder, hence independent of whether decoding
        // succeeds.
        if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) ++as<State>(u)->keyFrames;
        return GST_PAD_PROBE_OK;
      },
      st, nullptr);
  gst_object_unref(src);
  gst_object_unref(parse);
}

// Runs on a streaming thread for each decoded picture, so a slow onFrame holds back decoding.
GstFlowReturn TestEndpoint::State::onVideoSample(GstAppSink* appsink, gpointer u) {
  auto* state = as<State>(u);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_OK;
  // Taken before the mapping and the callback, so the time given to onFrame is that of the
  // picture's arrival.
  int64_t now = monotonicUs();
  if (const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample)); GST_CLOCK_TIME_IS_VALID(pts)) {
    int64_t unset = -1;
    // Succeeds for the first valid time only. Later calls find a value other than -1, leave it
    // alone and merely overwrite the local variable.
    state->firstPts.compare_exchange_strong(unset, static_cast<int64_t>(pts));
    state->lastPts = static_cast<int64_t>(pts);
  }
  if (!state->opts.stillPath.empty()) {
    std::lock_guard lock(state->mu);
    if (state->lastPicture != nullptr) gst_sample_unref(state->lastPicture);
    // Keeps a reference to the newest picture without copying its pixels; the one before is
    // released first.
    state->lastPicture = gst_sample_ref(sample);
  }
  GstVideoInfo info;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
    state->width = GST_VIDEO_INFO_WIDTH(&info);
    state->height = GST_VIDEO_INFO_HEIGHT(&info);
    if (state->opts.onFrame) {
      GstVideoFrame frame;
      if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        // Planes 0, 1 and 2 are Y, U and V, as the sink's caps demand I420. The pointers are valid
        // until the unmap below, so onFrame must copy what it wants to keep.
        DecodedFrame f{as<const uint8_t>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                       as<const uint8_t>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                       as<const uint8_t>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2),
                       GST_VIDEO_INFO_WIDTH(&info),
                       GST_VIDEO_INFO_HEIGHT(&info),
                       now};
        state->opts.onFrame(f);
        gst_video_frame_unmap(&frame);
      }
    }
  }
  // Counted after onFrame has returned, so a frame in the stats has already been through the
  // callback.
  ++state->videoFrames;
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstFlowReturn TestEndpoint::State::onAudioSample(GstAppSink* appsink, gpointer u) {
  auto* state = as<State>(u);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_OK;
  gsize size = gst_buffer_get_size(gst_sample_get_buffer(sample));
  gint channels = 2;
  gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "channels", &channels);
  ++state->audioBuffers;
  // Counts samples per channel: 3840 bytes of 16-bit stereo are 3840 / (2 * 2) = 960, or 20 ms at
  // 48 kHz. onAudio below gets the number of single values over both channels instead, 1920 in
  // this case.
  state->audioSamples += static_cast<int64_t>(size / (2 * static_cast<gsize>(channels)));
  state->audioChannels = channels;
  if (state->opts.onAudio) {
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      state->opts.onAudio(reinterpret_cast<const int16_t*>(map.data), map.size / 2, channels);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void TestEndpoint::State::linkRecorder(Session& sess, GstElement* bin, bool video) {
  GstPad* recSrc = gst_element_get_static_pad(bin, "src");
  GstPad* muxSink = gst_element_get_static_pad(sess.recorder, video ? "video_0" : "audio_0");
  // A refused link is reported, and the stream's decoding bin stays in the pipeline.
  if (recSrc && muxSink && gst_pad_link(recSrc, muxSink) != GST_PAD_LINK_OK)
    g_printerr("whip-test-endpoint: the recorder refused the %s stream\n", video ? "video" : "audio");
  if (recSrc) gst_object_unref(recSrc);
  if (muxSink) gst_object_unref(muxSink);
}

// Answers once gathering is complete (non-trickle).
void TestEndpoint::State::onGathering(GstElement* wb, GParamSpec*, gpointer ud) {
  auto* sess = sessionFrom(ud);
  GstWebRTCICEGatheringState g;
  g_object_get(wb, "ice-gathering-state", &g, nullptr);
  if (g != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(wb, "local-description", &local, nullptr);
  if (!local) return;
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string answer = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  State* st = sess->owner;
  std::shared_ptr<Session> keep;
  {
    std::lock_guard lock(st->mu);
    // Trades the bare pointer for the owning one that the queued reply needs. A session no longer
    // in the map has been ended, and its request is answered by endSession.
    auto it = st->sessions.find(sess->id);
    if (it == st->sessions.end()) return;
    keep = it->second;
  }
  st->respondAnswer(keep, std::move(answer));
}

// Once connected, a session the behaviour drops after a while is ended then.
void TestEndpoint::State::onIceState(GstElement* wb, GParamSpec*, gpointer ud) {
  auto* sess = sessionFrom(ud);
  GstWebRTCICEConnectionState c;
  g_object_get(wb, "ice-connection-state", &c, nullptr);
  if (c != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && c != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    return;
  }
  State* st = sess->owner;
  double drop;
  {
    std::lock_guard lock(st->mu);
    drop = st->behaviour.dropAfterSec;
    // ICE may report connected and then completed, and both lead here; the flag lets just the
    // first one start the timer.
    if (drop <= 0 || sess->dropScheduled) return;
    sess->dropScheduled = true;
  }
  int id = sess->id;
  // A timer made here would still need the server's context, and endSession has to run on that
  // thread, so the whole set-up is handed over. It carries the id and not a pointer: if the
  // session is gone when the timer fires, endSession finds nothing, and ids are not used twice.
  st->invoke([st, id, drop] {
    // 1.5 s becomes 1500 ms.
    GSource* t = g_timeout_source_new(static_cast<guint>(drop * 1000));
    auto* args = new std::pair<State*, int>(st, id);  // NOLINT(cppcoreguidelines-owning-memory)
    g_source_set_callback(
        t,
        [](gpointer p) -> gboolean {
          auto* a = as<std::pair<State*, int>>(p);
          a->first->endSession(a->second);
          return G_SOURCE_REMOVE;
        },
        args, [](gpointer p) { delete as<std::pair<State*, int>>(p); });  // NOLINT
    g_source_attach(t, st->ctx);
    g_source_unref(t);
  });
}

// The offer becomes the remote description and an answer the local one; an offer that is not SDP
// is refused with 400.
void TestEndpoint::State::acceptOffer(const std::shared_ptr<Session>& s, const std::string& offer) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) {
    // Taking pending out before endSession keeps the 400 from being followed by its 503.
    invoke([this, s] {
      if (s->pending == nullptr) return;
      SoupServerMessage* msg = std::exchange(s->pending, nullptr);
      soup_server_message_set_status(msg, 400, nullptr);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
      endSession(s->id);
    });
    return;
  }
  // The description takes ownership of sdp, so freeing desc below frees both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer ud) {
        auto* sess = sessionFrom(ud);
        gst_promise_unref(p);
        GstPromise* answerPromise = gst_promise_new_with_change_func(
            [](GstPromise* ap, gpointer u) {
              auto* se = sessionFrom(u);
              const GstStructure* reply = gst_promise_get_reply(ap);
              GstWebRTCSessionDescription* answer = nullptr;
              if (reply)
                gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
              gst_promise_unref(ap);
              if (!answer) return;
              g_signal_emit_by_name(se->webrtcbin, "set-local-description", answer, nullptr);
              gst_webrtc_session_description_free(answer);
            },
            sess, nullptr);
        g_signal_emit_by_name(sess->webrtcbin, "create-answer", nullptr, answerPromise);
      },
      s.get(), nullptr);
  g_signal_emit_by_name(s->webrtcbin, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
}

// Ends a session once: the first call removes it from the map, and later calls with that id return
// early. The local shared_ptr keeps the Session alive while callbacks may still use the bare
// pointer. Must be called without mu held, because stopping the pipeline waits for streaming
// threads that may need the lock.
void TestEndpoint::State::endSession(int id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    s = it->second;
    sessions.erase(it);
    --stats.active;
  }
  // A client still waiting for its answer gets 503 instead of an open request.
  if (s->pending) {
    soup_server_message_set_status(s->pending, 503, nullptr);
    soup_server_message_unpause(s->pending);
    g_object_unref(std::exchange(s->pending, nullptr));
  }
  // Handlers go before the state change, so that the shutdown itself doesn't call back into the
  // session. Setting NULL then stops the streaming threads before the pipeline is released.
  g_signal_handlers_disconnect_by_data(s->webrtcbin, s.get());
  gst_element_set_state(s->pipeline, GST_STATE_NULL);
  gst_object_unref(s->pipeline);
  s->pipeline = nullptr;
}

// Builds one Link header value for a STUN or TURN server. Quotes and backslashes are escaped, so
// the username a"b is written as "a\"b". With an empty username the credential is left out too.
std::string IceServerLink(const std::string& uri, const std::string& username, const std::string& credential) {
  auto quoted = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  std::string link = fmt::format("<{}>; rel=\"ice-server\"", uri);
  if (!username.empty()) {
    link += fmt::format("; username={}; credential={}; credential-type=\"password\"", quoted(username),
                        quoted(credential));
  }
  return link;
}

// Starts the server thread and waits until it listens or has failed. The thread reports through
// the promise, where an empty string means success. Capturing ready by reference works because
// Start stays in this call until the value is set, and the thread doesn't use the promise
// afterwards.
Result<std::unique_ptr<TestEndpoint>> TestEndpoint::Start(Options options) {
  gst_init(nullptr, nullptr);
  auto st = std::make_unique<State>();
  st->opts = std::move(options);
  st->behaviour = st->opts.behaviour;
  st->ctx = g_main_context_new();
  st->loop = g_main_loop_new(st->ctx, FALSE);
  std::promise<std::string> ready;
  auto readyF = ready.get_future();
  State* s = st.get();
  st->thread = std::thread([s, &ready] {
    // libsoup and GLib attach their sources to the thread's default context; with ctx in that role
    // the handlers run on this thread and its loop.
    g_main_context_push_thread_default(s->ctx);
    bool tls = !s->opts.tlsCert.empty() && !s->opts.tlsKey.empty();
    GError* err = nullptr;
    GTlsCertificate* cert = nullptr;
    if (tls) {
      cert = g_tls_certificate_new_from_files(s->opts.tlsCert.c_str(), s->opts.tlsKey.c_str(), &err);
      if (!cert) {
        ready.set_value(std::string("tls: ") + err->message);
        g_clear_error(&err);
        g_main_context_pop_thread_default(s->ctx);
        return;
      }
    }
    s->server = SOUP_SERVER(
        g_object_new(SOUP_TYPE_SERVER, "server-header", "velto-whip-test", "tls-certificate", cert, nullptr));
    if (cert) g_object_unref(cert);
    soup_server_add_handler(
        s->server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer ud) {
          as<State>(ud)->handle(msg, path);
        },
        s, nullptr);
    GSocketAddress* addr = g_inet_socket_address_new_from_string(s->opts.listenAddress.c_str(),
                                                                 static_cast<guint>(s->opts.port));
    if (addr == nullptr ||
        !soup_server_listen(s->server, addr,
                            tls ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &err)) {
      ready.set_value(fmt::format("listen {}:{}: {}", s->opts.listenAddress, s->opts.port,
                                  err ? err->message : "bad address"));
      g_clear_error(&err);
      if (addr) g_object_unref(addr);
      g_main_context_pop_thread_default(s->ctx);
      return;
    }
    g_object_unref(addr);
    // Asks the server for the port it really listens on, which differs from the option when that
    // is 0 and the system chooses one.
    GSList* uris = soup_server_get_uris(s->server);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // A colon in the address means IPv6, which needs brackets in a URL to keep it apart from the
    // port.
    bool v6 = s->opts.listenAddress.find(':') != std::string::npos;
    s->baseUrl = fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", s->opts.listenAddress,
                             v6 ? "]" : "", port);
    ready.set_value("");
    g_main_loop_run(s->loop);
    // Shut down on this thread: sessions first, then the server.
    std::vector<int> ids;
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, _] : s->sessions) ids.push_back(id);
    }
    for (int id : ids) s->endSession(id);
    soup_server_disconnect(s->server);
    g_object_unref(s->server);
    s->server = nullptr;
    // Runs what invoke queued in the meantime, so that those closures are executed and freed while
    // State still exists.
    while (g_main_context_iteration(s->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(s->ctx);
  });
  std::string err = readyF.get();
  if (!err.empty()) {
    // The thread has returned or is about to; it must be joined, since destroying a joinable
    // std::thread ends the program.
    st->thread.join();
    g_main_loop_unref(st->loop);
    g_main_context_unref(st->ctx);
    return Error(err);
  }
  return std::unique_ptr<TestEndpoint>(new TestEndpoint(std::move(st)));
}

TestEndpoint::TestEndpoint(std::unique_ptr<State> s) : s_(std::move(s)) {
  s_->owner = this;
}

TestEndpoint::~TestEndpoint() {
  // Quitting from inside the loop matters: a direct g_main_loop_quit could come before the thread
  // has entered g_main_loop_run and be lost, whereas a queued task waits for the loop to run it.
  s_->invoke([s = s_.get()] { g_main_loop_quit(s->loop); });
  s_->thread.join();
  // After the join the sessions are stopped, so no streaming thread can replace the picture any
  // more and no lock is needed.
  if (s_->lastPicture != nullptr) gst_sample_unref(s_->lastPicture);
  g_main_loop_unref(s_->loop);
  g_main_context_unref(s_->ctx);
}

std::string TestEndpoint::BaseUrl() const {
  return s_->baseUrl;
}
std::string TestEndpoint::Url() const {
  return s_->baseUrl + "/whip";
}

// The lock gives a consistent copy of the request counts, but the atomics are read one by one
// while media may flow, so they can be a frame or so apart.
Stats TestEndpoint::GetStats() const {
  std::lock_guard lock(s_->mu);
  Stats st = s_->stats;
  st.videoFrames = s_->videoFrames;
  st.keyFrames = s_->keyFrames;
  st.audioBuffers = s_->audioBuffers;
  st.audioSamples = s_->audioSamples;
  st.audioChannels = s_->audioChannels;
  st.width = s_->width;
  st.height = s_->height;
  st.rtpBound = s_->rtpBound;
  st.rtpDropped = s_->rtpDropped;
  st.rembsSent = s_->rembsSent;
  st.extensionIds.assign(s_->extensionIds.begin(), s_->extensionIds.end());
  // The span from the first to the last picture's time: 2000000000 and 5000000000 ns give 3.0 s.
  // It stays at its default until a picture with a valid time has come.
  if (const int64_t first = s_->firstPts; first >= 0) st.videoSeconds = static_cast<double>(s_->lastPts - first) / 1e9;
  st.audioSeconds = static_cast<double>(st.audioSamples) / 48000.0;
  return st;
}

// Gives the counters alone; the recorded offers, paths and Authorization values are left out of
// the JSON served at /stats.
std::string TestEndpoint::StatsJson() const {
  Stats st = GetStats();
  nlohmann::json j{{"posts", st.posts},
                   {"options", st.options},
                   {"deletes", st.deletes},
                   {"sessions", st.sessions},
                   {"active", st.active},
                   {"videoFrames", st.videoFrames},
                   {"keyFrames", st.keyFrames},
                   {"audioBuffers", st.audioBuffers},
                   {"audioSamples", st.audioSamples},
                   {"audioChannels", st.audioChannels},
                   {"width", st.width},
                   {"height", st.height},
                   {"videoSeconds", st.videoSeconds},
                   {"audioSeconds", st.audioSeconds},
                   {"rtpBound", st.rtpBound},
                   {"rtpDropped", st.rtpDropped},
                   {"rembsSent", st.rembsSent},
                   {"extensionIds", st.extensionIds}};
  return j.dump();
}

// Saves the newest decoded picture as PNG. Pictures are kept only if stillPath was set at the
// start, so without it this returns the "no picture" error.
Result<void> TestEndpoint::WriteStill() const {
  GstSample* picture = nullptr;
  {
    std::lock_guard lock(s_->mu);
    // With its own reference the conversion, which may take up to 10 s, runs without the lock and
    // doesn't hold up onVideoSample or the server.
    if (s_->lastPicture != nullptr) picture = gst_sample_ref(s_->lastPicture);
  }
  if (picture == nullptr) return Error("no picture was decoded");
  GstCaps* png = gst_caps_new_empty_simple("image/png");
  GError* err = nullptr;
  GstSample* converted = gst_video_convert_sample(picture, png, 10 * GST_SECOND, &err);
  gst_caps_unref(png);
  gst_sample_unref(picture);
  if (converted == nullptr) {
    Error e(fmt::format("png: {}", err ? err->message : "conversion failed"));
    g_clear_error(&err);
    return e;
  }
  GstMapInfo map;
  Result<void> result = Ok();
  if (gst_buffer_map(gst_sample_get_buffer(converted), &map, GST_MAP_READ)) {
    // GLib writes a temporary file and renames it, so a reader doesn't see a half-written picture.
    if (!g_file_set_contents(s_->opts.stillPath.c_str(), reinterpret_cast<const gchar*>(map.data),
                             static_cast<gssize>(map.size), &err)) {
      result = Error(fmt::format("write {}: {}", s_->opts.stillPath, err->message));
      g_clear_error(&err);
    }
    gst_buffer_unmap(gst_sample_get_buffer(converted), &map);
  } else {
    result = Error("png: unreadable buffer");
  }
  gst_sample_unref(converted);
  return result;
}

// Sessions already started keep their twcc, strict binding, RTCP interval and REMB settings. What
// is read later, such as the edits to the answer or dropAfterSec on connecting, follows the new
// values.
void TestEndpoint::SetBehaviour(Behaviour b) {
  std::lock_guard lock(s_->mu);
  s_->behaviour = std::move(b);
}

// Asks the sender of each session that has a video stream for a key frame. The depayloader sends
// the event upstream, where the RTP session turns it into RTCP feedback.
void TestEndpoint::RequestKeyFrame() {
  std::vector<GstElement*> depays;
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, s] : s_->sessions) {
      // Referenced under the lock so the element survives a session ending meanwhile; the events
      // are sent after the lock is released.
      if (s->depay) depays.push_back(GST_ELEMENT(gst_object_ref(s->depay)));
    }
  }
  for (GstElement* d : depays) {
    gst_element_send_event(d, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(d);
  }
}

// Ends the sessions on the server thread and returns when that is done. Don't call it from onFrame
// or onAudio: it waits for the pipeline to stop, which in turn waits for the streaming thread that
// runs the callback.
void TestEndpoint::DropSessions() {
  std::promise<void> done;
  s_->invoke([s = s_.get(), &done] {
    std::vector<int> ids;
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, _] : s->sessions) ids.push_back(id);
    }
    for (int id : ids) s->endSession(id);
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// RTCP BYE from the receiver's own SSRC: the RTP session leaves when its sending side ends, so a
// sending side is made for it and ended at once.
void sayBye(GstElement* wb) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(wb), "rtpbin");
  if (rtpbin == nullptr) return;
  for (guint id = 0; id < 4; ++id) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", id, &session);
    if (session == nullptr) continue;
    GstPad* pad = gst_element_get_static_pad(session, "send_rtp_sink");
    // A session that already has a sending pad uses it; otherwise one is requested to carry the
    // end of stream.
    if (pad == nullptr) pad = gst_element_request_pad_simple(session, "send_rtp_sink");
    if (pad != nullptr) {
      gst_pad_send_event(pad, gst_event_new_eos());
      gst_object_unref(pad);
    }
    gst_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

// DTLS close_notify: the encoder side of the DTLS connection closes on end of stream.
void sayCloseNotify(GstElement* wb) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(wb));
  GValue item = G_VALUE_INIT;
  std::vector<GstElement*> encs;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    // Encoders are told by their factory's name, since element names are generated. The extra
    // reference is needed because the reset below releases the iterator's own.
    if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), "dtlsenc")) encs.push_back(GST_ELEMENT(gst_object_ref(e)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  // The events are sent after the iterator is freed, not while the bins are being walked.
  for (GstElement* enc : encs) {
    gst_element_foreach_sink_pad(
        enc, [](GstElement*, GstPad* pad, gpointer) -> gboolean {
          gst_pad_send_event(pad, gst_event_new_eos());
          return TRUE;
        },
        nullptr);
    gst_object_unref(enc);
  }
}

}  // namespace

// Says goodbye on the wire without ending the sessions: they stay in the map and count as active
// until a DELETE, a drop or shutdown. Returns the number of sessions addressed, whether or not the
// elements for a goodbye were found in them.
int TestEndpoint::HangUp(bool bye, bool closeNotify) {
  std::vector<GstElement*> bins;
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, s] : s_->sessions) {
      if (s->webrtcbin != nullptr) bins.push_back(GST_ELEMENT(gst_object_ref(s->webrtcbin)));
    }
  }
  for (GstElement* wb : bins) {
    // The BYE goes first, while the DTLS connection is still open.
    if (bye) sayBye(wb);
    if (closeNotify) sayCloseNotify(wb);
    gst_object_unref(wb);
  }
  return static_cast<int>(bins.size());
}

}  // namespace velto::whiptest
