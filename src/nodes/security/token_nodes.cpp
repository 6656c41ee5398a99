/*
 * Generates random tokens in two node types and checks API keys in a third. Both generators read a
 * format, a length and a prefix, draw random data, and put the prefix in front of the result; they
 * differ in what length counts and in whether they return a hash or an entropy figure. The key
 * check hashes the presented key with the same helper that hashes a generated token, so the hash
 * from the first generator can later serve as expected_hash. No state is kept between runs.
 */
#include <cmath>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/base64url.h"
#include "core/uuid.h"
#include "crypto/blake3.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Shared by both generators, whose error texts spell out 1024 and must change with it.
constexpr std::uint64_t kMaxTokenLength = 1024;

// The one text form of a hash used here. Changing it would stop hashes that callers have already
// stored from matching.
std::string blake3_hex(std::string_view text) { return hex_lower(crypto::blake3(text)); }

std::vector<core::ParamDef> token_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("format", ParamType::Kind::String,
                              "Token format: 'hex', 'base64', 'base64url', 'alphanumeric', 'uuid'"));
  params.push_back(make_param("length", ParamType::Kind::Integer, "Token byte length (default 32)"));
  params.push_back(make_param("prefix", ParamType::Kind::String, "Optional token prefix (e.g., 'sk_')"));
  return params;
}

std::vector<core::ParamDef> token_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("token", ParamType::Kind::String, "Generated token"));
  params.push_back(make_param("hash", ParamType::Kind::String, "Blake3 hash of the generated token"));
  return params;
}

std::vector<core::ParamDef> api_key_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("api_key", ParamType::Kind::String, "The API key to validate", true));
  params.push_back(make_param("expected_hash", ParamType::Kind::String, "Blake3 hash of the expected API key"));
  params.push_back(make_param("expected_key", ParamType::Kind::String,
                              "Plaintext expected key (hashed internally for comparison)"));
  params.push_back(make_param("key_location", ParamType::Kind::String,
                              "Key location: 'header' (default), 'query_param', 'bearer_token'"));
  params.push_back(make_param("header_name", ParamType::Kind::String,
                              "Header name for key extraction (default: 'X-API-Key')"));
  params.push_back(make_param("key_id", ParamType::Kind::String, "Identifier for this API key"));
  params.push_back(make_param("permissions", ParamType::array_of(ParamType::Kind::String),
                              "Permissions associated with this key"));
  return params;
}

std::vector<core::ParamDef> api_key_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the API key is valid"));
  params.push_back(make_param("key_id", ParamType::Kind::String, "Key identifier"));
  params.push_back(make_param("permissions", ParamType::array_of(ParamType::Kind::String), "Associated permissions"));
  return params;
}

// Serves the byte and alphanumeric draws; UUID failures carry a different error type and are
// worded where they occur.
NodeError random_failure(const crypto::CryptoError& error) {
  return NodeError::execution_failed("random generator failed: " + error.message);
}

}  // namespace

// Returns exactly count characters, or an empty string for 0. If a draw fails, the characters
// gathered so far are dropped and only the error is returned.
std::expected<std::string, NodeError> random_alphanumeric(std::size_t count) {
  // kAccept below depends on this having 62 characters, so change both together. As 248 = 4 * 62,
  // each character is reached by four byte values: 247 % 62 = 61 gives '9', while 248 is skipped.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 that fits a byte; bytes above it are drawn again so
  // every character is equally likely.
  constexpr std::uint8_t kAccept = 248;
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 64> pool{};
  // A pool of 64 bytes yields about 62 characters on average, since 8 of 256 values are skipped.
  // Longer requests, or an unlucky pool, go round again with fresh bytes.
  while (out.size() < count) {
    if (auto drawn = crypto::random_bytes(pool); !drawn) return std::unexpected(random_failure(drawn.error()));
    for (std::uint8_t byte : pool) {
      if (byte >= kAccept) continue;
      out += kAlphabet[byte % kAlphabet.size()];
      // The pool usually holds more than is still needed; without this stop the result would run
      // past count.
      if (out.size() == count) break;
    }
  }
  return out;
}

core::NodeMetadata TokenGenerationNode::metadata() {
  return library_metadata(kTypeName, "Secure random token generation with multiple formats", "auth",
                          without_descriptions(token_inputs()), without_descriptions(token_outputs()),
                          {"auth", "token", "security", "random"});
}

// The configuration is ignored; every setting comes from the inputs of each run.
std::expected<std::unique_ptr<core::Node>, NodeError> TokenGenerationNode::create(core::ValueMap) {
  return std::make_unique<TokenGenerationNode>();
}

TokenGenerationNode::TokenGenerationNode() : LibraryNode(token_inputs(), token_outputs()) {}

