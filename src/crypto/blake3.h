// BLAKE3 hashing (the unkeyed hash mode), one-shot and incremental, with output of any
// length from the extendable output function.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace rudivir::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;

  Blake3Hasher& update(ByteView data) noexcept;
  Blake3Hasher& update(std::string_view data) noexcept { return update(as_bytes(data)); }
  // Writes out.size() bytes of output; the hasher keeps its state and may take more input.
  void finalize(std::span<std::uint8_t> out) const noexcept;
  Blake3Digest finalize() const noexcept {
    Blake3Digest out;
    finalize(out);
    return out;
  }

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t length() const noexcept {
      return static_cast<std::size_t>(blocks_compressed) * 64 + block_len;
    }
  };
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) noexcept;

  ChunkState chunk_;
  // One chaining value per level of the tree still waiting for its right sibling; 54
  // levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

Blake3Digest blake3(ByteView data) noexcept;
inline Blake3Digest blake3(std::string_view data) noexcept { return blake3(as_bytes(data)); }

}  // namespace rudivir::crypto
