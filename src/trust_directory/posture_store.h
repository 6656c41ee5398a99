// The in-memory posture history of a trust project: per tenant and agent, the postures
// held over time and the recorded recoveries, with the post-recovery cooling-off that
// refuses upgrades for 7 days after a recovery (on attested time only).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value.h"
#include "trust_directory/error.h"

namespace rudivir::trust_directory {

inline constexpr std::int64_t kCoolingOffSeconds = 604800;

// Store numbering: 0 none, 1 Untrusted ... 5 Full.
using PostureNumber = std::uint8_t;

struct PostureRecord {
  std::string tenant_id;
  std::string agent_id;
  std::string source;
  std::string kind;
  core::Value metadata;
  core::Uuid id;
  core::Timestamp time;
  PostureNumber posture = 0;
  std::optional<core::Timestamp> recovered_at;  // set on records of a recovery
};

class AttestedTimeSource {
 public:
  virtual ~AttestedTimeSource() = default;
  virtual std::expected<core::Timestamp, std::string> attested_now(std::string_view request) = 0;
};

using PostureResult = std::expected<void, PostureStoreError>;

// (recovered_at, until) while an upgrade from `current` to `target` is cooling off.
std::optional<std::pair<core::Timestamp, core::Timestamp>> cooling_off_until(
    const std::optional<core::Timestamp>& recovered_at, PostureNumber current, PostureNumber target,
    core::Timestamp attested_now);

class PostureStore {
 public:
  PostureResult record_posture(const std::string& tenant_id, const std::string& agent_id, PostureNumber posture,
                               PostureRecord record);
  std::expected<PostureNumber, PostureStoreError> posture_at(const std::string& tenant_id,
                                                             const std::string& agent_id, core::Timestamp at) const;
  PostureResult check_transition(const std::string& tenant_id, const std::string& agent_id, PostureNumber target,
                                 AttestedTimeSource* source = nullptr, std::string_view request = {}) const;
  std::optional<core::Timestamp> recovered_at(const std::string& tenant_id, const std::string& agent_id) const;

 private:
  using Key = std::pair<std::string, std::string>;
  PostureResult check_locked(const Key& key, PostureNumber target, AttestedTimeSource* source,
                             std::string_view request) const;
  PostureNumber posture_at_locked(const Key& key, core::Timestamp at) const;

  mutable std::mutex mutex_;
  std::map<Key, std::vector<PostureRecord>> history_;
  std::map<Key, core::Timestamp> recoveries_;
};

}  // namespace rudivir::trust_directory
