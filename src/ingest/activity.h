// Streaming activity: while any live session runs, the login manager's idle inhibitor lock keeps
// the machine from sleeping ("velto monitor is streaming"); display blanking stays allowed. Each
// session holds a StreamingActivity; the process holds one lock while any of them lives, because
// the login manager's lock belongs to the process, not to a session. Taken over the system bus when
// there is one; without a bus, or when the login manager refuses, it holds nothing and never fails.
// Any thread; taking and giving back are serialised.
#pragma once

namespace velto::ingest {

class StreamingActivity {
 public:
  // Takes the lock unless one is held. Waits at most about a second for the bus.
  StreamingActivity();
  // Gives the lock back when this is the last activity.
  ~StreamingActivity();
  StreamingActivity(const StreamingActivity&) = delete;
  StreamingActivity& operator=(const StreamingActivity&) = delete;

  // Whether the process holds a lock now.
  static bool Held();
};

}  // namespace velto::ingest
