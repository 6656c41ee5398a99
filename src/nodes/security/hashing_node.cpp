/*
 * Hashes text with Argon2id, BLAKE3, SHA-256 or SHA-512, or checks text against an existing hash.
 * HashingNode::execute validates the algorithm first, then computes or verifies depending on
 * whether hash_to_verify is present. Argon2id results are strings that carry their own costs and
 * salt, so verify_argon2_phc takes these from the string. The other algorithms give bare hex
 * digests, which are verified by computing the digest again with the same salt and comparing the
 * two texts.
 */
#include <charconv>
#include <string>
#include <utility>

#include "core/base64.h"
#include "crypto/argon2.h"
#include "crypto/blake3.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Literal text placed in front of each new Argon2id hash, while the hash itself is computed with a
// default Argon2Params. The two must describe the same variant, version and costs, because
// verification later recomputes from what this text says.
constexpr std::string_view kPhcPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Ceilings on the cost settings taken from a stored hash string: a crafted string must
// not make one verification take unbounded memory or time.
constexpr std::uint32_t kMaxMemoryKib = 1024 * 1024;
// The memory ceiling above is 1048576 KiB, or 1 GiB. All four ceilings are repeated as literal
// numbers in the error text of verify_argon2_phc, so change them together.
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::uint32_t kMaxParallelism = 64;
constexpr std::size_t kMaxOutputLen = 1024;

// The names are the keys that execute looks up. Both metadata and the constructor build their
// lists from here, so a change reaches both.
std::vector<core::ParamDef> hashing_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::String, "Data to hash", true));
  params.push_back(make_param("algorithm", ParamType::Kind::String,
                              "Hash algorithm: argon2id, blake3, sha256, sha512", true));
  params.push_back(make_param("salt", ParamType::Kind::String,
                              "Salt for password hashing (auto-generated for argon2id)"));
  params.push_back(
      make_param("hash_to_verify", ParamType::Kind::String, "Existing hash to verify against"));
  return params;
}

std::vector<core::ParamDef> hashing_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("hash", ParamType::Kind::String, "The computed hash"));
  params.push_back(
      make_param("algorithm_used", ParamType::Kind::String, "Algorithm that was used"));
  params.push_back(make_param("matches", ParamType::Kind::Boolean,
                              "Whether verification passed (only if hash_to_verify provided)"));
  return params;
}

// Argon2 hash strings store Base64 without its padding. 16 bytes encode to 24 characters ending in
// two '=', which leaves 22.
std::string unpadded_base64(std::span<const std::uint8_t> bytes) {
  std::string text = core::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_unpadded_base64(
    std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::unexpected("padding is not allowed");
  std::string padded(text);
  // Restores the padding that the decoder gets to see: 22 characters leave a remainder of 2 and
  // get two '=', while 24 leave 0, where the outer % 4 turns 4 into no padding at all.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto bytes = core::base64_decode(padded);
  if (!bytes) return std::unexpected("invalid Base64: " + std::string(core::to_string(bytes.error())));
  return std::move(*bytes);
}

// Returns the full string of prefix, salt and hash. A given salt is treated as Base64 text, not as
// raw bytes; without one, 16 random bytes are drawn, so hashing the same data twice gives
// different strings.
std::expected<std::string, NodeError> argon2id_phc(std::string_view data,
                                                   const core::SharedText* given_salt) {
  std::string salt_text;
  if (given_salt != nullptr) {
    salt_text = std::string(given_salt->view());
    if (salt_text.size() < 4 || salt_text.size() > 64) {
      return std::unexpected(NodeError::execution_failed(
          "invalid salt for argon2id: salt must be 4 to 64 characters long"));
    }
    for (char c : salt_text) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.' || c == '/';
      if (!ok) {
        return std::unexpected(NodeError::execution_failed(
            "invalid salt for argon2id: salt contains a character outside B64"));
      }
    }
  } else {
    auto fresh = crypto::random_bytes(16);
    if (!fresh) {
      return std::unexpected(
          NodeError::execution_failed("argon2id hashing failed: " + fresh.error().message));
    }
    salt_text = unpadded_base64(*fresh);
  }
  auto salt = decode_unpadded_base64(salt_text);
  if (!salt) return std::unexpected(NodeError::execution_failed("argon2id hashing failed: " + salt.error()));
  // The earlier check counts characters, this one decoded bytes. 11 characters decode to 8 bytes
  // and pass, while 10 decode to 7 and fail here.
  if (salt->size() < 8) {
    return std::unexpected(
        NodeError::execution_failed("argon2id hashing failed: salt is shorter than 8 bytes"));
  }
  auto hash = crypto::argon2_hash(crypto::Argon2Params{}, crypto::as_bytes(data), *salt);
  if (!hash) {
    return std::unexpected(
        NodeError::execution_failed("argon2id hashing failed: " + hash.error().message));
  }
  std::string phc(kPhcPrefix);
  // The salt goes in as text exactly as it was decoded above, so verification decodes it to the
  // same bytes.
  phc += salt_text;
  phc += '$';
  phc += unpadded_base64(*hash);
  return phc;
}

