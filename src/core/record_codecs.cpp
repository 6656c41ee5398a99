#include "core/record_codecs.h"

namespace rudivir::core {
namespace {

// The text of a JSON string, or an invalid-type error naming `expected`.
JsonResult read_text(JsonReader& r, std::string& out, std::string_view expected) {
  const int c = r.peek();
  if (c != '"') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(expected));
  }
  std::string scratch;
  auto text = r.parse_string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(text->data(), text->size());
  return {};
}

}  // namespace

JsonResult DateTimeString::read(JsonReader& r, Timestamp& out) {
  std::string text;
  if (auto res = read_text(r, text, "an RFC 3339 formatted date and time string"); !res) return res;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected(r.data_error(std::string(to_string(parsed.error()))));
  out = *parsed;
  return {};
}

JsonResult UuidString::read(JsonReader& r, Uuid& out) {
  std::string text;
  if (auto res = read_text(r, text, "a formatted UUID string"); !res) return res;
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(r.data_error("UUID parsing failed: " + id.error().message));
  out = *id;
  return {};
}

}  // namespace rudivir::core
