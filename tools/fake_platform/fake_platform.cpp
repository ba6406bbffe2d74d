/*
 * Serves a small HTTP or HTTPS API on a loopback port, with shares, presigned addresses and
 * generated file bodies, and misbehaves on request. An accepting thread gives each connection its
 * own thread, which reads requests one after another and passes them to a single handler. That
 * handler logs the request, applies the configured faults and then routes it. A client goes from
 * access, which gives a cookie, through the manifest and a presign call to the blob address.
 * Shares, blobs, faults and the log sit behind one mutex, which body transfers release so that
 * slow ones do not block others.
 */
#include "fake_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace velto::fake {
namespace {

// Depends on nothing but x, which is what lets FillContent produce the bytes at an offset without
// producing those before it.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The free function is a template argument, so the deleter carries no state and an empty pointer
// of these types needs no argument.
template <typename T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Two digits a byte with leading zeros kept: the bytes 0x0a 0xff give "0aff".
std::string hex(const unsigned char* p, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Takes the oldest entry from this thread's OpenSSL error queue, so call it on the thread where
// the failure happened.
std::string sslError(std::string_view what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
Result<std::pair<PkeyPtr, X509Ptr>> makeCertificate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error(sslError("generate key"));
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The mask keeps 31 bits, so the serial number is not negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host against the alternative names, and CA:TRUE lets the certificate act as
  // its own trust root when a client loads it from CAFile().
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return Error(sslError("certificate extension"));
    // The certificate takes a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so signing must stay last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error(sslError("sign certificate"));
  return std::pair{std::move(key), std::move(cert)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the decoded value of the first pair with this key. From "share=a%2Fb&cursor=c1" the key
// "share" gives "a/b". A missing key and an empty value both give "", so callers cannot tell them
// apart.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

// target keeps the request line's address as sent, query included, and is what the log records;
// path and query are the two halves split at the first '?'.
struct HttpRequest {
  std::string method, target, path, query, body;
  std::map<std::string, std::string> headers;  // lower-case names
  // name must be in lower case, as readRequest stores it. A missing header reads as "".
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes ownership of ssl but not of fd, which serveConn closes. A null ssl makes this a plain
  // connection.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_.get()) == 1; }

  // Reads one request and leaves what follows it in buf_ for the next call, so a connection can
  // carry several. No value means the peer went away, the head grew too long or the request line
  // was malformed; the caller then ends the connection.
  std::optional<HttpRequest> readRequest() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > 65536 || !fill()) return std::nullopt;
    }
    HttpRequest r;
    std::string_view head(buf_.data(), end);
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    // Method and version are cut off at the first and last space; a line with fewer than two
    // spaces is rejected.
    if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      const std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // If a header is repeated, the last one stays.
      r.headers[lower(h.substr(0, colon))] = std::string(v);
    }
    // Drops the head and its blank line, so that buf_ begins with the body when its length is
    // counted.
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    if (const auto cl = r.header("content-length"); !cl.empty()) length = std::stoul(cl);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        // SSL_write takes an int length, hence the cap at 1 << 30 bytes a call. It also has no
        // counterpart to MSG_NOSIGNAL, so TLS connections depend on Start ignoring SIGPIPE.
        n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the conversation but keeps the descriptor number in use until serveConn closes it.
  void close() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool fill() {
    char tmp[16384];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_.get(), tmp, sizeof tmp);
    } else {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    }
    // End of stream and errors look the same to the caller.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SslPtr ssl_;
  std::string buf_;
};

// data compressed as a gzip member (RFC 1952), as a server storing encoded bodies sends it.
std::string gzip(std::string_view data) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
  GOutputStream* mem = g_memory_output_stream_new_resizable();
  GOutputStream* out = g_converter_output_stream_new(mem, G_CONVERTER(z));
  g_output_stream_write_all(out, data.data(), data.size(), nullptr, nullptr, nullptr);
  // Closing makes the converter write its remaining output and the gzip trailer. The packed bytes
  // are complete only after this, so they are read below it.
  g_output_stream_close(out, nullptr, nullptr);
  auto* m = G_MEMORY_OUTPUT_STREAM(mem);
  std::string packed(static_cast<const char*>(g_memory_output_stream_get_data(m)),
                     g_memory_output_stream_get_data_size(m));
  g_object_unref(out);
  g_object_unref(mem);
  g_object_unref(z);
  return packed;
}

}  // namespace

