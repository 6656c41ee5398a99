// Glob patterns compiled into one set (the allow and deny patterns of context-scope
// projections). Syntax: "*" and "?" match any character including "/", "**" as a whole
// path component matches any number of components, "[...]" classes with "!" or "^"
// negation and ranges, "{a,b}" alternates (not nested; empty alternates match nothing),
// "\" escapes the next character. Matching is case-sensitive and covers the whole text.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::morvel {

struct GlobError {
  std::string glob;    // the pattern, or "<glob set>" when the set itself failed
  std::string reason;  // "unclosed character class; missing ']'", ...
  // "error parsing glob '{}': {}"
  std::string message() const;
};

class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // True when any pattern matches the whole text.
  bool is_match(std::string_view text) const;
  // The indices of the patterns that match, ascending.
  std::vector<std::size_t> matches(std::string_view text) const;

 private:
  friend std::expected<GlobSet, GlobError> compile_glob_set(const std::vector<std::string>& patterns);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t size_ = 0;
};

// The regular expression (RE2 syntax, unanchored) one glob stands for, or its syntax error.
std::expected<std::string, GlobError> glob_to_regex(std::string_view glob);

// Every pattern in order (the first bad one ends it), then one set of them all.
std::expected<GlobSet, GlobError> compile_glob_set(const std::vector<std::string>& patterns);

}  // namespace rudivir::morvel
