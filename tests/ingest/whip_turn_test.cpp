// A publisher whose only way to the media service is the TURN relay the endpoint announces.
//
// Three network namespaces: the publisher (a WhipPipeline as the product builds it), the endpoint
// (the test WHIP endpoint as a program) and between them the relay (coturn, started here with a
// private configuration). The relay's namespace does not route: UDP between publisher and
// endpoint has no path but the relay, and the WHIP signalling crosses it through a TCP forwarder.
// The endpoint announces the TURN server, with its credentials, in Link headers of its 201 answer
// (and of OPTIONS, or not). Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.h"
#include "ingest/whip_fixture.h"
#include "support/child.h"
#include "whip-test-endpoint/http_get.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::ingest {
namespace {

using namespace std::chrono_literals;
using velto::Fd;
using testing::Frame;
using testing::NowUs;
using testing::WaitFor;
using velto::testing::Child;
using velto::testing::kServerProcess;
using whipsink_test::HttpGet;

constexpr const char* kPubAddr = "10.204.1.2";   // publisher, on its link to the relay
constexpr const char* kRelayPub = "10.204.1.1";  // relay, publisher side: TURN and signalling
constexpr const char* kRelayEp = "10.204.2.1";   // relay, endpoint side: relayed addresses
constexpr const char* kEpAddr = "10.204.2.2";    // endpoint
constexpr int kTurnPort = 3478;
constexpr int kHttpsPort = 8443;

// Returns the raw status of std::system, which is zero when the shell ran the command and the
// command exited with 0. Callers therefore compare with 0 and read nothing else from the value.
int sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Runs fn on a fresh thread that has entered the namespace; threads it starts stay there.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  // setns moves just the calling thread to another network namespace, so a throwaway thread makes
  // the switch and the caller's thread never has to switch back.
  std::thread t([&] {
    Fd nsFd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    // A failed switch is recorded as a test failure and fn is not run, so it can't act in the
    // wrong namespace by accident.
    if (!nsFd.valid() || setns(nsFd.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << ns;
      return;
    }
    fn();
  });
  // Joining here keeps ns, fn and whatever fn captures by reference alive while the thread uses
  // them, and lets the caller read fn's results as soon as this returns.
  t.join();
}

// Expects a dotted IPv4 literal such as the constants above. The port is given in host order and
// converted here.
sockaddr_in addrOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// publisher <-> relay <-> endpoint, with forwarding off in the relay's namespace.
class Topology {
 public:
  // The constructor just picks names; Up() creates the namespaces. The process id keeps two test
  // programs running at once from colliding, but both cases of this suite share the names, so one
  // Topology must be gone before the next is brought up.
  Topology()
      : pub_(fmt::format("vtp{}", getpid())),
        relay_(fmt::format("vtr{}", getpid())),
        ep_(fmt::format("vte{}", getpid())) {}
  // Runs after a partial Up() as well, where deleting a namespace that was never made fails and is
  // ignored. Deleting a namespace also removes the veth ends inside it, so the links need no
  // cleanup of their own.
  ~Topology() {
    for (const auto& ns : {pub_, relay_, ep_}) sh("ip netns del " + ns);
  }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Runs the commands in order and stops at the first that fails. The namespaces have to come
  // first because the link commands name them.
  bool Up() {
    auto link = [&](const std::string& ns, const std::string& end, const std::string& relayEnd,
                    const char* ip, const char* relayIp) {
      return sh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", end, ns, relayEnd,
                            relay_)) == 0 &&
             sh(fmt::format("ip -n {} addr add {}/24 dev {}", ns, ip, end)) == 0 &&
             sh(fmt::format("ip -n {} addr add {}/24 dev {}", relay_, relayIp, relayEnd)) == 0 &&
             sh(fmt::format("ip -n {0} link set {1} up && ip -n {0} link set lo up", ns, end)) == 0 &&
             sh(fmt::format("ip -n {} link set {} up", relay_, relayEnd)) == 0;
    };
    return sh("ip netns add " + pub_) == 0 && sh("ip netns add " + relay_) == 0 &&
           sh("ip netns add " + ep_) == 0 &&
           sh(fmt::format("ip netns exec {} sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'", relay_)) == 0 &&
           sh(fmt::format("ip -n {} link set lo up", relay_)) == 0 &&
           link(pub_, fmt::format("p{}", getpid()), fmt::format("rp{}", getpid()), kPubAddr, kRelayPub) &&
           link(ep_, fmt::format("e{}", getpid()), fmt::format("re{}", getpid()), kEpAddr, kRelayEp);
  }
  const std::string& Pub() const { return pub_; }
  const std::string& Relay() const { return relay_; }
  const std::string& Ep() const { return ep_; }

 private:
  std::string pub_, relay_, ep_;
};