// Writes the bytes that a blob with this seed has from offset on. The content is a row of 8-byte
// words, each computed from the seed and its index, so a resumed range matches a full download.
// For offset 5 and 10 bytes, 3 come from word 0 and 7 from word 1. The offset must not be
// negative.
void FillContent(std::uint64_t seed, std::int64_t offset, std::span<char> out) {
  std::size_t i = 0;
  auto pos = static_cast<std::uint64_t>(offset);
  // Scaling keeps neighbouring seeds apart: with a plain seed + index, seed 2 would be the content
  // of seed 1 shifted by one word.
  const std::uint64_t base = seed * 0x100000001b3ULL;
  while (i < out.size()) {
    const std::uint64_t w = mix(base + pos / 8);
    const std::size_t start = pos % 8;
    const std::size_t take = std::min<std::size_t>(8 - start, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const char*>(&w) + start, take);
    i += take;
    pos += take;
  }
}

// The digest a correct download of the blob must have, computed in pieces of 1 MiB so that large
// sizes need little memory. Size 0 gives the digest of empty input.
std::string ContentSHA256(std::uint64_t seed, std::int64_t size) {
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (std::int64_t at = 0; at < size;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(buf.size())));
    FillContent(seed, at, std::span(buf.data(), n));
    EVP_DigestUpdate(md.get(), buf.data(), n);
    at += static_cast<std::int64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return hex(out, len);
}

// Reads the file in pieces and returns the same lower-case hex form as ContentSHA256, so the two
// can be compared as strings.
Result<std::string> FileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  long n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0)
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  // Saved first because close may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return Error::FromErrno("read " + path, err);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return hex(out, len);
}

// State shared by the accepting thread, the connection threads and the test's own calls. The
// members above mu are set before the acceptor starts and then only read, apart from stopping,
// which is atomic.
struct Server::Impl {
  int listenFd = -1;
  int port = 0;
  bool tls = false;
  SslCtxPtr sslCtx;
  std::string caFile;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Share> shares;
  std::map<std::string, Blob> blobs;
  std::optional<std::string> latest;  // the update manifest's body
  Faults faults;
  std::vector<Logged> log;
  // Whole pairs without attributes, the form in which a client sends them back.
  std::set<std::string> cookies;          // "name=value" pairs handed out by access
  // False marks an address that was issued already expired.
  std::map<std::string, bool> addresses;  // signature → still valid
  std::uint64_t nextSig = 1;
  // One connection and its thread. Both fd and finished change under mu, and fd becomes -1 once
  // closed, so the destructor cannot shut down a number the system has since given to something
  // else.
  struct Slot {
    int fd;
    std::jthread thread;
    bool finished = false;
  };
  // Held by pointer because each thread keeps the address of its Slot while the vector grows.
  std::vector<std::unique_ptr<Slot>> conns;

  std::jthread acceptor;

