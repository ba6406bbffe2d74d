// File helpers for the application's private files, shared by the logger and the settings store.
// Errors carry the errno (Error::Errno, IsNotExist). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::logging {

// The whole file; a failure reads "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Writes all of data, retrying short writes and interruptions; a failure reads "<what>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace velto::logging
