// The engine's store of role envelopes (by role address text) and task
// envelopes (by task id), behind its own reader-writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/effective_envelope.h"
#include "zelk/zelk_error.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

inline constexpr std::size_t kMemoryStoreCapacity = 10000;

class EnvelopeStore {
 public:
  virtual ~EnvelopeStore() = default;
  virtual std::expected<std::optional<RoleEnvelope>, StoreError> get_role(std::string_view address_text) const = 0;
  virtual std::expected<void, StoreError> put_role(RoleEnvelope envelope) = 0;
  virtual std::expected<std::optional<TaskEnvelope>, StoreError> get_task(std::string_view task_id) const = 0;
  virtual std::expected<void, StoreError> put_task(TaskEnvelope envelope) = 0;
  virtual std::expected<void, StoreError> delete_task(std::string_view task_id) = 0;
  // Those present, in list order.
  virtual std::expected<std::vector<RoleEnvelope>, StoreError> get_roles(
      std::span<const std::string> address_texts) const = 0;
  // The versions of those present, in list order: what a currency check needs, without
  // copying the envelopes.
  virtual std::expected<std::vector<std::uint64_t>, StoreError> get_role_versions(
      std::span<const std::string> address_texts) const;
};

// Role envelopes: a new role beyond `capacity` is refused (evicting one would
// widen every effective envelope below it); replacing an existing one is fine.
// Task envelopes: the earliest stored is dropped, with a warning, to make room.
std::unique_ptr<EnvelopeStore> make_memory_envelope_store(std::size_t capacity = kMemoryStoreCapacity);

}  // namespace rudivir::zelk
