/*
 * Creates, parses and prints UUIDs held as 16 bytes. Parsing first strips a "urn:uuid:" prefix or
 * braces, then reads 32 plain digits or the 36-character hyphenated form. Only a refused text is
 * scanned again to find out why: diagnose words the full message, and parse_uuid_brief replaces it
 * with the shorter one from brief_fault. The two number character positions differently, so their
 * messages can't be swapped freely.
 */
#include "core/uuid.h"
#include "core/uuid_brief.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/hex.h"
#include "crypto/random.h"

namespace rudivir::core {
namespace {

// Each byte's hex digit value, -1 for any other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  // Filled from the same function the 32-digit path calls, so both forms accept the same digits.
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<std::int8_t>(crypto::hex_digit_value(static_cast<char>(c)));
  return table;
}();

UuidError invalid_character(std::string_view c, std::size_t index) {
  std::string m = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `";
  m += c;
  m += "` at ";
  // The index counts from 0 and the message from 1: a bad first character is "at 1".
  m += std::to_string(index + 1);
  return UuidError{std::move(m)};
}

// Why `text` is no UUID: the first character that cannot appear, else a simple form
// of the wrong length, else the wrong number of hyphen-separated groups, else the
// first group of the wrong length.
UuidError diagnose(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  bool simple = true;
  // The size test comes first because front() and back() need a text that is not empty.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
    simple = false;
  } else if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  // Positions of the first four hyphens; further ones are only counted, which is enough for the
  // group count message.
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) {
      // Takes the whole character by its lead byte so that the message doesn't cut it; substr
      // stops at the end if the text is shorter.
      std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return invalid_character(s.substr(i, len), i + offset);
    }
    if (byte == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (crypto::hex_digit_value(s[i]) < 0) {
      return invalid_character(s.substr(i, 1), i + offset);
    }
  }
  if (hyphens == 0 && simple)
    return UuidError{"invalid length: expected length 32 for simple format, found " + std::to_string(text.size())};
  if (hyphens != 4) return UuidError{"invalid group count: expected 5, found " + std::to_string(hyphens + 1)};
  constexpr std::array<std::size_t, 5> kStarts{0, 9, 14, 19, 24};
  constexpr std::array<int, 5> kLengths{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // The hyphens belong at 8, 13, 18 and 23. Groups are checked from the left, so at the first
    // mismatch the earlier ones are right and the length found is wrong too: a first hyphen at 7
    // reports group 0 with 7 instead of 8.
    if (bounds[g] != kStarts[g + 1] - 1) {
      const std::size_t begin = g == 0 ? 0 : bounds[g - 1] + 1;
      return UuidError{"invalid group length in group " + std::to_string(g) + ": expected " +
                       std::to_string(kLengths[g]) + ", found " + std::to_string(bounds[g] - begin)};
    }
  }
  // All four hyphens are in place here, so the last group starts at 24 and the text is at least
  // that long.
  return UuidError{"invalid group length in group 4: expected 12, found " + std::to_string(s.size() - kStarts[4])};
}

// The whole UTF-8 character that starts at `at` (the text is valid UTF-8).
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.substr(at, length);
}

// What is wrong with a text that is no UUID, in parse_uuid_brief's short words. Braced
// and "urn:uuid:" texts are judged by their inner 36 characters, positions counted in
// the whole text.
std::string brief_fault(std::string_view text) {
  std::string_view inner = text;
  std::size_t base = 0;
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    inner = text.substr(9);
    base = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, 36);
    base = 1;
  }
  // Tested before the characters, so an overlong text is reported by its length even if it also
  // holds bad characters.
  if (inner.empty() || inner.size() > 45) return "invalid length: found " + std::to_string(inner.size());
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '-') {
      ++hyphens;
    } else if (crypto::hex_digit_value(inner[i]) < 0) {
      std::string out = "invalid character: found `";
      out += character_at(inner, i);
      out += "` at ";
      // Counted from 0, unlike in diagnose: a bad character right after an opening brace is at 1
      // here and at 2 there.
      out += std::to_string(base + i);
      return out;
    }
  }
  if (hyphens == 0) {
    // With 36 characters the length fits the hyphenated form, so the missing hyphens are the fault
    // to report.
    if (inner.size() == 36) return "invalid group count: expected 5, found 1";
    return "invalid length: found " + std::to_string(inner.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t start = 0;
  // Runs one step past the last character to close the final group, which no hyphen follows.
  // Exactly four hyphens were counted, so group stays within the five lengths.
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == '-') {
      const std::size_t length = i - start;
      if (length != kGroupLengths[group]) {
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(length);
      }
      ++group;
      start = i + 1;
    }
  }
  // Five groups of the right length make a text that Uuid::parse accepts, so parse_uuid_brief does
  // not get this far.
  return "invalid length: found " + std::to_string(inner.size());
}

}  // namespace

