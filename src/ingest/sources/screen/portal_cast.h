// The screen source's link to the desktop's ScreenCast portal: the PortalHooks the source runs on.
// A cast starts in the background (the user answers the desktop's dialog meanwhile, and no lock of
// the source's is held), its restore token goes into the screen input settings, and the capture
// holds it while it reads it. A refused dialog or a cast the desktop ended stays refused until the
// user asks again (Retry), so that nothing reopening the capture on its own brings the dialog back.
//
// Threads: every hook may be called from any thread; Events run on a task of their own, never
// under a lock of this module. Created once per source.
#pragma once

#include "ingest/sources/screen/adapter.h"

namespace velto::ingest::sources::screen {

// The hooks on this session bus's portal (ingest::portal).
PortalHooks DesktopPortalHooks();

}  // namespace velto::ingest::sources::screen
