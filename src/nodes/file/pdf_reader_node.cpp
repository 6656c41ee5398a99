/*
 * Extracts text page by page from a PDF file, within limits on file size, page count, text size
 * and time. execute lets inputs override the configured page selection and metadata flag, loads
 * the file, resolves the selection against the real page count, and then visits the selected pages
 * in ascending order. Exceeding a limit fails the whole call, so no partial text is returned. The
 * deadline and cancellation are tested between pages and, through a callback, within a page.
 */
#include "nodes/file/pdf_reader_node.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/template.h"
#include "nodes/file/file_io.h"
#include "nodes/file/file_reader_node.h"
#include "nodes/file/pdf_text.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// long_texts changes only the descriptions; names, kinds and the required flag stay the same.
// metadata() uses the short wording and the constructor the long one, so a new parameter added
// here reaches both.
std::vector<core::ParamDef> pdf_inputs(bool long_texts) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("file_path", ParamType::Kind::String, "Path to the PDF file", true));
  params.push_back(make_param("pages", ParamType::Kind::String,
                              long_texts ? "Page range (e.g. 1-5, 1,3,5, 1-3,7)" : "Page range (e.g. 1-5, 1,3,5)"));
  params.push_back(make_param("extract_metadata", ParamType::Kind::Boolean,
                              "Whether to extract PDF metadata (default: false)"));
  return params;
}

std::vector<core::ParamDef> pdf_outputs(bool long_texts) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("text", ParamType::Kind::String, "Full extracted text"));
  params.push_back(make_param("pages", ParamType::array_of(ParamType::Kind::Object),
                              long_texts ? "Array of page objects with page_number and text" : "Array of page objects"));
  params.push_back(make_param("page_count", ParamType::Kind::Integer,
                              long_texts ? "Total number of pages in the PDF" : "Total number of pages"));
  params.push_back(make_param("metadata", ParamType::Kind::Object,
                              long_texts ? "PDF metadata (author, title, etc.)" : "PDF metadata"));
  return params;
}

// Optional "+", then ASCII digits only.
std::optional<std::uint64_t> parse_page_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Refuses signs, spaces and points anywhere in the text, so "1.5" and "++1" fail while "+7" and
  // "007" both give 7.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Only digits are left by now, so the failure to expect is a number above the 64-bit range,
  // which is refused rather than wrapped.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Turns the comma-separated text into ascending, distinct, 1-based page numbers. With 5 pages, "3,