// Returns views into `text`, which must outlive them. Empty parts are kept, so "a$$b" gives "a",
// "" and "b", and an empty text gives one empty part; the result therefore has at least one
// element.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  std::uint32_t value = 0;
  // Accepts one spelling per number: "0" is fine, but "" and "019" are refused. from_chars takes
  // no plus sign or blanks, the end check refuses trailing characters as in "2x", and 4294967296
  // fails as out of range.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// format_error is for a string that can't be read as a hash string. verification_error is for one
// that reads well but names something unsupported, exceeds a ceiling or fails while computing.
NodeError format_error(std::string_view why) {
  return NodeError::execution_failed("invalid argon2id hash format: " + std::string(why));
}
NodeError verification_error(std::string_view why) {
  return NodeError::execution_failed("argon2id verification error: " + std::string(why));
}

// Hashes the data followed directly by the salt text; a null salt gives the same digest as an
// empty one. Any algorithm name other than blake3 and sha256 ends up as SHA-512, so the caller has
// to validate the name first.
std::expected<std::string, NodeError> digest_hex(std::string_view algorithm, std::string_view data,
                                                 const core::SharedText* salt) {
  const std::string_view salt_text = salt != nullptr ? salt->view() : std::string_view();
  if (algorithm == "blake3") {
    crypto::Blake3Hasher hasher;
    hasher.update(data).update(salt_text);
    return hex_lower(hasher.finalize());
  }
  if (algorithm == "sha256") {
    crypto::Sha256Hasher hasher;
    hasher.update(data).update(salt_text);
    return hex_lower(hasher.finish());
  }
  crypto::Sha512Hasher hasher;
  hasher.update(data).update(salt_text);
  return hex_lower(hasher.finish());
}

}  // namespace

// Reads "$<id>[$v=<n>][$m=..,t=..,p=..][$<salt>[$<hash>]]" and checks `data` against it.
std::expected<bool, NodeError> verify_argon2_phc(std::string_view data, std::string_view phc) {
  if (phc.empty() || phc.front() != '$') return std::unexpected(format_error("missing leading '$'"));
  // Dropping the leading '$' keeps split from producing an empty first field.
  // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" gives five fields.
  std::vector<std::string_view> fields = split(phc.substr(1), '$');
  for (std::string_view field : fields) {
    if (field.empty()) return std::unexpected(format_error("empty field"));
  }
  crypto::Argon2Params params;
  const std::string_view id = fields[0];
  // `at` is the index of the next unread field. The version and parameter fields are optional and
  // advance it only when present, so in the five-field example it ends at 3, the salt.
  std::size_t at = 1;
  if (id == "argon2id") {
    params.variant = crypto::Argon2Variant::Argon2id;
  } else if (id == "argon2i") {
    params.variant = crypto::Argon2Variant::Argon2i;
  } else if (id == "argon2d") {
    params.variant = crypto::Argon2Variant::Argon2d;
  } else {
    // Separates a malformed identifier from a well-formed but unsupported one: "Argon2id" is a
    // format error because of its capital letter, while "scrypt" is reported as unsupported.
    for (char c : id) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return std::unexpected(format_error("invalid algorithm identifier"));
      }
    }
    return std::unexpected(verification_error("unsupported algorithm '" + std::string(id) + "'"));
  }
  if (at < fields.size() && fields[at].starts_with("v=")) {
    auto version = parse_decimal(fields[at].substr(2));
    if (!version) return std::unexpected(format_error("invalid version"));
    if (*version != 16 && *version != 19) {
      return std::unexpected(verification_error("unsupported version " + std::to_string(*version)));
    }
    params.version = *version;
    ++at;
  }
  // An '=' marks the parameter field, since a salt in unpadded Base64 can't contain one.
  if (at < fields.size() && fields[at].find('=') != std::string_view::npos) {
    bool seen_m = false, seen_t = false, seen_p = false;
    for (std::string_view pair : split(fields[at], ',')) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) return std::unexpected(format_error("invalid parameter"));
      const std::string_view name = pair.substr(0, eq);
      auto value = parse_decimal(pair.substr(eq + 1));
      if (!value) return std::unexpected(format_error("invalid parameter value"));
      // Maps the name to its flag, so one lookup finds both unknown and repeated names. The order
      // of m, t and p doesn't matter, and one that is left out keeps its Argon2Params default.
      bool* seen = name == "m" ? &seen_m : name == "t" ? &seen_t : name == "p" ? &seen_p : nullptr;
      if (seen == nullptr) {
        return std::unexpected(verification_error("unsupported parameter '" + std::string(name) + "'"));
      }
      if (*seen) return std::unexpected(format_error("duplicate parameter"));
      *seen = true;
      (name == "m" ? params.memory_kib : name == "t" ? params.passes : params.parallelism) = *value;
    }
    ++at;
  }
  if (at + 2 < fields.size()) return std::unexpected(format_error("too many fields"));
  // A string without its salt or its hash can match nothing.
  if (at + 2 != fields.size()) return false;
  auto salt = decode_unpadded_base64(fields[at]);
  if (!salt) return std::unexpected(format_error("salt: " + salt.error()));
  auto stored = decode_unpadded_base64(fields[at + 1]);
  if (!stored) return std::unexpected(format_error("hash: " + stored.error()));
  // This has to come before argon2_hash, which would otherwise already spend the memory and time
  // the string asks for. Only upper bounds are checked here.
  if (params.memory_kib > kMaxMemoryKib || params.passes > kMaxPasses ||
      params.parallelism > kMaxParallelism || stored->size() > kMaxOutputLen) {
    return std::unexpected(verification_error(
        "cost parameters exceed the limits (m <= 1048576, t <= 64, p <= 64, hash <= 1024 bytes)"));
  }
  // The stored hash decides how many bytes to compute, so hashes of other lengths can be verified
  // too and both sides compare at equal length.
  params.output_len = static_cast<std::uint32_t>(stored->size());
  auto computed = crypto::argon2_hash(params, crypto::as_bytes(data), *salt);
  if (!computed) return std::unexpected(verification_error(computed.error().message));
  // The comparison time doesn't depend on where the first difference lies.
  return crypto::constant_time_equal(*computed, *stored);
}

