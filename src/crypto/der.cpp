/*
 * Reads DER strictly and writes single elements. read_element() parses one tag, length and value,
 * and DerReader applies it repeatedly, moving through its input as elements are accepted. Elements
 * hold views into the caller's bytes, so that buffer must outlive them. Reading checks only the
 * framing; der_check_value() and the typed functions check what the content means, and a caller
 * has to invoke them. Malformed input is reported as InvalidEncoding.
 */
#include "crypto/der.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace rudivir::crypto {

namespace {

CryptoError fault(std::string text) { return CryptoError{CryptoError::Kind::InvalidEncoding, std::move(text)}; }

bool universal_tag_allowed(unsigned number, bool constructed) {
  switch (number) {
    case 16:  // SEQUENCE
    case 17:  // SET
      return constructed;
    case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 10: case 12:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 26: case 30:
      // DER encodes strings and the other simple types primitively.
      return !constructed;
    // Unlisted numbers are refused, among them 0, which BER uses to end indefinite-length values.
    default:
      return false;
  }
}

// One element at the front of `in`.
std::expected<DerElement, CryptoError> read_element(ByteView in) {
  if (in.empty()) return std::unexpected(fault("unexpected end of input"));
  const std::uint8_t tag = in[0];
  if ((tag & 0x1F) == 0x1F) return std::unexpected(fault("multi-byte tag numbers are not supported"));
  const bool constructed = (tag & der::kConstructed) != 0;
  // Only universal tags (top two bits clear) have a form fixed by the standard; other classes pass
  // with either constructed bit.
  if ((tag & 0xC0) == 0 && !universal_tag_allowed(tag & 0x1F, constructed)) {
    return std::unexpected(fault(fmt::format("unsupported tag 0x{:02x}", tag)));
  }
  if (in.size() < 2) return std::unexpected(fault("truncated length"));
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length == 0x80) return std::unexpected(fault("indefinite length is not DER"));
  // Long form: the low seven bits count the length octets that follow. 82 01 00 gives two octets,
  // a length of 256 and a header of 4.
  if (length > 0x80) {
    const std::size_t octets = length & 0x7F;
    if (octets > 4) return std::unexpected(fault("length of more than four octets"));
    if (in.size() < 2 + octets) return std::unexpected(fault("truncated length"));
    // DER allows one spelling per length. 82 00 80 fails here for its leading zero, and 81 7F
    // fails below because 127 fits the short form.
    if (in[2] == 0) return std::unexpected(fault("non-minimal length"));
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    if (length < 0x80) return std::unexpected(fault("non-minimal length"));
    header += octets;
  }
  if (length > kMaxDerLength) return std::unexpected(fault("length exceeds the DER bound"));
  // The earlier truncation checks ensure header <= in.size(), so the subtraction cannot wrap,
  // whereas header + length might on a narrow size_t.
  if (in.size() - header < length) return std::unexpected(fault("value runs past the end of its input"));
  DerElement element;
  element.tag = tag;
  element.content = in.subspan(header, length);
  element.encoded = in.subspan(0, header + length);
  return element;
}

