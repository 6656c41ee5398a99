#include "morvel/json_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json.h"
#include "morvel/durable_file.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

// ".<file name>.tmp" in the directory of `path`.
std::string temp_path_for(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp";
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::expected<JsonBackend, MorvelError> JsonBackend::open(std::string path) {
  JsonBackend backend(std::move(path));
  if (auto loaded = backend.load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return backend;
}

std::expected<void, MorvelError> JsonBackend::load() {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    entries_.clear();
    return {};
  }
  auto text = read_whole_file(path_);
  if (text && !utf8::is_valid(*text)) text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) {
    return std::unexpected(
        MorvelError::memory(fmt::format("failed to read JSON memory file at {}: {}", path_, text.error())));
  }
  std::unordered_map<std::string, core::Value> entries;
  if (!utf8::trim_white_space(*text).empty()) {
    auto map = core::read_json_value_map(*text);
    if (!map) {
      return std::unexpected(MorvelError::memory(
          fmt::format("failed to parse JSON memory file at {}: {}", path_, map.error().to_string())));
    }
    for (auto& [key, value] : *map) entries.insert_or_assign(key.str(), std::move(value));
  }
  entries_ = std::move(entries);
  return {};
}

std::string JsonBackend::debug_text() const {
  return fmt::format("JsonBackend {{ path: {:?}, data: {} entries }}", path_, entries_.size());
}

std::expected<void, MorvelError> JsonBackend::set(std::string_view key, core::Value value) {
  entries_.insert_or_assign(std::string(key), std::move(value));
  return persist();
}

std::expected<std::optional<core::Value>, MorvelError> JsonBackend::get(std::string_view key) const {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, MorvelError> JsonBackend::remove(std::string_view key) {
  entries_.erase(std::string(key));
  return persist();
}

std::expected<std::vector<std::string>, MorvelError> JsonBackend::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) out.push_back(key);
  return out;
}

std::expected<void, MorvelError> JsonBackend::clear() {
  entries_.clear();
  return persist();
}

std::expected<void, MorvelError> JsonBackend::persist() const {
  // Written in key order so the file does not churn between identical maps.
  std::vector<const std::pair<const std::string, core::Value>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& entry : entries_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  core::ValueMap map;
  for (const auto* entry : sorted) map.insert(entry->first, entry->second);
  std::string text = core::to_json_pretty(map);
  std::string temp = temp_path_for(path_);
  DirectoryLock lock;
  if (auto locked = lock.lock(directory_of(path_)); !locked) {
    return std::unexpected(MorvelError::memory(fmt::format("failed to write temp file at {}: {}", temp, locked.error())));
  }
  if (auto written = write_synced_file(temp, text); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(MorvelError::memory(fmt::format("failed to write temp file at {}: {}", temp, written.error().text)));
  }
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(
        MorvelError::memory(fmt::format("failed to rename temp file {} -> {}: {}", temp, path_, error)));
  }
  // Makes the rename itself survive a crash; the file is whole either way.
  lock.sync();
  return {};
}

}  // namespace rudivir::morvel
