/*
 * Generates and checks one-time codes, both time-based and counter-based, and single-list backup
 * codes. execute picks the path from the mode input after refusing unknown modes and out-of-range
 * digits or period. The one-time paths decode the base32 secret into a key and feed it with a
 * counter to hotp_code; for the time-based modes that counter is the Unix time divided by the
 * period. execute stores nothing between calls, so the caller keeps the HOTP counter and the
 * backup hashes and passes them in each time.
 */
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "core/unicode_case.h"
#include "crypto/blake3.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Each unit of window costs two HMAC computations; a larger tolerance is a misuse, not
// a clock drift.
constexpr std::int64_t kMaxWindow = 100;
// Codes made by one backup_generate call; each has a hash at the same index in the second output
// list.
constexpr std::size_t kBackupCodeCount = 10;

// One flat list serves all modes. Which inputs a mode needs is decided in execute, and so are the
// defaults these texts mention.
std::vector<core::ParamDef> mfa_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param(
      "mode", ParamType::Kind::String,
      "Mode: totp_validate, totp_generate, hotp_validate, backup_generate, backup_validate"));
  params.push_back(make_param("secret", ParamType::Kind::String, "Base32-encoded shared secret", true));
  params.push_back(make_param("code", ParamType::Kind::String, "OTP code to validate"));
  params.push_back(make_param("window", ParamType::Kind::Integer, "Time window tolerance (default 1)"));
  params.push_back(make_param("counter", ParamType::Kind::Integer, "HOTP counter value"));
  params.push_back(make_param("digits", ParamType::Kind::Integer, "Number of OTP digits (default 6)"));
  params.push_back(make_param("period", ParamType::Kind::Integer, "TOTP period in seconds (default 30)"));
  params.push_back(make_param("backup_hashes", ParamType::array_of(ParamType::Kind::String),
                              "Array of blake3 hashes of valid backup codes"));
  return params;
}

std::vector<core::ParamDef> mfa_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the code is valid"));
  params.push_back(
      make_param("time_remaining", ParamType::Kind::Integer, "Seconds until next TOTP rotation"));
  params.push_back(make_param("next_counter", ParamType::Kind::Integer, "Next HOTP counter value"));
  params.push_back(make_param("code", ParamType::Kind::String, "Generated OTP code"));
  params.push_back(make_param("backup_codes", ParamType::array_of(ParamType::Kind::String),
                              "Generated backup codes"));
  params.push_back(make_param("backup_hashes", ParamType::array_of(ParamType::Kind::String),
                              "Blake3 hashes of generated backup codes"));
  return params;
}

// An absent input and one that as_integer does not accept look the same to callers: digits, period
// and window then take their defaults, and counter is reported as missing.
std::optional<std::int64_t> integer_input(const core::ValueMap& inputs, std::string_view name) {
  const Value* value = inputs.get(name);
  if (value == nullptr) return std::nullopt;
  return value->as_integer();
}

// A secret can be non-empty text and still give an empty key: a single letter holds 5 bits, less
// than one byte, and a text of hyphens holds none.
std::expected<std::vector<std::uint8_t>, NodeError> secret_key(const core::ValueMap& inputs) {
  auto secret = required_text(inputs, "secret");
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto key = decode_base32_secret(*secret);
  // An empty HMAC key gives every caller the same codes: a blank or careless secret would
  // make the second factor a public code.
  if (key && key->empty()) {
    return std::unexpected(NodeError::invalid_input("secret", "a base32 secret of at least one byte", "an empty key"));
  }
  return key;
}

// Codes and hashes are compared through constant_time_equal because an ordinary == may stop at the
// first difference, and its timing would then show how much of a guess was right.
bool codes_equal(std::string_view a, std::string_view b) {
  return crypto::constant_time_equal(crypto::as_bytes(a), crypto::as_bytes(b));
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it is held at 0 instead.
std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<std::string, NodeError> backup_code() {
  // 90,000,000 values from 10000000; rejection sampling keeps every value equally likely.
  constexpr std::uint32_t kSpan = 90'000'000;
  // The largest multiple of kSpan that fits: 47 * 90,000,000 = 4,230,000,000. Without this cut the
  // values left over above it would make the lowest codes slightly more likely.
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kSpan);
  for (;;) {
    std::array<std::uint8_t, 4> raw{};
    if (auto drawn = crypto::random_bytes(raw); !drawn) {
      return std::unexpected(
          NodeError::execution_failed("random generator failed: " + drawn.error().message));
    }
    const std::uint32_t value = (static_cast<std::uint32_t>(raw[0]) << 24) |
                                (static_cast<std::uint32_t>(raw[1]) << 16) |
                                (static_cast<std::uint32_t>(raw[2]) << 8) | raw[3];
    // A draw of 0 gives 10000000 and one of 4,229,999,999 gives 99999999, so a code always has
    // eight digits and no leading zero. Higher draws, about 1.5 percent, go round the loop again.
    if (value < kLimit) return std::to_string(10'000'000 + value % kSpan);
  }
}

}  // namespace

