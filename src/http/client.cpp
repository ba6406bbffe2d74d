/*
 * Runs one HTTP request per Do call on the calling thread, using a curl easy handle and a multi
 * handle that live only for that call. What outlasts a call sits in Shared: a curl share handle
 * for cookies, DNS results and TLS sessions, with a mutex for each kind of data. Curl hands header
 * lines and body chunks to an Exchange on Do's stack, which builds the Head, calls the caller's
 * functions and notes why a transfer was broken off. Do then weighs that note, the Context and
 * curl's result, in that order, to choose what it returns.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "http/url.h"

namespace velto::http {

// The array has a slot for each curl_lock_data value, so curl's lock number serves directly as the
// index. The block needs a fixed address, because curl keeps a pointer to it for the lock
// callbacks.
struct Client::Shared {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

constexpr long kBufferSize = 256L * 1024;  // larger reads mean fewer, larger writes to disk
// The longest single wait for network activity; curl's own timers (connect, low speed) and the
// Context's deadline shorten it, a cancellation wakes it at once.
constexpr std::chrono::milliseconds kMaxWait{1000};

// Curl calls this before touching shared data and unlockShared afterwards. The access kind is
// ignored, so readers exclude one another too.
void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}
void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// The registered reason phrases, for status lines that carry none (HTTP/2 never does).
std::string_view reasonText(int status) {
  static constexpr auto kReasons = std::to_array<std::pair<int, std::string_view>>({
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  });
  // A status outside the table gives an empty view, and Exchange::header then writes the bare
  // number, such as "599".
  for (const auto& [code, text] : kReasons) {
    if (code == status) return text;
  }
  return {};
}

// "Get", "Post": the method as error messages name it.
std::string methodWord(std::string_view method) {
  // "DELETE" becomes "Delete" and an empty method stays empty. The cast matters because toupper is
  // undefined for negative char values.
  std::string m = ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

std::string withoutQuery(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// State of one transfer. The two function pointers refer to Do's arguments and own nothing; an
// empty std::function behind either is allowed and skipped. Curl calls back inside
// curl_multi_perform, on Do's own thread, so no lock is needed.
struct Exchange {
  const HeadFunc* onHead = nullptr;
  const BodyFunc* onBody = nullptr;
  Head head;
  // Set when a head with status 200 or above has ended. It limits onHead to one call and tells Do
  // that a usable head arrived.
  bool headDone = false;
  bool stopped = false;          // the body function had enough
  std::optional<Error> failure;  // from a callback

  // Takes one header line, line ending included. Returning the full length lets curl go on;
  // returning 0 makes it abort with CURLE_WRITE_ERROR.
  std::size_t header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // Each status line starts from an empty head, so the fields of a 103 do not leak into the
      // 200 that follows it.
      head = Head{};
      // "HTTP/1.1 206 Partial Content": the code, then the reason when the server gave one.
      const auto sp = line.find(' ');
      const std::string_view rest =
          sp == std::string_view::npos ? std::string_view{} : TrimSpace(line.substr(sp + 1));
      int code = 0;
      // Parsing stops at the first non-digit, and code stays 0 when there is no number. A status
      // of 0 never sets headDone, so Do does not take such a head for an answer.
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      head.status = code;
      const auto sp2 = rest.find(' ');
      const std::string_view reason =
          sp2 == std::string_view::npos ? std::string_view{} : TrimSpace(rest.substr(sp2 + 1));
      // "HTTP/2 404" has no second space, so the table supplies the text and statusLine becomes
      // "404 Not Found". A reason sent by the server wins over the table.
      const std::string_view text = reason.empty() ? reasonText(code) : reason;
      head.statusLine = text.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, text);
      return line.size();
    }
    const std::string_view t = TrimSpace(line);
    if (t.empty()) {
      // The end of a head; informational heads (100 Continue) are followed by the real one.
      if (head.status >= 200 && !headDone) {
        headDone = true;
        if (*onHead) {
          if (auto st = (*onHead)(head); !st) {
            // Kept so that Do can return the caller's own error in place of curl's general write
            // error.
            failure = std::move(st).error();
            return 0;
          }
        }
      }
      return line.size();
    }
    if (const auto colon = t.find(':'); colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(TrimSpace(t.substr(0, colon))),
                                std::string(TrimSpace(t.substr(colon + 1))));
    }
    return line.size();
  }

  std::size_t body(std::string_view chunk) {
    if (stopped) return 0;
    // Without a body function the data is read and discarded, and the transfer still runs to its
    // end.
    if (!*onBody) return chunk.size();
    auto more = (*onBody)(chunk);
    if (!more) {
      failure = std::move(more).error();
      return 0;
    }
    if (!*more) {
      // Curl reports the 0 below as a write error, just as it does for a failure; this flag lets
      // Do tell the two apart.
      stopped = true;
      return 0;
    }
    return chunk.size();
  }
};

// The bytes are not NUL-terminated, so the length must come from size * n. They are valid only
// during the call, which is why header copies what it keeps.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<Exchange*>(user)->header(std::string_view(data, size * n));
}
std::size_t onBodyChunk(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<Exchange*>(user)->body(std::string_view(data, size * n));
}
// The time left is rounded up, so 0.4 ms gives 1 rather than a wait of 0 that would spin until the
// deadline. A passed deadline gives 0, and 2.5 s left gives the cap of 1000.
int waitMs(const Context& ctx) {
  auto wait = kMaxWait;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), kMaxWait);
  }
  return static_cast<int>(wait.count());
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Head::Get(std::string_view name) const {
  const std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  // A header that is present with an empty value looks the same to the caller as an absent one.
  return "";
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {
  // One trust for every request of the program, named the way OpenSSL's own tools take it: a
  // user behind a TLS-inspecting proxy, or of a private platform, names its CA once.
  const char* file = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
  // A caFile given in the options wins over the environment; the directory below has no option and
  // comes from the environment alone.
  if (opts_.caFile.empty() && file != nullptr) opts_.caFile = file;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) caDir_ = d;  // NOLINT(concurrency-mt-unsafe)
  // Curl's global set-up belongs to the process, not to a client, so it runs once however many
  // clients are made, even on several threads at a time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->sh = curl_share_init();
  // The constructor reports nothing here; Do checks for the null handle and returns an error.
  if (shared_->sh == nullptr) return;
  // The lock callbacks and their pointer are in place before a request can use the handle. Without
  // them concurrent Do calls would race on the shared data.
  curl_share_setopt(shared_->sh, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(shared_->sh, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(shared_->sh, CURLSHOPT_USERDATA, shared_.get());
  // The cookie jar lives here, in memory only: every request of this client sends what earlier
  // answers set, and replacing the client forgets it.
  curl_share_setopt(shared_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  // Do makes new handles for each request and connections are not shared, so without these two
  // caches each request would repeat the DNS lookup and the full TLS handshake.
  curl_share_setopt(shared_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  // This runs while shared_ still exists, because the cleanup may call the lock functions. No Do
  // may be running by then, since its easy handle is attached to the share.
  if (shared_->sh != nullptr) curl_share_cleanup(shared_->sh);
}

Result<Head> Client::Do(const Context& ctx, const Request& req, const HeadFunc& onHead,
                        const BodyFunc& onBody) const {
  const auto fail = [&](std::string_view why) {
    return Error(fmt::format("{} {}: {}", methodWord(req.method), Quote(withoutQuery(req.url)), why));
  };
  if (shared_->sh == nullptr) return fail("HTTP client could not be created");
  // A context that has already ended is caught before a connection is opened, so nothing is sent.
  if (ctx.Done())
    return Error::Wrap(fmt::format("{} {}: ", methodWord(req.method), Quote(withoutQuery(req.url))),
                       ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // Declared before the stop callback below and so destroyed after it. That callback's destructor
  // waits for a call running on another thread, so the wakeup cannot reach a freed handle.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("out of memory");
  CURL* e = easy.get();

  Exchange ex;
  ex.onHead = &onHead;
  ex.onBody = &onBody;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto addHeader = [&](const std::string& line) {
    // The append returns the head of the list, usually the pointer already held, or null on
    // failure with the old list intact. Ownership is released before the reset, which would
    // otherwise free the list it is about to keep.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) addHeader(fmt::format("{}: {}", k, v));
  addHeader("Expect:");  // no 100-continue round trip for small JSON bodies

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->sh);
  if (opts_.cookies)
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded from disk
  if (!opts_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A 3xx answer reaches onHead like any other, and the caller decides whether to go to its
  // Location.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host; the peer check above covers only the
  // chain of trust.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
    // Curl keeps separate TLS settings for an HTTPS proxy, so the same anchors are set for both.
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts_.caFile.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  // Behind a proxy the tunnel's "200 Connection established" is not the server's answer: only
  // the final response reaches the head callback.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  // With the defaults, staying under 1024 bytes per second for 30 seconds ends the transfer with
  // CURLE_OPERATION_TIMEDOUT, the same code a connect timeout gives.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.lowSpeedTime.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl that no body follows the head; it would otherwise wait for the announced length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method word on the wire; whether a body is sent depends on the fields
    // set below.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets a body contain NUL bytes. Curl does not copy the data, so req must
    // stay unchanged until Do returns. Unless req.headers names a Content-Type, curl adds its form
    // default.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  }

  curl_multi_add_handle(multi.get(), e);
  // A cancellation interrupts the wait below instead of being noticed at its end.
  const std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
  bool cancelled = false;
  // Each round lets curl do what it can without blocking, then waits. Completion is tested before
  // the context, so an answer that finished in this round is not reported as cancelled.
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return fail(curl_multi_strerror(mc));
    }
    if (running == 0) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    // Returns early on network activity, on curl's own timers or on a wakeup. A wakeup sent just
    // before this call is remembered, so a cancellation between the check above and the wait is
    // not lost.
    curl_multi_poll(multi.get(), nullptr, 0, waitMs(ctx), nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!cancelled) {
    int left = 0;
    // The transfer's result is only available as a queued message. It is copied out here because
    // the message does not survive the removal of the handle.
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // Tested first, because a callback's error also shows up as a curl write error and would lose
  // its own text and kind.
  if (ex.failure) return std::move(*ex.failure);
  // Covers a passed deadline as well as a cancellation; ctx.Err() supplies the matching kind.
  if (cancelled) {
    return Error::Wrap(fmt::format("{} {}: ", methodWord(req.method), Quote(withoutQuery(req.url))),
                       ctx.Err());
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
    // A connect time of 0 means that no connection was ever made, which selects the first wording.
    const std::string why = connected == 0
                                ? fmt::format("no connection within {}", FormatDuration(opts_.connectTimeout))
                                : fmt::format("stalled: less than {} bytes/s for {}", kLowSpeedBytes,
                                              FormatDuration(opts_.lowSpeedTime));
    return Error(kStalled,
                 fmt::format("{} {}: {}", methodWord(req.method), Quote(withoutQuery(req.url)), why));
  }
  // A write error counts as success only when the body function asked to stop.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.stopped))
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf.data()) : curl_easy_strerror(code));
  // Curl can finish without error although no status of 200 or above was read from the head.
  if (!ex.headDone) return fail("malformed HTTP response");
  // The head the caller judged must be the response curl finished with; anything else (a
  // proxy's answer taken for the server's) must not pass as a success.
  long finalStatus = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &finalStatus);
  if (finalStatus != ex.head.status) {
    return fail(fmt::format("the response ended with status {}, not the {} it began with", finalStatus,
                            ex.head.status));
  }
  return std::move(ex.head);
}

}  // namespace velto::http
