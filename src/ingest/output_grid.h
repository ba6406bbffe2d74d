// The output time grid of a WHIP pipeline's video and the content hash of pushed frames.
// Both belong to the one thread that pushes video; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velto::ingest {

// Hands out presentation times base + slot × frame duration so that output frames are exactly one
// frame apart whatever the jitter of the source. During the first second of output the base is
// pulled back for early frames; afterwards times only grow. A slot more than two frame periods
// ahead of the running time is refused: a pusher on a clock of its own that runs fast would
// otherwise stamp frames further and further into the future, and the sink would hold each one
// back until the pipeline clock reached it.
class OutputGrid {
 public:
  explicit OutputGrid(int64_t frame_dur_ns) : frame_dur_(frame_dur_ns) {}

  struct Slot {
    std::optional<int64_t> Pts;  // none: the grid had no free slot (a drop), or it lay too far ahead
    int64_t Skipped = 0;         // slots skipped because slots > 1
    bool Ahead = false;          // refused: the slot lay more than two periods ahead of now
  };
  // The presentation time for a frame pushed at running time now_ns standing for `slots` periods.
  // A frame refused for lying too far ahead leaves the grid as it was, skipped slots included.
  Slot Next(int64_t now_ns, int slots);

  int64_t FrameDur() const { return frame_dur_; }

 private:
  int64_t frame_dur_;
  int64_t base_ = 0;
  int64_t slot_ = 0;
  int64_t last_ = 0;
};

// Samples one byte per 64 KiB of a frame into a 64-bit FNV-1a style hash: cheap enough for every
// frame, and any real picture change moves it.
uint64_t ContentHash(const uint8_t* data, size_t size);

}  // namespace velto::ingest
