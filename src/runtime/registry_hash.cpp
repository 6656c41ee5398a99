#include "runtime/registry_hash.h"

#include <cstdint>

#include "crypto/hex.h"

namespace rudivir::runtime {

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  std::string out;
  out.reserve(16);
  crypto::append_hex_digits(out, hash, 16);
  return out;
}

std::string registry_workflow_hash(const core::WorkflowDefinition& definition) {
  // Writing a definition held in memory cannot fail, so the empty-text fallback never arises.
  return fnv1a64_hex(definition.to_json());
}

}  // namespace rudivir::runtime