// Days since 1970-01-01. Years are counted from March, which puts the leap day last, and grouped
// into 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080; 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The caller must ensure that from + count stays within `s`. On failure `out` may hold a partial
// number.
bool digits(ByteView s, std::size_t from, std::size_t count, unsigned& out) {
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::uint8_t> DerReader::peek_tag() const noexcept {
  if (rest_.empty()) return std::nullopt;
  return rest_[0];
}

// The position moves only on success, so a failed read leaves the reader where it was.
std::expected<DerElement, CryptoError> DerReader::read() {
  auto element = read_element(rest_);
  if (element) rest_ = rest_.subspan(element->encoded.size());
  return element;
}

// Compares the whole identifier octet, class and constructed bit included, not just the tag
// number.
std::expected<DerElement, CryptoError> DerReader::read(std::uint8_t tag) {
  if (rest_.empty()) return std::unexpected(fault(fmt::format("missing element with tag 0x{:02x}", tag)));
  if (rest_[0] != tag) {
    return std::unexpected(fault(fmt::format("expected tag 0x{:02x}, found 0x{:02x}", tag, rest_[0])));
  }
  return read();
}

// An absent element is an empty optional and leaves the reader unmoved; a matching tag with broken
// framing is still an error.
std::expected<std::optional<DerElement>, CryptoError> DerReader::read_optional(std::uint8_t tag) {
  if (rest_.empty() || rest_[0] != tag) return std::optional<DerElement>{};
  auto element = read();
  if (!element) return std::unexpected(element.error());
  return std::optional<DerElement>(*element);
}

// Skips context fields numbered below n, so fields must be requested in ascending order. With [0]
// and [2] left, asking for 1 discards [0], returns empty and leaves [2] for a later call. n must
// be below 31, as larger numbers do not fit the single tag octet.
std::expected<std::optional<DerElement>, CryptoError> DerReader::read_optional_context(unsigned n, bool constructed) {
  while (!rest_.empty() && (rest_[0] & 0xC0) == der::kContext && (rest_[0] & 0x1F) < n) {
    if (auto skipped = read(); !skipped) return std::unexpected(skipped.error());
  }
  if (rest_.empty() || (rest_[0] & 0xC0) != der::kContext || (rest_[0] & 0x1F) != n) {
    return std::optional<DerElement>{};
  }
  if (((rest_[0] & der::kConstructed) != 0) != constructed) {
    return std::unexpected(fault(fmt::format("context tag [{}] has the wrong constructed bit", n)));
  }
  auto element = read();
  if (!element) return std::unexpected(element.error());
  return std::optional<DerElement>(*element);
}

std::expected<void, CryptoError> DerReader::finish() const {
  if (!rest_.empty()) return std::unexpected(fault(fmt::format("{} trailing bytes after the value", rest_.size())));
  return {};
}

// The input must be exactly one element; trailing bytes are an error.
std::expected<DerElement, CryptoError> der_read_single(ByteView input) {
  if (input.size() > kMaxDerLength) return std::unexpected(fault("input exceeds the DER bound"));
  DerReader reader(input);
  auto element = reader.read();
  if (!element) return element;
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return element;
}

std::expected<DerElement, CryptoError> der_read_single(ByteView input, std::uint8_t tag) {
  auto element = der_read_single(input);
  if (element && element->tag != tag) {
    return std::unexpected(fault(fmt::format("expected tag 0x{:02x}, found 0x{:02x}", tag, element->tag)));
  }
  return element;
}

// Accepts the elements in any order and returns them sorted by their encoded bytes. Sorting also
// brings equal encodings together, so comparing neighbours is enough to find duplicates.
std::expected<std::vector<DerElement>, CryptoError> der_read_set_of(ByteView content) {
  std::vector<DerElement> elements;
  DerReader reader(content);
  while (!reader.empty()) {
    auto element = reader.read();
    if (!element) return std::unexpected(element.error());
    elements.push_back(*element);
  }
  auto less = [](const DerElement& a, const DerElement& b) {
    return std::lexicographical_compare(a.encoded.begin(), a.encoded.end(), b.encoded.begin(), b.encoded.end());
  };
  std::stable_sort(elements.begin(), elements.end(), less);
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (std::ranges::equal(elements[i - 1].encoded, elements[i].encoded)) {
      return std::unexpected(fault("duplicate element in SET OF"));
    }
  }
  return elements;
}

// Constructed elements of any class are walked child by child, and the first fault found ends the
// check.
std::expected<void, CryptoError> der_check_value(const DerElement& element) {
  if (element.constructed()) {
    DerReader reader(element.content);
    while (!reader.empty()) {
      auto child = reader.read();
      if (!child) return std::unexpected(child.error());
      if (auto ok = der_check_value(*child); !ok) return ok;
    }
    return {};
  }
  // Without the schema, the type behind a primitive non-universal tag is unknown, so its content
  // cannot be judged.
  if ((element.tag & 0xC0) != 0) return {};
  switch (element.tag) {
    case der::kBoolean:
      if (auto b = der_boolean(element); !b) return std::unexpected(b.error());
      return {};
    case der::kInteger:
    case 0x0A:  // ENUMERATED
      return der_check_integer(element.content);
    case der::kBitString:
      if (element.content.empty()) return std::unexpected(fault("BIT STRING without its unused-bits octet"));
      // The first octet counts the unused bits in the last data octet, so it is at most 7 and must
      // be 0 when no data follows: 00 alone is a valid empty string, 03 alone is not.
      if (element.content[0] > 7 || (element.content[0] != 0 && element.content.size() == 1)) {
        return std::unexpected(fault("invalid BIT STRING unused-bits octet"));
      }
      return {};
    case der::kNull:
      if (!element.content.empty()) return std::unexpected(fault("NULL with content"));
      return {};
    case der::kOid:
      return der_check_oid(element.content);
    case der::kUtcTime:
    case der::kGeneralizedTime:
      if (auto t = der_time(element); !t) return std::unexpected(t.error());
      return {};
    default:
      return {};
  }
}