std::expected<core::ValueMap, NodeError> TokenGenerationNode::execute(const core::ExecutionContext&,
                                                                      core::ValueMap inputs) const {
  const core::SharedText* given_format = optional_text(inputs, "format");
  const std::string_view format = given_format != nullptr ? given_format->view() : "hex";
  const Value* given_length = inputs.get("length");
  // A missing or non-integer length gives 32. A negative one wraps to a huge unsigned number, so
  // the upper bound below rejects it.
  const std::uint64_t length = given_length != nullptr && given_length->as_integer()
                                   ? static_cast<std::uint64_t>(*given_length->as_integer())
                                   : 32;
  const core::SharedText* given_prefix = optional_text(inputs, "prefix");
  // Checked for every format, so a length of 0 fails even for "uuid", which does not otherwise use
  // it.
  if (length == 0 || length > kMaxTokenLength) {
    return std::unexpected(NodeError::invalid_input("length", "between 1 and 1024", std::to_string(length)));
  }
  // For these formats length counts random bytes, not characters: 32 gives 64 hex digits or 44
  // base64 characters. For "alphanumeric" it counts characters. The prefix is never counted.
  const bool bytes_format = format == "hex" || format == "base64" || format == "base64url";
  // Unknown formats are turned away before anything is drawn, which is why the last branch below
  // can take "uuid" for granted.
  if (!bytes_format && format != "alphanumeric" && format != "uuid") {
    return std::unexpected(NodeError::invalid_input(
        "format", "'hex', 'base64', 'base64url', 'alphanumeric', or 'uuid'", std::string(format)));
  }
  std::string token = given_prefix != nullptr ? std::string(given_prefix->view()) : std::string();
  if (bytes_format) {
    auto bytes = crypto::random_bytes(static_cast<std::size_t>(length));
    if (!bytes) return std::unexpected(random_failure(bytes.error()));
    token += format == "hex" ? hex_lower(*bytes) : format == "base64" ? core::base64_encode(*bytes) : core::base64url_encode(*bytes);
  } else if (format == "alphanumeric") {
    auto body = random_alphanumeric(static_cast<std::size_t>(length));
    if (!body) return std::unexpected(std::move(body.error()));
    token += *body;
  } else {
    auto uuid = core::Uuid::new_v4();
    if (!uuid) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + uuid.error()));
    uuid->append_hyphenated(token);
  }
  core::ValueMap outputs;
  // The hash covers the prefix as well, so a later check must present the whole token, not just
  // its random part.
  outputs.insert("hash", Value(blake3_hex(token)));
  outputs.insert("token", Value(token));
  return outputs;
}

core::NodeMetadata APIKeyAuthNode::metadata() {
  return library_metadata(kTypeName, "API key validation with blake3 hashing and constant-time comparison", "auth",
                          without_descriptions(api_key_inputs()), without_descriptions(api_key_outputs()),
                          {"auth", "api-key", "security"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> APIKeyAuthNode::create(core::ValueMap) {
  return std::make_unique<APIKeyAuthNode>();
}

APIKeyAuthNode::APIKeyAuthNode() : LibraryNode(api_key_inputs(), api_key_outputs()) {}

// A wrong key is not an error: the run succeeds with valid set to false. Errors are kept for
// missing or malformed inputs.
std::expected<core::ValueMap, NodeError> APIKeyAuthNode::execute(const core::ExecutionContext&,
                                                                 core::ValueMap inputs) const {
  auto api_key = required_text(inputs, "api_key");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  if (const core::SharedText* location = optional_text(inputs, "key_location")) {
    const std::string_view l = location->view();
    // An unknown location ends the run before any hashing; leaving it out is allowed.
    if (l != "header" && l != "query_param" && l != "bearer_token") {
      return std::unexpected(NodeError::invalid_input(
          "key_location", "'header', 'query_param', or 'bearer_token'", std::string(l)));
    }
  }
  std::string expected;
  // expected_hash wins when both are given, and expected_key is then not read. The hash is used as
  // it stands, so it must equal the text from blake3_hex character for character.
  if (const core::SharedText* hash = optional_text(inputs, "expected_hash")) {
    expected = std::string(hash->view());
  } else if (const core::SharedText* key = optional_text(inputs, "expected_key")) {
    // Hashing the plain key puts both branches in the same form, so one comparison serves either.
    expected = blake3_hex(key->view());
  } else {
    return std::unexpected(NodeError::missing_input("expected_hash or expected_key"));
  }
  const std::string actual = blake3_hex(*api_key);
  core::ValueMap outputs;
  outputs.insert("valid", Value(crypto::constant_time_equal(crypto::as_bytes(actual), crypto::as_bytes(expected))));
  // key_id and permissions are passed on whether or not the key matched, so a reader of the
  // outputs has to look at valid first. Inputs that were not given are left out of the outputs.
  if (const core::SharedText* key_id = optional_text(inputs, "key_id")) outputs.insert("key_id", Value(*key_id));
  if (const Value* permissions = inputs.get("permissions")) outputs.insert("permissions", *permissions);
  return outputs;
}

}  // namespace rudivir::nodes::security

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> security_token_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("length", ParamType::Kind::Integer, "Token length in characters (default 32)"));
  params.push_back(make_param("format", ParamType::Kind::String, "hex, base64, alphanumeric, or uuid"));
  params.push_back(make_param("prefix", ParamType::Kind::String, "Optional prefix for the token"));
  return params;
}

