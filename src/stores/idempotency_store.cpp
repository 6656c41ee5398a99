/*
 * Names the kind of a store error in its text, and turns a time to live into the creation and
 * expiry stamps of an entry before handing it to the implementation's do_put.
 */
#include "stores/idempotency_store.h"

#include <chrono>
#include <limits>

#include "core/durability/utc_text.h"

namespace rudivir::stores {

std::string IdempotencyError::to_string() const {
  return (kind_ == Kind::Serialization ? "serialization error: " : "storage error: ") + message_;
}

IdempotencyStore::Op<void> IdempotencyStore::put(std::string_view key, std::string_view node_id,
                                                 std::string_view workflow_hash, const core::ValueMap& result,
                                                 std::uint64_t ttl_secs) {
  // Both stamps are taken now, when the call is made, not when it is awaited.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 counts as zero; a negative value would wrap in the unsigned cast
  // below.
  if (now < 0) now = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tested before adding, because signed overflow is undefined: now = 1000 and ttl_secs = 60 give
  // 1060, while a ttl_secs above kMax - 1000 gives the maximum.
  const std::int64_t expires =
      ttl_secs > kMax - static_cast<std::uint64_t>(now) ? std::numeric_limits<std::int64_t>::max()
                                                        : now + static_cast<std::int64_t>(ttl_secs);
  IdempotencyEntry entry{std::string(key),      std::string(node_id),         std::string(workflow_hash),
                         result,                core::utc_seconds_text(now), core::utc_seconds_text(expires)};
  return do_put(std::move(entry), ttl_secs);
}

}  // namespace rudivir::stores