// 1-2,2" collects 3, 1, 2, 2 and returns 1, 2, 3. The first bad part ends the parse with an error
// that quotes it or its number. A text with nothing but commas and white space gives an empty
// list, not the whole document.
std::expected<std::vector<std::uint64_t>, NodeError> parse_page_selection(std::string_view selection,
                                                                          std::uint64_t page_count) {
  const auto invalid = [](std::string expected, std::string_view got) {
    return std::unexpected(NodeError::invalid_input("pages", std::move(expected), std::string(got)));
  };
  std::vector<std::uint64_t> pages;
  std::size_t start = 0;
  // start may equal the size, after a trailing comma or for an empty text; that last part is empty
  // and is skipped. Without a further comma, find gives npos, min turns it into the size, and the
  // next start lies past the end.
  while (start <= selection.size()) {
    const std::size_t comma = std::min(selection.find(',', start), selection.size());
    const std::string_view part = utf8::trim_white_space(selection.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // Splits at the first dash only: "1-2-3" leaves "2-3" as the end, which is no number, and "-3"
    // leaves an empty start. Both are refused, as is an open range such as "4-".
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto page = parse_page_number(part);
      if (!page) return invalid("valid page number", part);
      if (*page < 1 || *page > page_count) {
        return invalid(fmt::format("page number between 1 and {}", page_count), std::to_string(*page));
      }
      pages.push_back(*page);
      continue;
    }
    const std::string_view first_text = utf8::trim_white_space(part.substr(0, dash));
    const std::string_view last_text = utf8::trim_white_space(part.substr(dash + 1));
    auto first = parse_page_number(first_text);
    if (!first) return invalid("valid page number", first_text);
    auto last = parse_page_number(last_text);
    if (!last) return invalid("valid page number", last_text);
    if (*first == 0 || *last == 0) return invalid("1-based page numbers", part);
    if (*last < *first) return invalid("start <= end in range", part);
    // Checked before the range is expanded, so "1-4000000000" on a short document is refused
    // without filling memory. Since first is at most last, this bounds both ends.
    if (*last > page_count) return invalid(fmt::format("page number <= {}", page_count), std::to_string(*last));
    for (std::uint64_t p = *first; p <= *last; ++p) pages.push_back(p);
  }
  std::sort(pages.begin(), pages.end());
  // unique removes only neighbouring duplicates, so the sort has to come first.
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

core::NodeMetadata PDFReaderNode::metadata() {
  return library_metadata(kTypeName, "Extracts text content from PDF files", "file", pdf_inputs(false),
                          pdf_outputs(false), {"file", "pdf", "text", "io"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> PDFReaderNode::create(ValueMap config) {
  bool extract = false;
  std::optional<std::string> pages;
  Limits limits{.max_file_size_bytes = kDefaultMaxFileSize};
  if (const Value* v = config.get("extract_metadata"); v != nullptr && v->is_bool()) extract = v->bool_unchecked();
  if (const Value* v = config.get("pages"); v != nullptr && v->is_string()) pages = std::string(v->string_unchecked().view());
  // A zero, negative or non-Integer setting is ignored rather than refused, and the limit keeps
  // its default.
  const auto positive = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Value* v = config.get(key);
    if (v == nullptr || !v->is_integer() || v->integer_unchecked() <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->integer_unchecked());
  };
  if (auto v = positive("max_file_size_bytes")) limits.max_file_size_bytes = *v;
  if (auto v = positive("max_pages")) limits.max_pages = *v;
  if (auto v = positive("max_text_bytes")) limits.max_text_bytes = *v;
  if (const Value* v = config.get("timeout_seconds"); v != nullptr && (v->is_integer() || v->is_float())) {
    const double seconds = v->is_integer() ? static_cast<double>(v->integer_unchecked()) : v->float_unchecked();
    // Accepts more than zero seconds and up to one day; NaN fails both comparisons and leaves the
    // default. Fractions survive to the millisecond: 2.5 becomes 2500 ms.
    if (seconds > 0 && seconds <= 86400) limits.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  }
  return std::make_unique<PDFReaderNode>(extract, std::move(pages), limits);
}

PDFReaderNode::PDFReaderNode(bool extract_metadata, std::optional<std::string> pages, Limits limits)
    : LibraryNode(pdf_inputs(true), pdf_outputs(true)),
      extract_metadata_(extract_metadata),
      pages_(std::move(pages)),
      limits_(limits) {}

std::expected<ValueMap, NodeError> PDFReaderNode::execute(const core::ExecutionContext& ctx,
                                                          ValueMap inputs) const {
  // Taken first so that reading and loading the file use up part of the time limit, although the
  // deadline is not tested until the page loop.
  const auto started = std::chrono::steady_clock::now();
  const Value* path_value = inputs.get("file_path");
  if (path_value == nullptr || !path_value->is_string()) return std::unexpected(NodeError::missing_input("file_path"));
  const std::string path(path_value->string_unchecked().view());
  bool extract = extract_metadata_;
  if (const Value* v = inputs.get("extract_metadata"); v != nullptr && v->is_bool()) extract = v->bool_unchecked();
  // A view into either `inputs` or `pages_`, both of which outlive its use here. A String input
  // replaces the configured selection entirely, even when it is empty.
  std::optional<std::string_view> selection;
  if (const Value* v = inputs.get("pages"); v != nullptr && v->is_string()) {
    selection = v->string_unchecked().view();
  } else if (pages_) {
    selection = *pages_;
  }

  const auto read_failed = [&](const std::error_code& error) {
    std::string cause = file_io::error_text(error);
    return NodeError::execution_failed(fmt::format("failed to read PDF file '{}': {}", path, cause), cause);
  };
  // The same size limit as the other readers, checked before the file is loaded.
  auto size = file_io::regular_file_size(path);
  if (!size) return std::unexpected(read_failed(size.error()));
  // Shared by the check on the metadata and by the read, which hits the same limit if the file has
  // grown since.
  const auto too_large = [&] {
    return NodeError::resource_limit("file_size", fmt::format("{} bytes", limits_.max_file_size_bytes));
  };
  if (*size > limits_.max_file_size_bytes) return std::unexpected(too_large());
  auto bytes = file_io::read_whole_file(path, limits_.max_file_size_bytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(too_large());
    return std::unexpected(read_failed(bytes.error()));
  }

  const auto pdf_failed = [&](const pdf::PdfError& e) {
    const std::string_view templ =
        e.stage == pdf::PdfStage::Load ? "failed to parse PDF '{}': {}" : "failed to extract text from PDF '{}': {}";
    return NodeError::execution_failed(fmt::format(fmt::runtime(templ), path, e.text));
  };
  auto document = pdf::PdfDocument::load(*bytes);
  if (!document) return std::unexpected(pdf_failed(document.error()));

  const std::uint64_t page_count = document->page_count();
  // Applies to the whole document, not to the selection: asking for page 1 of a document over the
  // limit still fails.
  if (page_count > limits_.max_pages) {
    return std::unexpected(NodeError::resource_limit("pages", fmt::format("{} pages", limits_.max_pages)));
  }
  std::vector<std::uint64_t> selected;
  if (selection) {
    auto parsed = parse_page_selection(*selection, page_count);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    selected = std::move(*parsed);
  } else {
    selected.reserve(page_count);
    for (std::uint64_t p = 1; p <= page_count; ++p) selected.push_back(p);
  }

  // Only the selected pages are parsed; the limits are checked before each one.
  const auto deadline = started + limits_.timeout;
  // Sums the page texts only; the newlines added between pages do not count towards the limit.
  std::uint64_t text_bytes = 0;
  std::string text;
  core::ValueArray pages;
  pages.reserve(selected.size());
  const auto out_of_time = [&] {
    return NodeError::resource_limit(
        "time", fmt::format("{} seconds", core::display_float(static_cast<double>(limits_.timeout.count()) / 1000)));
  };
  // Checked between pages and, through the stop check, while one page is laid out, so a
  // page built to be slow ends at the deadline or on cancellation like the rest.
  struct StopState {
    const core::CancellationToken* cancellation;
    std::chrono::steady_clock::time_point deadline;
  } stop_state{&ctx.cancellation, deadline};
  const pdf::PageStop stop{[](void* data) {
                             const auto* state = static_cast<const StopState*>(data);
                             return state->cancellation->is_cancelled() ||
                                    std::chrono::steady_clock::now() >= state->deadline;
                           },
                           &stop_state};
  for (std::uint64_t p : selected) {
    if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(out_of_time());
    // Selected pages count from 1 and the document counts from 0; p is at least 1, so the
    // subtraction cannot wrap.
    auto page_text = document->page_text(p - 1, &stop);
    if (!page_text) {
      if (page_text.error().stage != pdf::PdfStage::Stopped) return std::unexpected(pdf_failed(page_text.error()));
      // A stopped page does not say which condition ended it. Cancellation is asked first, so it
      // wins when the deadline has passed as well.
      if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
      return std::unexpected(out_of_time());
    }
    text_bytes += page_text->size();
    if (text_bytes > limits_.max_text_bytes) {
      return std::unexpected(NodeError::resource_limit("text", fmt::format("{} bytes", limits_.max_text_bytes)));
    }
    // Separators go only between pages that have text: "a", an empty page and "b" give "a", one
    // newline and "b". The empty page still gets its entry in `pages`, so page numbers there have
    // no gaps beyond the selection's own.
    if (!page_text->empty()) {
      if (!text.empty()) text.push_back('\n');
      text.append(*page_text);
    }
    pages.emplace_back(ValueMap{{"page_number", Value(static_cast<std::int64_t>(p))}, {"text", Value(*page_text)}});
  }

  // Stays a default-constructed Value, not an empty Object, when metadata was not asked for or the
  // document has none.
  Value metadata;
  if (extract) {
    auto entries = document->info();
    if (!entries.empty()) {
      ValueMap info;
      for (auto& [key, value] : entries) info.insert(key, Value(value));
      metadata = Value(std::move(info));
    }
  }

  ValueMap outputs;
  outputs.insert("text", Value(text));
  outputs.insert("pages", Value(std::move(pages)));
  // The document's total, which can exceed the number of entries in `pages` when a selection was
  // given.
  outputs.insert("page_count", Value(static_cast<std::int64_t>(page_count)));
  outputs.insert("metadata", std::move(metadata));
  return outputs;
}

}  // namespace rudivir::nodes
