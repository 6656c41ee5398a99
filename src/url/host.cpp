// The host parser: IPv6 literals, opaque hosts, domains (percent-decoding,
// UTS 46 through ICU) and the IPv4 forms a domain may turn out to be.
#include <unicode/uidna.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "url/internal/encode.h"
#include "utf8/utf8.h"
#include "url/url.h"

namespace rudivir::url {
namespace {

using internal::ascii_lower;
using internal::is_ascii_digit;
using internal::is_ascii_hex;

std::unexpected<UrlError> fail(ErrorKind kind) { return std::unexpected(UrlError{kind}); }

constexpr bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse the other control bytes, "%" and 0x7F. A "%" still present after decoding
// therefore fails the domain, while an opaque host may keep it.
constexpr bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Parses the text between the brackets into eight 16-bit pieces, first piece first. Pieces are
// written from the left as they come, and those after a "::" are moved to the right end once the
// input is used up.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after the "::", or -1 while none has been seen.
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so looking ahead needs no length check. Bytes come back as 0 to 255 and
  // cannot be mistaken for it.
  auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(input[i]) : -1;
  };

  // A leading colon must be the first half of "::". Piece 0 is then left as zero and counting goes
  // on from piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(ErrorKind::IPv6InvalidCompression);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return fail(ErrorKind::IPv6TooManyPieces);
    // The separator after a piece was already consumed further down, so a colon seen here is the
    // second one of a "::".
    if (at(p) == ':') {
      if (compress != -1) return fail(ErrorKind::IPv6MultipleCompression);
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits at most keep the value within 16 bits. A fifth digit is neither "." nor ":"
    // and is refused below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(crypto::hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(ErrorKind::IPv4InIPv6InvalidCodePoint);
      // The digits just read as hex were really the first decimal number of an embedded IPv4
      // address, so step back and read them again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so it must start at piece 6 or earlier.
      if (piece_index > 6) return fail(ErrorKind::IPv4InIPv6TooManyPieces);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(ErrorKind::IPv4InIPv6InvalidCodePoint);
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          return fail(ErrorKind::IPv4InIPv6InvalidCodePoint);
        }
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(ErrorKind::IPv4InIPv6InvalidCodePoint);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // Checking after each digit also keeps the number from growing without bound on long
          // input.
          if (ipv4_piece > 255) return fail(ErrorKind::IPv4InIPv6OutOfRangePart);
          ++p;
        }
        // Two numbers share a piece, the first in the high byte: 192.168 gives 192 * 256 + 168 =
        // 0xC0A8. The index moves on after the second and fourth numbers.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail(ErrorKind::IPv4InIPv6TooFewParts);
      // The tail has stored its own pieces, so leaving the loop here skips the normal store of
      // `value` below.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, as in "1:", but "1::" passes because another colon
      // follows.
      if (at(p) == -1) return fail(ErrorKind::IPv6InvalidCodePoint);
    } else if (at(p) != -1) {
      return fail(ErrorKind::IPv6InvalidCodePoint);
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Swaps the pieces after the "::" to the right end, last one first, leaving zeros in the gap.
  // For "1::2" the pieces are 1, 0, 2 with compress 2 and piece_index 3, so one swap exchanges
  // pieces 2 and 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail(ErrorKind::IPv6TooFewPieces);
  }
  return address;
}

