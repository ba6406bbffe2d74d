// Streaming activity: while a plug-in stream runs, the login manager's idle inhibitor lock keeps
// the machine from sleeping ("velto monitor is streaming"); display blanking stays allowed. Taken
// over the system bus when there is one; without a bus, or when the login manager refuses, it
// holds nothing and never fails. Any thread; begin and end are serialised.
#pragma once

namespace velto::ingest {

// Takes the lock unless one is held. Waits at most about a second for the bus.
void VeltoBeginStreamingActivity();
// Gives the lock back if one is held.
void VeltoEndStreamingActivity();
// Whether a lock is held now.
bool VeltoStreamingActivityHeld();

}  // namespace velto::ingest
