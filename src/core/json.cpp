/*
 * Reads JSON text into values, checks and skips it without building anything, and writes values
 * back as text. A reader moves one position through the text: peek passes whitespace and shows the
 * next byte, the parse functions consume what they accept, and errors turn the position into a
 * line and column. next_element and next_key stop at a closing bracket, which end_seq and end_map
 * then consume; each successful enter is paired with leave. The writer walks containers with its
 * own stack and shares the fast string scanners with the reader.
 */
#include "core/json.h"
#include "core/json_canonical.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base64.h"
#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/internal/small_stack.h"
#include "crypto/hex.h"
#include "utf8/utf8.h"
#include "core/json_reader.h"

namespace rudivir::core {

// ---- errors ------------------------------------------------------------------

std::string JsonError::to_string() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

std::string_view message(JsonSyntax code) noexcept {
  switch (code) {
    case JsonSyntax::EofWhileParsingList: return "EOF while parsing a list";
    case JsonSyntax::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonSyntax::EofWhileParsingString: return "EOF while parsing a string";
    case JsonSyntax::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonSyntax::ExpectedColon: return "expected `:`";
    case JsonSyntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonSyntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonSyntax::ExpectedSomeIdent: return "expected ident";
    case JsonSyntax::ExpectedSomeValue: return "expected value";
    case JsonSyntax::InvalidEscape: return "invalid escape";
    case JsonSyntax::InvalidNumber: return "invalid number";
    case JsonSyntax::NumberOutOfRange: return "number out of range";
    case JsonSyntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonSyntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::KeyMustBeAString: return "key must be a string";
    case JsonSyntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case JsonSyntax::TrailingComma: return "trailing comma";
    case JsonSyntax::TrailingCharacters: return "trailing characters";
    case JsonSyntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonSyntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace {

// Separates text that ended too early from text that is wrong. UnexpectedEndOfHexEscape counts as
// Syntax despite its name, because it is raised on a byte that is present.
JsonErrorCategory category_of(JsonSyntax code) {
  switch (code) {
    case JsonSyntax::EofWhileParsingList:
    case JsonSyntax::EofWhileParsingObject:
    case JsonSyntax::EofWhileParsingString:
    case JsonSyntax::EofWhileParsingValue: return JsonErrorCategory::Eof;
    default: return JsonErrorCategory::Syntax;
  }
}

// Whitespace and the bytes a string scan stops at.
constexpr std::array<bool, 256> make_ws() {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t['\t'] = t['\r'] = true;
  return t;
}
// Vertical tab and form feed stay false, since JSON does not count them as whitespace.
constexpr auto kWs = make_ws();

// 0x7F and the bytes from 0x80 up stay false: JSON allows them raw in a string, and UTF-8 validity
// is checked separately.
constexpr std::array<bool, 256> make_string_stop() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
constexpr auto kStringStop = make_string_stop();

// The byte a one-letter escape (after the backslash) stands for.
constexpr char simple_escape(char e) noexcept {
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return e;  // '"', '\\' and '/' stand for themselves
  }
}

// The first position from `pos` at which 16 bytes in a row no longer hold only plain
// string bytes (no quote, backslash or control byte), sixteen at a time; `high` gathers
// the top bits of the bytes passed. The callers' word and byte loops finish the scan.
inline std::size_t skip_plain_blocks(const char* data, std::size_t pos, std::size_t n, std::uint32_t& high) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // A block is loaded only when all 16 bytes lie before n. When a stop is found, pos stays at the
  // start of the block, so a quote at offset 5 leaves five plain bytes for the later loops to
  // pass.
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    // A byte at most 0x1F is its own maximum with 0x1F.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
    if (_mm_movemask_epi8(stops) != 0) break;
    // The mask has one bit per byte, taken from its top bit, so a nonzero result means non-ASCII
    // bytes were passed.
    high |= static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    pos += 16;
  }
#else
  (void)data;
  (void)n;
  (void)high;
#endif
  // Without SSE2 this is the position given, and the word loop does the work from there.
  return pos;
}

// Then eight bytes at a time while none is a quote, a backslash or a control byte; a
// flagged word may be a false alarm above a real stop, so the callers' byte loops decide.
// `high` gathers the words passed (their top bits tell non-ASCII text).
inline std::size_t skip_plain_words(const char* data, std::size_t pos, std::size_t n, std::uint64_t& high) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  while (pos + 8 <= n) {
    std::uint64_t w;
    // memcpy reads the word at any alignment.
    std::memcpy(&w, data + pos, 8);
    // XOR turns the wanted byte into zero, and (x - 1) & ~x sets the top bit of a zero byte. A
    // quote gives 00, then FF & FF, which is flagged; 'a' gives 43, then 42 & BC = 00, which is
    // not. Subtracting 0x20 flags control bytes the same way. A borrow out of a flagged byte runs
    // into the byte above it, which is where false alarms come from.
    const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((w - kOnes * 0x20) & ~w);
    if (stops & kHighs) break;
    high |= w;
    pos += 8;
  }
  return pos;
}

