// A process-wide worker for notifications that must not run on the thread that raises them,
// typically because the receiver stops (and joins) that very thread.
#pragma once

#include <functional>

namespace velto::ingest {

// Queues fn to run on the background worker, after everything queued before it. The worker
// thread starts on first use and is joined when the process exits. MT safe.
void RunInBackground(std::function<void()> fn);

}  // namespace velto::ingest