std::expected<Uuid, std::string> Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = crypto::random_bytes_pooled(b); !ok) return std::unexpected(std::move(ok.error().message));
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  // A wrapper is stripped only at the total length that leaves 36 characters, so 32 plain digits
  // in braces are refused.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      int h = crypto::hex_digit_value(s[i]);
      if (h < 0) return std::unexpected(diagnose(text));
      // The first digit of a pair lands in the low half and the second pushes it up: "7f" gives
      // 0x07, then 0x7F.
      b[i / 2] = static_cast<std::uint8_t>((b[i / 2] << 4) | h);
    }
    return Uuid(b);
  }
  if (s.size() == 36) {
    // The hyphenated form, read without a branch per character: a byte that is no hex
    // digit reads as -1, which shows in the bits of every value it is or-ed into.
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::unexpected(diagnose(text));
    // Where each byte's two digits start, stepping over the hyphens: after 6 comes 9, because 8 is
    // a hyphen.
    constexpr std::array<std::uint8_t, 16> kPairs{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    int seen = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      const int high = kHexValues[static_cast<unsigned char>(s[kPairs[i]])];
      const int low = kHexValues[static_cast<unsigned char>(s[kPairs[i] + 1])];
      // Digit values 0 to 15 leave the sign bit clear and -1 sets it, so seen is negative exactly
      // when some character was no hex digit. The bytes built until then are thrown away.
      seen |= high | low;
      b[i] = static_cast<std::uint8_t>(((high & 0x0f) << 4) | (low & 0x0f));
    }
    if (seen < 0) return std::unexpected(diagnose(text));
    return Uuid(b);
  }
  return std::unexpected(diagnose(text));
}

std::expected<Uuid, UuidError> parse_uuid_brief(std::string_view text) {
  auto id = Uuid::parse(text);
  // The message from parse is dropped and the text scanned again, a cost paid only on failure.
  if (!id) return std::unexpected(UuidError{brief_fault(text)});
  return id;
}

bool Uuid::is_nil() const noexcept {
  for (auto x : bytes_)
    if (x != 0) return false;
  return true;
}

void Uuid::append_hyphenated(std::string& out) const {
  // The 32 digits written at once, then moved apart for the hyphens.
  char digits[32];
  crypto::hex_encode_to(digits, crypto::ByteView(bytes_.data(), bytes_.size()));
  char text[36];
  std::memcpy(text, digits, 8);
  text[8] = '-';
  // Each hyphen moves the text one place further ahead of the digits: digit 8 goes to 9, digit 12
  // to 14, 16 to 19 and 20 to 24.
  std::memcpy(text + 9, digits + 8, 4);
  text[13] = '-';
  std::memcpy(text + 14, digits + 12, 4);
  text[18] = '-';
  std::memcpy(text + 19, digits + 16, 4);
  text[23] = '-';
  std::memcpy(text + 24, digits + 20, 12);
  out.append(text, sizeof text);
}

std::string Uuid::hyphenated() const {
  std::string s;
  s.reserve(36);
  append_hyphenated(s);
  return s;
}

std::string Uuid::simple() const {
  std::string s;
  s.reserve(32);
  for (auto x : bytes_) crypto::append_hex(s, x);
  return s;
}

}  // namespace rudivir::core
