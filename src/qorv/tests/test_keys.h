// Deterministic key pairs for the trust tests.
#pragma once

#include <cstdint>

#include "qorv/keys.h"

namespace rudivir::qorv::testing {

// The key pair whose 32-byte seed repeats `byte`.
inline KeyPair seeded(std::uint8_t byte) {
  Hash32 seed;
  seed.fill(byte);
  return *keypair_from_seed(seed);
}

}  // namespace rudivir::qorv::testing