// Reads the string whose opening quote is at `pos` in `text`, leaving `pos` after it (or
// where an error is placed). Decode: the string's text is returned (escapes decoded into
// `scratch` where needed). Otherwise the string is only checked, with the same errors at the same places: the
// bytes between the quotes are valid UTF-8 exactly when the decoded text is (an escape
// decodes to whole characters), and nothing is copied.
template <bool Decode>
std::expected<std::string_view, JsonSyntax> scan_string(std::string_view text, std::size_t& pos, std::string& scratch) {
  ++pos;  // opening quote
  // first_byte stays at the beginning for the check-only mode, which validates the whole raw span.
  // start moves: it marks the first byte not yet copied to scratch.
  const std::size_t first_byte = pos;
  std::size_t start = pos;
  // Until the first escape nothing is copied and the result is a view into the text; after one,
  // the result is a view into scratch.
  bool copied = false;
  bool ascii = true;
  const char* data = text.data();
  const std::size_t n = text.size();
  for (;;) {
    std::uint64_t high_bits = 0;
    std::uint32_t high_lanes = 0;
    pos = skip_plain_blocks(data, pos, n, high_lanes);
    pos = skip_plain_words(data, pos, n, high_bits);
    // ascii stays true only while no byte passed had its top bit set, which lets the closing quote
    // skip the UTF-8 check.
    if (high_lanes != 0 || (high_bits & 0x8080808080808080ULL) != 0) ascii = false;
    while (pos < n && !kStringStop[static_cast<unsigned char>(data[pos])]) {
      ascii &= static_cast<unsigned char>(data[pos]) < 0x80;
      ++pos;
    }
    if (pos == n) return std::unexpected(JsonSyntax::EofWhileParsingString);
    char c = data[pos];
    if (c == '"') {
      std::string_view out;
      if (!Decode) {
        out = text.substr(first_byte, pos - first_byte);
      } else if (!copied) {
        out = text.substr(start, pos - start);
      } else {
        scratch.append(data + start, pos - start);
        out = scratch;
      }
      ++pos;
      // pos is already past the closing quote, so bad UTF-8 is reported at the end of the string,
      // not at the bad byte.
      if (!ascii && !utf8::is_valid(out)) return std::unexpected(JsonSyntax::InvalidUnicodeCodePoint);
      return Decode ? out : std::string_view();
    }
    if (c == '\\') {
      if (Decode) {
        // scratch may still hold an earlier string, so the first escape clears it and later
        // escapes add to it.
        if (!copied) {
          scratch.clear();
          copied = true;
        }
        scratch.append(data + start, pos - start);
      }
      ++pos;
      // A backslash at the very end is an unfinished string, not a bad escape.
      if (pos >= n) return std::unexpected(JsonSyntax::EofWhileParsingString);
      char e = data[pos++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          if (Decode) scratch += simple_escape(e);
          break;
        case 'u': {
          // Reads all four digits even after a bad one, so the error is placed behind the group.
          // With fewer than four bytes left, the position moves to the end of the text and the
          // string counts as unfinished.
          auto hex4 = [&]() -> std::expected<std::uint32_t, JsonSyntax> {
            if (pos + 4 > n) {
              pos = n;
              return std::unexpected(JsonSyntax::EofWhileParsingString);
            }
            std::uint32_t v = 0;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
              int h = crypto::hex_digit_value(data[pos + k]);
              if (h < 0) ok = false;
              v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
            }
            pos += 4;
            if (!ok) return std::unexpected(JsonSyntax::InvalidEscape);
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          std::uint32_t cp = *first;
          // This range is the second half of a surrogate pair and cannot come first. It shares its
          // error code with a first half followed by a wrong second one.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(JsonSyntax::LoneLeadingSurrogateInHexEscape);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos >= n) return std::unexpected(JsonSyntax::EofWhileParsingString);
            if (data[pos] != '\\') {
              ++pos;
              return std::unexpected(JsonSyntax::UnexpectedEndOfHexEscape);
            }
            ++pos;
            if (pos >= n) return std::unexpected(JsonSyntax::EofWhileParsingString);
            if (data[pos] != 'u') {
              ++pos;
              return std::unexpected(JsonSyntax::UnexpectedEndOfHexEscape);
            }
            ++pos;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF)
              return std::unexpected(JsonSyntax::LoneLeadingSurrogateInHexEscape);
            // Each half carries ten bits: D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 =
            // 0x1F600.
            cp = (((cp - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000;
          }
          if (Decode) utf8::append(scratch, cp);
          break;
        }
        default: return std::unexpected(JsonSyntax::InvalidEscape);
      }
      // The next plain run begins after the escape, so the escape's raw bytes are not copied to
      // scratch.
      start = pos;
      continue;
    }
    // A raw control character.
    ++pos;
    return std::unexpected(JsonSyntax::ControlCharacterWhileParsingString);
  }
}

}  // namespace