// Carries TCP connections from a listening address to a fixed one. Its sockets live in the
// namespace of the thread that constructs it.
class TcpForwarder {
 public:
  TcpForwarder(const char* listenIp, int listenPort, const char* toIp, int toPort)
      : to_(addrOf(toIp, toPort)), stop_(eventfd(0, EFD_CLOEXEC)) {
    // A socket belongs to the namespace it was created in, so creating the listener in the
    // constructor is what ties it to the caller's namespace.
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addrOf(listenIp, listenPort);
    ok_ = bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_.get(), 16) == 0;
    // The new thread inherits the namespace of the constructing thread, so the outgoing sockets
    // that run() opens later also start from there. Without a working listener no thread is
    // started and ok() stays false.
    if (ok_) thread_ = std::jthread([this] { run(); });
  }
  // run() polls without a timeout and does not look at a stop token, so this write to the eventfd
  // is what wakes it. The join follows when thread_ is destroyed; without the write it would wait
  // forever.
  ~TcpForwarder() {
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
  }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;
  bool ok() const { return ok_; }

 private:
  // One forwarded connection: a is the accepted side, b the one opened towards the target. The
  // pair owns both descriptors, so erasing it closes both.
  struct Pair {
    Fd a, b;
  };
  // Serves all connections from one thread. A round polls, leaves if asked to stop, moves data,
  // drops finished pairs, and accepts a new connection last.
  void run() {
    std::vector<Pair> pairs;
    std::array<char, 16384> buf{};
    for (;;) {
      // The poll list is rebuilt every round because pairs come and go. Entry 0 is the stop event,
      // entry 1 the listener, and pair i has entries 2 + 2i for a and 3 + 2i for b, so b of pair 1
      // is entry 5.
      std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.a.get(), POLLIN, 0});
        fds.push_back({p.b.get(), POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      std::vector<bool> closed(pairs.size(), false);
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          // Tests for any event, not just POLLIN, since poll reports hang-ups and errors unasked.
          // The read below then returns the remaining data, 0 or an error, and the last two close
          // the pair.
          if (fds[2 + 2 * i + side].revents == 0) continue;
          int from = side == 0 ? pairs[i].a.get() : pairs[i].b.get();
          int to = side == 0 ? pairs[i].b.get() : pairs[i].a.get();
          ssize_t n = read(from, buf.data(), buf.size());
          // A write may take fewer bytes than offered, so the loop goes on from off until the
          // whole block is passed on.
          for (ssize_t off = 0; n > 0 && off < n;) {
            ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) {
              // Makes a failed write look like a failed read, so both end in the same check below.
              n = -1;
              break;
            }
            off += w;
          }
          // End of stream on one side closes both directions; there is no half-closed state.
          if (n <= 0) closed[i] = true;
        }
      }
      // Erasing from the back keeps the lower indices in step with closed.
      for (size_t i = pairs.size(); i-- > 0;) {
        if (closed[i]) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Accepting comes after the pair loop because a pair added earlier in the round would have
      // no entry in fds.
      if (fds[1].revents != 0) {
        Fd in(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        Fd out(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // If the target can't be reached, both descriptors close at the end of this block and the
        // client sees its connection end.
        if (in.valid() && out.valid() &&
            connect(out.get(), reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0) {
          pairs.push_back({std::move(in), std::move(out)});
        }
      }
    }
  }

  sockaddr_in to_;
  Fd stop_;
  Fd listen_;
  bool ok_ = false;
  std::jthread thread_;  // declared last: joined before the descriptors close
};

// Whether a STUN Binding request to ip:port is answered (RFC 5389), from the caller's namespace.
bool stunAnswers(const char* ip, int port) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = addrOf(ip, port);
  std::array<uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                              3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  if (sendto(s.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return false;
  }
  pollfd p{s.get(), POLLIN, 0};
  // A single attempt waits 200 ms at most. The caller repeats it, so a relay that is not listening
  // yet costs one attempt.
  if (poll(&p, 1, 200) != 1) return false;
  std::array<uint8_t, 512> resp{};
  ssize_t n = recv(s.get(), resp.data(), resp.size(), 0);
  return n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 &&
         std::equal(req.begin() + 8, req.end(), resp.begin() + 8);
}

// The type of the local candidate of the pair webrtcbin's transport selected ("" when none yet).
std::string selectedLocalCandidateType(GstElement* webrtcbin) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
  std::string type;
  // Blocks until webrtcbin has answered the promise or dropped it.
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr) {
    const GstStructure* stats = gst_promise_get_reply(promise);
    // Looks up a nested statistics entry by its id; an empty id, an unknown one or a field that is
    // not a structure gives nullptr.
    auto entry = [&](const std::string& id) -> const GstStructure* {
      const GValue* v = id.empty() ? nullptr : gst_structure_get_value(stats, id.c_str());
      return v != nullptr && G_VALUE_HOLDS(v, GST_TYPE_STRUCTURE) ? gst_value_get_structure(v) : nullptr;
    };
    auto text = [](const GstStructure* s, const char* field) -> std::string {
      const GValue* v = s != nullptr ? gst_structure_get_value(s, field) : nullptr;
      if (v == nullptr) return {};
      if (G_VALUE_HOLDS_STRING(v)) return g_value_get_string(v) ? g_value_get_string(v) : "";
      // A value that is not a string is turned into text by GStreamer, which hands over a newly
      // allocated string that has to be freed.
      gchar* ser = gst_value_serialize(v);
      std::string out = ser ? ser : "";
      g_free(ser);
      return out;
    };
    std::string pairId;
    for (int i = 0; i < gst_structure_n_fields(stats) && pairId.empty(); ++i) {
      pairId = text(entry(gst_structure_nth_field_name(stats, i)), "selected-candidate-pair-id");
    }
    type = text(entry(text(entry(pairId), "local-candidate-id")), "candidate-type");
  }
  // The reply belongs to the promise, so stats is invalid from here on; type is a copy of its own.
  gst_promise_unref(promise);
  return type;
}

