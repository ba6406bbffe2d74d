// The raw monotonic clock that every capture time carries: not slewed by time synchronisation, so
// the plug-in's stamps and ours stay comparable. Any thread.
#pragma once

#include <cstdint>

namespace velto::ingest::frames {

// Microseconds of CLOCK_MONOTONIC_RAW: seconds * 1,000,000 + nanoseconds / 1000.
std::int64_t velto_monotonic_us();  // NOLINT(readability-identifier-naming): the name peers use

}  // namespace velto::ingest::frames
