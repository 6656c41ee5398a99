// Decoded Ed25519 public keys of this thread, with their precomputed multiples.
//
// A verifier sees the same few signer keys again and again. Decoding a key costs a field
// exponentiation and its table of multiples about one scalar multiplication; both depend
// only on the 32 key bytes, so they are kept for the last few keys this thread verified
// under. The table is built on a key's second verification: a key seen once takes the
// plain double-and-add path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "crypto/internal/ed25519_group.h"

namespace rudivir::crypto::internal {

struct CachedEd25519Key {
  std::array<std::uint8_t, 32> encoding{};
  GePoint negated{};  // -A, the point the verification equation multiplies by h
  std::unique_ptr<GeKeyTable> table;  // kept across evictions, rebuilt for the new key
  bool table_ready = false;
  unsigned verifications = 0;
  std::uint64_t last_use = 0;
  bool filled = false;

  // The multiples of -A when this key has been verified under before (building them on
  // the second use), else null.
  const GeKeyTable* table_for_verification();
};

// The cached entry of a 32-byte key encoding, decoding it on a miss; null when the bytes
// are not a canonical curve point. The entry stays valid until this thread's next call.
CachedEd25519Key* ed25519_cached_key(const std::uint8_t* encoding);

// Whether the encoding is a cached key, without touching the cache's order.
bool ed25519_key_is_cached(const std::uint8_t* encoding);

}  // namespace rudivir::crypto::internal