struct TurnCase {
  // Also becomes part of the test's name and of its temporary directory, so it has to keep to
  // letters, digits and underscores.
  const char* name;
  bool linksOnOptions;  // false: the TURN server comes only with the 201 answer
  friend void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }
};

class WhipTurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(WhipTurnTest, MediaReachesTheEndpointOnlyThroughTheAnnouncedRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces";
  ASSERT_EQ(sh("command -v turnserver"), 0) << "coturn is missing: scripts/deps.sh installs it";
  gstreamer::EnsureInit();
  Topology net;
  ASSERT_TRUE(net.Up()) << "cannot create the namespaces and veth pairs";

  // The direct path is really absent: the publisher has no route to the endpoint's address.
  inNamespace(net.Pub(), [&] {
    // Connecting a UDP socket sends nothing; it makes the kernel look up a route, and without one
    // the call fails at once. The port plays no part in that.
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in ep = addrOf(kEpAddr, 9);
    EXPECT_NE(connect(s.get(), reinterpret_cast<sockaddr*>(&ep), sizeof ep), 0);
  });

  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("whip-turn-{}-{}", getpid(), GetParam().name);
  std::filesystem::create_directories(dir);
  // Declared before the child processes, so on every way out of the test it is destroyed after
  // them and the directory outlives the programs that use it.
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } cleanup{dir};

  // coturn listens on the publisher's side and hands out relayed addresses on the endpoint's side,
  // which is how media crosses a namespace that does not route. The user and password here must
  // match the ones the endpoint is told to announce further down.
  Child turn({"ip", "netns", "exec", net.Relay(), "turnserver", "-n", "--no-cli", "--no-stdout-log",
              "--simple-log", "--log-file", (dir / "turn.log").string(), "--pidfile",
              (dir / "turn.pid").string(), "--listening-ip", kRelayPub, "--relay-ip", kRelayEp,
              "--listening-port", std::to_string(kTurnPort), "--min-port", "49200", "--max-port", "49300",
              "--no-tcp", "--no-tls", "--no-dtls", "--lt-cred-mech", "--fingerprint", "--realm", "velto.test",
              "--user", "publisher:relay-secret",
              // One allocation per user, as a platform may allow: a session that leaves its
              // allocation behind leaves the next one without a relay.
              "--user-quota", "1", "--userdb", (dir / "turndb").string()},
             {}, kServerProcess);
  // An ASSERT inside the lambda would leave just the lambda, so the result is carried out in a
  // flag and asserted here.
  bool turnUp = false;
  inNamespace(net.Relay(), [&] { turnUp = WaitFor([] { return stunAnswers(kRelayPub, kTurnPort); }, 15s); });
  ASSERT_TRUE(turnUp) << "coturn does not answer STUN; its log is in " << dir;

  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  // The certificate names the relay's address although the endpoint serves it: the publisher dials
  // the relay, the forwarder passes the TLS bytes through unchanged, and the client checks the
  // name it dialled.
  ASSERT_EQ(sh(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN={0} "
                           "-addext subjectAltName=IP:{0} -keyout {1} -out {2}",
                           kRelayPub, key, cert)),
            0);
  // OpenSSL reads its default trust file from this variable, so the self-signed certificate is
  // accepted without switching verification off.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);

  std::vector<std::string> argv{"ip",
                                "netns",
                                "exec",
                                net.Ep(),
                                VELTO_WHIP_TEST_ENDPOINT,
                                "--listen",
                                kEpAddr,
                                "--port",
                                std::to_string(kHttpsPort),
                                "--tls-cert",
                                cert,
                                "--tls-key",
                                key,
                                "--ice-server",
                                fmt::format("stun:{}:{}", kRelayPub, kTurnPort),
                                "--ice-server",
                                fmt::format("turn:{}:{}?transport=udp", kRelayPub, kTurnPort),
                                "--ice-username",
                                "publisher",
                                "--ice-credential",
                                "relay-secret"};
  if (!GetParam().linksOnOptions) argv.emplace_back("--links-on-post-only");
  Child endpoint(argv, {}, kServerProcess);
  // Waiting for this line means the endpoint is listening before the forwarder gets its first
  // connection to pass on.
  auto line = endpoint.Line(20s);
  ASSERT_TRUE(line.has_value() && line->starts_with("listening https://")) << line.value_or("<nothing>");

  std::unique_ptr<TcpForwarder> signalling;
  // Construction has to happen in the relay's namespace; the object can be used and destroyed from
  // the test's own thread, because its sockets keep the namespace they were made in.
  inNamespace(net.Relay(), [&] {
    signalling = std::make_unique<TcpForwarder>(kRelayPub, kHttpsPort, kEpAddr, kHttpsPort);
  });
  ASSERT_TRUE(signalling->ok());
  const std::string base = fmt::format("https://{}:{}", kRelayPub, kHttpsPort);
  // Reads the endpoint's counters from the publisher's namespace, over the same forwarder as the
  // signalling, since that namespace has no other way there.
  auto endpointStats = [&] {
    nlohmann::json j;
    inNamespace(net.Pub(), [&] {
      if (auto body = HttpGet(base + "/stats")) j = nlohmann::json::parse(*body, nullptr, false);
    });
    return j;
  };

  // The endpoint lives through both sessions and its counters keep rising, so session doubles as
  // the expected total of OPTIONS and DELETE requests. The ASSERTs leave just this lambda.
  auto runSession = [&](int session) {
    auto p = NewWhipPipeline(testing::SmallMeta(base + "/whip", false));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto& pipe = **p;
    // The signal handler may run on another thread than the test, so the element is handed over
    // under a lock.
    struct Peer {
      std::mutex mu;
      gstreamer::ObjectPtr<GstElement> webrtcbin;
    } peer;
    const gulong watch =
        g_signal_connect(WhipPipelineTestAccess::Sink(pipe), "consumer-added",
                         G_CALLBACK(+[](GstElement*, const gchar*, GstElement* wb, gpointer ud) {
                           auto* pr = static_cast<Peer*>(ud);
                           std::lock_guard lock(pr->mu);
                           // Takes a reference of its own, so the element stays valid for the
                           // statistics calls whatever the pipeline does with it.
                           pr->webrtcbin.reset(GST_ELEMENT(gst_object_ref(wb)));
                         }),
                         &peer);
    Status started = Ok();
    // Start() runs inside the publisher's namespace because the threads it starts inherit it, and
    // so do the sockets those threads open.
    inNamespace(net.Pub(), [&] { started = pipe.Start(); });
    ASSERT_TRUE(started.ok()) << started.error().Message();

    std::jthread pusher([&](const std::stop_token& stop) {
      const auto& c = pipe.Config();
      for (int n = 0; !stop.stop_requested(); ++n) {
        pipe.PushVideoPacked(Frame(c.Width, c.Height, n), NowUs());
        std::this_thread::sleep_for(33ms);
      }
    });
    // The second session starts from the first one's count, so progress is measured against a
    // baseline. More than 30 further frames at 33 ms apart is about a second of video.
    const int64_t before = std::max<int64_t>(0, endpointStats().value("videoFrames", int64_t{0}));
    auto frames = [&] { return endpointStats().value("videoFrames", int64_t{-1}); };
    EXPECT_TRUE(WaitFor([&] { return frames() > before + 30; }, 40s))
        << "no frames decoded at the endpoint; last error: " << pipe.LastError();
    std::string type;
    // The outcome of the wait is not checked, because an empty type fails the comparison below
    // with a clearer message.
    WaitFor(
        [&] {
          std::lock_guard lock(peer.mu);
          type = peer.webrtcbin ? selectedLocalCandidateType(peer.webrtcbin.get()) : "";
          return !type.empty();
        },
        10s);
    EXPECT_EQ(type, "relay") << "the selected pair does not start at a relayed candidate";
    EXPECT_EQ(endpointStats().value("options", int64_t{-1}), session) << "one pre-flight per session";
    EXPECT_EQ(pipe.LastError(), "");

    pusher.request_stop();
    pusher.join();
    inNamespace(net.Pub(), [&] { (void)pipe.Stop(); });  // the DELETE goes out through the forwarder
    // The handler writes to peer, a local of this lambda, so it has to be disconnected before peer
    // goes away.
    g_signal_handler_disconnect(WhipPipelineTestAccess::Sink(pipe), watch);
    EXPECT_TRUE(WaitFor([&] { return endpointStats().value("deletes", int64_t{0}) == session; }, 5s));
    {
      std::lock_guard lock(peer.mu);
      peer.webrtcbin.reset();
    }
  };
  // Two sessions one after the other, as the reconnect loop runs them: each its own pipeline,
  // after the loop's shortest back-off (1 s; the relay drops a released allocation on its next
  // one-second tick). An allocation left behind would stay for its ten-minute lifetime.
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(fmt::format("session {}", session));
    if (session > 1) std::this_thread::sleep_for(2s);
    runSession(session);
  }
  endpoint.Stop();
  signalling.reset();
  turn.Stop();
  unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Links, WhipTurnTest,
                         ::testing::Values(TurnCase{"AnnouncedBeforeGathering", true},
                                           TurnCase{"AnnouncedOnlyWithTheAnswer", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velto::ingest
