#include "settings/credentials.h"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "glib/ptr.h"

namespace velto::settings {

namespace {

using glib::GErrorPtr;

// Secrets live in non-pageable memory and are wiped when freed.
struct SecretFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kStreamKeySchema;
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

glib::HashTablePtr attributes() {
  glib::HashTablePtr h(g_hash_table_new(g_str_hash, g_str_equal));
  // The table neither copies nor frees: both strings are static.
  g_hash_table_insert(h.get(), const_cast<char*>("service"), const_cast<char*>(kStreamKeyService));
  return h;
}

// Without an address or the standard socket, GLib would try to autolaunch a bus of its own.
Status sessionBusReachable() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  if (addr != nullptr && *addr != '\0') return Ok();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return Ok();
  }
  return velto::Error(kCredentialStoreUnavailable, "no session bus");
}

velto::Error fromGError(GErrorPtr err) {
  return velto::Error(kCredentialStoreUnavailable, err ? err->message : "unknown error");
}

// Runs call(cancellable) and cancels it when it outlives the timeout: libsecret's synchronous
// calls otherwise wait for D-Bus activation or an unlock prompt without bound.
template <typename F>
auto bounded(F&& call) {
  glib::GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread timer([&mu, &cv, c = cancellable.get()](const std::stop_token& stop) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, kCredentialTimeout, [] { return false; }) && !stop.stop_requested()) {
      g_cancellable_cancel(c);
    }
  });
  auto result = call(cancellable.get());
  timer.request_stop();
  timer.join();
  return result;
}

}  // namespace

Result<std::optional<std::string>> lookupStreamKey() {
  if (auto st = sessionBusReachable(); !st) return std::move(st).error();
  auto attrs = attributes();
  GError* raw = nullptr;
  std::unique_ptr<gchar, SecretFree> secret(
      bounded([&](GCancellable* c) { return secret_password_lookupv_sync(schema(), attrs.get(), c, &raw); }));
  GErrorPtr err(raw);
  if (err) return fromGError(std::move(err));
  if (!secret) return std::optional<std::string>();
  return std::optional<std::string>(secret.get());
}

Status storeStreamKey(const std::string& key) {
  if (auto st = sessionBusReachable(); !st) return st;
  auto attrs = attributes();
  GError* raw = nullptr;
  if (key.empty()) {
    // FALSE without an error only means there was nothing to remove.
    bounded([&](GCancellable* c) { return secret_password_clearv_sync(schema(), attrs.get(), c, &raw); });
  } else {
    bounded([&](GCancellable* c) {
      return secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, kStreamKeyLabel,
                                         key.c_str(), c, &raw);
    });
  }
  GErrorPtr err(raw);
  if (err) return fromGError(std::move(err));
  return Ok();
}

}  // namespace velto::settings
