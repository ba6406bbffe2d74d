/*
 * Picks the runtime folder and builds the socket and lock paths inside it.
 */
#include "ingest/channel/service_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ingest/channel/wire.h"

namespace velto::ingest::channel {

Result<std::string> ServiceDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);

  const uid_t uid = ::geteuid();
  std::string dir = fmt::format("/tmp/velto-monitor-{}", uid);
  // A folder left by an earlier run gives EEXIST and is not an error here, because the checks
  // below judge it either way.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + dir, errno);
  struct stat st {};
  // lstat does not follow links, so a symlink in place of the folder fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Error(fmt::format("{} is not a private folder of uid {}", dir, uid));
  }
  return dir;
}

std::string SocketPath(const std::string& dir) {
  return fmt::format("{}/{}", dir, kServiceName);
}

std::string LockPath(const std::string& dir) {
  return fmt::format("{}/{}.lock", dir, kServiceName);
}

}  // namespace velto::ingest::channel
