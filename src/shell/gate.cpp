#include "shell/gate.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::shell {
namespace {

using glib::GObjectPtr;

constexpr int kAcceptBatch = 64;  // per wake-up, so that the connections already open get their turn
constexpr std::chrono::milliseconds kFirstBackOff{50};
constexpr std::chrono::milliseconds kLongestBackOff{1000};

// A GSource attached to a context with its callback; destroyed, so that the callback never runs
// again, when this handle goes (also from inside that callback).
class Attached {
 public:
  Attached() = default;
  Attached(GSource* source, GMainContext* ctx, GSourceFunc fn, gpointer data) : source_(source) {
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, ctx);
  }
  Attached(Attached&& o) noexcept : source_(std::exchange(o.source_, nullptr)) {}
  Attached& operator=(Attached&& o) noexcept {
    if (this != &o) {
      reset();
      source_ = std::exchange(o.source_, nullptr);
    }
    return *this;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { reset(); }
  explicit operator bool() const { return source_ != nullptr; }
  void reset() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(std::exchange(source_, nullptr));
  }

 private:
  GSource* source_ = nullptr;
};

guint millis(std::chrono::milliseconds d) {
  return static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, G_MAXUINT));
}

}  // namespace

struct Gate::Impl {
  enum class Phase { kHeaders, kRequest, kWebSocket, kDropped };
  struct Conn {
    Impl* gate = nullptr;
    GSocketConnection* stream = nullptr;  // libsoup's; its finalisation tells us the connection ended
    GObjectPtr<GSocketAddress> remote;    // the key libsoup hands back with each of its messages
    gint64 acceptedUs = 0;
    Phase phase = Phase::kHeaders;
    Attached deadline;
  };

  SoupServer* server = nullptr;
  ConnectionLimits limits;
  glib::ContextPtr context;
  Fd listener;
  int port = 0;
  // Held open so that, with the descriptor table full and no connection to give way, one waiting
  // client can still be accepted and closed rather than left hanging in the backlog.
  Fd spare;
  Attached watch;    // the listener's readiness; absent while accepting is paused
  Attached backOff;  // resumes accepting some time after an accept failed
  std::chrono::milliseconds nextBackOff = kFirstBackOff;
  bool pausedAtLimit = false;
  bool failing = false;   // accepts are failing; logged once until one succeeds again
  std::list<Conn> conns;  // in accept order; stable addresses for the weak references
  std::unordered_map<GSocketAddress*, std::list<Conn>::iterator> byRemote;
  size_t live = 0;  // connections not dropped

  ~Impl() {
    watch.reset();
    backOff.reset();
    for (auto& c : conns) g_object_weak_unref(G_OBJECT(c.stream), &Impl::ended, &c);
  }

