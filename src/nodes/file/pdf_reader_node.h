// PDFReaderNode: the text of a PDF file page by page, optionally narrowed to a page
// selection such as "1-3,7", and optionally the document's information dictionary.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// The selected 1-based page numbers, ascending and without duplicates; errors are
// InvalidInput for "pages".
std::expected<std::vector<std::uint64_t>, core::NodeError> parse_page_selection(std::string_view selection,
                                                                                std::uint64_t page_count);

class PDFReaderNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "PDFReaderNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  // What one run may cost: the file's size, its page count (a document with more pages is
  // refused before any is read), the bytes of text extracted and the time spent, checked
  // between pages along with the run's cancellation.
  struct Limits {
    std::uint64_t max_file_size_bytes;
    std::uint64_t max_pages = 10'000;
    std::uint64_t max_text_bytes = 256ull << 20;
    std::chrono::milliseconds timeout{30'000};
  };

  PDFReaderNode(bool extract_metadata, std::optional<std::string> pages, Limits limits);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  bool extract_metadata_;
  std::optional<std::string> pages_;
  Limits limits_;
};

}  // namespace rudivir::nodes
