// HMAC-SHA256 (RFC 2104) and a comparison whose time does not depend on where bytes differ.
#pragma once

#include <memory>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/sha.h"

namespace rudivir::crypto {

// Any key length is allowed (keys longer than the block are hashed first, as HMAC defines).
Sha256Digest hmac_sha256(ByteView key, ByteView data);
inline Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

// One key for many MACs: the key schedule and the digest lookup happen once, each MAC
// starts from a copy of the keyed state. Safe to use from several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  explicit HmacSha256Key(std::string_view key) : HmacSha256Key(as_bytes(key)) {}
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  Sha256Digest mac(ByteView data) const;
  Sha256Digest mac(std::string_view data) const { return mac(as_bytes(data)); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when both runs are equal. The time depends only on the lengths, which are not secret.
bool constant_time_equal(ByteView a, ByteView b) noexcept;
inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace rudivir::crypto
