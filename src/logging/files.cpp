#include "logging/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "glib/ptr.h"

namespace velto::logging {

namespace {

// GLib reports file errors by GFileError, which it derived from the errno; map the kinds callers
// react to back, so IsNotExist and Errno keep working on these errors.
int errnoOf(const GError* err) {
  if (err->domain != G_FILE_ERROR) return EIO;
  switch (err->code) {
    case G_FILE_ERROR_EXIST:
      return EEXIST;
    case G_FILE_ERROR_ISDIR:
      return EISDIR;
    case G_FILE_ERROR_ACCES:
      return EACCES;
    case G_FILE_ERROR_NAMETOOLONG:
      return ENAMETOOLONG;
    case G_FILE_ERROR_NOENT:
      return ENOENT;
    case G_FILE_ERROR_NOTDIR:
      return ENOTDIR;
    case G_FILE_ERROR_ROFS:
      return EROFS;
    case G_FILE_ERROR_LOOP:
      return ELOOP;
    case G_FILE_ERROR_NOSPC:
      return ENOSPC;
    case G_FILE_ERROR_NOMEM:
      return ENOMEM;
    case G_FILE_ERROR_MFILE:
      return EMFILE;
    case G_FILE_ERROR_NFILE:
      return ENFILE;
    case G_FILE_ERROR_PERM:
      return EPERM;
    case G_FILE_ERROR_INTR:
      return EINTR;
    case G_FILE_ERROR_NOSYS:
      return ENOSYS;
    default:
      return EIO;
  }
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, int mode) {
  GError* raw = nullptr;
  const auto flags =
      static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
  if (g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()), flags, mode,
                               &raw) != FALSE) {
    return Ok();
  }
  const glib::GErrorPtr err(raw);
  // GLib's message names the step that failed (creating, writing or renaming the temporary file).
  Error cause = Error::WrapWith(err->message, Error::FromErrno("", errnoOf(err.get())));
  return Error::Wrap(fmt::format("write {}: ", path), std::move(cause));
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error::FromErrno(fmt::format("lock {}", path), errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Error::FromErrno(fmt::format("lock {}", path), errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace velto::logging
