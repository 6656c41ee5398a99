/*
 * Decides whether a secret is due for rotation and, if so, generates its replacement. A run reads
 * the policy, falling back to defaults, then collects reasons from three independent checks: age,
 * length and special characters. With no reason it reports that nothing is needed; otherwise it
 * joins the reasons and draws a new value whose form depends on the secret type. Nothing is
 * stored, so putting the new value to use and remembering its creation time is up to the caller.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <limits>
#include <string>
#include <utility>

#include "core/base64url.h"
#include "core/unicode_case.h"
#include "crypto/random.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// A generated secret is at most this long; a policy asking for more is refused rather
// than letting one run allocate and draw without bound.
constexpr std::int64_t kMaxSecretLength = 4096;
// 62 characters. The alphabet's size feeds the rejection limit in uniform_chars, and a repeated
// character would be drawn more often than the others.
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The same 62 characters plus 14 symbols, 76 in all.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+";

std::vector<core::ParamDef> rotation_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("secret_type", ParamType::Kind::String, "api_key, password, jwt_secret, or certificate", true));
  params.push_back(make_param("current_value", ParamType::Kind::String, "Current secret value", true));
  params.push_back(make_param("rotation_policy", ParamType::Kind::Object, "Rotation policy configuration"));
  params.push_back(make_param("created_at", ParamType::Kind::Integer, "Unix timestamp when current secret was created"));
  return params;
}

std::vector<core::ParamDef> rotation_outputs() {
  std::vector<core::ParamDef> params;
  // Descriptions are dropped right here, so metadata can return this list without passing it
  // through without_descriptions.
  for (const auto& [name, kind] : {std::pair{"new_value", ParamType::Kind::String},
                                   std::pair{"rotation_needed", ParamType::Kind::Boolean},
                                   std::pair{"rotation_reason", ParamType::Kind::String},
                                   std::pair{"expires_at", ParamType::Kind::Integer}}) {
    core::ParamDef def = make_param(name, kind, "");
    def.description.reset();
    params.push_back(std::move(def));
  }
  return params;
}

// `count` characters of `alphabet`, each from a fresh random word of `WordT`, rejecting
// the words at the top of the range that would favour the first characters.
template <class WordT>
std::expected<std::string, NodeError> uniform_chars(std::string_view alphabet, std::size_t count) {
  // The alphabet must not be empty, because the remainder below would divide by zero.
  const WordT size = static_cast<WordT>(alphabet.size());
  // The limit is a multiple of the alphabet size, so each character is reached by equally many
  // accepted words. For 62 characters and 32-bit words, the maximum 4294967295 leaves remainder 3,
  // the limit is 4294967292, and the four words from there up are drawn again.
  const WordT limit = std::numeric_limits<WordT>::max() - (std::numeric_limits<WordT>::max() % size);
  std::string out;
  out.reserve(count);
  // Loops on the length reached, not on the number of draws, because a rejected word adds nothing.
  while (out.size() < count) {
    std::array<std::uint8_t, sizeof(WordT)> raw{};
    if (auto drawn = crypto::random_bytes(raw); !drawn) {
      return std::unexpected(NodeError::execution_failed("random generator failed: " + drawn.error().message));
    }
    WordT word = 0;
    // Joins the bytes with the first as the highest: 1, 2, 3, 4 gives 0x01020304 for a 32-bit
    // word.
    for (std::uint8_t byte : raw) word = static_cast<WordT>((word << 8) | byte);
    if (word >= limit) continue;
    out += alphabet[static_cast<std::size_t>(word % size)];
  }
  return out;
}

}  // namespace

core::NodeMetadata SecretRotationNode::metadata() {
  return library_metadata(kTypeName, "Secret versioning and rotation management", "security",
                          without_descriptions(rotation_inputs()), rotation_outputs(),
                          {"security", "secret", "rotation"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SecretRotationNode::create(core::ValueMap) {
  return std::make_unique<SecretRotationNode>();
}

SecretRotationNode::SecretRotationNode() : LibraryNode(rotation_inputs(), rotation_outputs()) {}

std::expected<core::ValueMap, NodeError> SecretRotationNode::execute(const core::ExecutionContext&,
                                                                     core::ValueMap inputs) const {
  auto secret_type = required_text(inputs, "secret_type");
  if (!secret_type) return std::unexpected(std::move(secret_type.error()));
  auto current = required_text(inputs, "current_value");
  if (!current) return std::unexpected(std::move(current.error()));
  // These defaults apply when the policy is missing, is not an object, or holds a field of the
  // wrong type. A min_length given as the string "64" therefore leaves 32 in force.
  std::int64_t max_age_days = 90;
  std::int64_t min_length = 32;
  bool require_special = false;
  if (const Value* given = inputs.get("rotation_policy"); given != nullptr && given->as_object()) {
    const core::ValueMap& policy = *given->as_object();
    if (const Value* v = policy.get("max_age_days")) max_age_days = v->as_integer().value_or(max_age_days);
    if (const Value* v = policy.get("min_length")) min_length = v->as_integer().value_or(min_length);
    if (const Value* v = policy.get("require_special")) require_special = v->as_bool().value_or(require_special);
  }
  // Tested before any random data is drawn, and even when no rotation would turn out to be needed.
  if (min_length > kMaxSecretLength) {
    return std::unexpected(NodeError::invalid_input("rotation_policy", "a min_length of at most 4096",
                                                    std::to_string(min_length)));
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t expires_at = 0;
  // The builtins return true on overflow, so an extreme max_age_days becomes an input error
  // instead of undefined signed overflow. The default of 90 days adds 7776000 seconds to the
  // current time.
  if (__builtin_mul_overflow(max_age_days, std::int64_t{86400}, &expires_at) ||
      __builtin_add_overflow(now, expires_at, &expires_at)) {
    return std::unexpected(NodeError::invalid_input("rotation_policy", "a max_age_days that keeps the expiry within 64 bits",
                                                    std::to_string(max_age_days)));
  }

  std::vector<std::string> reasons;
  // Without an integer created_at the age check is skipped, and the other checks still run.
  if (const Value* created = inputs.get("created_at"); created != nullptr && created->as_integer()) {
    std::int64_t elapsed = 0;
    // A creation time so far off that the difference overflows is treated as ancient
    // when in the past and ignored when in the future.
    if (__builtin_sub_overflow(now, *created->as_integer(), &elapsed)) {
      elapsed = *created->as_integer() < 0 ? INT64_MAX : INT64_MIN;
    }
    // Division drops the partial day, so a secret aged 89 days and 23 hours counts as 89 and
    // passes a 90-day limit, while exactly 90 days triggers rotation.
    const std::int64_t age = elapsed / 86400;
    if (age >= max_age_days) {
      reasons.push_back("secret is " + std::to_string(age) + " days old (max: " + std::to_string(max_age_days) + ")");
    }
  }
  // Length is counted in bytes, so a UTF-8 character such as "é" counts as two.
  if (static_cast<std::int64_t>(current->size()) < min_length) {
    reasons.push_back("secret length " + std::to_string(current->size()) + " is below minimum " +
                      std::to_string(min_length));
  }
  if (require_special) {
    bool special = false;
    // Stops at the first code point that is neither a Unicode letter nor a number. Accented
    // letters do not qualify, but a space or punctuation does.
    for (std::size_t i = 0; i < current->size() && !special;) {
      char32_t cp = 0;
      const std::size_t n = utf8::decode(*current, i, cp);
      // A step of zero would leave the index in place and loop forever. Decoding ends here, and
      // the secret counts as having no special character.
      if (n == 0) break;
      i += n;
      special = !core::is_unicode_letter_or_number(cp);
    }
    if (!special) reasons.emplace_back("secret does not contain special characters");
  }

  core::ValueMap outputs;
  // Set before the two outcomes part, so both report it.
  outputs.insert("expires_at", Value(expires_at));
  if (reasons.empty()) {
    outputs.insert("new_value", Value());
    outputs.insert("rotation_needed", Value(false));
    outputs.insert("rotation_reason", Value("no rotation needed"));
    return outputs;
  }
  // Several findings end up in one text, separated by "; ", in the order of the checks above.
  std::string reason;
  for (const std::string& r : reasons) {
    if (!reason.empty()) reason += "; ";
    reason += r;
  }
  // The policy can raise the generated length but not lower it below 32: a min_length of 16 still
  // gives 32. Taking the maximum first also keeps a negative value from turning into a huge
  // unsigned count.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(min_length, 32));
  std::expected<std::string, NodeError> fresh;
  if (*secret_type == "api_key") {
    fresh = uniform_chars<std::uint32_t>(kAlnum, n);
    // The prefix comes on top of the n random characters, so the default key is 40 characters
    // long.
    if (fresh) fresh->insert(0, "rudivir_");
  } else if (*secret_type == "jwt_secret") {
    // Here n counts random bytes, not characters. Base64url writes three bytes as four characters,
    // so the text comes out about a third longer than n.
    auto bytes = crypto::random_bytes(n);
    if (!bytes) return std::unexpected(NodeError::execution_failed("random generator failed: " + bytes.error().message));
    fresh = core::base64url_encode(*bytes);
  } else if (*secret_type == "password") {
    fresh = uniform_chars<std::uint64_t>(kPasswordAlphabet, n);
  } else {
    // Handles certificate and every name not matched above, since secret_type is not checked
    // against a list.
    fresh = uniform_chars<std::uint64_t>(kAlnum, n);
  }
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  outputs.insert("new_value", Value(*fresh));
  outputs.insert("rotation_needed", Value(true));
  outputs.insert("rotation_reason", Value(reason));
  return outputs;
}

}  // namespace rudivir::nodes::security