// The IPv4 number parser; values beyond 2^32 saturate (they fail either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and yields 0. A lone "0" stays decimal, while "08" is read as
  // octal and refused for its 8.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : input) {
    const int digit = crypto::hex_digit_value(static_cast<char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping at each step keeps the next multiplication far from 64-bit overflow, however long
    // the input is, and the result still exceeds every range check in parse_ipv4.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() directly. The parts
// are views into `input` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(ErrorKind::IPv4TooManyParts);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = parse_ipv4_number(parts[i]);
    if (!number) return fail(ErrorKind::IPv4NonNumericPart);
    numbers[i] = *number;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(ErrorKind::IPv4OutOfRangePart);
  }
  // The last number fills all the bytes that the earlier ones leave over. With two parts the bound
  // is 2^24, so "1.256" is accepted and means 1.0.1.0. With one part the shift is 32, which needs
  // the 64-bit operand.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return fail(ErrorKind::IPv4OutOfRangePart);
  }
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Looks for a label starting with "xn--" in either case. Such a name is plain ASCII but still has
// to go through ICU, which checks the encoded label.
bool has_alabel(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
        ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS 46 processing as URL hosts use it: nontransitional, bidi and joiner rules checked,
// no STD3 rules; hyphen places and DNS lengths are not judged (CheckHyphens and
// VerifyDnsLength are false), so those errors are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process. A failed open is remembered
  // too, so every later conversion then fails with DomainToAscii.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

std::expected<std::string, UrlError> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail(ErrorKind::DomainToAscii);
  // ToASCII grows a name by at most a few bytes per label; retry once with the size ICU asks for.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the full length it needs. A second overflow is not retried and falls
    // into the failure check below.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail(ErrorKind::DomainToAscii);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return fail(ErrorKind::DomainToAscii);
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_alabel(domain)) {
    // The processing would only lower-case it.
    result.assign(domain);
    for (char& c : result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    auto ascii = uts46_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    result = std::move(*ascii);
  }
  // Mapping can remove everything, for example from a host made only of soft hyphens, so emptiness
  // is tested again here.
  if (result.empty()) return fail(ErrorKind::DomainToAscii);
  // The check runs on the decoded and mapped text, which catches characters hidden by escapes:
  // "a%2Fb" arrives here as "a/b" and is refused.
  for (unsigned char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail(ErrorKind::DomainInvalidCodePoint);
  }
  return result;
}

}  // namespace

std::optional<std::string> form_decode_text(std::string_view component) {
  std::string out = percent_decode(component, true);
  // Both tests look at the decoded bytes, so "%00" is refused just like a raw NUL.
  if (out.find('\0') != std::string::npos || !utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int hi, lo;
    // An incomplete or non-hex escape is copied through unchanged, as with "%4" or "%zz". Decoded
    // output is not scanned again: "%2541" gives "%41", and "%2B" stays a plus even when
    // plus_is_space is set.
    if (c == '%' && i + 2 < text.size() && (hi = crypto::hex_digit_value(text[i + 1])) >= 0 &&
        (lo = crypto::hex_digit_value(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(ErrorKind::IPv6Unclosed);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::IPv6;
    host.ipv6 = *address;
    return host;
  }
  // Hosts of non-special URLs are not percent-decoded, mapped or tried as IPv4; an empty one is
  // allowed here but refused for special URLs.
  if (!special) {
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return fail(ErrorKind::HostInvalidCodePoint);
    }
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    internal::append_encoded(host.name, input, internal::EncodeSet::C0Control);
    return host;
  }
  if (input.empty()) return fail(ErrorKind::HostMissing);
  const std::string domain = utf8::replace_ill_formed_runs(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Testing the ASCII form means that escaped digits count as well: "%31.1" becomes "1.1" and then
  // 1.0.0.1. Once the host ends in a number, a parse failure is final and there is no return to
  // the domain path.
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    host.kind = HostKind::IPv4;
    host.ipv4 = *ipv4;
    return host;
  }
  host.kind = HostKind::Domain;
  host.name = std::move(*ascii);
  return host;
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // Starting at 1 with a strict comparison leaves a single zero piece uncompressed and keeps the
  // earlier of two equal runs: 1:0:0:2:0:0:3:4 is written as 1::2:0:0:3:4.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t piece = address[static_cast<std::size_t>(i)];
    if (ignore_zero && piece == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::"; at the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", piece);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::IPv4:
      return serialize_ipv4(ipv4);
    case HostKind::IPv6:
      return "[" + serialize_ipv6(ipv6) + "]";
    case HostKind::Domain:
    case HostKind::Opaque:
    case HostKind::Empty:
      return name;
  }
  return name;
}

}  // namespace rudivir::url