std::vector<core::ParamDef> security_token_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("token", ParamType::Kind::String, "Generated token"));
  params.push_back(make_param("entropy_bits", ParamType::Kind::Float, "Estimated entropy in bits"));
  return params;
}

}  // namespace

core::NodeMetadata SecurityTokenGenerationNode::metadata() {
  return library_metadata(kTypeName, "Cryptographically secure token generation from the operating system's random source",
                          "security", without_descriptions(security_token_inputs()),
                          without_descriptions(security_token_outputs()), {"security", "token", "random"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SecurityTokenGenerationNode::create(core::ValueMap) {
  return std::make_unique<SecurityTokenGenerationNode>();
}

SecurityTokenGenerationNode::SecurityTokenGenerationNode()
    : LibraryNode(security_token_inputs(), security_token_outputs()) {}

// `length` counts the characters of the body; the entropy is what those characters carry
// (a UUID carries 122 random bits whatever the length).
std::expected<core::ValueMap, NodeError> SecurityTokenGenerationNode::execute(const core::ExecutionContext&,
                                                                              core::ValueMap inputs) const {
  const Value* given_length = inputs.get("length");
  // Kept signed, so a negative length fails the lower bound and appears in the error as it was
  // given. A missing or non-integer length gives 32.
  const std::int64_t length = given_length != nullptr ? given_length->as_integer().value_or(32) : 32;
  const core::SharedText* given_format = optional_text(inputs, "format");
  const std::string_view format = given_format != nullptr ? given_format->view() : "hex";
  // Tested before the format, so an input with both wrong reports the length.
  if (length < 1 || length > static_cast<std::int64_t>(kMaxTokenLength)) {
    return std::unexpected(NodeError::invalid_input("length", "between 1 and 1024", std::to_string(length)));
  }
  const auto count = static_cast<std::size_t>(length);
  std::string body;
  double entropy = 0;
  if (format == "hex" || format == "base64") {
    const bool hex = format == "hex";
    // Rounds up to enough bytes for count characters. For hex, 5 characters need (5 + 1) / 2 = 3
    // bytes. For base64, 32 need 99 / 4 = 24 bytes, and 5 need 18 / 4 = 4 bytes.
    auto bytes = crypto::random_bytes(hex ? (count + 1) / 2 : (count * 3 + 3) / 4);
    if (!bytes) return std::unexpected(random_failure(bytes.error()));
    body = hex ? hex_lower(*bytes) : core::base64_encode(*bytes);
    // Only ever shortens, as the text has at least count characters. Four bytes encode to 6 base64
    // characters and "=="; cutting to 5 removes the padding, and the 30 bits kept all come from
    // the 32 random ones.
    body.resize(count);
    // A hex digit carries 4 bits and a base64 character 6, so 32 characters give 128 or 192 bits.
    entropy = static_cast<double>(count) * (hex ? 4.0 : 6.0);
  } else if (format == "alphanumeric") {
    auto drawn = random_alphanumeric(count);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    body = std::move(*drawn);
    // Each of 62 equally likely characters carries about 5.95 bits, so 32 give about 190.5. This
    // relies on the even draw in random_alphanumeric.
    entropy = static_cast<double>(count) * std::log2(62.0);
  } else if (format == "uuid") {
    auto uuid = core::Uuid::new_v4();
    if (!uuid) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + uuid.error()));
    body = uuid->hyphenated();
    entropy = 122;
  } else {
    return std::unexpected(NodeError::invalid_input("format", "hex, base64, alphanumeric, or uuid", std::string(format)));
  }
  const core::SharedText* prefix = optional_text(inputs, "prefix");
  core::ValueMap outputs;
  // The prefix is added last, so it counts towards neither the length nor the entropy.
  outputs.insert("token", Value((prefix != nullptr ? std::string(prefix->view()) : std::string()) + body));
  outputs.insert("entropy_bits", Value(entropy));
  return outputs;
}

}  // namespace rudivir::nodes::security
