// The PDF text facility over poppler-cpp: load from bytes in memory, page count, the
// text of every page, and the information dictionary's entries as UTF-8 text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::nodes::pdf {

struct PdfText {
  std::size_t page_count = 0;
  std::vector<std::string> page_texts;                         // UTF-8, page order
  std::vector<std::pair<std::string, std::string>> info;       // only when asked for
};

// The error is the facility's text; `stage` tells a load failure from an extraction one.
enum class PdfStage { Load, Extract };
struct PdfError {
  PdfStage stage;
  std::string text;
};

std::expected<PdfText, PdfError> extract_pdf_text(std::string_view bytes, bool with_info);

}  // namespace rudivir::nodes::pdf