core::NodeMetadata HashingNode::metadata() {
  return library_metadata(kTypeName, "Password and data hashing with Argon2id, Blake3, SHA-256/512",
                          "security", without_descriptions(hashing_inputs()),
                          without_descriptions(hashing_outputs()),
                          {"security", "hashing", "argon2", "blake3", "sha256"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> HashingNode::create(core::ValueMap) {
  return std::make_unique<HashingNode>();
}

HashingNode::HashingNode() : LibraryNode(hashing_inputs(), hashing_outputs()) {}

std::expected<core::ValueMap, NodeError> HashingNode::execute(const core::ExecutionContext&,
                                                              core::ValueMap inputs) const {
  auto data = required_text(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto algorithm = required_text(inputs, "algorithm");
  if (!algorithm) return std::unexpected(std::move(algorithm.error()));
  const core::SharedText* salt = optional_text(inputs, "salt");
  const core::SharedText* to_verify = optional_text(inputs, "hash_to_verify");

  // digest_hex relies on this check, because it treats each name it doesn't test for as SHA-512.
  const bool argon2 = *algorithm == "argon2id";
  if (!argon2 && *algorithm != "blake3" && *algorithm != "sha256" && *algorithm != "sha512") {
    return std::unexpected(NodeError::invalid_input("algorithm", "argon2id, blake3, sha256, or sha512",
                                                    std::string(*algorithm)));
  }

  core::ValueMap outputs;
  outputs.insert("algorithm_used", Value(*algorithm));
  if (to_verify == nullptr) {
    auto hash = argon2 ? argon2id_phc(*data, salt) : digest_hex(*algorithm, *data, salt);
    if (!hash) return std::unexpected(std::move(hash.error()));
    outputs.insert("hash", Value(*hash));
    // `matches` is present here too, but with a default Value instead of false, so that "not
    // checked" differs from "did not match".
    outputs.insert("matches", Value());
    return outputs;
  }
  bool matches = false;
  if (argon2) {
    // The salt input isn't used on this path, because the string brings its own. The variant also
    // comes from the string, so an argon2i hash is verified as argon2i although `algorithm` says
    // argon2id.
    auto verified = verify_argon2_phc(*data, to_verify->view());
    if (!verified) return std::unexpected(std::move(verified.error()));
    matches = *verified;
  } else {
    auto hash = digest_hex(*algorithm, *data, salt);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // Compares the hex text byte for byte, so the given digest must be spelled just as digest_hex
    // writes it.
    matches = crypto::constant_time_equal(crypto::as_bytes(*hash), crypto::as_bytes(to_verify->view()));
  }
  // When verifying, `hash` returns the given hash, not the computed one.
  outputs.insert("hash", Value(*to_verify));
  outputs.insert("matches", Value(matches));
  return outputs;
}

}  // namespace rudivir::nodes::security
