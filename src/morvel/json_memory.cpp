#include "morvel/json_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

// ".<file name>.tmp" in the directory of `path`.
std::string temp_path_for(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_at) + "." + path.substr(name_at) + ".tmp";
}

std::expected<void, std::string> write_all(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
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

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Held from the temp write to the rename: writers of one directory take turns.
struct DirectoryLock {
  int fd = -1;
  ~DirectoryLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
  lock.fd = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
    return std::unexpected(MorvelError::memory(fmt::format("failed to write temp file at {}: {}", temp, std::strerror(errno))));
  }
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
  // Makes the rename itself survive a crash; the file is whole either way.
  (void)::fsync(lock.fd);
  return {};
}

}  // namespace rudivir::morvel
