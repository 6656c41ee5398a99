// FileReaderNode: reads one file and returns its content parsed by format (input,
// else configuration, else the extension). The size limit is checked against the
// file's metadata before any byte is read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/file/file_format.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

inline constexpr std::uint64_t kDefaultMaxFileSize = 104857600;  // 100 MiB

class FileReaderNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "FileReaderNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  FileReaderNode(std::uint64_t max_size_bytes, FileFormat format);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::uint64_t max_size_bytes_;
  FileFormat format_;
};

// The format a file node uses: a recognised String input, else the configured format,
// else the path's extension.
FileFormat resolve_file_format(const core::ValueMap& inputs, FileFormat configured, std::string_view path);

// `max_size_bytes` as the file readers take it: an Integer read as an unsigned count,
// anything else the default.
std::uint64_t read_max_size_bytes(const core::ValueMap& config);

}  // namespace rudivir::nodes
