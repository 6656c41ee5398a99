// PathPolicy: which files the inference engine may hand to its model backend. An
// unrestricted policy passes every path through untouched; a restricted one holds the
// canonical paths of its allowed root directories (none at all denies every load) and
// accepts only a regular file, not reached through a final symbolic link, whose
// canonical path lies under a root by whole path components. The backend then gets the
// canonical path, never the caller's text, and the file open_file opened: a checked
// file is reached again from its root's descriptor one component at a time, never
// through a link, so a directory swapped for a link after the check leads nowhere
// else. Immutable once built.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_serving/engine_error.h"

namespace rudivir::adapter_serving {

// An open file descriptor, closed with the object.
class LoadFile {
 public:
  explicit LoadFile(int fd) noexcept : fd_(fd) {}
  LoadFile(LoadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoadFile& operator=(LoadFile&&) = delete;
  LoadFile(const LoadFile&) = delete;
  ~LoadFile();
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

class PathPolicy {
 public:
  // Unrestricted.
  PathPolicy() = default;

  // Each root canonicalised and required to be a directory, in order; the first failure
  // is PathNotAllowed. An empty list gives the deny-all policy.
  static std::expected<PathPolicy, EngineError> with_roots(const std::vector<std::string>& roots);

  // The path to load: the text itself when unrestricted, else the canonical path.
  std::expected<std::string, EngineError> check(std::string_view path) const;

  // Opens a path check returned, read-only, without blocking and without following
  // a final link; under a restricted policy from the descriptor of the root holding
  // it, following no link on the way. A regular file is required. Errors: Io ("not
  // a regular file" or the system's text), PathNotAllowed for a path under no root.
  std::expected<LoadFile, EngineError> open_file(const std::string& checked) const;

  bool is_unrestricted() const noexcept { return !roots_.has_value(); }
  std::size_t root_count() const noexcept { return roots_ ? roots_->size() : 0; }
  const std::vector<std::string>* roots() const noexcept { return roots_ ? &*roots_ : nullptr; }

 private:
  std::optional<std::vector<std::string>> roots_;
};

// Whether canonical `path` equals canonical `root` or lies below it, by components.
bool path_within_root(std::string_view path, std::string_view root) noexcept;

}  // namespace rudivir::adapter_serving
