#include "ingest/channel/surface_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace velto::ingest::channel::detail {

bool SurfaceCache::KeyOf(int fd, Key& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

frames::Surface SurfaceCache::Find(const Key& key) {
  // While an entry holds its descriptor the file stays alive, so its inode cannot be reused by
  // another file: a matching key is the same surface, with the layout checked when it was opened
  // (shrink and grow seals cannot be removed).
  for (auto& e : entries_) {
    if (e.key == key) {
      e.lastUse = ++clock_;
      return e.surface.Retain();
    }
  }
  return {};
}

void SurfaceCache::Insert(const Key& key, frames::Surface surface) {
  if (!surface) return;
  const auto w = surface.Width();
  const auto h = surface.Height();
  const std::size_t size = surface.MappedBytes();
  if (size > kSurfaceCacheBytes) return;
  std::erase_if(entries_, [&](const Entry& e) {
    return e.key == key || e.surface.Width() != w || e.surface.Height() != h;
  });
  bytes_ = 0;
  for (const auto& e : entries_) bytes_ += e.surface.MappedBytes();
  while (!entries_.empty() && (entries_.size() >= kSurfaceCacheSize || bytes_ + size > kSurfaceCacheBytes)) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    bytes_ -= oldest->surface.MappedBytes();
    entries_.erase(oldest);
  }
  bytes_ += size;
  entries_.push_back({key, std::move(surface), ++clock_});
}

}  // namespace velto::ingest::channel::detail
