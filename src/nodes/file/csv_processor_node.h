// CSVProcessorNode: reads CSV (a file or text) into row Objects, writes rows as CSV
// (text or a file), and renames fields by a configured mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/file/file_reader_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// One-step renaming: each key found in the table takes the table's name; a later
// entry landing on a taken key replaces it. Elements that are not Objects are kept.
std::expected<core::Value, core::NodeError> apply_field_mapping(
    const core::Value& rows, const std::vector<std::pair<std::string, std::string>>& mapping);

// CSV text: LF after every record, fields quoted only when they hold the delimiter, a
// quote, CR or LF; the header record when asked for and there are columns.
std::string write_csv_text(const core::ValueArray& rows, const std::vector<std::string>& columns,
                           char delimiter, bool has_headers);

class CSVProcessorNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "CSVProcessorNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  CSVProcessorNode(std::vector<std::pair<std::string, std::string>> field_mapping, bool has_headers,
                   char delimiter, std::uint64_t max_size_bytes = kDefaultMaxFileSize);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::expected<core::ValueMap, core::NodeError> read(const core::ValueMap& inputs) const;
  std::expected<core::ValueMap, core::NodeError> write(const core::ValueMap& inputs) const;
  std::expected<core::ValueMap, core::NodeError> transform(const core::ValueMap& inputs) const;

  std::vector<std::pair<std::string, std::string>> field_mapping_;  // key order
  bool has_headers_;
  char delimiter_;
  std::uint64_t max_size_bytes_;  // bounds a file read
};

}  // namespace rudivir::nodes
