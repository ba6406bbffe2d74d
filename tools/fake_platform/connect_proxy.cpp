/*
 * Accepts CONNECT clients on a loopback port chosen by the kernel, with one accepting thread and a
 * further thread per client. A client's thread reads the request head, checks the target, connects
 * to it and then copies bytes until one side ends. The waits in poll also watch one eventfd, which
 * the destructor writes to end the threads. The connection list is shared under a mutex, and the
 * tunnel count is atomic so that tests can read it at any time.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace velto::fake {
namespace {

// send may take just part of the data, so this loops until the rest is gone. False means the peer
// can no longer be written to.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The port of a loopback CONNECT target ("127.0.0.1:443", "localhost:8443", "[::1]:443"); 0
// for any other host.
int loopbackPort(std::string_view target) {
  // The last colon separates the port, since "[::1]:443" has colons in the host as well.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return 0;
  int port = 0;
  const std::string_view p = target.substr(colon + 1);
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc{} || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

struct ConnectProxy::Impl {
  Fd listen;
  // Written once and not read back, so it stays readable and wakes every poll that watches it,
  // including those that start later.
  Fd stop{::eventfd(0, EFD_CLOEXEC)};
  int port = 0;
  std::atomic<int> tunnels{0};
  std::mutex mu;
  // Threads that have finished stay here until the destructor joins them.
  std::vector<std::jthread> conns;  // guarded by mu
  std::jthread acceptor;

  // Waits for fd to be readable; false when the proxy stops first.
  bool readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Stop wins even if fd is ready at the same moment.
      return n > 0 && p[1].revents == 0;
    }
  }

  void acceptLoop() {
    for (;;) {
      if (!readable(listen.get())) return;
      Fd c(::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::lock_guard lock(mu);
      conns.emplace_back([this, c = std::move(c)]() mutable { serve(std::move(c)); });
    }
  }

  void serve(Fd client) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Gives up without an answer once more than 16384 bytes have come without a blank line.
      if (buf.size() > 16384 || !readable(client.get())) return;
      char tmp[4096];
      const ssize_t n = ::recv(client.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    const std::string_view line = std::string_view(buf).substr(0, buf.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, which leaves the 14
    // characters "localhost:8443" as the target. A line with a single space has sp1 equal to sp2
    // and is refused.
    if (sp1 == std::string_view::npos || sp2 <= sp1 || line.substr(0, sp1) != "CONNECT") {
      (void)sendAll(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int target = loopbackPort(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (target == 0) {
      (void)sendAll(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    Fd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The connection goes to IPv4 loopback whichever accepted host name was given, "[::1]"
    // included.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target));
    if (!up || ::connect(up.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      (void)sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // Counted before the 200 is sent, so a client that has its answer already finds the tunnel in
    // Tunnels().
    ++tunnels;
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // A client may send tunnel bytes right behind its headers; they are already in buf and must
    // reach the target before the relay starts.
    if (buf.size() > end + 4 && !sendAll(up.get(), std::string_view(buf).substr(end + 4))) return;
    relay(client.get(), up.get());
  }

  // Copies both ways until either side closes or the proxy stops.
  void relay(int a, int b) const {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    std::vector<char> tmp(64 * 1024);
    for (;;) {
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors set revents too; recv then returns 0 or less and ends the relay.
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, tmp.data(), tmp.size(), 0);
        // The end of one direction ends both, so a half-closed connection is not kept open.
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(tmp.data(), static_cast<std::size_t>(n)))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  if (!impl->stop) return Error::FromErrno("eventfd", errno);
  impl->listen = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen) return Error::FromErrno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen.get(), 64) != 0) {
    return Error::FromErrno("listen", errno);
  }
  // Binding to port 0 let the kernel choose, so the real port is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // Moving the unique_ptr below does not move the Impl, so the thread's pointer stays good.
  Impl* raw = impl.get();
  impl->acceptor = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::~ConnectProxy() {
  const std::uint64_t one = 1;
  (void)::write(impl_->stop.get(), &one, sizeof one);
  // The acceptor has to be gone first, or it could add a connection after the list is swapped out.
  impl_->acceptor.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  conns.clear();  // every thread sees the stop and returns; joined here
}

std::string ConnectProxy::URL() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

int ConnectProxy::Tunnels() const {
  return impl_->tunnels.load();
}

}  // namespace velto::fake
