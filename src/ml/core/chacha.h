// The one ChaCha stream generator of the ML libraries, with the number of rounds a
// parameter (12 for estimators, 8 for splitters). The block counter is 64 bits in
// words 12-13, the stream number words 14-15; output words come in stream order
// across blocks, and a 64-bit draw takes two consecutive words, the first as the
// low half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rudivir::ml {

// One block: `rounds` rounds (even) over `input`, plus the input.
void chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::array<std::uint32_t, 16>& out);

class ChaChaRng {
 public:
  ChaChaRng(const std::array<std::uint8_t, 32>& key, unsigned rounds, std::uint64_t counter = 0,
            std::uint64_t stream = 0);
  // The key from eight PCG32 steps over the seed (advance, then XSH-RR output),
  // four little-endian bytes each.
  static ChaChaRng from_seed(std::uint64_t seed, unsigned rounds);

  std::uint32_t next_u32() {
    if (index_ == kBufferWords) refill();
    return buffer_[index_++];
  }
  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    return low | (static_cast<std::uint64_t>(next_u32()) << 32);
  }
  unsigned rounds() const { return rounds_; }

  // The words computed ahead and not drawn yet (refilled first when none are
  // left), for loops that read many at once: after reading the first `count`
  // of them, skip(count) leaves the generator where `count` calls of
  // next_u32() would have.
  std::span<const std::uint32_t> pending_words() {
    if (index_ == kBufferWords) refill();
    return {buffer_.data() + index_, kBufferWords - index_};
  }
  void skip(std::size_t count) { index_ += count; }

 private:
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::size_t kBufferWords = 16 * kBlocks;

  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;
  unsigned rounds_;
};

}  // namespace rudivir::ml
