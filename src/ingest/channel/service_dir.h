// Where the plug-in frame channel lives on disk: the runtime folder holding the service socket and
// the lock file that makes one application instance the owner of the service name.
// Both sides (application and plug-in) resolve the folder the same way. Any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace velto::ingest::channel {

// $XDG_RUNTIME_DIR when set to an absolute path, else /tmp/velto-monitor-<uid>, created with mode
// 0700 when missing and refused unless it is a real folder owned by us and closed to others (a
// folder another user planted in /tmp could hold a socket that impersonates the application).
Result<std::string> ServiceDir();

// "<dir>/io.velto.monitor.frames" and "<dir>/io.velto.monitor.frames.lock".
std::string SocketPath(const std::string& dir);
std::string LockPath(const std::string& dir);

}  // namespace velto::ingest::channel
