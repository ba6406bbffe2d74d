// File helpers for the application's private files, shared by the logger and the settings store.
// Errors carry the errno (Error::Errno, IsNotExist). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace velto::logging {

// The whole file; a failure reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Writes all of data, retrying short writes and interruptions; a failure reads "<what>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view what);

// Replaces path with data, created with mode: written to a temporary sibling of a name unique to
// this write, flushed to disk and renamed over path. Any reader sees the old document or the new
// one, concurrent writers (threads or processes) never share a temporary file, and the last rename
// wins. A failure leaves path as it was and no temporary file behind; it reads
// "write <path>: <reason>".
Status ReplaceFile(const std::string& path, std::string_view data, int mode);

// An exclusive advisory lock on a lock file (created with mode 0600, never removed), held until
// destruction. Serialises read-modify-writes of one file across processes; threads of one process
// each take it too, since every instance opens its own descriptor. Move-only.
class FileLock {
 public:
  // Blocks until the lock is held; a failure to open or lock reads "lock <path>: <reason>".
  static Result<FileLock> Acquire(const std::string& path);


 private:
  explicit FileLock(Fd fd) noexcept : fd_(std::move(fd)) {}
  // Closing the only descriptor of this open file description releases the lock.
  Fd fd_;
};

}  // namespace velto::logging
