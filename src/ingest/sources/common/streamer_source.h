// The session half of a source adapter that owns a source streamer (the plug-in Streamer or the
// capture NativeStreamer): identity, status, format, preview, start and stop, test pattern and
// video offset go to the streamer unchanged. The adapter adds what its kind of source differs in
// (installation, devices, activation). Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ingest/sources/adapter.h"

namespace velto::ingest::sources::common {

template <typename S>
class StreamerSource : public SourceAdapter, public TestPatternArmer, public VideoOffsetSettable {
 public:
  std::string DisplayName() const override { return streamer_.DisplayName(); }
  std::string ID() const override { return streamer_.ID(); }
  std::string Vendor() const override { return streamer_.Vendor(); }
  sources::Status IngestStatus() override { return streamer_.IngestStatus(); }
  sources::SourceFormat SourceFormat() override { return streamer_.SourceFormat(); }
  std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality) override {
    return streamer_.LatestPreviewJpeg(maxSide, quality);
  }
  Result<void> StartIngest() override { return streamer_.StartIngest(); }
  Result<void> StopIngest() override { return streamer_.StopIngest(); }
  int SetTestPattern(int steps) override { return streamer_.SetTestPattern(steps); }
  void SetVideoOffsetMs(int ms) override { streamer_.SetVideoOffsetMs(ms); }

 protected:
  // The streamer is built from these arguments.
  template <typename... Args>
  explicit StreamerSource(Args&&... args) : streamer_(std::forward<Args>(args)...) {}

  S streamer_;
};

}  // namespace velto::ingest::sources::common
