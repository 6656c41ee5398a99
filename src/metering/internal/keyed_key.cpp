/*
 * Encodes a list of parts as length-prefixed text, hashes it once and can cut the parts out again.
 */
#include "metering/internal/keyed_key.h"

#include <fmt/format.h>

#include "core/log.h"
#include "crypto/random.h"
#include "crypto/siphash.h"

namespace rudivir::metering::internal {
namespace {

// Made once on first use and then fixed: equality compares stored hashes, so keys built under
// different SipHash keys would not match.
const crypto::SipHashKey& process_key() {
  static const crypto::SipHashKey key = [] {
    crypto::SipHashKey k{};
    if (auto ok = crypto::random_bytes(std::span<std::uint8_t>(k)); !ok) {
      // Only the spread across shards suffers; counting stays exact.
      RUDIVIR_LOG(core::LogLevel::Warn, "rudivir::metering", "metering.hash_key_unseeded",
                  {"error", ok.error().message});
    }
    return k;
  }();
  return key;
}

}  // namespace

KeyedKey KeyedKey::of(std::initializer_list<std::string_view> parts) {
  KeyedKey key;
  std::size_t total = 0;
  // Room for the longest prefix: 20 digits of a 64-bit length plus the colon.
  for (std::string_view part : parts) total += part.size() + 21;
  key.bytes.reserve(total);
  for (std::string_view part : parts) {
    fmt::format_to(std::back_inserter(key.bytes), "{}:", part.size());
    key.bytes.append(part);
  }
  key.hash = crypto::siphash13(process_key(), std::string_view(key.bytes));
  return key;
}

// Lengths, not colons, end a part: {"ab", "c:d"} is stored as "2:ab3:c:d", and index 1 gives
// "c:d". The view points into `bytes`.
std::string_view KeyedKey::part(std::size_t index) const {
  std::string_view rest = bytes;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::size_t length = 0;
    for (char c : rest.substr(0, colon)) length = length * 10 + static_cast<std::size_t>(c - '0');
    std::string_view part = rest.substr(colon + 1, length);
    if (index == 0) return part;
    --index;
    rest.remove_prefix(colon + 1 + length);
  }
}

}  // namespace rudivir::metering::internal
