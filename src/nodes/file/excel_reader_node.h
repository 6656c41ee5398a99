// ExcelReaderNode: one worksheet of a workbook (xlsx, xlsm, xlam, xls, xla, ods) as
// row objects keyed by header, with the header list, row count and sheet names; a
// sheet by name or index, an optional cell range such as "A1:D10".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class ExcelReaderNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "ExcelReaderNode";

  struct Settings {
    bool has_header = true;
    std::optional<std::string> sheet_name;
    std::optional<std::int64_t> sheet_index;
    std::optional<std::string> range;
    std::uint64_t max_file_size_bytes;
    std::uint64_t max_output_bytes = 256ull << 20;  // text placed into the sheet's cells
    std::uint64_t max_cells = 4'000'000;            // cells of the block read, empty ones included
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit ExcelReaderNode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes
