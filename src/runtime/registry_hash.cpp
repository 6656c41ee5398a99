#include "runtime/registry_hash.h"

#include <cstdint>

namespace rudivir::runtime {

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

std::string registry_workflow_hash(const core::WorkflowDefinition& definition) {
  // Writing a definition held in memory cannot fail, so the empty-text fallback never arises.
  return fnv1a64_hex(definition.to_json());
}

}  // namespace rudivir::runtime