// Accepts secrets the way people copy them: white space and hyphens are dropped and lower case is
// raised before decoding. Anything else outside A-Z and 2-7 is an error, including the = padding
// sign.
std::expected<std::vector<std::uint8_t>, NodeError> decode_base32_secret(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = utf8::white_space_length(text, i); n != 0) {
      i += n;
    } else if (text[i] == '-') {
      ++i;
    } else {
      cleaned += text[i++];
    }
  }
  std::optional<std::string> upper = core::unicode_to_upper(cleaned);
  if (!upper) return std::unexpected(NodeError::invalid_input("secret", "valid base32 characters", "text too long"));
  std::vector<std::uint8_t> key;
  key.reserve(upper->size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  // Walks bytes, not characters, so a multi-byte character left after upper-casing fails at its
  // first byte, and that byte is what the error shows.
  for (char ch : *upper) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= '2' && c <= '7') {
      value = c - '2' + 26;
    } else {
      // The byte taken as a character code, as the callers' error texts show it.
      std::string shown;
      utf8::append(shown, static_cast<char32_t>(c));
      return std::unexpected(NodeError::invalid_input("secret", "valid base32 characters",
                                                      "invalid character '" + shown + "'"));
    }
    // At most 7 bits wait in buffer before 5 more arrive, so it never holds more than 12. For MZ
    // the values 12 and 25 give 409 in 10 bits; 409 >> 2 is 102, the first byte, and 2 bits stay
    // behind.
    buffer = (buffer << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Clears the bits just written out, so they cannot move up and overflow the buffer on a long
      // secret.
      buffer &= (1u << bits) - 1;
    }
  }
  // Fewer than 8 bits may remain here; they do not make a byte and are dropped.
  return key;
}

