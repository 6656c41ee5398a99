/*
 * Reads and writes single record fields between JSON and fixed-size byte arrays, UUIDs and
 * timestamps. The hex readers first take the JSON string through read_text, then decode it, and
 * turn a decoding failure into a reader error with data_error, so a wrong JSON type and bad
 * content are reported differently. UUIDs and date-times are read by the core codecs and written
 * here in one fixed form.
 */
#include "qorv/field_forms.h"

#include <algorithm>

#include <fmt/format.h>

#include <algorithm>

#include "core/record_codecs.h"
#include "crypto/hex.h"
#include "trust_sign/signature.h"

namespace rudivir::qorv {

using core::JsonReader;
using core::JsonResult;
using core::JsonWriter;

namespace {

// Reads a JSON string into `text` or fails with the invalid-type error naming `expected`.
JsonResult read_text(JsonReader& r, std::string& text, std::string_view expected) {
  // The type is checked before parsing so that a number or an object gets the message naming
  // `expected`. A negative peek means the input has ended, which is reported as a syntax error
  // instead.
  if (r.peek() != '"') {
    if (r.peek() < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(expected));
  }
  std::string scratch;
  auto s = r.parse_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  text.assign(*s);
  return {};
}

}  // namespace

// `out` is assigned after decoding has succeeded, so a failed read leaves the caller's value as it
// was.
JsonResult SignatureHex::read(JsonReader& r, Signature64& out) {
  std::string text;
  if (auto res = read_text(r, text, "a string"); !res) return res;
  auto sig = trust_sign::signature_from_hex(text);
  if (!sig) return std::unexpected(r.data_error(std::move(sig.error())));
  out = *sig;
  return {};
}

void SignatureHex::write(JsonWriter& w, const Signature64& v) { w.string(crypto::hex_encode(crypto::ByteView(v))); }

// Elements are stored straight into `out`, so a read that fails at element 5 has already
// overwritten elements 0 to 4. Callers must not use `out` after an error.
JsonResult Hash32Array::read(JsonReader& r, Hash32& out) {
  static constexpr std::string_view kExpected = "an array of length 32";
  int c = r.peek();
  if (c != '[') {
    if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(kExpected));
  }
  if (auto d = r.enter(); !d) return d;
  r.bump();
  bool first = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // The array closed early. `i` is the number of elements read, so `[1,2,3]` reports length 3.
    // The closing bracket is consumed and the nesting level left before the error is built.
    if (!*more) {
      r.bump();
      r.leave();
      return std::unexpected(r.data_error(core::invalid_length_message(i, kExpected)));
    }
    if (auto res = core::JsonCodec<std::uint8_t>::read(r, out[i]); !res) return res;
  }
  r.leave();
  return r.end_seq_after(out.size());
}

void Hash32Array::write(JsonWriter& w, const Hash32& v) {
  w.begin_array();
  for (std::uint8_t b : v) w.u64(b);
  w.end_array();
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex_digits(std::string_view text) {
  // The order of the checks decides which message a bad text gets: odd length first,
  // then the first non-digit.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  // The whole text is checked before any decoding, so the second loop can combine digit values
  // without testing for a negative one. For "4g" the length is even and the loop stops at 'g',
  // position 1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (crypto::hex_digit_value(text[i]) >= 0) continue;
    // Shown as a character literal; a byte of a multi-byte character as the character
    // that byte codes alone.
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    std::string shown;
    if (ch == '\'') {
      shown = "'\\''";
    } else if (ch >= 0x80) {
      // Builds the two-byte UTF-8 form of the code point equal to the byte, which keeps the
      // message valid UTF-8. Byte 0xE9 gives 0xC3 0xA9, shown as 'é'. The position still counts
      // bytes, not characters.
      shown = fmt::format("'{}{}'", static_cast<char>(0xC0 | (ch >> 6)), static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
      shown = fmt::format("'{}'", static_cast<char>(ch));
    }
    return std::unexpected(fmt::format("Invalid character {} at position {}", shown, i));
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  // The first digit of a pair is the high half: "2f" becomes 2 * 16 + 15 = 47. An empty text gives
  // an empty vector.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(crypto::hex_digit_value(text[2 * i]) * 16 + crypto::hex_digit_value(text[2 * i + 1]));
  return out;
}

JsonResult Key32Hex::read(JsonReader& r, Hash32& out) {
  std::string text;
  if (auto res = read_text(r, text, "a string"); !res) return res;
  auto bytes = decode_hex_digits(text);
  if (!bytes) return std::unexpected(r.data_error(std::move(bytes.error())));
  // The size must match before the copy, which would otherwise run past `out` or fill part of it.
  // A text of 62 digits decodes well but is refused here with "got 31".
  if (bytes->size() != out.size())
    return std::unexpected(r.data_error(fmt::format("expected 32 bytes, got {}", bytes->size())));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

void Key32Hex::write(JsonWriter& w, const Hash32& v) { w.string(crypto::hex_encode(crypto::ByteView(v))); }

JsonResult UuidText::read(JsonReader& r, core::Uuid& out) { return core::UuidString::read(r, out); }

void UuidText::write(JsonWriter& w, const core::Uuid& v) { w.string(v.hyphenated()); }

JsonResult DateTimeText::read(JsonReader& r, core::Timestamp& out) { return core::DateTimeString::read(r, out); }

void DateTimeText::write(JsonWriter& w, const core::Timestamp& v) { w.string(core::format_rfc3339(v)); }

}  // namespace rudivir::qorv
