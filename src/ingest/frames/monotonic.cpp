/*
 * Reads the raw monotonic clock as one microsecond count, dropping any remainder below a
 * microsecond.
 */
#include "ingest/frames/monotonic.h"

#include <time.h>

namespace velto::ingest::frames {

std::int64_t velto_monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace velto::ingest::frames