// Computes one HOTP code; TOTP uses it too, with a time step as the counter. digits must be 1 to
// 9, which execute checks.
std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter, std::uint32_t digits) {
  std::array<std::uint8_t, 8> message{};
  // Writes the counter in big-endian order, least significant byte last, whatever the byte order
  // of the machine. Both sides must hash the same eight bytes or no code would match.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
    counter >>= 8;
  }
  const crypto::Sha1Digest mac = crypto::hmac_sha1(key, message);
  // The low four bits of the last byte give 0 to 15, so the four bytes read below end at index 18
  // at most, inside the 20-byte digest.
  const std::size_t offset = mac[19] & 0x0F;
  // Masking the top bit leaves a 31-bit number, so the result does not depend on signed or
  // unsigned arithmetic.
  const std::uint32_t binary = ((static_cast<std::uint32_t>(mac[offset]) & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Callers keep digits within 1..9, so the power of ten fits in 32 bits.
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Restores leading zeros: with 6 digits, 5000042 % 1000000 is 42 and the code is 000042. Codes
  // are compared as text, so 42 would not match.
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  return code;
}

// Tries every counter from first to last, both included; first must not be above last.
bool totp_matches(std::span<const std::uint8_t> key, std::string_view code, std::uint32_t digits, std::uint64_t first,
                  std::uint64_t last) {
  bool valid = false;
  // Every candidate is computed and compared, so the time taken says nothing about which
  // one matched.
  for (std::uint64_t c = first;; ++c) {
    // The comparison stands left of ||, so it runs even after a match; the other way round,
    // short-circuiting would skip it.
    valid = codes_equal(hotp_code(key, c, digits), code) || valid;
    // Leaving after the comparison lets last be UINT64_MAX. A c <= last condition would hold for
    // ever there, as c wraps to 0.
    if (c == last) break;
  }
  return valid;
}

core::NodeMetadata MFANode::metadata() {
  return library_metadata(kTypeName,
                          "TOTP/HOTP multi-factor authentication (RFC 6238/4226) with backup codes",
                          "auth", without_descriptions(mfa_inputs()),
                          without_descriptions(mfa_outputs()),
                          {"auth", "mfa", "totp", "hotp", "2fa", "security"});
}

// The configuration is ignored; the node is steered by its inputs alone.
std::expected<std::unique_ptr<core::Node>, NodeError> MFANode::create(core::ValueMap) {
  return std::make_unique<MFANode>();
}

MFANode::MFANode() : LibraryNode(mfa_inputs(), mfa_outputs()) {}

std::expected<core::ValueMap, NodeError> MFANode::execute(const core::ExecutionContext&,
                                                          core::ValueMap inputs) const {
  const core::SharedText* given_mode = optional_text(inputs, "mode");
  const std::string_view mode = given_mode != nullptr ? given_mode->view() : "totp_validate";
  const std::int64_t digits = integer_input(inputs, "digits").value_or(6);
  const std::int64_t period = integer_input(inputs, "period").value_or(30);
  const bool totp = mode == "totp_validate" || mode == "totp_generate";
  const bool otp = totp || mode == "hotp_validate";
  // Unknown modes stop here, which lets the end of this method treat whatever is left as
  // backup_validate.
  if (!otp && mode != "backup_generate" && mode != "backup_validate") {
    return std::unexpected(NodeError::invalid_input(
        "mode", "totp_validate, totp_generate, hotp_validate, backup_generate, or backup_validate",
        std::string(mode)));
  }
  // Checked only for the one-time modes, so a stray digits value does not fail a backup call. The
  // limit of 9 also protects the power of ten in hotp_code.
  if (otp && (digits < 1 || digits > 9)) {
    return std::unexpected(
        NodeError::invalid_input("digits", "an integer from 1 to 9", std::to_string(digits)));
  }
  // A period of 0 would divide by zero below, and a negative one would become a huge unsigned
  // step.
  if (totp && period < 1) {
    return std::unexpected(
        NodeError::invalid_input("period", "an integer of at least 1", std::to_string(period)));
  }
  const auto code_digits = static_cast<std::uint32_t>(digits);

  core::ValueMap outputs;
  if (totp) {
    auto key = secret_key(inputs);
    if (!key) return std::unexpected(std::move(key.error()));
    const auto step = static_cast<std::uint64_t>(period);
    const std::uint64_t now = unix_seconds();
    const std::uint64_t counter = now / step;
    // At time 95 with a period of 30 the counter is 3 and 25 seconds remain. At 90 exactly the
    // result is 30, so it is never 0.
    const auto remaining = static_cast<std::int64_t>(step - now % step);
    if (mode == "totp_generate") {
      outputs.insert("code", Value(hotp_code(*key, counter, code_digits)));
      outputs.insert("time_remaining", Value(remaining));
      return outputs;
    }
    auto code = required_text(inputs, "code");
    if (!code) return std::unexpected(std::move(code.error()));
    const std::int64_t window = integer_input(inputs, "window").value_or(1);
    if (window < 0 || window > kMaxWindow) {
      return std::unexpected(NodeError::invalid_input(
          "window", "an integer from 0 to " + std::to_string(kMaxWindow), std::to_string(window)));
    }
    const auto w = static_cast<std::uint64_t>(window);
    // The range is clamped at both ends so unsigned arithmetic cannot wrap: counter 3 with window
    // 1 tries 2 to 4, and counter 0 tries 0 to 1. The largest window, 100, means up to 201 codes.
    const std::uint64_t first = counter > w ? counter - w : 0;
    const std::uint64_t last = counter > UINT64_MAX - w ? UINT64_MAX : counter + w;
    outputs.insert("valid", Value(totp_matches(*key, *code, code_digits, first, last)));
    outputs.insert("time_remaining", Value(remaining));
    return outputs;
  }
  if (mode == "hotp_validate") {
    auto key = secret_key(inputs);
    if (!key) return std::unexpected(std::move(key.error()));
    auto code = required_text(inputs, "code");
    if (!code) return std::unexpected(std::move(code.error()));
    const std::optional<std::int64_t> counter = integer_input(inputs, "counter");
    if (!counter) return std::unexpected(NodeError::missing_input("counter"));
    // next_counter is counter + 1, which would overflow a signed 64-bit integer for this one
    // value.
    if (*counter == INT64_MAX) {
      return std::unexpected(NodeError::invalid_input(
          "counter", "an integer whose successor is an integer", std::to_string(*counter)));
    }
    const auto unsigned_counter = static_cast<std::uint64_t>(*counter);
    // Only the given counter is tried; unlike TOTP, the window input plays no part here.
    outputs.insert("valid", Value(codes_equal(hotp_code(*key, unsigned_counter, code_digits), *code)));
    outputs.insert("next_counter", Value(*counter + 1));
    return outputs;
  }
  if (mode == "backup_generate") {
    core::ValueArray codes;
    core::ValueArray hashes;
    for (std::size_t i = 0; i < kBackupCodeCount; ++i) {
      auto code = backup_code();
      // A failure of the random generator drops the codes made so far, so the caller never gets a
      // short list.
      if (!code) return std::unexpected(std::move(code.error()));
      // The hash covers the code's text and is written as lower-case hex. backup_validate builds
      // its hash the same way, so a change to one must be made to both or stored hashes stop
      // matching.
      hashes.emplace_back(hex_lower(crypto::blake3(*code)));
      codes.emplace_back(*code);
    }
    outputs.insert("backup_codes", Value(std::move(codes)));
    outputs.insert("backup_hashes", Value(std::move(hashes)));
    return outputs;
  }
  auto code = required_text(inputs, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  const Value* list = inputs.get("backup_hashes");
  const core::ValueArray* hashes = list != nullptr ? list->as_array() : nullptr;
  if (hashes == nullptr) return std::unexpected(NodeError::missing_input("backup_hashes"));
  const std::string hash = hex_lower(crypto::blake3(*code));
  bool valid = false;
  for (const Value& item : *hashes) {
    // Entries that are not strings are skipped, and the loop goes on after a match so its length
    // does not show the position. An empty list gives valid = false, not an error.
    if (const core::SharedText* text = item.as_string()) valid = codes_equal(hash, text->view()) || valid;
  }
  outputs.insert("valid", Value(valid));
  return outputs;
}

}  // namespace rudivir::nodes::security
