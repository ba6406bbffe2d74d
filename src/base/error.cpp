/*
 * Builds chains of errors and searches them. Wrapping moves the cause into a shared, constant node
 * behind the new error, and Is and Errno walk from the outermost error inwards.
 */
#include "base/error.h"

#include <cstring>

namespace velto {

Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);  // NOLINT(concurrency-mt-unsafe): glibc returns static strings for valid errnos
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  // The cause's text is copied before the cause itself is moved away.
  std::string msg(prefix);
  msg += cause.Message();
  return WrapWith(std::move(msg), std::move(cause));
}

Error Error::WrapWith(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Wrap(const ErrorKind& kind, std::string_view prefix, Error cause) {
  Error e = Wrap(prefix, std::move(cause));
  // Only the outer error gets this kind; the cause keeps its own, so Is finds both.
  e.kind_ = &kind;
  return e;
}

bool Error::Is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

int Error::Errno() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace velto
