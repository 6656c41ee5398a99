// The JSON-file memory back-end of agents: every entry lives in memory, and the whole
// map is rewritten to one JSON file after each change.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

// Not synchronised: set, remove and clear need exclusive access, get and keys shared access.
class JsonBackend {
 public:
  explicit JsonBackend(std::string path) : path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }

  // Insert or replace, then persist. A failed persist keeps the change in memory.
  std::expected<void, MorvelError> set(std::string_view key, core::Value value);
  std::optional<core::Value> get(std::string_view key) const;
  // Remove if present, then persist (the file is rewritten either way).
  std::expected<void, MorvelError> remove(std::string_view key);
  // Every key held, in no particular order.
  std::vector<std::string> keys() const;
  // Remove everything, then persist.
  std::expected<void, MorvelError> clear();

 private:
  // The map as two-space-indented JSON, written beside the path as ".<name>.tmp" and renamed over it.
  std::expected<void, MorvelError> persist() const;

  std::string path_;
  std::unordered_map<std::string, core::Value> entries_;
};

}  // namespace rudivir::morvel
