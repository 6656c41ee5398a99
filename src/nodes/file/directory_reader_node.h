// DirectoryReaderNode: lists a directory (recursively by default) as entry objects
// with path, name, extension, size, kind and modification time, narrowed by extension
// and by glob patterns on file names (subdirectories are always listed). Symbolic
// links below the start path are entries of their own and are not descended into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// A file-name glob: ? one character, * any run, [...] / [!...] one character of (not
// of) a set with ranges, ** as a whole path component any run. Characters are code
// points; matching is case-sensitive.
class GlobPattern {
 public:
  // The error text for an unclosed bracket or a ** joined to other characters.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view name) const;

  struct Token {
    enum class Kind : std::uint8_t { Literal, AnyOne, AnyRun, Set } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<Token> tokens_;
};

class DirectoryReaderNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "DirectoryReaderNode";

  struct Settings {
    bool recursive = true;
    std::uint64_t max_depth = 0;  // 0: no limit
    std::vector<std::string> extensions;
    std::vector<std::string> glob_patterns;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit DirectoryReaderNode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes
