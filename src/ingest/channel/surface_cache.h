// The surfaces one connection has sent, kept mapped while the sender keeps sending them. A plug-in
// renders into a small pool of surfaces used in turn, so after the first round every frame names a
// surface this process has already checked and mapped: the receive thread then only identifies it
// (one fstat) instead of checking, mapping and later unmapping it again. Unmapping a frame the
// encoder has read also costs every core a TLB flush, which a hit avoids altogether.
// Receive thread only; not thread-safe. The cached handles are ordinary references, so a frame
// handed on outlives its cache entry whenever it has to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ingest/frames/surface.h"

namespace velto::ingest::channel::detail {

// As many surfaces as a host's pool holds; a sender with a larger pool simply misses more often.
inline constexpr std::size_t kSurfaceCacheSize = 16;
// The address space one connection may keep mapped: four of the largest surfaces, sixteen 4K UHD
// ones. Beyond it the least recently used leave; a surface is then mapped for its frame alone.
inline constexpr std::size_t kSurfaceCacheBytes = std::size_t{1} << 30;

class SurfaceCache {
 public:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Key&) const = default;
  };

  // The memory file behind a descriptor; false when the kernel cannot tell.
  static bool KeyOf(int fd, Key& key);

  // Another reference to the surface cached for this file, or none.
  frames::Surface Find(const Key& key);

  // Keeps a reference to a surface that has been opened and accepted. Surfaces of another size
  // leave first (the sender replaced its pool and will not send them again), then the least
  // recently used ones while the cache holds too many surfaces or too many mapped bytes.
  void Insert(const Key& key, frames::Surface surface);

  std::size_t Size() const { return entries_.size(); }
  // Mapped bytes of the surfaces kept.
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    Key key;
    frames::Surface surface;
    uint64_t lastUse = 0;
  };
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace velto::ingest::channel::detail
