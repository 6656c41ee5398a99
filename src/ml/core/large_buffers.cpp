#include "ml/core/large_buffers.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace rudivir::ml::large_buffers {
namespace {

std::size_t rounded(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

struct Kept {
  void* data = nullptr;
  std::size_t bytes = 0;  // whole huge pages
};

// Kept buffers, the most recently released first, within a count and a byte limit.
class Keeper {
 public:
  Keeper(std::size_t max_buffers, std::size_t max_bytes) noexcept : max_buffers_(max_buffers), max_bytes_(max_bytes) {}

  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].bytes != bytes) continue;
      void* data = kept_[i].data;
      total_ -= bytes;
      for (std::size_t j = i + 1; j < count_; ++j) kept_[j - 1] = kept_[j];
      --count_;
      return data;
    }
    return nullptr;
  }

  // Keeps `buffer` in front; returns what no longer fits (at most one buffer per
  // call can leave, plus `buffer` itself when it is too large), to be freed by the
  // caller outside the lock.
  std::size_t keep(Kept buffer, Kept (&leaving)[kKeptBuffers + 1]) {
    std::size_t out = 0;
    if (buffer.bytes > max_bytes_) {
      leaving[out++] = buffer;
      return out;
    }
    std::lock_guard lock(mutex_);
    while (count_ > 0 && (count_ == max_buffers_ || total_ + buffer.bytes > max_bytes_)) {
      --count_;
      total_ -= kept_[count_].bytes;
      leaving[out++] = kept_[count_];
    }
    for (std::size_t j = count_; j > 0; --j) kept_[j] = kept_[j - 1];
    kept_[0] = buffer;
    ++count_;
    total_ += buffer.bytes;
    return out;
  }

  std::size_t take_all(Kept (&leaving)[kKeptBuffers + 1]) {
    std::lock_guard lock(mutex_);
    const std::size_t out = count_;
    for (std::size_t i = 0; i < count_; ++i) leaving[i] = kept_[i];
    count_ = 0;
    total_ = 0;
    return out;
  }

  std::size_t buffers() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  static_assert(kLazyBuffers <= kKeptBuffers);
  const std::size_t max_buffers_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  Kept kept_[kKeptBuffers];
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

// Never destroyed: buffers may be released while the process exits.
Keeper& keeper() {
  static Keeper* k = new Keeper(kKeptBuffers, kKeptBytes);
  return *k;
}
Keeper& lazy_keeper() {
  static Keeper* k = new Keeper(kLazyBuffers, kLazyBytes);
  return *k;
}

// Every large buffer is mapped on its own rather than taken from the C heap. The
// heap may hand out memory it already faulted in with small pages, where the
// huge page advice comes too late: the buffer then stays in small pages, which
// costs the table walks and, for a direct transfer between a buffer and a disk,
// a request per few hundred small pages where one huge page takes one. A kept
// buffer past kKeptBytes has its pages advised free, which must never reach
// memory the heap hands out again.
#if defined(__linux__)
constexpr bool kMaps = true;
#else
constexpr bool kMaps = false;
#endif

void* map_aligned(std::size_t size) {
#if defined(__linux__)
  void* raw = ::mmap(nullptr, size + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kPage - 1) / kPage * kPage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + size + kPage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
#else
  (void)size;
  return nullptr;
#endif
}

void give_back(void* data, std::size_t size) noexcept {
#if defined(__linux__)
  ::munmap(data, size);
#else
  (void)size;
  std::free(data);
#endif
}

void free_all(const Kept* leaving, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) give_back(leaving[i].data, leaving[i].bytes);
}

}  // namespace

void* acquire(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  // Of a lazily kept buffer, pages the kernel did not take back are written in
  // place; the ones it took fault in fresh on their first write, as in a new buffer.
  if (void* data = (size > kKeptBytes ? lazy_keeper() : keeper()).take(size)) return data;
  void* data = kMaps ? map_aligned(size) : std::aligned_alloc(kPage, size);
  if (data == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  (void)::madvise(data, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
  return data;
}

void release(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  Kept leaving[kKeptBuffers + 1];
  const std::size_t size = rounded(bytes);
  if (size <= kKeptBytes) {
    free_all(leaving, keeper().keep({data, size}, leaving));
    return;
  }
#if defined(MADV_FREE)
  // Whole huge pages (the buffer starts and ends on their boundaries), so the
  // kernel marks them without splitting them. Without the advice the buffer is
  // returned at once: kept, it would hold its memory whatever the pressure.
  if (kMaps && size <= kLazyBytes && ::madvise(data, size, MADV_FREE) == 0) {
    free_all(leaving, lazy_keeper().keep({data, size}, leaving));
    return;
  }
#endif
  give_back(data, size);
}

void drop_kept() noexcept {
  Kept leaving[kKeptBuffers + 1];
  free_all(leaving, keeper().take_all(leaving));
  free_all(leaving, lazy_keeper().take_all(leaving));
}

std::size_t kept_buffers() noexcept { return keeper().buffers(); }
std::size_t kept_bytes() noexcept { return keeper().bytes(); }
std::size_t lazily_kept_buffers() noexcept { return lazy_keeper().buffers(); }
std::size_t lazily_kept_bytes() noexcept { return lazy_keeper().bytes(); }

}  // namespace rudivir::ml::large_buffers