JsonError JsonReader::error_at(std::size_t index, JsonErrorCategory category, std::string msg) const {
  JsonError e;
  e.category = category;
  e.message = std::move(msg);
  e.line = 1;
  e.column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Placed at pos_ itself, which suits a byte already consumed or text that has run out.
JsonError JsonReader::error(JsonSyntax code) const {
  return error_at(pos_, category_of(code), std::string(message(code)));
}

// For a byte that was looked at but not consumed: the extra one makes the column include it, and
// min holds the index at the end of the text when nothing is left.
JsonError JsonReader::peek_error(JsonSyntax code) const {
  return error_at(std::min(text_.size(), pos_ + 1), category_of(code), std::string(message(code)));
}

JsonError JsonReader::data_error(std::string msg) const {
  return error_at(pos_, JsonErrorCategory::Data, std::move(msg));
}

// The line and column that came with e are dropped for this reader's current position; its
// category and message are kept.
JsonError JsonReader::relocate(JsonError e) const {
  JsonError at = error_at(pos_, e.category, std::move(e.message));
  return at;
}

// Whitespace is consumed but the byte found is not, so pos_ stands on that byte and a second call
// returns it again. Bytes are returned as 0 to 255, which leaves -1 free to mean the end of the
// text.
int JsonReader::peek() {
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (!kWs[c]) return c;
    ++pos_;
  }
  return -1;
}

// rest is the word without its first letter, such as "ull" for null. What follows the word is not
// looked at: in nullx the x is left for the next read to refuse.
std::expected<void, JsonError> JsonReader::parse_ident(std::string_view rest) {
  ++pos_;  // the first letter, already seen
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error(JsonSyntax::ExpectedSomeIdent));
  }
  return {};
}

// The view returned may point into scratch, so it must be used before scratch is changed or
// destroyed.
std::expected<std::string_view, JsonError> JsonReader::parse_string(std::string& scratch) {
  auto s = scan_string<true>(text_, pos_, scratch);
  if (!s) return std::unexpected(error(s.error()));
  return *s;
}

