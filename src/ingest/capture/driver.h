// Whether the DeckLink driver's library can be loaded. The card's GStreamer elements load it when
// they open a device and report only "Failed to acquire input" when it is missing, so the capture
// asks itself to say which piece is missing. MT safe.
#pragma once

#include "base/error.h"

namespace velto::ingest::capture {

// The kind of a capture that failed because the card's driver is not installed.
inline constexpr ErrorKind kNoDriver{"no DeckLink driver"};

// Ok when the driver library loads; otherwise an error of kind kNoDriver naming it. Probed once
// per process; the first failing probe logs one line naming the missing driver.
Status DeckLinkDriver();

}  // namespace velto::ingest::capture
