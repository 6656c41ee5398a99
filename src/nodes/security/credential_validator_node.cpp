/*
 * Scores a password against configurable rules and reports the outcome as data. The text is read
 * once to note which ASCII character classes and symbols occur, and each rule that fails then adds
 * a message to an issue list. That list drives the result twice: any entry makes "valid" false,
 * and every entry also costs points in a 0-100 score from which the strength label is chosen. A
 * poor password is therefore a normal output, while an error is returned when the password input
 * itself cannot be read.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/unicode_case.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Lower case; compared after Unicode lower-casing of the password.
constexpr std::array<std::string_view, 29> kCommonPasswords = {
    "123456",   "12345678", "123456789", "1234567890", "12345",    "1234",      "111111",   "000000",
    "123123",   "654321",   "qwerty",    "qwertyuiop", "asdfghjkl", "abc123",   "letmein",  "welcome",
    "monkey",   "dragon",   "iloveyou",  "sunshine",   "football", "baseball",  "master",   "password",
    "password1", "password123", "admin", "admin123",   "root"};

// Only "password" is marked required. The defaults quoted in the descriptions are plain text here;
// the working values are the fallbacks in flag() and in the integer_or() calls of execute(), so a
// changed default has to be edited in both places.
std::vector<core::ParamDef> credential_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("password", ParamType::Kind::String, "Password to validate", true));
  params.push_back(make_param("min_length", ParamType::Kind::Integer, "Minimum password length (default 8)"));
  params.push_back(make_param("require_uppercase", ParamType::Kind::Boolean,
                              "Require at least one uppercase letter (default true)"));
  params.push_back(make_param("require_lowercase", ParamType::Kind::Boolean,
                              "Require at least one lowercase letter (default true)"));
  params.push_back(make_param("require_digit", ParamType::Kind::Boolean, "Require at least one digit (default true)"));
  params.push_back(make_param("require_special", ParamType::Kind::Boolean,
                              "Require at least one special character (default true)"));
  params.push_back(make_param("max_length", ParamType::Kind::Integer, "Maximum password length (default 128)"));
  params.push_back(make_param("check_common", ParamType::Kind::Boolean,
                              "Check against common passwords (default true)"));
  return params;
}

std::vector<core::ParamDef> credential_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the password meets all requirements"));
  params.push_back(make_param("score", ParamType::Kind::Integer, "Strength score (0-100)"));
  params.push_back(make_param("issues", ParamType::array_of(ParamType::Kind::String), "List of issues found"));
  params.push_back(make_param("strength", ParamType::Kind::String, "Strength label: weak, fair, strong, very_strong"));
  return params;
}

// Rules are on unless switched off: a missing input and a value that does not read as a boolean
// both give true, so just an explicit false disables a check.
bool flag(const core::ValueMap& inputs, std::string_view name) {
  const Value* value = inputs.get(name);
  return value == nullptr || value->as_bool().value_or(true);
}

// The fallback covers two cases, an absent input and one that does not read as an integer; neither
// is reported as an error.
std::int64_t integer_or(const core::ValueMap& inputs, std::string_view name, std::int64_t fallback) {
  const Value* value = inputs.get(name);
  return value != nullptr ? value->as_integer().value_or(fallback) : fallback;
}

}  // namespace

// This port list is written by hand and is shorter than the one the constructor registers, so a
// new port in credential_inputs() or credential_outputs() does not show up here by itself.
core::NodeMetadata CredentialValidatorNode::metadata() {
  std::vector<core::ParamDef> inputs;
  inputs.push_back(make_param("password", ParamType::Kind::String, "", true));
  inputs.push_back(make_param("min_length", ParamType::Kind::Integer, ""));
  std::vector<core::ParamDef> outputs;
  outputs.push_back(make_param("valid", ParamType::Kind::Boolean, ""));
  outputs.push_back(make_param("score", ParamType::Kind::Integer, ""));
  outputs.push_back(make_param("strength", ParamType::Kind::String, ""));
  return library_metadata(kTypeName, "Password and credential strength validation", "auth",
                          without_descriptions(std::move(inputs)), without_descriptions(std::move(outputs)),
                          {"auth", "password", "validation", "security"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> CredentialValidatorNode::create(core::ValueMap) {
  return std::make_unique<CredentialValidatorNode>();
}

CredentialValidatorNode::CredentialValidatorNode() : LibraryNode(credential_inputs(), credential_outputs()) {}

std::expected<core::ValueMap, NodeError> CredentialValidatorNode::execute(const core::ExecutionContext&,
                                                                          core::ValueMap inputs) const {
  auto password = required_text(inputs, "password");
  if (!password) return std::unexpected(std::move(password.error()));
  const std::int64_t min_length = integer_or(inputs, "min_length", 8);
  const std::int64_t max_length = integer_or(inputs, "max_length", 128);

  bool upper = false, lower = false, digit = false, special = false;
  // The index advances by the decoded length of each character, so a multi-byte character is
  // classified once as a whole and not byte by byte.
  for (std::size_t i = 0; i < password->size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(*password, i, cp);
    if (n == 0) {  // not reachable for well-formed text; count the byte as a symbol
      special = true;
      ++i;
      continue;
    }
    i += n;
    // Letters and digits outside ASCII set none of the four flags: they satisfy no class rule and
    // are not taken for symbols either. Whatever is neither a letter nor a number, a space
    // included, counts as special.
    if (cp >= 'A' && cp <= 'Z') upper = true;
    else if (cp >= 'a' && cp <= 'z') lower = true;
    else if (cp >= '0' && cp <= '9') digit = true;
    else if (!core::is_unicode_letter_or_number(cp)) special = true;
  }
  const std::uint64_t length = password->size();
  std::vector<std::string> issues;
  // Both bounds are inclusive: with the defaults, lengths 8 and 128 pass while 7 and 129 each add
  // an issue.
  if (length < static_cast<std::uint64_t>(min_length)) {
    issues.push_back("password must be at least " + std::to_string(min_length) + " characters (got " +
                     std::to_string(length) + ")");
  }
  if (length > static_cast<std::uint64_t>(max_length)) {
    issues.push_back("password must be at most " + std::to_string(max_length) + " characters (got " +
                     std::to_string(length) + ")");
  }
  // Failed rules accumulate instead of stopping at the first, so the caller gets the full list in
  // this fixed order and the score can charge for each.
  if (flag(inputs, "require_uppercase") && !upper) issues.emplace_back("password must contain at least one uppercase letter");
  if (flag(inputs, "require_lowercase") && !lower) issues.emplace_back("password must contain at least one lowercase letter");
  if (flag(inputs, "require_digit") && !digit) issues.emplace_back("password must contain at least one digit");
  if (flag(inputs, "require_special") && !special) issues.emplace_back("password must contain at least one special character");
  if (flag(inputs, "check_common")) {
    const std::optional<std::string> lowered = core::unicode_to_lower(*password);
    // The whole lower-cased password must equal a list entry: "PassWord" is caught, "password2" is
    // not. If lower-casing yields no result, the check is skipped.
    if (lowered && std::find(kCommonPasswords.begin(), kCommonPasswords.end(), *lowered) != kCommonPasswords.end()) {
      issues.emplace_back("password is too common");
    }
  }
  // Size of the alphabet a guesser would have to try, summed over the classes seen. Lower case
  // plus digits, for example, gives 26 + 10 = 36.
  const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (special ? 32 : 0);
  // The pool is 0 when no class flag was set, for instance with nothing but non-ASCII letters.
  // log2(0) is minus infinity, and multiplied by a zero length it would give NaN, which clamp does
  // not remove.
  const double entropy = pool == 0 ? 0.0 : static_cast<double>(length) * std::log2(static_cast<double>(pool));
  const int classes = int{lower} + int{upper} + int{digit} + int{special};
  // Up to 30 points for length, 40 for entropy and 30 for variety, less 15 per issue. "Password1!"
  // under default rules: 15 + 32.8 (10 * log2(94) / 2) + 30 = 77.8, no issues. "password": 12 +
  // 18.8 + 7.5 = 38.3, less 60 for four issues, which clamps to 0.
  double score = std::min(1.5 * static_cast<double>(length), 30.0) + std::min(entropy / 2.0, 40.0) +
                 7.5 * classes - 15.0 * static_cast<double>(issues.size());
  score = std::clamp(score, 0.0, 100.0);
  // Truncation comes before labelling, so the label agrees with the reported integer: 25.9 becomes
  // 25 and is "weak", while 26 is "fair".
  const auto whole = static_cast<std::int64_t>(score);
  const std::string_view strength = whole <= 25 ? "weak" : whole <= 50 ? "fair" : whole <= 75 ? "strong" : "very_strong";

  core::ValueMap outputs;
  outputs.insert("valid", Value(issues.empty()));
  outputs.insert("score", Value(whole));
  outputs.insert("issues", notes_value(issues));
  outputs.insert("strength", Value(strength));
  return outputs;
}

}  // namespace rudivir::nodes::security