std::expected<void, CryptoError> der_check_integer(ByteView content) {
  if (content.empty()) return std::unexpected(fault("empty INTEGER"));
  // INTEGER is two's complement, so a leading 00 or FF is allowed only where it sets the sign. 00
  // 80 (128) and FF 7F (-129) pass; 00 7F and FF 80 have shorter forms and fail.
  if (content.size() > 1 && ((content[0] == 0x00 && (content[1] & 0x80) == 0) ||
                             (content[0] == 0xFF && (content[1] & 0x80) != 0))) {
    return std::unexpected(fault("non-minimal INTEGER"));
  }
  return {};
}

std::expected<ByteView, CryptoError> der_unsigned_bytes(const DerElement& element) {
  // Primitive context tags are accepted too, because implicit tagging replaces the INTEGER tag.
  if (element.tag != der::kInteger && !(element.context_specific() && !element.constructed())) {
    return std::unexpected(fault("expected an INTEGER"));
  }
  if (auto ok = der_check_integer(element.content); !ok) return std::unexpected(ok.error());
  if ((element.content[0] & 0x80) != 0) return std::unexpected(fault("negative INTEGER"));
  ByteView bytes = element.content;
  // Drops the octet that only kept the sign positive, so 00 80 yields 80. A lone 00 stays, so the
  // result is never empty.
  if (bytes.size() > 1 && bytes[0] == 0) bytes = bytes.subspan(1);
  return bytes;
}

std::expected<std::uint64_t, CryptoError> der_unsigned(const DerElement& element, unsigned max_bits) {
  auto bytes = der_unsigned_bytes(element);
  if (!bytes) return std::unexpected(bytes.error());
  // Eight octets fill the 64-bit accumulator, so longer values must be refused before the loop.
  if (bytes->size() > 8) return std::unexpected(fault(fmt::format("INTEGER exceeds {} bits", max_bits)));
  std::uint64_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  // Shifting a 64-bit value by 64 is undefined, hence the first test. With max_bits 8, 255 passes,
  // while 256 >> 8 leaves 1 and is refused.
  if (max_bits < 64 && value >> max_bits != 0) {
    return std::unexpected(fault(fmt::format("INTEGER exceeds {} bits", max_bits)));
  }
  return value;
}

// The tag is not examined, so the caller must already have matched it.
std::expected<bool, CryptoError> der_boolean(const DerElement& element) {
  if (element.content.size() != 1 || (element.content[0] != 0x00 && element.content[0] != 0xFF)) {
    return std::unexpected(fault("BOOLEAN must be one octet 00 or FF"));
  }
  return element.content[0] == 0xFF;
}

std::expected<ByteView, CryptoError> der_bit_string_octets(const DerElement& element) {
  if (element.tag != der::kBitString) return std::unexpected(fault("expected a BIT STRING"));
  // This also guarantees that the unused-bits octet read next exists.
  if (auto ok = der_check_value(element); !ok) return std::unexpected(ok.error());
  if (element.content[0] != 0) return std::unexpected(fault("BIT STRING with unused bits"));
  return element.content.subspan(1);
}

// Each arc is a run of base-128 octets with the high bit set on all but its last. A leading 0x80
// adds only zero bits, so it is non-minimal. At most nine octets per arc means 63 bits, which is
// what lets der_oid_text() collect an arc in 64 bits.
std::expected<void, CryptoError> der_check_oid(ByteView content) {
  if (content.empty()) return std::unexpected(fault("empty OBJECT IDENTIFIER"));
  if (content.size() > 39) return std::unexpected(fault("OBJECT IDENTIFIER longer than 39 octets"));
  if ((content.back() & 0x80) != 0) return std::unexpected(fault("truncated OBJECT IDENTIFIER arc"));
  bool arc_start = true;
  std::size_t arc_octets = 0;
  for (std::uint8_t b : content) {
    if (arc_start && b == 0x80) return std::unexpected(fault("non-minimal OBJECT IDENTIFIER arc"));
    ++arc_octets;
    if (arc_octets > 9) return std::unexpected(fault("OBJECT IDENTIFIER arc too large"));
    arc_start = (b & 0x80) == 0;
    if (arc_start) arc_octets = 0;
  }
  return {};
}

