// SHA-256 and SHA-512 (FIPS 180-4), one-shot and incremental.
//
// Hashing cannot fail on valid input; the only failure OpenSSL can report here is running
// out of memory, which is thrown as std::bad_alloc like any other allocation failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

struct evp_md_ctx_st;

namespace rudivir::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha384Digest sha384(ByteView data);
Sha512Digest sha512(ByteView data);
inline Sha512Digest sha512(std::string_view data) { return sha512(as_bytes(data)); }

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

namespace internal {
// Incremental digest over one algorithm; the public hashers below fix the algorithm.
class DigestState {
 public:
  enum class Algorithm { Sha256, Sha512 };
  explicit DigestState(Algorithm algorithm);
  ~DigestState();
  DigestState(DigestState&& other) noexcept;
  DigestState& operator=(DigestState&& other) noexcept;
  DigestState(const DigestState&) = delete;
  DigestState& operator=(const DigestState&) = delete;

  void update(ByteView data);
  // Writes the digest and starts over with an empty input.
  void finish(std::uint8_t* out);
  // Takes over `other`'s algorithm and everything it was given so far.
  void copy_from(const DigestState& other);

 private:
  void reset();
  Algorithm algorithm_;
  evp_md_ctx_st* ctx_;
};
}  // namespace internal

class Sha256Hasher {
 public:
  Sha256Hasher() : state_(internal::DigestState::Algorithm::Sha256) {}
  Sha256Hasher& update(ByteView data) {
    state_.update(data);
    return *this;
  }
  Sha256Hasher& update(std::string_view data) { return update(as_bytes(data)); }
  // The digest of everything given so far; the hasher is then empty again.
  Sha256Digest finish() {
    Sha256Digest out;
    state_.finish(out.data());
    return out;
  }
  // Drops what this hasher was given and goes on from everything `prefix` was given: a
  // prefix shared by many inputs is hashed once.
  Sha256Hasher& restart_from(const Sha256Hasher& prefix) {
    state_.copy_from(prefix.state_);
    return *this;
  }

 private:
  internal::DigestState state_;
};

class Sha512Hasher {
 public:
  Sha512Hasher() : state_(internal::DigestState::Algorithm::Sha512) {}
  Sha512Hasher& update(ByteView data) {
    state_.update(data);
    return *this;
  }
  Sha512Hasher& update(std::string_view data) { return update(as_bytes(data)); }
  Sha512Digest finish() {
    Sha512Digest out;
    state_.finish(out.data());
    return out;
  }

 private:
  internal::DigestState state_;
};

}  // namespace rudivir::crypto
