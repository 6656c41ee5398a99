// A keyed 64-bit hash of a sequence of words that only places entries: it is no
// fingerprint, so whoever finds an entry under it still compares what the entry
// stands for in full. Words go in pairs, each pair mixed by one 128-bit product
// with key words that change with the pair's place, and the products are summed:
// the pairs do not wait for each other, so a short sequence costs a few cycles a
// word (a SipHash round per word costs several times that). The count of words
// and the key close the sum through one more product.
//
//   PairHash hash(key);
//   for (std::uint64_t w : words) hash.update_word(w);
//   std::uint64_t h = hash.finish();
#pragma once

#include <array>
#include <cstdint>

namespace rudivir::ml::internal {

class PairHash {
 public:
  using Key = std::array<std::uint64_t, 2>;

  // The key words of the first pair are already a step away from the key, so that
  // the zero key (a server without entropy) mixes no word with zero.
  explicit PairHash(const Key& key) noexcept
      : key_(key), first_(key[0] + kStepFirst), second_(key[1] + kStepSecond) {}

  void update_word(std::uint64_t word) noexcept {
    if (!holding_) {
      held_ = word;
      holding_ = true;
      return;
    }
    update_pair(held_, word);
    holding_ = false;
  }

  // Two words at once: the same as update_word(a) then update_word(b) when no word
  // is held (an even count of words went in so far).
  void update_pair(std::uint64_t a, std::uint64_t b) noexcept {
    sum_ += mix(a ^ first_, b ^ second_);
    first_ += kStepFirst;
    second_ += kStepSecond;
    count_ += 2;
  }

  bool holding() const noexcept { return holding_; }

  std::uint64_t finish() const noexcept {
    std::uint64_t sum = sum_;
    std::uint64_t count = count_;
    if (holding_) {
      // A lone last word pairs with the key, so that it moves the sum as any word does.
      sum += mix(held_ ^ first_, key_[0] ^ second_);
      ++count;
    }
    return mix(sum ^ key_[1] ^ kCloseFirst, count ^ key_[0] ^ kCloseSecond);
  }

 private:
  // Odd constants (the golden ratio's and other fixed odd patterns) that move each
  // pair's key words away from the pair before, and that the closing product
  // mixes in.
  static constexpr std::uint64_t kStepFirst = 0x9e3779b97f4a7c15ULL;
  static constexpr std::uint64_t kStepSecond = 0xd6e8feb86659fd93ULL;
  static constexpr std::uint64_t kCloseFirst = 0xa0761d6478bd642fULL;
  static constexpr std::uint64_t kCloseSecond = 0xe7037ed1a0b428dbULL;

  // Both halves of the full product, folded.
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  Key key_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::uint64_t sum_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t held_ = 0;
  bool holding_ = false;
};

}  // namespace rudivir::ml::internal
