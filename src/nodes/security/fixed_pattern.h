// The security nodes' own fixed regular expressions: PCRE2 with UTF and Unicode
// properties (\d and \b over all scripts), leftmost-first, non-overlapping, with a match
// limit. Patterns are compiled once and only read afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "core/node.h"

namespace rudivir::nodes::security {

class FixedPattern {
 public:
  // The pattern is the system's own; a failure to compile aborts (a build defect).
  explicit FixedPattern(const char* pattern);
  ~FixedPattern();
  FixedPattern(FixedPattern&&) noexcept;
  FixedPattern& operator=(FixedPattern&&) noexcept;

  // Every match as (start, end) byte offsets; ExecutionFailed when the text is no valid
  // UTF-8 or the match limit is hit.
  std::expected<std::vector<std::pair<std::size_t, std::size_t>>, core::NodeError> find_all(std::string_view text) const;
  std::expected<bool, core::NodeError> contains(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rudivir::nodes::security
