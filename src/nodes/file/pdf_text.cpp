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

struct PdfDocument::Impl {
  std::unique_ptr<poppler::document> doc;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::expected<PdfDocument, PdfError> PdfDocument::load(std::string_view bytes) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(PdfError{PdfStage::Load, "file too large for the PDF reader"});
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(PdfError{PdfStage::Load, "not a readable PDF document"});
  if (doc->is_locked()) return std::unexpected(PdfError{PdfStage::Extract, "the document is encrypted"});
  return PdfDocument(std::make_unique<Impl>(Impl{std::move(doc)}));
}

std::size_t PdfDocument::page_count() const {
  const int pages = impl_->doc->pages();
  return pages > 0 ? static_cast<std::size_t>(pages) : 0;
}

std::expected<std::string, PdfError> PdfDocument::page_text(std::size_t index) const {
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(index)));
  if (!page) return std::unexpected(PdfError{PdfStage::Extract, "page " + std::to_string(index + 1) + " cannot be read"});
  return page_text_of(page->text());
}

std::vector<std::pair<std::string, std::string>> PdfDocument::info() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& key : impl_->doc->info_keys()) {
    out.emplace_back(utf8::replace_ill_formed(key), utf8_of(impl_->doc->info_key(key)));
  }
  return out;
}

}  // namespace rudivir::nodes::pdf