// Walks the digits itself to enforce the JSON grammar and place errors, building the integer on
// the way. Only fractions, exponents and integers too large for 64 bits go on to from_chars. pos_
// must stand on a byte of the text, normally '-' or a digit.
std::expected<JsonNumber, JsonError> JsonReader::parse_number() {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
  char c = data[pos_];
  std::uint64_t significand = 0;
  bool overflow = false;     // the integer part does not fit u64
  bool nonzero = false;      // some significant digit is not zero
  long long int_digits = 0;  // integer digits after leading zeros
  // A leading zero must stand alone before a point or exponent: 0 and 0.5 pass, 01 is refused.
  if (c == '0') {
    ++pos_;
    if (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9')
      return std::unexpected(peek_error(JsonSyntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') {
      unsigned d = static_cast<unsigned>(data[pos_] - '0');
      if (!overflow) {
        // Tests whether significand * 10 + d would pass the u64 maximum without computing it. For
        // 18446744073709551615 the last d is 5 and the bound is 1844674407370955161, equal to the
        // significand, so it fits; a last digit of 6 lowers the bound by one and overflows.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      // Counted even after an overflow, since the number of digits later helps tell a number that
      // is too large from one that is too small.
      ++int_digits;
      ++pos_;
    }
  } else {
    ++pos_;
    return std::unexpected(error(JsonSyntax::InvalidNumber));
  }
  bool is_float = false;
  // Zeros between the point and the first significant digit: 0.001 gives 2.
  long long leading_frac_zeros = 0;
  bool seen_frac_nonzero = false;
  if (pos_ < n && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits_start = pos_;
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') {
      if (data[pos_] != '0') {
        seen_frac_nonzero = true;
        nonzero = true;
      } else if (!seen_frac_nonzero) {
        ++leading_frac_zeros;
      }
      ++pos_;
    }
    // A digit must follow the point. Text ending in "1." counts as cut short, while "1.x" is an
    // invalid number.
    if (pos_ == digits_start) {
      if (pos_ < n) return std::unexpected(peek_error(JsonSyntax::InvalidNumber));
      return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
    }
  }
  long long exponent = 0;
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) {
      exp_negative = data[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    if (data[pos_] < '0' || data[pos_] > '9') {
      ++pos_;
      return std::unexpected(error(JsonSyntax::InvalidNumber));
    }
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') {
      int d = data[pos_] - '0';
      ++pos_;
      if (exponent > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // The exponent alone is out of range: huge unless the number is zero.
        if (nonzero && !exp_negative) return std::unexpected(error(JsonSyntax::NumberOutOfRange));
        while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') ++pos_;
        // A negative exponent this large leaves zero, and so does any exponent on a zero number.
        // The sign is kept, and the remaining digits were consumed so that the next read starts
        // behind the number.
        JsonNumber z;
        z.kind = JsonNumber::Kind::F64;
        z.f = negative ? -0.0 : 0.0;
        return z;
      }
      exponent = exponent * 10 + d;
    }
    if (exp_negative) exponent = -exponent;
  }
  JsonNumber out;
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = JsonNumber::Kind::U64;
      out.u = significand;
      return out;
    }
    // Negative integers reach down to -2^63. That magnitude has no positive int64 form to negate,
    // so the minimum is given directly.
    if (significand != 0 && significand <= std::uint64_t{1} << 63) {
      out.kind = JsonNumber::Kind::I64;
      out.i = significand == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return out;
    }
    // -0 and integers below the i64 range are floats.
    out.kind = JsonNumber::Kind::F64;
    // Negating after the conversion to double makes -0 come out as -0.0, which an integer could
    // not hold.
    out.f = -static_cast<double>(significand);
    return out;
  }
  out.kind = JsonNumber::Kind::F64;
  double v = 0;
  // The sign is left out of the span and put back at the end, so a number that underflows keeps
  // it: -1e-400 gives -0.0.
  auto res = std::from_chars(data + start + (negative ? 1 : 0), data + pos_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the first significant digit's place.
    long long magnitude = int_digits > 0 ? int_digits + exponent : exponent - leading_frac_zeros;
    // from_chars reports both ends of the range alike. 1e400 has magnitude 1 + 400 = 401 and is
    // refused; 0.001e-400 has -400 - 2 = -402 and becomes zero.
    if (nonzero && magnitude > 0) return std::unexpected(error(JsonSyntax::NumberOutOfRange));
    v = 0.0;
  } else if (res.ec != std::errc() || std::isinf(v)) {
    return std::unexpected(error(JsonSyntax::NumberOutOfRange));
  }
  out.f = negative ? -v : v;
  return out;
}

// Called before the opening bracket is consumed, so that the error falls on it. A failure restores
// the count and needs no leave. The last unit is not granted: an allowance of 3 admits two nested
// containers and refuses the third.
std::expected<void, JsonError> JsonReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(JsonSyntax::RecursionLimitExceeded));
  }
  return {};
}

// Returns true with pos_ on the start of an element, or false with pos_ on the closing bracket for
// end_seq to consume. The caller starts with first true and passes the same flag each time. While
// it is true a comma is not consumed but left as the element's start, so [,1] is refused by the
// value read that follows.
std::expected<bool, JsonError> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(JsonSyntax::ExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  }
  // A bracket with nothing before it has already returned false, so this one follows a comma.
  if (c == ']') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  return true;
}

