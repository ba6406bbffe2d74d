// The format a source delivers, as the frame listener detects it and sessions take it over.
// A plain value; the listener publishes it as an immutable record replaced whole.
#pragma once

#include <cstdint>

namespace velto::ingest {

// 0 in any field means "not known yet".
struct SourceFormat {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FpsNum = 0;
  int64_t FpsDen = 0;
  int64_t AudioChannels = 0;

  bool operator==(const SourceFormat&) const = default;
};

}  // namespace velto::ingest