  void resume() {
    backOff.reset();
    pausedAtLimit = false;
    if (watch) return;
    GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer self) -> gboolean {
      static_cast<Impl*>(self)->acceptSome();
      return G_SOURCE_CONTINUE;
    };
    // A unix fd source calls its callback with the descriptor and condition first (GLib's own
    // G_SOURCE_FUNC cast, through the generic function pointer type).
    watch = Attached(g_unix_fd_source_new(listener.get(), G_IO_IN), context.get(),
                     reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(readable)),  // NOLINT
                     this);
  }

  void acceptSome() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const bool full = live >= limits.connections;
      if (full && oldestWaiting() == conns.end()) {
        watch.reset();
        pausedAtLimit = true;
        return;
      }
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        nextBackOff = kFirstBackOff;
        if (std::exchange(failing, false)) logging::Info("browser: accepting again");
        if (full) drop(*oldestWaiting(), "connection limit reached");
        adopt(Fd(fd));
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (!std::exchange(failing, true)) {
        logging::Warn("browser: accept failed, retrying: {} connections={}", std::strerror(err), live);
      }
      if (err == EMFILE || err == ENFILE) makeRoom();
      watch.reset();
      backOff = Attached(g_timeout_source_new(millis(nextBackOff)), context.get(),
                         [](gpointer self) -> gboolean {
                           static_cast<Impl*>(self)->resume();
                           return G_SOURCE_REMOVE;
                         },
                         this);
      nextBackOff = std::min(nextBackOff * 2, kLongestBackOff);
      return;
    }
  }

  // The descriptor table is full: a connection still sending its headers gives way. When there is
  // none, the spare descriptor makes room to accept one waiting client and close it, so that it
  // learns at once instead of waiting in the backlog.
  void makeRoom() {
    if (dropOldestWaiting("descriptor table full")) return;
    spare.reset();
    if (const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) ::close(fd);
    spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  void adopt(Fd fd) {
    if (!spare) spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    GError* raw = nullptr;
    const GObjectPtr<GSocket> socket(g_socket_new_from_fd(fd.get(), &raw));
    if (!socket) {
      const glib::GErrorPtr why(raw);
      logging::Debug("browser: connection refused: {}", why->message);
      return;
    }
    (void)fd.release();  // the socket owns it now
    g_socket_set_option(socket.get(), IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    const GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
    GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
    if (!local || !remote) return;  // the peer is gone already
    const GObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket.get()));

    auto it = conns.emplace(conns.end());
    Conn& c = *it;
    c.gate = this;
    c.stream = stream.get();
    c.remote = std::move(remote);
    c.acceptedUs = g_get_monotonic_time();
    c.deadline = deadline(c, limits.headers);
    byRemote.emplace(c.remote.get(), it);
    ++live;
    g_object_weak_ref(G_OBJECT(stream.get()), &Impl::ended, &c);
    // libsoup may read, answer and close within this call: c is not used after it.
    soup_server_accept_iostream(server, G_IO_STREAM(stream.get()), local.get(), c.remote.get(), nullptr);
  }

  Attached deadline(Conn& c, std::chrono::milliseconds after) {
    return Attached(g_timeout_source_new(millis(after)), context.get(),
                    [](gpointer conn) -> gboolean {
                      auto* cc = static_cast<Conn*>(conn);
                      cc->gate->drop(*cc, cc->phase == Phase::kHeaders ? "headers not in time" : "request not done in time");
                      return G_SOURCE_REMOVE;
                    },
                    &c);
  }

  // Shuts the socket down under libsoup, which then sees the end, closes and lets go of it.
  void drop(Conn& c, const char* reason) {
    if (c.phase == Phase::kDropped) return;
    c.phase = Phase::kDropped;
    c.deadline.reset();
    --live;
    g_socket_shutdown(g_socket_connection_get_socket(c.stream), TRUE, TRUE, nullptr);
    logging::Debug("browser: connection dropped: {}", reason);
  }

  std::list<Conn>::iterator oldestWaiting() {
    return std::find_if(conns.begin(), conns.end(), [](const Conn& c) { return c.phase == Phase::kHeaders; });
  }

  bool dropOldestWaiting(const char* reason) {
    const auto it = oldestWaiting();
    if (it == conns.end()) return false;
    drop(*it, reason);
    return true;
  }

  Conn* find(SoupServerMessage* msg) {
    const auto it = byRemote.find(soup_server_message_get_remote_address(msg));
    return it == byRemote.end() ? nullptr : &*it->second;
  }

  static void ended(gpointer conn, GObject*) {
    auto* c = static_cast<Conn*>(conn);
    Impl* self = c->gate;
    if (c->phase != Phase::kDropped) --self->live;
    const auto it = self->byRemote.find(c->remote.get());
    const auto pos = it->second;
    self->byRemote.erase(it);
    self->conns.erase(pos);
    if (self->pausedAtLimit) self->resume();
  }
};

Result<std::unique_ptr<Gate>> Gate::Listen(SoupServer* server, int port, ConnectionLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->server = server;
  impl->limits = limits;
  impl->context.reset(g_main_context_ref_thread_default());
  const auto fail = [port](int err) {
    return Error::WrapWith(fmt::format("browser mode: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(err)),
                           Error::FromErrno("listen", err));
  };
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener) return fail(errno);
  const int one = 1;
  (void)::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||  // NOLINT
      ::listen(impl->listener.get(), SOMAXCONN) != 0) {
    return fail(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno);  // NOLINT
  impl->port = ntohs(addr.sin_port);
  impl->spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  impl->resume();
  return std::unique_ptr<Gate>(new Gate(std::move(impl)));
}

Gate::Gate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gate::~Gate() = default;

int Gate::Port() const {
  return impl_->port;
}

void Gate::HeadersIn(SoupServerMessage* msg) {
  Impl::Conn* c = impl_->find(msg);
  if (c == nullptr || c->phase != Impl::Phase::kHeaders) return;
  c->phase = Impl::Phase::kRequest;
  const auto spent = std::chrono::microseconds(g_get_monotonic_time() - c->acceptedUs);
  const auto left = impl_->limits.request - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  c->deadline = impl_->deadline(*c, std::max(left, std::chrono::milliseconds(0)));
}

GSocket* Gate::Upgrading(SoupServerMessage* msg) {
  Impl::Conn* c = impl_->find(msg);
  if (c == nullptr) return nullptr;
  if (c->phase != Impl::Phase::kDropped) {
    c->phase = Impl::Phase::kWebSocket;
    c->deadline.reset();
  }
  return g_socket_connection_get_socket(c->stream);
}

}  // namespace velto::shell