// The object counterpart of next_element. True means pos_ is on the quote that opens a key, and
// the caller must then read the string, the colon and the value in that order. A comma before the
// first member is reported as a key that is not a string.
std::expected<bool, JsonError> JsonReader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(JsonSyntax::ExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  }
  if (c == '"') return true;
  if (c == '}') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(peek_error(JsonSyntax::KeyMustBeAString));
}

std::expected<void, JsonError> JsonReader::parse_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  // Text that ends after a key is an unfinished object, not an unfinished value.
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  return std::unexpected(peek_error(JsonSyntax::ExpectedColon));
}

// After next_element has returned false this just consumes the bracket. The other branches answer
// a caller that stops before the end of the list: a comma with something other than ] behind it is
// reported as trailing characters.
std::expected<void, JsonError> JsonReader::end_seq() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    int d = peek();
    return std::unexpected(peek_error(d == ']' ? JsonSyntax::TrailingComma : JsonSyntax::TrailingCharacters));
  }
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

// A comma is reported as trailing without looking at what follows it, unlike in end_seq.
std::expected<void, JsonError> JsonReader::end_map() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

// With from_value_ set, surplus elements are skipped and counted so that the error can give the
// full length: with 2 consumed of [1,2,3,4] it reports 4. A syntax error among the skipped
// elements is returned instead.
std::expected<void, JsonError> JsonReader::end_seq_after(std::size_t consumed) {
  if (!from_value_ || peek() != ',') return end_seq();
  std::size_t count = consumed;
  // False from the start, because next_element must take the waiting comma as a separator.
  bool first = false;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    ++count;
    if (auto s = skip_value(); !s) return s;
  }
  ++pos_;  // the closing bracket
  return std::unexpected(data_error("invalid length " + std::to_string(count) + ", expected fewer elements in array"));
}

// Whitespace after the value is accepted, since peek passes over it.
std::expected<void, JsonError> JsonReader::end() {
  if (peek() >= 0) return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
  return {};
}

// Uses the same scanners and depth limit as read_value, so malformed text inside a skipped value
// is still refused.
std::expected<void, JsonError> JsonReader::skip_value() {
  // Iterative: only brackets are counted, everything else is scanned in place; strings
  // are checked without being decoded.
  std::string unused;
  auto skip_string = [&]() -> std::expected<void, JsonError> {
    auto s = scan_string<false>(text_, pos_, unused);
    if (!s) return std::unexpected(error(s.error()));
    return {};
  };
  int depth = 0;
  std::vector<char> open;  // 'a' array or 'o' object, with a first-element flag below
  // Grows and shrinks together with open, one entry for each container not yet closed.
  std::vector<bool> firsts;
  for (;;) {
    int c = peek();
    switch (c) {
      case -1: return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
      case 'n': {
        auto r = parse_ident("ull");
        if (!r) return r;
        break;
      }
      case 't': {
        auto r = parse_ident("rue");
        if (!r) return r;
        break;
      }
      case 'f': {
        auto r = parse_ident("alse");
        if (!r) return r;
        break;
      }
      case '"': {
        auto r = skip_string();
        if (!r) return r;
        break;
      }
      case '[':
      case '{': {
        auto r = enter();
        if (!r) return r;
        ++pos_;
        ++depth;
        open.push_back(c == '[' ? 'a' : 'o');
        firsts.push_back(true);
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto r = parse_number();
          if (!r) return std::unexpected(r.error());
          break;
        }
        return std::unexpected(peek_error(JsonSyntax::ExpectedSomeValue));
    }
    // After a value (or an opening bracket): find the next value to scan.
    for (;;) {
      // With nothing open, the value just passed was the outermost one.
      if (open.empty()) return {};
      // vector<bool> gives out proxies, not bool references, so the flag is copied for the call
      // and stored back afterwards.
      bool first = firsts.back();
      if (open.back() == 'a') {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        firsts.back() = first;
        // The break returns to the outer loop to scan the element. Without one the array is
        // closed, which completes a value of its parent, so this loop runs again: in [[1]] both
        // brackets are closed here in a row.
        if (*more) break;
        auto e = end_seq();
        if (!e) return e;
      } else {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        firsts.back() = first;
        if (*more) {
          // The key and colon are passed here, and the outer loop then scans the member's value.
          auto k = skip_string();
          if (!k) return k;
          auto colon = parse_colon();
          if (!colon) return colon;
          break;
        }
        auto e = end_map();
        if (!e) return e;
      }
      leave();
      open.pop_back();
      firsts.pop_back();
      --depth;
    }
  }
}