// Expects content that passed der_check_oid(); an unfinished last arc would be dropped silently.
// 2A 86 48 becomes 1.2.840: 0x2A is 42, and 6 * 128 + 72 is 840.
std::string der_oid_text(ByteView content) {
  std::string text;
  std::uint64_t arc = 0;
  bool first = true;
  for (std::uint8_t b : content) {
    arc = (arc << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (first) {
      // The first two arcs share one number, 40 * first + second. The second is below 40 under
      // roots 0 and 1, so 80 and above belongs to root 2: 180 is 2.100.
      const std::uint64_t head = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      text = fmt::format("{}.{}", head, arc - head * 40);
      first = false;
    } else {
      fmt::format_to(std::back_inserter(text), ".{}", arc);
    }
    arc = 0;
  }
  return text;
}

std::expected<std::int64_t, CryptoError> der_time(const DerElement& element) {
  const ByteView s = element.content;
  unsigned year = 0;
  std::size_t at = 0;
  if (element.tag == der::kUtcTime) {
    // The size test must come first, since digits() does no bounds checking.
    if (s.size() != 13 || s[12] != 'Z' || !digits(s, 0, 2, year)) {
      return std::unexpected(fault("UTCTime must be YYMMDDHHMMSSZ"));
    }
    // Two-digit years split at 50: 49 means 2049 and 50 means 1950, though years before 1970 are
    // refused further down.
    year += year >= 50 ? 1900 : 2000;
    // From `at` onward both forms share the layout MMDDHHMMSS.
    at = 2;
  } else if (element.tag == der::kGeneralizedTime) {
    if (s.size() != 15 || s[14] != 'Z' || !digits(s, 0, 4, year)) {
      return std::unexpected(fault("GeneralizedTime must be YYYYMMDDHHMMSSZ"));
    }
    at = 4;
  } else {
    return std::unexpected(fault("expected a UTCTime or GeneralizedTime"));
  }
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, at, 2, month) || !digits(s, at + 2, 2, day) || !digits(s, at + 4, 2, hour) ||
      !digits(s, at + 6, 2, minute) || !digits(s, at + 8, 2, second)) {
    return std::unexpected(fault("time holds a non-digit"));
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested before kDays is indexed with it. A leap second, written as 60, is
  // refused.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1u : 0u) || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(fault("time is not a valid date-time between 1970 and 9999"));
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Reads a SEQUENCE of an OID and at most one parameter element. Absent parameters stay nullopt,
// distinct from an explicit NULL. The outer reader has already moved past the SEQUENCE if a fault
// is then found inside it.
std::expected<DerAlgorithm, CryptoError> der_read_algorithm(DerReader& reader) {
  auto seq = reader.read(der::kSequence);
  if (!seq) return std::unexpected(seq.error());
  DerReader fields(seq->content);
  auto id = fields.read(der::kOid);
  if (!id) return std::unexpected(id.error());
  if (auto ok = der_check_oid(id->content); !ok) return std::unexpected(ok.error());
  DerAlgorithm out{id->content, std::nullopt};
  if (!fields.empty()) {
    auto params = fields.read();
    if (!params) return std::unexpected(params.error());
    if (auto ok = der_check_value(*params); !ok) return std::unexpected(ok.error());
    out.parameters = *params;
  }
  if (auto ok = fields.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// The tag and content are written unchecked. `content` must not point into `out`, which may
// reallocate as it grows.
void der_append(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Counts the octets needed, then writes them high octet first, which gives the minimal form
    // read_element() demands: 200 becomes 81 C8 and 256 becomes 82 01 00.
    int octets = 0;
    for (std::size_t v = n; v != 0; v >>= 8) ++octets;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
}

std::vector<std::uint8_t> der_encode(std::uint8_t tag, ByteView content) {
  std::vector<std::uint8_t> out;
  // Six covers the tag, the length prefix and up to four length octets.
  out.reserve(content.size() + 6);
  der_append(out, tag, content);
  return out;
}

}  // namespace rudivir::crypto
