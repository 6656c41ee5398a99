// FileWriterNode: serialises a value (text, bytes, pretty JSON or a TOML document) and
// writes it to a file: replaced through a temporary file and a rename, written in
// place, or appended. The "fail" mode never overwrites: its create is exclusive.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/file/file_format.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

enum class WriteMode : std::uint8_t { Overwrite = 0, Append = 1, ErrorIfExists = 2 };

// Lower-cased, untrimmed: "append"; "fail", "errorifexists", "error_if_exists"; any
// other text is Overwrite.
WriteMode parse_write_mode(std::string_view text);

// The bytes written for a value in a format (Auto and Csv are refused).
std::expected<std::string, core::NodeError> serialize_content(const core::Value& value, FileFormat format);

class FileWriterNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "FileWriterNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  FileWriterNode(bool create_dirs, bool atomic, WriteMode mode, FileFormat format);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  bool create_dirs_;
  bool atomic_;
  WriteMode mode_;
  FileFormat format_;
};

}  // namespace rudivir::nodes