// peek moves pos_ onto the value's first byte, so the view has no leading whitespace. It covers
// the text exactly as written, inner whitespace and escapes included, and is valid as long as that
// text is.
std::expected<std::string_view, JsonError> JsonReader::raw_value() {
  peek();
  std::size_t start = pos_;
  auto r = skip_value();
  if (!r) return std::unexpected(r.error());
  return text_.substr(start, pos_ - start);
}

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::F64: break;
  }
  std::string s = "floating point `";
  std::string f = json_float(n.f);
  // Found-value descriptions write exponents without a plus sign.
  if (auto p = f.find("e+"); p != std::string::npos) f.erase(p + 1, 1);
  s += f;
  s += '`';
  return s;
}

// Reads the value found in order to quote it, which places the error behind it. If that value is
// itself malformed, its syntax error is returned instead. A list or object is only named: it is
// neither consumed nor checked.
JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  std::string scratch;
  int c = peek();
  switch (c) {
    case 'n': {
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't': {
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    }
    case '"': {
      auto s = parse_string(scratch);
      if (!s) return s.error();
      found = "string ";
      append_debug_str(found, *s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe_number(*n);
        break;
      }
      if (c < 0) return peek_error(JsonSyntax::EofWhileParsingValue);
      return peek_error(JsonSyntax::ExpectedSomeValue);
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return data_error(std::move(msg));
}

// ---- Value reading --------------------------------------------------------------

std::expected<Value, JsonError> JsonReader::read_value() { return read_value_impl(); }

// Recurses once per nesting level, which enter bounds. An error returns without leave and without
// trimming pending_, so a reader that has failed must not go on reading.
std::expected<Value, JsonError> JsonReader::read_value_impl() {
  std::string scratch;
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
    case 'n': {
      auto r = parse_ident("ull");
      if (!r) return std::unexpected(r.error());
      return Value();
    }
    case 't': {
      auto r = parse_ident("rue");
      if (!r) return std::unexpected(r.error());
      return Value(true);
    }
    case 'f': {
      auto r = parse_ident("alse");
      if (!r) return std::unexpected(r.error());
      return Value(false);
    }
    case '"': {
      auto s = parse_string(scratch);
      if (!s) return std::unexpected(s.error());
      return Value(*s);
    }
    case '[': {
      auto d = enter();
      if (!d) return std::unexpected(d.error());
      ++pos_;
      // pending_ is one buffer for all nesting levels, and base marks where this array's elements
      // begin. In [1,[2,3]] the inner array starts at 1, above the outer array's first element.
      const std::size_t base = pending_.size();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = read_value_impl();
        if (!v) return v;
        pending_.push_back(std::move(*v));
      }
      leave();
      auto e = end_seq();
      if (!e) return std::unexpected(e.error());
      ValueArray items;
      // The number of elements is known by now, so the space is reserved once.
      items.reserve(pending_.size() - base);
      std::move(pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end(), std::back_inserter(items));
      // Cuts the buffer back to the enclosing array's elements, which must be on top when that
      // array goes on.
      pending_.resize(base);
      return Value(std::move(items));
    }
    case '{': {
      auto d = enter();
      if (!d) return std::unexpected(d.error());
      ++pos_;
      ValueMap map;
      auto& tree = map.tree();
      bool first = true;
      for (;;) {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto k = parse_string(scratch);
        if (!k) return std::unexpected(k.error());
        SharedText key(*k);
        auto colon = parse_colon();
        if (!colon) return std::unexpected(colon.error());
        auto v = read_value_impl();
        if (!v) return v;
        // Keys usually arrive sorted: append at the end without a search.
        if (tree.empty() || std::prev(tree.end())->first < key) {
          // The key is greater than the last one, so it is new and end() is the exact place for
          // it. A key that is out of order or repeated goes through insert.
          tree.emplace_hint(tree.end(), std::move(key), std::move(*v));
        } else {
          map.insert(std::move(key), std::move(*v));
        }
      }
      leave();
      auto e = end_map();
      if (!e) return std::unexpected(e.error());
      return Value(std::move(map));
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case JsonNumber::Kind::U64:
        // 9223372036854775807 stays an integer; 9223372036854775808 and above become floats.
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return Value(static_cast<std::int64_t>(n->u));
        return Value(static_cast<double>(n->u));
      case JsonNumber::Kind::I64: return Value(n->i);
      case JsonNumber::Kind::F64: return Value(n->f);
    }
  }
  return std::unexpected(peek_error(JsonSyntax::ExpectedSomeValue));
}

