// CacheAttachment: what a caller keeps beside a cached answer of the inference
// server, such as a result object made from it once and handed out on every later
// hit. An entry's attachment is set at most once (the first setter wins, a later
// one gets its own object released) and released with the entry, on whatever
// thread drops it, so the release function must be callable from any thread.
//
//   void* kept = attachment.get();
//   if (kept == nullptr) kept = attachment.set(make_result(predictions), &release_result);
#pragma once

#include <atomic>

namespace rudivir::ml {

class CacheAttachment {
 public:
  using Release = void (*)(void*) noexcept;

  CacheAttachment() noexcept = default;
  // Only an entry being built is moved (before anyone can see it).
  CacheAttachment(CacheAttachment&& other) noexcept
      : object_(other.object_.exchange(nullptr, std::memory_order_acq_rel)),
        release_(other.release_.load(std::memory_order_acquire)) {}
  CacheAttachment& operator=(CacheAttachment&& other) noexcept {
    if (this != &other) {
      reset();
      release_.store(other.release_.load(std::memory_order_acquire), std::memory_order_relaxed);
      object_.store(other.object_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
    }
    return *this;
  }
  CacheAttachment(const CacheAttachment&) = delete;
  CacheAttachment& operator=(const CacheAttachment&) = delete;
  ~CacheAttachment() { reset(); }

  // The object kept, or null.
  void* get() const noexcept { return object_.load(std::memory_order_acquire); }

  // Keeps `object` (released later with `release`) unless one is kept already, in
  // which case `object` is released now; returns the object kept.
  void* set(void* object, Release release) noexcept {
    release_.store(release, std::memory_order_relaxed);
    void* expected = nullptr;
    if (object_.compare_exchange_strong(expected, object, std::memory_order_acq_rel)) return object;
    release(object);
    return expected;
  }

 private:
  void reset() noexcept {
    if (void* object = object_.exchange(nullptr, std::memory_order_acq_rel)) {
      release_.load(std::memory_order_acquire)(object);
    }
  }

  std::atomic<void*> object_{nullptr};
  std::atomic<Release> release_{nullptr};
};

}  // namespace rudivir::ml
