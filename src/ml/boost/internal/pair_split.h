// A fill of two features' cells that a thread left without work may split: at
// the start of one of the fill's blocks its owner hands the second feature's cells
// (and counts) over and goes on with the first alone, and the taker goes on with
// the second from that block. Each cell still adds its samples in order, its
// compensation carried on, so the cells are the same however the pair was split.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/spin_pause.h"

namespace rudivir::ml::boost_internal {

// A line of its own: its owner writes where it is at every block, beside other
// owners doing the same.
class alignas(64) PairSplit {
 public:
  // The owner, at the start of block b: true when a taker asked, whose are then
  // the second feature's `cells` (n of size `cell_size`) and `counts` (when the
  // fill counts) from block b on; `handing(b)` runs before the taker may go on.
  template <typename Handing>
  bool hand_over_if_asked(std::size_t b, const void* cells, std::size_t n, std::size_t cell_size,
                          const std::uint32_t* counts, const Handing& handing) {
    at_.store(b, std::memory_order_relaxed);
    if (state_.load(std::memory_order_acquire) != kAsked) return false;
    std::memcpy(cells_, cells, n * cell_size);
    if (counts != nullptr && counts_ != nullptr) std::memcpy(counts_, counts, n * sizeof(std::uint32_t));
    from_ = b;
    handing(b);
    state_.store(kHanded, std::memory_order_release);
    return true;
  }

  void begin() { begun_.store(1, std::memory_order_release); }

  // The owner is done with both features: a taker that asked finds nothing to take.
  void finish() { state_.store(kDone, std::memory_order_release); }

  // Whether a taker may ask now, and the block the owner does next.
  bool open() const {
    return begun_.load(std::memory_order_acquire) != 0 && state_.load(std::memory_order_relaxed) == kWhole;
  }
  std::size_t at() const { return at_.load(std::memory_order_relaxed); }

  // The taker: asks for the second feature into `cells` and `counts` (null when
  // the fill does not count) and waits for the owner's answer, which comes at its
  // next block. Returns the block to go on from, or kNone when another taker came
  // first or the owner finished first.
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t take(void* cells, std::uint32_t* counts) {
    std::uint8_t state = kWhole;
    if (!state_.compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) return kNone;
    cells_ = cells;
    counts_ = counts;
    state = kClaimed;
    if (!state_.compare_exchange_strong(state, kAsked, std::memory_order_acq_rel)) return kNone;
    // The owner answers at its next block; it may be on a thread the host has
    // stopped, so the wait gives the core away after a while.
    for (unsigned spins = 0; (state = state_.load(std::memory_order_acquire)) == kAsked;) {
      if (++spins < 256) {
        core::spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
    return state == kHanded ? from_ : kNone;
  }

 private:
  enum State : std::uint8_t { kWhole, kClaimed, kAsked, kHanded, kDone };
  std::atomic<std::size_t> at_{0};
  std::atomic<std::uint8_t> begun_{0};
  std::atomic<std::uint8_t> state_{kWhole};
  // Written by the taker before kAsked, read by the owner after it.
  void* cells_ = nullptr;
  std::uint32_t* counts_ = nullptr;
  // Written by the owner before kHanded.
  std::size_t from_ = 0;
};

}  // namespace rudivir::ml::boost_internal
