#include "ingest/activity.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/fd.h"

namespace velto::ingest {

namespace {

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct ErrorFree {
  void operator()(sd_bus_error* e) const { sd_bus_error_free(e); }
};

constexpr std::uint64_t kBusTimeoutUs = 1'000'000;

std::mutex gMu;
int gActivities = 0;  // guarded by gMu; the StreamingActivity objects alive
Fd gInhibitor;        // guarded by gMu; the login manager holds the lock while this descriptor is open

// The descriptor of a new idle inhibitor lock, or an invalid one.
Fd takeInhibitor() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return {};
  const std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kBusTimeoutUs);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  const std::unique_ptr<sd_bus_error, ErrorFree> errorGuard(&error);
  sd_bus_message* replyRaw = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &replyRaw, "ssss", "idle",
                         "velto monitor", "velto monitor is streaming", "block") < 0) {
    return {};
  }
  const std::unique_ptr<sd_bus_message, MessageDeleter> reply(replyRaw);
  int fd = -1;
  if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) return {};
  // The reply owns its descriptor; keep a copy that outlives it.
  return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

StreamingActivity::StreamingActivity() {
  const std::lock_guard lock(gMu);
  ++gActivities;
  if (gInhibitor.valid()) return;
  gInhibitor = takeInhibitor();
}

StreamingActivity::~StreamingActivity() {
  const std::lock_guard lock(gMu);
  if (--gActivities == 0) gInhibitor.reset();
}

bool StreamingActivity::Held() {
  const std::lock_guard lock(gMu);
  return gInhibitor.valid();
}

}  // namespace velto::ingest
