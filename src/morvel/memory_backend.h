// The interface of the persistent memory back-ends of agents and the choice between them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

enum class PersistenceFormat : std::uint8_t { Json, Sqlite };

// "json" or "sqlite" in any case (full Unicode lower-casing); otherwise the Memory error
// "unknown storage format: \"xml\"; expected \"json\" or \"sqlite\"".
std::expected<PersistenceFormat, MorvelError> parse_persistence_format(std::string_view text);

// Not synchronised: the owner serialises every call. Every failure is a Memory error.
class PersistentBackend {
 public:
  virtual ~PersistentBackend() = default;
  virtual std::string debug_text() const = 0;
  virtual PersistenceFormat format() const noexcept = 0;
  virtual std::expected<void, MorvelError> set(std::string_view key, core::Value value) = 0;
  virtual std::expected<std::optional<core::Value>, MorvelError> get(std::string_view key) const = 0;
  virtual std::expected<void, MorvelError> remove(std::string_view key) = 0;
  virtual std::expected<std::vector<std::string>, MorvelError> keys() const = 0;
  virtual std::expected<void, MorvelError> clear() = 0;
};

}  // namespace rudivir::morvel
