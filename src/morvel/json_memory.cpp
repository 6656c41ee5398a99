#include "morvel/json_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json.h"

namespace rudivir::morvel {

namespace {

// ".<file name>.tmp" in the directory of `path`.
std::string temp_path_for(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp";
}

std::expected<void, std::string> write_all(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The rename must not publish a file whose bytes are not on disk yet.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, MorvelError> JsonBackend::set(std::string_view key, core::Value value) {
  entries_.insert_or_assign(std::string(key), std::move(value));
  return persist();
}

std::optional<core::Value> JsonBackend::get(std::string_view key) const {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, MorvelError> JsonBackend::remove(std::string_view key) {
  entries_.erase(std::string(key));
  return persist();
}

std::vector<std::string> JsonBackend::keys() const {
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
  if (auto written = write_all(temp, text); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(MorvelError::memory(fmt::format("failed to write temp file at {}: {}", temp, written.error())));
  }
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(
        MorvelError::memory(fmt::format("failed to rename temp file {} -> {}: {}", temp, path_, error)));
  }
  return {};
}

}  // namespace rudivir::morvel