// The whole text must be one value: end refuses anything but whitespace after it.
std::expected<Value, JsonError> read_json_value(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  auto e = r.end();
  if (!e) return std::unexpected(e.error());
  return v;
}

// The first byte is tested before reading, so a list or a number is reported as the wrong type
// without first being built as a value.
std::expected<ValueMap, JsonError> read_json_value_map(std::string_view text) {
  JsonReader r(text);
  int c = r.peek();
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("a map"));
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  auto e = r.end();
  if (!e) return std::unexpected(e.error());
  // The text began with a brace, so a successful read holds an object and the pointer can be
  // dereferenced.
  return std::move(*v->as_object());
}

// ---- writing ----------------------------------------------------------------

namespace {

constexpr std::array<bool, 256> make_needs_escape() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
// Marks the same bytes as kStringStop, which is why the writer can use the same block and word
// scanners.
constexpr auto kNeedsEscape = make_needs_escape();
void write_int(std::string& out, std::int64_t v) {
  // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars has room for any
  // value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no form for non-finite floats, so they become null. Bytes are written as a base64
// string and therefore read back as a string. Containers write nothing here, because open handles
// them before calling.
void write_scalar(std::string& out, const Value& v, bool canonical_floats) {
  switch (v.kind()) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Bool: out += v.bool_unchecked() ? "true" : "false"; break;
    case ValueKind::Integer: write_int(out, v.integer_unchecked()); break;
    case ValueKind::Float: {
      double f = v.float_unchecked();
      if (std::isfinite(f)) {
        if (canonical_floats) {
          append_canonical_json_float(out, f);
        } else {
          append_json_float(out, f);
        }
      } else {
        out += "null";
      }
      break;
    }
    case ValueKind::String: write_json_string(out, v.string_unchecked().view()); break;
    case ValueKind::Bytes:
      out += '"';
      append_base64(out, v.bytes_unchecked().span());
      out += '"';
      break;
    default: break;
  }
}

// Iterative writer for nested values; `pretty` selects two-space indents.
class ValueWriter {
 public:
  // indent counts levels of two spaces, not spaces, and shifts each new line. The first bracket
  // goes wherever out currently ends.
  ValueWriter(std::string& out, bool pretty, std::size_t indent, bool canonical_floats = false)
      : out_(out), pretty_(pretty), canonical_floats_(canonical_floats), base_(indent) {}

  // open returns false when it has written the value whole, so scalars and empty containers do not
  // start the loop.
  void write(const Value& v) {
    if (open(v)) run();
  }
  void write(const ValueMap& m) {
    if (open_map(m)) run();
  }

 private:
  // A container being written: arrays use a and a_end, maps use m and m_end, as is_map tells. They
  // point into the value, so it must not change during the write. SmallStack accepts only
  // trivially copyable frames.
  struct Frame {
    bool is_map;
    const Value* a;
    const Value* a_end;
    ValueMap::const_iterator m, m_end;
    bool first;
  };

  // With a base of 1 and two levels open, the line starts with (1 + 2) * 2 = 6 spaces.
  void newline_indent(std::size_t levels) {
    out_ += '\n';
    out_.append((base_ + levels) * 2, ' ');
  }

  // Writes a scalar or an empty container whole; otherwise opens it.
  bool open(const Value& v) {
    if (v.kind() == ValueKind::Array) {
      const ValueArray& a = v.array_unchecked();
      if (a.empty()) {
        out_ += "[]";
        return false;
      }
      out_ += '[';
      Frame f{};
      f.is_map = false;
      f.a = a.data();
      f.a_end = a.data() + a.size();
      f.first = true;
      st_.push_back(f);
      return true;
    }
    if (v.kind() == ValueKind::Object) return open_map(v.object_unchecked());
    write_scalar(out_, v, canonical_floats_);
    return false;
  }

