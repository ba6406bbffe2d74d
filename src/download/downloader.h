// The share download engine: one Downloader for the whole application. Its share side loads a
// share's manifest page by page, unlocks and forgets shares; its transfer side downloads picked
// files one at a time into a folder, through ".part" files that survive interruptions, and
// reports Progress records on its own task. All public methods are safe from any thread and may
// overlap; network requests never run under the engine's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/context.h"
#include "base/error.h"
#include "download/types.h"

namespace velto::download {

// Status 429: carries the time the limit ends; its message is "rate limit reached".
inline constexpr ErrorKind kRateLimited{"rate limited"};
// The signed address expired or the file changed under a resume: ask for a new address.
inline constexpr ErrorKind kFetchAgain{"fetch again"};

Error rateLimited(std::chrono::system_clock::time_point until);
// The end of the limit when err is (or wraps) a rate limit.
std::optional<std::chrono::system_clock::time_point> rateLimitUntil(const Error& err);
// How long waitOut waits for err: until the limit ends when that is 1 ns to 60 s away, else 2 s.
std::chrono::nanoseconds rateLimitWait(std::chrono::system_clock::time_point until);
// When err is a rate limit, waits until it ends (2 s when that is past or over a minute away);
// true when the wait ran out, false when err is no rate limit or ctx ended first.
bool waitOut(const http::Context& ctx, const Error& err);

// a + b, saturated at the ends of the signed 64-bit range: sizes come from the server.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

// The last element of a share's root folder name; empty for "", ".", ".." and "/".
std::string rootFolder(std::string_view root);

// Per folder and name, how many times it was handed out in this transfer.
using NameTable = std::map<std::string, int>;
// The name an item is saved under: its own, or "stem (n).ext" when that exists on disk or was
// already given to another item of the same folder in this transfer.
std::string uniqueName(NameTable& names, const std::string& dir, const std::string& root, const Item& item);

// Called for each write into a partial file: bytes now in the file and bytes of this write.
using WriteFunc = std::function<void(std::int64_t at, std::int64_t n)>;
// Called for every Progress record, in order, on the transfer's task.
using ProgressFunc = std::function<void(const Progress&)>;

// Where one file goes: a folder below the destination the user chose, and the file's name there.
struct Place {
  int base = -1;         // descriptor of the chosen folder, held open by the caller
  std::string basePath;  // its path, only for messages
  std::string folder;    // below base, "/"-separated, checked by safepath::Join; "" is base itself
  std::string name;      // the file's name in that folder
};

// One download attempt of address into place. The bytes go to a partial file beside it whose tag
// file proves it is ours and holds the entity tag to resume with ("name.part" and
// "name.part.etag", or shorter names when those are taken by files we did not make or would be
// too long). Files we did not make are never deleted, truncated or overwritten; every folder is
// walked through descriptors without following links. size <= 0 means unknown.
Status fetchOne(const http::Context& ctx, const http::Client& client, const std::string& address,
                const Place& place, std::int64_t size, const WriteFunc& onWrite);

class Downloader {
 public:
  // opts is kept so that a client made after Forget trusts the same anchors.
  explicit Downloader(http::ClientOptions opts = {});
  // Cancels a running transfer and waits for its task.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Share side (blocking; each call is bounded by the 10-second limit per request).
  Result<download::Manifest> Manifest(const Link& link);
  Result<download::Manifest> Reload();
  Result<download::Manifest> Unlock(const Link& link, std::string_view password);
  Status Forget();

  // Transfer side: Start and Resume return at once; the transfer reports through progress.
  // Start refuses ids that are not in the loaded share.
  Status Start(const std::string& dir, const std::vector<std::string>& ids, ProgressFunc progress);
  Status Resume(ProgressFunc progress);
  void Pause();
  void Cancel();
  // Cancels a running or paused transfer and waits for its task: no progress callback runs
  // after it returns. For shut-down; the destructor does the same.
  void Shutdown();

  // Engine steps, reachable for tests.
  Status doJSON(const http::Context& ctx, std::string_view method, const std::string& url, nlohmann::json* out,
                const nlohmann::json* body);
  Result<std::string> presign(const http::Context& ctx, const std::string& base, const std::string& token,
                              const std::string& id);
  Status one(const http::Context& ctx, const std::string& base, const std::string& token, const Place& place,
             const Item& item, const WriteFunc& onWrite);
  std::shared_ptr<http::Client> client();

 private:
  struct transfer;

  Result<download::Manifest> fetchManifest(const std::string& base, const std::string& token,
                                           const std::string& invite);
  bool halted(std::unique_ptr<transfer>& t);
  // The items of ids in the loaded share, in order; ids that are not in it fail the whole call
  // with "not in the open share: %s" naming them. Under mu_.
  Result<std::vector<Item>> queueOf(const std::vector<std::string>& ids);
  http::Context arm();                                                                       // under mu_
  void launch(std::unique_ptr<transfer> t, ProgressFunc progress);  // under mu_
  void run(const http::Context& ctx, std::unique_ptr<transfer> t, const ProgressFunc& progress);

  const http::ClientOptions opts_;
  std::mutex mu_;
  std::shared_ptr<http::Client> cl_;
  Link link_;
  std::string base_;
  std::string root_;
  std::map<std::string, Item> items_;
  std::vector<std::string> empty_;
  http::Context::CancelFunc cancel_;
  bool running_ = false;
  bool pausing_ = false;
  std::unique_ptr<transfer> paused_;
  std::uint64_t gen_ = 0;
  std::jthread runner_;  // the current or last run task; each run joins the one before it
};

}  // namespace velto::download
