// SDI discovery: the capture inputs of one device class and element factory (DeckLink cards:
// "Video/Source", "decklinkvideosrc") found through GStreamer's device monitor, each with the
// progressive modes it can capture, labelled for people and named by the capture element's mode
// nick. MT safe: detections are serialised by one process-wide lock and cached for 2 seconds.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/types.h"

namespace velto::decklink {

using Devices = std::shared_ptr<const std::vector<types::DeckLinkDevice>>;

// The devices of deviceClass whose elements the factory of this name makes, numbered from 0 in
// the monitor's order. A list made less than 2 s ago for the same factory is returned as it is
// (shared with the cache: read-only). Error "device monitor failed to start"; nothing is cached
// then.
Result<Devices> Detect(std::string_view deviceClass, std::string_view factory);

}  // namespace velto::decklink
