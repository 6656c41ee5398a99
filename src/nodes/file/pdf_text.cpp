#include "nodes/file/pdf_text.h"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "utf8/utf8.h"

namespace rudivir::nodes::pdf {
namespace {

std::string utf8_of(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return utf8::replace_ill_formed(std::string_view(bytes.data(), bytes.size()));
}

// The extractor ends each page with line breaks and a form feed; they are layout, not
// text, and would make an empty page look non-empty.
std::string page_text_of(const poppler::ustring& text) {
  std::string out = utf8_of(text);
  while (!out.empty() && (out.back() == '\f' || out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// poppler reports damaged files on standard error; the node reports them itself.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::expected<PdfText, PdfError> extract_pdf_text(std::string_view bytes, bool with_info) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(PdfError{PdfStage::Load, "file too large for the PDF reader"});
  }
  // The document reads from the caller's buffer, which outlives it here.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(PdfError{PdfStage::Load, "not a readable PDF document"});
  if (doc->is_locked()) return std::unexpected(PdfError{PdfStage::Extract, "the document is encrypted"});

  PdfText out;
  const int pages = doc->pages();
  out.page_count = pages > 0 ? static_cast<std::size_t>(pages) : 0;
  out.page_texts.reserve(out.page_count);
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return std::unexpected(PdfError{PdfStage::Extract, "page " + std::to_string(i + 1) + " cannot be read"});
    out.page_texts.push_back(page_text_of(page->text()));
  }
  if (with_info) {
    for (const std::string& key : doc->info_keys()) {
      out.info.emplace_back(utf8::replace_ill_formed(key), utf8_of(doc->info_key(key)));
    }
  }
  return out;
}

}  // namespace rudivir::nodes::pdf