  bool open_map(const ValueMap& m) {
    if (m.empty()) {
      out_ += "{}";
      return false;
    }
    out_ += '{';
    Frame f{};
    f.is_map = true;
    f.m = m.begin();
    f.m_end = m.end();
    f.first = true;
    st_.push_back(f);
    return true;
  }

  void run() {
    while (!st_.empty()) {
      // f refers into the stack, so it is not used after a pop or after open has pushed. For that
      // reason the child is picked and the frame advanced before open is called. A container child
      // then becomes the top frame and is finished before this one goes on.
      Frame& f = st_.back();
      bool done = f.is_map ? f.m == f.m_end : f.a == f.a_end;
      if (done) {
        char close = f.is_map ? '}' : ']';
        st_.pop_back();
        // The size is taken after the pop, which lines the closing bracket up with the line that
        // opened it.
        if (pretty_) newline_indent(st_.size());
        out_ += close;
        continue;
      }
      if (!f.first) out_ += ',';
      f.first = false;
      if (pretty_) newline_indent(st_.size());
      const Value* next;
      if (f.is_map) {
        write_json_string(out_, f.m->first.view());
        out_ += pretty_ ? ": " : ":";
        next = &f.m->second;
        ++f.m;
      } else {
        next = f.a++;
      }
      open(*next);  // may push
    }
  }

  std::string& out_;
  bool pretty_;
  bool canonical_floats_;
  std::size_t base_;
  // Nesting up to 16 levels stays inside the writer; deeper levels use the heap, not the call
  // stack.
  internal::SmallStack<Frame, 16> st_;
};

}  // namespace

// Copies runs of plain bytes whole and writes an escape for each stop between them. Non-ASCII
// bytes pass through as they are, and UTF-8 validity is not checked here.
void write_json_string(std::string& out, std::string_view text) {
  // Room for what usually follows too (closing brackets, the next member): reserved to the
  // exact size, a long string would make the next few bytes copy the whole text again.
  const std::size_t needed = out.size() + text.size() + 2;
  // Adds one eighth: 800 bytes into an empty out need 802 and reserve 802 + 100 = 902.
  if (needed > out.capacity()) out.reserve(std::min(needed + needed / 8, out.max_size()));
  out += '"';
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  // i rests on the byte just escaped when the increment runs, so the scan resumes at start.
  for (std::size_t i = 0;; ++i) {
    std::uint32_t high_lanes = 0;
    std::uint64_t high_bits = 0;
    // The scanners also report non-ASCII bytes, which the writer has no use for.
    i = skip_plain_blocks(data, i, n, high_lanes);
    i = skip_plain_words(data, i, n, high_bits);
    while (i < n && !kNeedsEscape[static_cast<unsigned char>(data[i])]) ++i;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(data[i]);
    out.append(data + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        crypto::append_hex(out, c);
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

// Appends to out without clearing it, so a value can be written into a larger text.
void write_json(std::string& out, const Value& value) { ValueWriter(out, false, 0).write(value); }
void write_json(std::string& out, const ValueMap& map) { ValueWriter(out, false, 0).write(map); }
// Differs from write_json only in how finite floats are spelled.
void write_json_canonical(std::string& out, const Value& value) { ValueWriter(out, false, 0, true).write(value); }
void write_json_pretty(std::string& out, const Value& value, std::size_t indent) {
  ValueWriter(out, true, indent).write(value);
}
void write_json_pretty(std::string& out, const ValueMap& map, std::size_t indent) {
  ValueWriter(out, true, indent).write(map);
}

// Finds the deepest nesting in one pass without parsing, so brackets inside strings have to be
// passed over; a backslash skips the byte after it, which keeps an escaped quote from ending the
// string. [1,{"a":"["}] gives 2 and a lone scalar gives 0. Brackets are counted, not matched, so
// the text is expected to be well-formed JSON.
std::size_t json_text_nesting(std::string_view json) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string to_json(const Value& value) {
  std::string s;
  write_json(s, value);
  return s;
}
std::string to_json(const ValueMap& map) {
  std::string s;
  write_json(s, map);
  return s;
}
std::string to_json_pretty(const Value& value) {
  std::string s;
  write_json_pretty(s, value);
  return s;
}
std::string to_json_pretty(const ValueMap& map) {
  std::string s;
  write_json_pretty(s, map);
  return s;
}

}  // namespace rudivir::core
