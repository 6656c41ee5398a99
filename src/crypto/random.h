// Cryptographically secure random bytes from OpenSSL's seeded generator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/error.h"

namespace rudivir::crypto {

// Fills `out`; fails (Backend) only when the generator cannot be seeded.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);
std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count);

// The same generator's output for small, frequent draws such as identifiers: served from a
// per-thread block drawn ahead, so most draws make no call into the generator. A draw is
// never served twice: used bytes are wiped, and a forked child discards the block it
// inherited (its parent serves the same bytes). Large draws go to random_bytes.
std::expected<void, CryptoError> random_bytes_pooled(std::span<std::uint8_t> out);

// Bytes straight from the operating system's entropy source (getrandom), which keeps no
// state in the calling thread. For keying generators on pool threads: a thread that drew
// from OpenSSL's generator holds per-thread state that its own exit and OpenSSL's exit
// handler both free, so a worker thread still ending while the process exits could crash.
std::expected<void, CryptoError> os_random_bytes(std::span<std::uint8_t> out);

}  // namespace rudivir::crypto
