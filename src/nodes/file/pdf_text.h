// The PDF text facility over poppler: load from bytes in memory, page count, the
// text of one page at a time, and the information dictionary's entries as UTF-8 text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::nodes::pdf {

// The error is the facility's text; `stage` tells a load failure from an extraction one,
// and both from a page the caller's stop check ended.
enum class PdfStage { Load, Extract, Stopped };
struct PdfError {
  PdfStage stage;
  std::string text;
};

// Asked again and again while a page is laid out; once it answers true the page ends
// with PdfStage::Stopped. Kept cheap: it runs every few content-stream operators.
struct PageStop {
  bool (*should_stop)(void* data);
  void* data;
};

// Reads from the caller's bytes, which must outlive it. Pages are parsed only when their
// text is asked for, so a caller reading a few pages pays for those alone.
class PdfDocument {
 public:
  static std::expected<PdfDocument, PdfError> load(std::string_view bytes);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  std::size_t page_count() const;
  // The text of page `index` (zero-based, below page_count()), in physical layout.
  std::expected<std::string, PdfError> page_text(std::size_t index, const PageStop* stop = nullptr) const;
  std::vector<std::pair<std::string, std::string>> info() const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rudivir::nodes::pdf
