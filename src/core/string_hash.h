// Transparent string hashes for hash maps keyed by std::string that are searched with
// string_view: StringHash (the standard library's hash) and SeededStringHash (keyed by a
// 64-bit seed, for maps whose keys come from outside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>

namespace rudivir::core {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// With a seed drawn at random per map, the placement of keys cannot be predicted from
// outside, so chosen keys cannot pile up in one bucket or shard.
struct SeededStringHash {
  using is_transparent = void;
  std::uint64_t seed = 0;

  static SeededStringHash with_random_seed() { return SeededStringHash{random_seed()}; }

  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t h = seed ^ (text.size() * 0x9E3779B97F4A7C15ULL);
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      h = mix(h ^ chunk);
      p += 8;
      n -= 8;
    }
    std::uint64_t tail = 0;
    if (n > 0) std::memcpy(&tail, p, n);
    h = mix(h ^ tail ^ (static_cast<std::uint64_t>(n) << 56));
    return static_cast<std::size_t>(mix(h ^ seed));
  }

  static std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
  }

  static std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
};

}  // namespace rudivir::core
