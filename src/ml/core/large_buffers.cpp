#include "ml/core/large_buffers.h"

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

// The kept buffers, the most recently released first.
class Keeper {
 public:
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
    if (buffer.bytes > kKeptBytes) {
      leaving[out++] = buffer;
      return out;
    }
    std::lock_guard lock(mutex_);
    while (count_ > 0 && (count_ == kKeptBuffers || total_ + buffer.bytes > kKeptBytes)) {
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
  std::mutex mutex_;
  Kept kept_[kKeptBuffers];
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

// Never destroyed: buffers may be released while the process exits.
Keeper& keeper() {
  static Keeper* k = new Keeper;
  return *k;
}

void free_all(const Kept* leaving, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) std::free(leaving[i].data);
}

}  // namespace

void* acquire(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  if (void* data = keeper().take(size)) return data;
  void* data = std::aligned_alloc(kPage, size);
  if (data == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  (void)::madvise(data, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
  return data;
}

void release(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  Kept leaving[kKeptBuffers + 1];
  free_all(leaving, keeper().keep({data, rounded(bytes)}, leaving));
}

void drop_kept() noexcept {
  Kept leaving[kKeptBuffers + 1];
  free_all(leaving, keeper().take_all(leaving));
}

std::size_t kept_buffers() noexcept { return keeper().buffers(); }
std::size_t kept_bytes() noexcept { return keeper().bytes(); }

}  // namespace rudivir::ml::large_buffers
