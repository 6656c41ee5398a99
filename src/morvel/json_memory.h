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
#include "morvel/memory_backend.h"

namespace rudivir::morvel {

// Not synchronised: set, remove and clear need exclusive access, get and keys shared access.
class JsonBackend final : public PersistentBackend {
 public:
  // An empty memory that will be written to `path`.
  explicit JsonBackend(std::string path) : path_(std::move(path)) {}
  // The memory held in the file at `path`: empty when the file cannot be found or holds only
  // white space; a file that is not one JSON object is refused.
  static std::expected<JsonBackend, MorvelError> open(std::string path);
  // Replaces the map with what the file holds, as open() reads it; a refused file changes nothing.
  std::expected<void, MorvelError> load();

  const std::string& path() const noexcept { return path_; }

  std::string debug_text() const override;
  PersistenceFormat format() const noexcept override { return PersistenceFormat::Json; }
  // Insert or replace, then persist. A failed persist keeps the change in memory.
  std::expected<void, MorvelError> set(std::string_view key, core::Value value) override;
  // Never fails: the map is in memory.
  std::expected<std::optional<core::Value>, MorvelError> get(std::string_view key) const override;
  // Remove if present, then persist (the file is rewritten either way).
  std::expected<void, MorvelError> remove(std::string_view key) override;
  // Every key held, in no particular order; never fails.
  std::expected<std::vector<std::string>, MorvelError> keys() const override;
  // Remove everything, then persist.
  std::expected<void, MorvelError> clear() override;

 private:
  // The map as two-space-indented JSON, written beside the path as ".<name>.tmp" (synced,
  // never through a symbolic link) and renamed over it while the directory is locked, so
  // two back-ends on one file never interleave their writes.
  std::expected<void, MorvelError> persist() const;

  std::string path_;
  std::unordered_map<std::string, core::Value> entries_;
};

}  // namespace rudivir::morvel