  std::string base() const { return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port); }

  void acceptLoop() {
    while (!stopping) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping) return;
        // An interrupted call or a client that left before being accepted does not end the server;
        // other errors do.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      // Small writes, such as the pieces of a throttled body, leave at once instead of being
      // gathered.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      // Destroying a slot joins its thread. That cannot deadlock under mu: finished is set as the
      // thread's last act while it holds mu, so seeing it here means the thread is past needing
      // the lock.
      std::erase_if(conns, [](const auto& s) { return s->finished; });  // joins finished threads
      auto slot = std::make_unique<Slot>();
      slot->fd = fd;
      Slot* raw = slot.get();
      // The thread may start at once, but it needs mu to mark itself finished, so it cannot do
      // that before the slot is in the list.
      slot->thread = std::jthread([this, raw] { serveConn(raw); });
      conns.push_back(std::move(slot));
    }
  }

  void serveConn(Slot* slot) {
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(sslCtx.get());
      SSL_set_fd(ssl, slot->fd);
    }
    {
      // The inner scope destroys Conn, and the TLS state with it, before the descriptor is closed
      // below.
      Conn c(slot->fd, ssl);
      if (c.handshake()) {
        while (!stopping) {
          auto req = c.readRequest();
          if (!req) break;
          // The handlers return false when the connection must end, such as after a failed write
          // or a cut body.
          if (!handle(c, *req)) break;
        }
      }
      c.close();
    }
    std::lock_guard lock(mu);
    ::close(slot->fd);
    slot->fd = -1;
    slot->finished = true;
  }

  // A null body is sent as an empty one. extra holds complete header lines, each with its own line
  // break, since the blank line follows directly.
  bool json(Conn& c, int status, std::string_view reason, const nlohmann::json& body,
            std::string_view extra = "") {
    const std::string b = body.is_null() ? "" : body.dump();
    return c.writeAll(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                    status, reason, b.size(), extra, b));
  }

  // Call with mu held. A share without a password is open; otherwise one pair of the Cookie header
  // must be known. "a=1; velto_share=7" is tried as "a=1" and then as "velto_share=7".
  bool hasAccess(const HttpRequest& r, const Share& s) const {
    if (s.password.empty()) return true;
    const std::string cookie = r.header("cookie");
    std::string_view rest = cookie;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view one = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      if (cookies.contains(std::string(one))) return true;
    }
    return false;
  }

  // The order is part of the behaviour: log, delay, canned answers, redirect, rate limit, then the
  // routes. An earlier fault hides the later ones, and a canned answer, for example, does not use
  // up a rate-limit count.
  bool handle(Conn& c, const HttpRequest& r) {
    std::unique_lock lock(mu);
    // Logged before the delay, so a test can see that a request has arrived while its answer is
    // still held back.
    log.push_back({r.method, r.target, r.header("cookie"), r.header("range"), r.header("if-range"), r.body,
                   r.header("accept-encoding")});
    // An empty prefix delays every request; otherwise just the paths that begin with it.
    const auto delay = faults.headDelayPrefix.empty() || r.path.starts_with(faults.headDelayPrefix)
                           ? faults.headDelay
                           : std::chrono::milliseconds(0);
    if (delay.count() > 0) {
      // Other connections are served during the wait. The faults are read again after relocking,
      // so changes made meanwhile count for this request.
      lock.unlock();
      // Sleeps in steps of 10 ms so that the destructor does not have to wait out a long delay.
      for (auto left = delay; left.count() > 0 && !stopping; left -= std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      lock.lock();
    }
    for (const auto& [prefix, c0] : faults.canned) {
      if (r.path.starts_with(prefix)) {
        return c.writeAll(
            fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        c0.status, c0.reason, c0.body.size(), c0.body));
      }
    }
    if (!faults.redirectPrefix.empty() && r.path.starts_with(faults.redirectPrefix)) {
      return c.writeAll(
          fmt::format("HTTP/1.1 302 Found\r\nLocation: {}/elsewhere\r\nContent-Length: 0\r\n\r\n", base()));
    }
    if (faults.rateLimitCount > 0 && r.path.starts_with(faults.rateLimitPrefix)) {
      // With a count of 2 the next two matching requests get 429 and the third is served.
      --faults.rateLimitCount;
      nlohmann::json body{{"reason", "rate_limited"}, {"reset", faults.rateLimitResetMs}};
      return json(c, 429, "Too Many Requests", body);
    }
    if (r.method == "GET" && r.path == "/api/share/manifest") return manifest(c, r);
    if (r.method == "POST" && r.path == "/api/share/access") return access(c, r);
    if (r.method == "GET" && r.path.starts_with("/api/files/")) return presign(c, r);
    if (r.method == "GET" && r.path == "/app/latest.json") {
      if (!latest) return json(c, 404, "Not Found", {{"error", "not_found"}});
      return c.writeAll(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    latest->size(), *latest));
    }
    if (r.method == "GET" && r.path.starts_with("/blob/")) {
      // Passes the lock along because a body transfer must not keep mu.
      return blob(c, r, lock);
    }
    return json(c, 404, "Not Found", {{"error", "not_found"}});
  }

  // Refusals are checked in a fixed order: unknown share, configured denial, missing cookie. After
  // them the cursor picks the page: none means page 0 and "c3" means page 3.
  bool manifest(Conn& c, const HttpRequest& r) {
    const auto it = shares.find(queryValue(r.query, "share"));
    if (it == shares.end()) return json(c, 404, "Not Found", {{"reason", "share_not_found"}});
    const Share& s = it->second;
    if (s.denial.is_object()) return json(c, 403, "Forbidden", s.denial);
    if (!hasAccess(r, s)) return json(c, 403, "Forbidden", {{"reason", "share_passphrase_required"}});
    std::size_t k = 0;
    if (const auto cur = queryValue(r.query, "cursor"); !cur.empty()) k = std::stoul(cur.substr(1));
    if (!s.rawPages.empty()) {
      // Text pages are sent as they are, with the cursor spliced in before the closing brace.
      std::string page = s.rawPages[std::min(k, s.rawPages.size() - 1)];
      // An endless share names a next page even on its last one, and the clamped index then
      // repeats that page. With two pages and no endless flag, page 0 gives "c1" and page 1 gives
      // "".
      const bool more = s.endless || k + 1 < s.rawPages.size();
      // Turns {"files":[]} into {"files":[],"nextCursor":"c1"}. The inserted text begins with a
      // comma, so a raw page needs at least one member of its own.
      page.insert(page.rfind('}'), fmt::format(R"(,"nextCursor":"{}")", more ? fmt::format("c{}", k + 1) : ""));
      return c.writeAll(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                    page.size())) &&
             c.writeAll(page);
    }
    if (s.pages.empty()) return json(c, 200, "OK", nlohmann::json::object());
    // A copy, so that adding the cursor leaves the stored page as the test set it.
    nlohmann::json page = s.pages[std::min(k, s.pages.size() - 1)];
    page["nextCursor"] = (s.endless || k + 1 < s.pages.size()) ? fmt::format("c{}", k + 1) : "";
    return json(c, 200, "OK", page);
  }

  bool access(Conn& c, const HttpRequest& r) {
    // With exceptions turned off, invalid JSON gives a discarded value, which is not an object and
    // so gets the 400 below.
    nlohmann::json req = nlohmann::json::parse(r.body, nullptr, false);
    if (!req.is_object()) return json(c, 400, "Bad Request", {{"error", "bad_request"}});
    const auto it = shares.find(req.value("share", ""));
    if (it == shares.end()) return json(c, 404, "Not Found", {{"reason", "share_not_found"}});
    // Comes before the password check, so a configured denial is sent even for the right password.
    if (it->second.accessDenial.is_object()) return json(c, 403, "Forbidden", it->second.accessDenial);
    // A missing password counts as "", which matches a share that has none.
    if (req.value("password", "") != it->second.password) {
      if (it->second.wrongPassword.is_object()) return json(c, 403, "Forbidden", it->second.wrongPassword);
      return json(c, 403, "Forbidden", {{"error", kWrongPasswordCode}, {"reason", kWrongPasswordSentence}});
    }
    // The bare pair is stored, and the attributes are added just for the header, because hasAccess
    // compares pairs as clients return them.
    const std::string cookie = fmt::format("velto_share={}", std::random_device{}());
    cookies.insert(cookie);
    return json(c, 200, "OK", {{"ok", true}}, fmt::format("Set-Cookie: {}; Path=/; HttpOnly\r\n", cookie));
  }

  // Gives out a fresh address for a file after checking share, access, quality and file id. The
  // address carries a new signature, and blob looks at that signature rather than the cookie.
  bool presign(Conn& c, const HttpRequest& r) {
    const std::string id = r.path.substr(std::strlen("/api/files/"));
    const auto it = shares.find(queryValue(r.query, "share"));
    if (it == shares.end()) return json(c, 404, "Not Found", {{"reason", "share_not_found"}});
    if (!hasAccess(r, it->second))
      return json(c, 403, "Forbidden", {{"reason", "share_passphrase_required"}});
    if (queryValue(r.query, "quality") != "original")
      return json(c, 400, "Bad Request", {{"error", "quality"}});
    if (!blobs.contains(id)) return json(c, 404, "Not Found", {{"reason", "file_not_found"}});
    const std::string sig = std::to_string(nextSig++);
    // The address looks normal to the client and fails on use. With expireNextAddresses at 1, this
    // one gets 403 from blob and the next one works.
    addresses[sig] = faults.expireNextAddresses <= 0;
    if (faults.expireNextAddresses > 0) --faults.expireNextAddresses;
    return json(c, 200, "OK", {{"url", fmt::format("{}/blob/{}?sig={}", base(), id, sig)}});
  }

  // Serves file content with ranges and the transfer faults. Everything needed from the shared
  // state is copied before the lock is released; it may return with the lock held or not, since
  // the unique_lock in handle copes with both.
  bool blob(Conn& c, const HttpRequest& r, std::unique_lock<std::mutex>& lock) {
    const std::string id = r.path.substr(std::strlen("/blob/"));
    const auto sig = addresses.find(queryValue(r.query, "sig"));
    const auto it = blobs.find(id);
    if (sig == addresses.end() || !sig->second || it == blobs.end()) {
      return json(c, 403, "Forbidden", {{"error", "signature expired"}});
    }
    // A copy, because a test may replace or resize the blob while the body is being sent.
    const Blob b = it->second;
    std::int64_t from = 0;
    bool partial = false;
    const std::string range = r.header("range");
    // Only the open form "bytes=N-" is honoured; other ranges get the whole file with 200.
    if (!range.empty() && !faults.ignoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
      const std::string ifRange = r.header("if-range");
      // A validator that no longer matches means the client holds part of an older file, so it
      // gets the full body instead of a range.
      if (ifRange.empty() || ifRange == b.etag || faults.ignoreIfRange) {
        // stoll stops at the dash, so "bytes=100-" gives 100. A rangeStartsAt of 0 or more
        // replaces the requested start, to answer with a range the client did not ask for.
        from = faults.rangeStartsAt >= 0 ? faults.rangeStartsAt : std::stoll(range.substr(6));
        partial = true;
      }
    }
    std::string head;
    // For a blob of 100 bytes, a start of 100 is already past the last byte, 99.
    if (partial && from >= b.size) {
      head = fmt::format(
          "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: "
          "0\r\n",
          b.size);
      if (!b.etag.empty()) head += fmt::format("ETag: {}\r\n", b.etag);
      return c.writeAll(head + "\r\n");
    }
    if (partial) {
      // The last position is inclusive: 1000 bytes from 100 on are "bytes 100-999/1000".
      head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", from,
                         b.size - 1, b.size);
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
    if (!b.etag.empty()) head += fmt::format("ETag: {}\r\n", b.etag);
    // Returns before the chunked, cut, stall and rate faults are looked at, so these do not apply
    // to a gzip answer. The range is taken from the plain content and then packed.
    if (faults.contentEncoding == "gzip") {
      std::string body(static_cast<std::size_t>(b.size - from), '\0');
      FillContent(b.seed, from, std::span(body.data(), body.size()));
      body = gzip(body);
      lock.unlock();
      return c.writeAll(fmt::format("{}Content-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}", head,
                                    body.size(), body));
    }
    const bool chunked = faults.chunked;
    // The full remaining length is announced even if the body is cut below, which is how the
    // client can notice that bytes are missing.
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : fmt::format("Content-Length: {}\r\n", b.size - from);
    head += "\r\n";
    std::int64_t limit = b.size - from;
    bool cut = false;
    if (!faults.cutAfter.empty()) {
      const std::int64_t n = faults.cutAfter.front();
      // Each answer that gets this far uses up one entry, even if it is too large to cut this
      // body. Tests can therefore queue a different cut for each successive attempt.
      faults.cutAfter.pop_front();
      if (n < limit) {
        limit = n;
        cut = true;
      }
    }
    std::int64_t stallAt = -1;
    if (!faults.stallAfter.empty()) {
      stallAt = faults.stallAfter.front();
      faults.stallAfter.pop_front();
    }
    const std::int64_t rate = faults.bytesPerSecond;
    lock.unlock();
    // A stalled answer sends nothing more until the server stops; the client has to give up.
    const auto hold = [&] {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
      return false;
    };
    // A stall at 0 comes before the headers, so the client gets no answer at all.
    if (stallAt == 0) return hold();
    if (stallAt > 0 && stallAt < limit) limit = stallAt;
    if (!c.writeAll(head)) return false;
    thread_local std::vector<char> buf(256 * 1024);
    // A throttled body goes out in pieces of about a twentieth of a second, between 1 and 16384
    // bytes: a rate of 100000 gives 5000. Without a rate the whole buffer is used.
    const auto chunk = static_cast<std::int64_t>(
        rate > 0 ? std::min<std::int64_t>(16384, std::max<std::int64_t>(rate / 20, 1))
                 : static_cast<std::int64_t>(buf.size()));
    const auto started = std::chrono::steady_clock::now();
    for (std::int64_t sent = 0; sent < limit && !stopping;) {
      const auto n = static_cast<std::size_t>(std::min(chunk, limit - sent));
      FillContent(b.seed, from + sent, std::span(buf.data(), n));
      // Chunk sizes are hexadecimal, so 5000 bytes are announced as 1388.
      if (chunked && !c.writeAll(fmt::format("{:x}\r\n", n))) return false;
      if (!c.writeAll(std::string_view(buf.data(), n))) return false;
      if (chunked && !c.writeAll("\r\n")) return false;
      sent += static_cast<std::int64_t>(n);
      if (rate > 0) {
        // Measured from the start rather than from the last piece, so time spent writing does not
        // add up: at 100000 bytes a second, 50000 bytes are due after 0.5 s.
        const auto due = started + std::chrono::microseconds(sent * 1000000 / rate);
        std::this_thread::sleep_until(due);
      }
    }
    // Equality means the stall point was the one reached. If a cut or the end of the file came
    // first, limit is smaller and there is no stall.
    if (stallAt > 0 && stallAt == limit) return hold();
    // A cut body lacks the closing chunk, so the client can tell it from a complete one.
    if (chunked && !cut && !c.writeAll("0\r\n\r\n")) return false;
    lock.lock();
    // After a cut, false makes serveConn close the connection.
    return !cut && !stopping;
  }
};

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  // A client that hangs up mid-body must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->tls = opts.tls;
  if (opts.tls) {
    auto made = makeCertificate();
    if (!made) return std::move(made).error();
    impl->sslCtx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->sslCtx || SSL_CTX_use_certificate(impl->sslCtx.get(), made->second.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl->sslCtx.get(), made->first.get()) != 1) {
      return Error(sslError("server TLS context"));
    }
    // mkstemp fills in the X's, so servers running side by side get separate files.
    char tmpl[] = "/tmp/velto-fake-ca-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return Error::FromErrno("certificate file", errno);
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, made->second.get());
    // fdopen took over the descriptor, so this closes it as well. The file holds the certificate
    // alone, not the key.
    std::fclose(f);
    impl->caFile = tmpl;
  }
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return Error::FromErrno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 64) != 0) {
    const int err = errno;
    ::close(impl->listenFd);
    return Error::FromErrno("listen", err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  // Started once the port and TLS context are set, because the threads read those without the
  // lock.
  impl->acceptor = std::jthread([raw] { raw->acceptLoop(); });
  const int port = impl->port;
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

Server::~Server() {
  // Set before the sockets are shut down, so that threads woken by the shutdown see it and leave
  // their loops.
  impl_->stopping = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // The listening descriptor is closed after this join; closing it earlier could let its number be
  // reused while the thread still calls accept.
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  std::vector<std::unique_ptr<Impl::Slot>> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->conns) {
      // Wakes threads blocked in a read or write on their connection.
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
    conns.swap(impl_->conns);
  }
  // Done without mu, because each thread takes mu at its end to mark itself finished and would
  // otherwise wait forever.
  conns.clear();  // joins every connection thread
  if (!impl_->caFile.empty()) std::filesystem::remove(impl_->caFile);
}

std::string Server::BaseURL() const {
  return impl_->base();
}
// Empty for a server without TLS. The file exists as long as the server does.
std::string Server::CAFile() const {
  return impl_->caFile;
}

void Server::AddShare(const std::string& token, Share share) {
  std::lock_guard lock(impl_->mu);
  impl_->shares[token] = std::move(share);
}
void Server::AddBlob(const std::string& id, Blob blob) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[id] = std::move(blob);
}
// An id not added before is created here with default values, and the same holds for SetBlobSize.
void Server::SetETag(const std::string& id, const std::string& etag) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[id].etag = etag;
}
void Server::SetBlobSize(const std::string& id, std::int64_t size) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[id].size = size;
}
// change runs with mu held, so it must not call other methods of this server that take the lock,
// or it would deadlock.
void Server::WithFaults(const std::function<void(Faults&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->faults);
}
void Server::SetLatest(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->latest = std::move(body);
}
// Returns a copy, so the caller can go through it while requests still arrive.
std::vector<Logged> Server::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
// Compares with the raw target, query included, so a prefix may reach into the query string.
int Server::Count(std::string_view prefix) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                        [&](const Logged& l) { return l.target.starts_with(prefix); }));
}

}  // namespace velto::fake
