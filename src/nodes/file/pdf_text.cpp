#include "nodes/file/pdf_text.h"

#include <climits>
#include <memory>
#include <mutex>

// poppler's core API: the only one whose page rendering takes an abort callback, so a
// single slow page (a shared page tree, forms nested inside forms) can be stopped.
#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <UTF.h>
#include <goo/gmem.h>

#include "utf8/utf8.h"

namespace rudivir::nodes::pdf {
namespace {

// The extractor ends each page with line breaks and a form feed; they are layout, not
// text, and would make an empty page look non-empty.
std::string trim_layout(std::string out) {
  while (!out.empty() && (out.back() == '\f' || out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// poppler's process-wide settings, made once; damaged files are reported on standard
// error by default, and the node reports them itself.
void init_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    setErrorCallback([](ErrorCategory, Goffset, const char*) {});
  });
}

// A PDF text string (UTF-16 with a byte-order mark, or PDFDocEncoding) as UTF-8, with
// U+FFFD for surrogates and values past U+10FFFF.
std::string text_string_to_utf8(const std::string& text) {
  Unicode* ucs4 = nullptr;
  const int n = TextStringToUCS4(text, &ucs4);
  std::string out;
  out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    const char32_t cp = ucs4[i];
    utf8::append(out, (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? char32_t{0xFFFD} : cp);
  }
  gfree(ucs4);
  return out;
}

struct StopProbe {
  const PageStop* stop;
  bool stopped = false;
};

bool abort_check(void* data) {
  auto* probe = static_cast<StopProbe*>(data);
  if (!probe->stopped && probe->stop->should_stop(probe->stop->data)) probe->stopped = true;
  return probe->stopped;
}

}  // namespace

struct PdfDocument::Impl {
  std::unique_ptr<PDFDoc> doc;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::expected<PdfDocument, PdfError> PdfDocument::load(std::string_view bytes) {
  init_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(PdfError{PdfStage::Load, "file too large for the PDF reader"});
  }
  // The stream reads the caller's bytes in place; the document owns the stream.
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  auto doc = std::make_unique<PDFDoc>(stream);
  if (!doc->isOk()) {
    if (doc->getErrorCode() == errEncrypted) return std::unexpected(PdfError{PdfStage::Extract, "the document is encrypted"});
    return std::unexpected(PdfError{PdfStage::Load, "not a readable PDF document"});
  }
  return PdfDocument(std::make_unique<Impl>(Impl{std::move(doc)}));
}

std::size_t PdfDocument::page_count() const {
  const int pages = impl_->doc->getNumPages();
  return pages > 0 ? static_cast<std::size_t>(pages) : 0;
}

std::expected<std::string, PdfError> PdfDocument::page_text(std::size_t index, const PageStop* stop) const {
  const auto unreadable = [&] {
    return PdfError{PdfStage::Extract, "page " + std::to_string(index + 1) + " cannot be read"};
  };
  if (index >= page_count() || impl_->doc->getPage(static_cast<int>(index) + 1) == nullptr) {
    return std::unexpected(unreadable());
  }
  std::string text;
  TextOutputDev out([](void* sink, const char* data, int len) { static_cast<std::string*>(sink)->append(data, static_cast<std::size_t>(len)); },
                    &text, /*physLayoutA=*/true, /*fixedPitchA=*/0, /*rawOrderA=*/false);
  if (!out.isOk()) return std::unexpected(unreadable());
  StopProbe probe{stop};
  impl_->doc->displayPage(&out, static_cast<int>(index) + 1, 72, 72, 0, /*useMediaBox=*/false, /*crop=*/true,
                          /*printing=*/false, stop ? &abort_check : nullptr, stop ? &probe : nullptr);
  if (probe.stopped) return std::unexpected(PdfError{PdfStage::Stopped, "page " + std::to_string(index + 1) + " was stopped"});
  return utf8::replace_ill_formed(trim_layout(std::move(text)));
}

std::vector<std::pair<std::string, std::string>> PdfDocument::info() const {
  std::vector<std::pair<std::string, std::string>> out;
  Object info = impl_->doc->getDocInfo();
  if (!info.isDict()) return out;
  Dict* dict = info.getDict();
  for (int i = 0; i < dict->getLength(); ++i) {
    const char* key = dict->getKey(i);
    std::unique_ptr<GooString> value = impl_->doc->getDocInfoStringEntry(key);
    out.emplace_back(utf8::replace_ill_formed(key), value ? text_string_to_utf8(value->toStr()) : std::string());
  }
  return out;
}

}  // namespace rudivir::nodes::pdf
