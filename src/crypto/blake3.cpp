/*
 * Implements BLAKE3 as a tree of 1024-byte chunks, each compressed in 64-byte blocks. update()
 * buffers input, folds full blocks into the current chunk and passes finished chunk values to
 * push_chunk_cv(), which keeps the left subtrees on a stack. finalize() joins the open chunk to
 * that stack and expands the root into as many bytes as asked, working on copies so that hashing
 * can continue. The last block and last chunk are held back until more input arrives, since their
 * flags depend on being last.
 */
#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rudivir::crypto {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                      1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
              std::uint32_t mx, std::uint32_t my) noexcept {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// Seven rounds of column then diagonal mixing. The first eight result words are the next chaining
// value; all sixteen are used only for root output.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) noexcept {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
               block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are reordered between rounds; after the seventh nothing reads them again.
    if (round < 6) {
      Words16 permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // The order matters: the low half must take in the high half before the chaining value is
    // mixed into the latter.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads 64 bytes as little-endian words whatever the host's byte order, so 01 02 03 04 becomes
// 0x04030201. Short blocks must already be zero-padded.
Words16 block_words(const std::uint8_t* bytes) noexcept {
  Words16 words;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    words[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  return words;
}

Words8 first_eight(const Words16& words) noexcept {
  Words8 out;
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

// The inputs of a compression not yet run: a chunk's last block or a parent node, which
// becomes either a chaining value or, with the root flag, the output.
struct PendingOutput {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const noexcept {
    return first_eight(compress(cv, block, counter, block_len, flags));
  }
};

// A parent's block is its two 32-byte child values, so its length is 64; its counter is 0 wherever
// it sits in the tree.
PendingOutput parent_output(const Words8& left, const Words8& right) noexcept {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return PendingOutput{kIv, block, 0, 64, kParent};
}

}  // namespace

Blake3Hasher::Blake3Hasher() noexcept { chunk_.cv = kIv; }

// total_chunks includes the chunk being pushed and must not be 0, or the loop would not end. At 4
// (binary 100) it merges twice: chunk 4 with chunk 3, then that pair with the parent of chunks 1
// and 2, leaving one entry. At 3 it merges nothing and leaves two.
void Blake3Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) noexcept {
  // Every completed pair of subtrees merges into its parent; the count of trailing zero
  // bits of the chunk total says how many merges this chunk completes.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    cv = parent_output(stack_[stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

Blake3Hasher& Blake3Hasher::update(ByteView data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A full chunk is closed only once more input arrives, so the last chunk can still
    // become the root.
    if (chunk_.length() == kChunkLen) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      const PendingOutput out{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
                              chunk_.block_len, start | kChunkEnd};
      // The chunk counter starts at 0, so adding 1 gives both the number of chunks finished and
      // the next chunk's counter.
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    // Like the chunk, a full block waits for more input, because the chunk's last block needs
    // kChunkEnd. With 65 bytes, the first 64 are compressed only when the last one is still to be
    // stored.
    if (chunk_.block_len == 64) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first_eight(
          compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64, start));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      // finalize() reads all 64 bytes, so stale data past block_len would change the hash.
      chunk_.block.fill(0);
    }
    const std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, left);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    left -= take;
  }
  return *this;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const noexcept {
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  PendingOutput output{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
                       chunk_.block_len, start | kChunkEnd};
  // The top of the stack is the nearest left sibling, so the walk goes from the top down. Only the
  // node left at the end gets kRoot; with an empty stack that is the chunk itself.
  for (std::size_t i = stack_len_; i > 0; --i) {
    output = parent_output(stack_[i - 1], output.chaining_value());
  }
  std::uint64_t block_counter = 0;
  std::size_t written = 0;
  while (written < out.size()) {
    // Each root compression yields 64 bytes and differs only in its counter: 100 bytes of output
    // take two, with 36 bytes used from the second.
    const Words16 words =
        compress(output.cv, output.block, block_counter++, output.block_len, output.flags | kRoot);
    for (std::size_t i = 0; i < 16 && written < out.size(); ++i) {
      for (int shift = 0; shift < 32 && written < out.size(); shift += 8) {
        out[written++] = static_cast<std::uint8_t>(words[i] >> shift);
      }
    }
  }
}

Blake3Digest blake3(ByteView data) noexcept { return Blake3Hasher().update(data).finalize(); }

}  // namespace rudivir::crypto
