/*
 * Signs and validates JSON Web Tokens for a workflow node and meters the signatures made with RSA
 * or EC keys. Configuration comes first: it yields a node with or without a signing allowance and,
 * if asymmetric signing is enabled, installs or tightens one ceiling held in a static object. At
 * run time execute checks secret, algorithm and mode, then signs or validates. An asymmetric
 * signature must pass the node's own window and then the shared one before its key is read; HMAC
 * signing and validation touch neither. Signing errors are returned as errors, while a failed
 * validation becomes a normal result with valid set to false.
 */
#include "nodes/security/jwt_auth_node.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "jose/jws.h"
#include "crypto/pkey.h"
#include "crypto/wipe.h"
#include "nodes/config_keys.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;
using crypto::jose::Algorithm;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::auth::jwt_auth";
constexpr std::string_view kAllowKey = "allow_asymmetric_signing";
constexpr std::string_view kNodeLimitKey = "max_asymmetric_signs_per_minute";
constexpr std::string_view kProcessLimitKey = "max_process_asymmetric_signs_per_minute";
// Applies to the HS algorithms only, but in both modes: execute refuses a shorter secret before it
// looks at the mode.
constexpr std::size_t kMinHmacSecret = 32;
// Grace for clocks that disagree: the expiry check still passes a token up to 60 seconds after its
// exp.
constexpr std::int64_t kLeewaySeconds = 60;
// Both the per-node and the process window use this length. The config keys and error texts speak
// of signatures per minute, so they must change along with it.
constexpr auto kWindow = std::chrono::seconds(60);

// Signing state shared by the nodes of the process. Every field is read and written under lock.
struct ProcessCeiling {
  std::mutex lock;
  // Doubles as the installed flag: while it is empty, meter_asymmetric refuses every asymmetric
  // signature, whatever the value of ceiling.
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint32_t ceiling = kBuiltinProcessSigningCeiling;
  std::uint32_t count = 0;
  // Tells a ceiling that a node's configuration named from the built-in default. Only a named one
  // makes a later, higher value an error.
  bool asserted = false;
};

// The function-local static is built once, on first use, even when threads race to it, and it
// outlives any single node. That is why building a workflow again does not clear the count.
ProcessCeiling& process_ceiling() {
  static ProcessCeiling instance;
  return instance;
}

// One grant from a 60-second window; the window restarts once a full minute has passed.
bool grant(std::chrono::steady_clock::time_point& window_start, std::uint32_t& count,
           std::uint32_t limit) {
  // No lock is taken here. The caller must hold the one that guards window_start and count, or two
  // threads could both take the last grant.
  const auto now = std::chrono::steady_clock::now();
  // The window is fixed, not sliding: it restarts at the first request that arrives 60 seconds or
  // more after its start, so idle time costs nothing. A start later than now leaves the window as
  // it is.
  if (now >= window_start && now - window_start >= kWindow) {
    window_start = now;
    count = 0;
  }
  // With a limit of 3, three calls pass and the fourth is refused without being counted. The test
  // is >= because tightening the process ceiling can leave count above the new limit; it also
  // keeps the increment from wrapping.
  if (count >= limit) return false;
  ++count;
  return true;
}

// The defaults named in these descriptions are only text; execute applies the real ones, so the
// two must be changed together.
std::vector<core::ParamDef> jwt_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("mode", ParamType::Kind::String,
                              "Operation mode: 'validate' or 'sign' (default: 'validate')"));
  params.push_back(make_param("token", ParamType::Kind::String, "JWT token to validate (validate mode)"));
  params.push_back(make_param("secret", ParamType::Kind::String, "Secret for HMAC or PEM key for RSA/EC", true));
  params.push_back(make_param(
      "algorithm", ParamType::Kind::String,
      "Algorithm: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384 (default: HS256)"));
  params.push_back(make_param("validate_exp", ParamType::Kind::Boolean,
                              "Whether to validate token expiration (default: true)"));
  params.push_back(make_param("payload", ParamType::Kind::Object, "Claims payload for token creation (sign mode)"));
  params.push_back(make_param("expiry_seconds", ParamType::Kind::Integer,
                              "Token expiry in seconds for sign mode (default: 3600)"));
  return params;
}

// No single run fills all of these. Signing sets token, valid and expires_at; validation sets
// valid and claims, and adds subject and expires_at when the claims supply them.
std::vector<core::ParamDef> jwt_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("claims", ParamType::Kind::Object, "Decoded JWT claims"));
  params.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the token is valid"));
  params.push_back(make_param("subject", ParamType::Kind::String, "Subject (sub) claim if present"));
  params.push_back(make_param("expires_at", ParamType::Kind::Integer, "Expiration timestamp (exp claim)"));
  params.push_back(make_param("token", ParamType::Kind::String, "Generated JWT token (sign mode)"));
  return params;
}

// Uses the wall clock because iat and exp are Unix times. The signing windows use steady_clock
// instead, so setting the system time cannot stretch or cut them.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes one grant from the node's window, then one from the process window, and succeeds only if
// both are given. The two locks are held one after the other, never together, so no lock order has
// to be kept.
std::expected<void, NodeError> meter_asymmetric(JwtSigningAllowance* allowance, Algorithm algorithm) {
  // A null allowance is how a node built without asymmetric signing is marked; the error names the
  // config keys that enable it.
  if (allowance == nullptr) {
    return std::unexpected(NodeError::invalid_input(
        "algorithm",
        "an HMAC algorithm (HS256/HS384/HS512); asymmetric signing requires node config `" +
            std::string(kAllowKey) + "` = true with `" + std::string(kNodeLimitKey) + "` set",
        std::string(crypto::jose::algorithm_name(algorithm)) + " with asymmetric signing not enabled"));
  }
  bool granted = false;
  {
    std::lock_guard guard(allowance->lock);
    // The node's budget goes first, so a node that has used up its own limit stops here and takes
    // nothing from the budget it shares with others.
    granted = grant(allowance->window_start, allowance->count, allowance->limit);
  }
  if (!granted) {
    return std::unexpected(NodeError::resource_limit(
        "JWTAuthNode asymmetric signing (per-node-instance bound)",
        std::to_string(allowance->configured_limit) + " signatures/minute for this node instance (`" +
            std::string(kNodeLimitKey) + "`)"));
  }
  ProcessCeiling& ceiling = process_ceiling();
  bool installed = false;
  std::uint32_t limit = 0;
  {
    std::lock_guard guard(ceiling.lock);
    if (ceiling.window_start) {
      installed = true;
      // Copied under the lock because another node may tighten the ceiling before the error
      // message below is built.
      limit = ceiling.ceiling;
      granted = grant(*ceiling.window_start, ceiling.count, ceiling.ceiling);
    }
  }
  // Reached when a node holds an allowance but assert_process_signing_ceiling has not run. It gets
  // its own error so that nobody takes it for a limit that passes with the next window.
  if (!installed) {
    RUDIVIR_LOG(core::LogLevel::Error, kLogTarget,
                "JWTAuthNode process-wide signing ceiling is unavailable (poisoned lock or no ceiling "
                "installed); refusing all asymmetric signing for the lifetime of this process. This is "
                "NOT a configured limit \u2014 restart the process.");
    return std::unexpected(NodeError::resource_limit(
        "JWTAuthNode asymmetric signing (process-wide ceiling unavailable)",
        "unavailable \u2014 the ceiling could not be consulted, so signing refuses; this is not a "
        "configured limit and requires a process restart"));
  }
  if (!granted) {
    return std::unexpected(NodeError::resource_limit(
        "JWTAuthNode asymmetric signing (process-wide ceiling)",
        std::to_string(limit) + " signatures/minute across every JWTAuthNode in this process (`" +
            std::string(kProcessLimitKey) + "`); rebuilding the workflow does not reset it"));
  }
  return {};
}

std::expected<core::ValueMap, NodeError> sign_jwt(const Value& payload, std::string_view secret,
                                                  Algorithm algorithm, std::int64_t expiry_seconds,
                                                  JwtSigningAllowance* allowance) {
  const bool hmac = crypto::jose::is_hmac(algorithm);
  if (!hmac) {
    // Metering comes before the PEM text is parsed, so an attempt with an unusable key also uses
    // up a grant, and a refused caller costs no key parsing.
    if (auto metered = meter_asymmetric(allowance, algorithm); !metered) {
      return std::unexpected(std::move(metered.error()));
    }
  }
  crypto::PrivateKey key;
  if (!hmac) {
    auto parsed = crypto::read_private_key_pem(secret);
    const bool rsa = crypto::jose::is_rsa(algorithm);
    const crypto::KeyType wanted = rsa ? crypto::KeyType::Rsa : crypto::KeyType::Ec;
    // The key must fit the algorithm family: RS256 with an EC key stops here. The parse result is
    // tested first, so type() is read only from a key that exists.
    if (!parsed || parsed->type() != wanted) {
      const std::string why = parsed ? "the PEM text holds another kind of key" : parsed.error().message;
      return std::unexpected(NodeError::execution_failed(
          std::string(rsa ? "invalid RSA PEM key for signing: " : "invalid EC PEM key for signing: ") + why));
    }
    key = std::move(*parsed);
  }
  const std::int64_t now = unix_now();
  std::int64_t exp_value = 0;
  // expiry_seconds comes from the workflow and may be any 64-bit value. A plain addition could
  // overflow, which is undefined for signed integers; a value near the 64-bit maximum is refused
  // here instead.
  if (__builtin_add_overflow(now, expiry_seconds, &exp_value)) {
    return std::unexpected(NodeError::invalid_input(
        "expiry_seconds", "a number of seconds that keeps the expiry time within 64 bits",
        std::to_string(expiry_seconds)));
  }
  Value claims = payload;
  if (core::ValueMap* object = claims.as_object()) {
    // Claims the payload already carries win: iat and exp are added only where absent. A payload
    // that is not an object gets neither and is serialized as it stands.
    if (object->get("iat") == nullptr) object->insert("iat", Value(now));
    if (object->get("exp") == nullptr) object->insert("exp", Value(exp_value));
  }
  const std::string claims_json = core::to_json(claims);
  const crypto::jose::SigningKey signing_key =
      hmac ? crypto::jose::SigningKey::hmac(crypto::as_bytes(secret)) : crypto::jose::SigningKey::asymmetric(key);
  auto token = crypto::jose::sign_compact(crypto::jose::ensure_crypto_provider(), algorithm, signing_key,
                                          crypto::jose::jwt_header_json(algorithm), claims_json);
  if (!token) return std::unexpected(NodeError::execution_failed("JWT signing failed: " + token.error().message));
  core::ValueMap outputs;
  outputs.insert("token", Value(*token));
  outputs.insert("valid", Value(true));
  outputs.insert("expires_at", Value(exp_value));
  return outputs;
}

NodeError validation_failed(std::string_view why) {
  return NodeError::execution_failed("JWT validation failed: " + std::string(why));
}

// Checks the signature first and reads claims only from a payload that passed. The algorithm is
// the one the caller chose, not one taken from the token. execute turns each error returned here
// into valid = false.
std::expected<core::ValueMap, NodeError> validate_jwt(std::string_view token, std::string_view secret,
                                                      Algorithm algorithm, bool validate_exp) {
  const bool hmac = crypto::jose::is_hmac(algorithm);
  crypto::PublicKey key;
  if (!hmac) {
    auto parsed = crypto::read_public_key_pem(secret);
    const bool rsa = crypto::jose::is_rsa(algorithm);
    const crypto::KeyType wanted = rsa ? crypto::KeyType::Rsa : crypto::KeyType::Ec;
    // Same family check as in signing, but on a public key, since validation needs no private one.
    if (!parsed || parsed->type() != wanted) {
      const std::string why = parsed ? "the PEM text holds another kind of key" : parsed.error().message;
      return std::unexpected(
          NodeError::execution_failed(std::string(rsa ? "invalid RSA PEM key: " : "invalid EC PEM key: ") + why));
    }
    key = std::move(*parsed);
  }
  const crypto::jose::VerifyingKey verifying_key =
      hmac ? crypto::jose::VerifyingKey::hmac(crypto::as_bytes(secret)) : crypto::jose::VerifyingKey::asymmetric(key);
  auto payload = crypto::jose::verify_compact(crypto::jose::ensure_crypto_provider(), token, algorithm, verifying_key);
  if (!payload) return std::unexpected(validation_failed(payload.error().message));
  auto claims = core::read_json_value(*payload);
  if (!claims) return std::unexpected(validation_failed("claims are not JSON: " + claims.error().to_string()));
  const core::ValueMap* object = claims->as_object();

  // Looked up even when expiry is not checked, because the expires_at output uses it too.
  const Value* exp = object != nullptr ? object->get("exp") : nullptr;
  if (validate_exp) {
    // With the check on, exp is mandatory. Claims that are not a JSON object end here as well,
    // since exp is then null.
    if (exp == nullptr) return std::unexpected(validation_failed("missing required claim: exp"));
    double seconds = 0;
    if (auto i = exp->as_integer()) {
      seconds = static_cast<double>(*i);
    } else if (auto f = exp->as_float()) {
      // A fractional exp is rounded to the nearest second, so 1000.5 counts as 1001.
      seconds = std::round(*f);
    } else {
      return std::unexpected(validation_failed("claim exp is not a number"));
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The upper bound is 2^64.
    if (!(seconds >= 0 && seconds < 18446744073709551616.0)) {
      return std::unexpected(validation_failed("claim exp is out of range"));
    }
    // With exp 1000, a clock at 1060 compares 1000 < 1000 and passes; at 1061 it compares 1000 <
    // 1001 and the token has expired.
    if (seconds < static_cast<double>(unix_now() - kLeewaySeconds)) {
      return std::unexpected(validation_failed("token has expired"));
    }
  }
  if (const Value* aud = object != nullptr ? object->get("aud") : nullptr) {
    bool refused = aud->is_string();
    if (const core::ValueArray* items = aud->as_array()) {
      // The node has no input for an expected audience, so a token addressed to one is refused.
      // all_of is true for an empty array, which is therefore refused as well.
      refused = std::all_of(items->begin(), items->end(), [](const Value& v) { return v.is_string(); });
    }
    if (refused) return std::unexpected(validation_failed("audience claim present but no audience is expected"));
  }

  core::ValueMap outputs;
  outputs.insert("valid", Value(true));
  if (object != nullptr) {
    if (const Value* sub = object->get("sub"); sub != nullptr && sub->is_string()) outputs.insert("subject", *sub);
    // Only an integer exp is reported as expires_at. A fractional one still takes part in the
    // check above and stays visible inside claims.
    if (exp != nullptr && exp->as_integer()) outputs.insert("expires_at", *exp);
    outputs.insert("claims", *claims);
  } else {
    // Reached for non-object claims when the expiry check is off; the output keeps its declared
    // object type.
    outputs.insert("claims", Value::empty_object());
  }
  return outputs;
}

// Changes only a to z and ignores the locale, so hs256 becomes HS256 under any system setting.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// The first call installs a ceiling and later ones can only tighten a named one. Example: no value
// installs 600, then 100 replaces it, then 200 is refused, then 50 is accepted. The 1 to 600 range
// is checked by parse_jwt_auth_config, not here.
std::expected<void, NodeError> assert_process_signing_ceiling(std::optional<std::uint32_t> value) {
  ProcessCeiling& ceiling = process_ceiling();
  std::lock_guard guard(ceiling.lock);
  if (!ceiling.window_start) {
    ceiling.window_start = std::chrono::steady_clock::now();
    ceiling.ceiling = value.value_or(kBuiltinProcessSigningCeiling);
    ceiling.count = 0;
    ceiling.asserted = value.has_value();
    return {};
  }
  // A node that names no ceiling accepts whatever is installed; it does not put the built-in value
  // back.
  if (!value) return {};
  if (ceiling.asserted && *value > ceiling.ceiling) {
    return std::unexpected(NodeError::invalid_input(
        std::string(kProcessLimitKey),
        "a value <= the ceiling another node in this process already asserted (" +
            std::to_string(ceiling.ceiling) + "); the process-wide ceiling can be tightened but never raised",
        std::to_string(*value)));
  }
  // count and window_start stay as they are. If 80 signatures were made in this window and the
  // ceiling drops to 50, signing is refused until the window restarts.
  ceiling.ceiling = *value;
  ceiling.asserted = true;
  return {};
}

std::optional<std::uint32_t> process_signing_ceiling() {
  ProcessCeiling& ceiling = process_ceiling();
  std::lock_guard guard(ceiling.lock);
  if (!ceiling.window_start) return std::nullopt;
  return ceiling.ceiling;
}

// Checks everything local before it touches the process ceiling, so a configuration refused for
// its own values changes no shared state.
std::expected<std::unique_ptr<JWTAuthNode>, NodeError> parse_jwt_auth_config(const core::ValueMap& config) {
  static constexpr DeclaredKey kDeclared[] = {{kAllowKey, ConfigKind::Boolean},
                                              {kNodeLimitKey, ConfigKind::Integer},
                                              {kProcessLimitKey, ConfigKind::Integer}};
  if (auto checked = validate_config_keys(JWTAuthNode::kTypeName, config, kDeclared); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const Value* allow = config.get(kAllowKey);
  // Only an explicit true enables asymmetric signing; an absent key or false leaves it off.
  const bool enabled = allow != nullptr && allow->as_bool() == std::optional<bool>(true);
  const Value* process_value = config.get(kProcessLimitKey);
  if (!enabled) {
    if (process_value != nullptr) {
      return std::unexpected(NodeError::invalid_input(
          std::string(kProcessLimitKey),
          "absent, or `" + std::string(kAllowKey) +
              "` = true; a process-wide ceiling on a node that cannot sign asymmetrically would have no effect",
          "set while asymmetric signing is disabled"));
    }
    // No ceiling is installed on this path, as a node without an allowance never consults it.
    return std::make_unique<JWTAuthNode>(nullptr);
  }
  const Value* node_value = config.get(kNodeLimitKey);
  const std::optional<std::int64_t> node_limit = node_value != nullptr ? node_value->as_integer() : std::nullopt;
  if (!node_limit) {
    return std::unexpected(NodeError::invalid_input(
        std::string(kNodeLimitKey), "an integer >= 1; required whenever `" + std::string(kAllowKey) + "` is true",
        "absent or non-integer"));
  }
  // The upper bound is the largest 32-bit unsigned value, which makes the cast to limit below
  // lossless.
  if (*node_limit < 1 || *node_limit > 4294967295LL) {
    return std::unexpected(NodeError::invalid_input(std::string(kNodeLimitKey), "an integer in 1..=4294967295",
                                                    std::to_string(*node_limit)));
  }
  std::optional<std::uint32_t> process_limit;
  if (process_value != nullptr) {
    const std::optional<std::int64_t> given = process_value->as_integer();
    if (!given) {
      return std::unexpected(
          NodeError::invalid_input(std::string(kProcessLimitKey), "an integer in 1..=600", "non-integer"));
    }
    // The messages here spell out 600, so they must follow any change to
    // kBuiltinProcessSigningCeiling.
    if (*given < 1 || *given > kBuiltinProcessSigningCeiling) {
      return std::unexpected(NodeError::invalid_input(
          std::string(kProcessLimitKey),
          "an integer in 1..=600; the process-wide ceiling may be tightened below the built-in 600/minute but "
          "never raised above it",
          std::to_string(*given)));
    }
    process_limit = static_cast<std::uint32_t>(*given);
  }
  // Called even with no value given, because the first enabled node has to install the ceiling;
  // otherwise meter_asymmetric would refuse to sign.
  if (auto asserted = assert_process_signing_ceiling(process_limit); !asserted) {
    return std::unexpected(std::move(asserted.error()));
  }
  auto allowance = std::make_unique<JwtSigningAllowance>();
  allowance->window_start = std::chrono::steady_clock::now();
  allowance->limit = static_cast<std::uint32_t>(*node_limit);
  allowance->configured_limit = allowance->limit;
  return std::make_unique<JWTAuthNode>(std::move(allowance));
}

core::NodeMetadata JWTAuthNode::metadata() {
  return library_metadata(kTypeName, "JWT token creation and validation with HS/RS/ES algorithm support", "auth",
                          without_descriptions(jwt_inputs()), without_descriptions(jwt_outputs()),
                          {"auth", "jwt", "token", "security"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> JWTAuthNode::create(core::ValueMap config) {
  auto node = parse_jwt_auth_config(config);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::unique_ptr<core::Node>(std::move(*node));
}

JWTAuthNode::JWTAuthNode(std::unique_ptr<JwtSigningAllowance> allowance)
    : LibraryNode(jwt_inputs(), jwt_outputs()), allowance_(std::move(allowance)) {}

// The method is const, yet signing changes the counters: they sit behind allowance_, and a
// unique_ptr does not pass constness on to what it points to. Their locks keep concurrent runs
// correct.
std::expected<core::ValueMap, NodeError> JWTAuthNode::execute(const core::ExecutionContext&,
                                                              core::ValueMap inputs) const {
  auto secret = required_text(inputs, "secret");
  if (!secret) return std::unexpected(std::move(secret.error()));
  const core::SharedText* given_algorithm = optional_text(inputs, "algorithm");
  const std::string name = upper_ascii(given_algorithm != nullptr ? given_algorithm->view() : "HS256");
  const std::optional<Algorithm> algorithm = crypto::jose::algorithm_from_name(name);
  // The RS algorithms are listed by name instead of asking is_rsa, so any other RSA algorithm the
  // library might resolve stays outside the supported set.
  const bool supported = algorithm && (crypto::jose::is_hmac(*algorithm) || crypto::jose::is_ecdsa(*algorithm) ||
                                       *algorithm == Algorithm::RS256 || *algorithm == Algorithm::RS384 ||
                                       *algorithm == Algorithm::RS512);
  if (!supported) {
    return std::unexpected(NodeError::invalid_input(
        "algorithm", "one of: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384", name));
  }
  if (crypto::jose::is_hmac(*algorithm) && secret->size() < kMinHmacSecret) {
    return std::unexpected(NodeError::invalid_input(
        "secret", "at least 32 characters for HMAC algorithms", std::to_string(secret->size()) + " characters"));
  }
  const core::SharedText* mode = optional_text(inputs, "mode");
  const bool sign = mode != nullptr && mode->view() == "sign";
  // An absent mode means validate. A misspelt one is an error, so it cannot silently turn a
  // signing step into a validation.
  if (mode != nullptr && !sign && mode->view() != "validate") {
    return std::unexpected(NodeError::invalid_input("mode", "'validate' or 'sign'", std::string(mode->view())));
  }
  if (sign) {
    const Value* payload = inputs.get("payload");
    if (payload == nullptr) return std::unexpected(NodeError::missing_input("payload"));
    const Value* expiry = inputs.get("expiry_seconds");
    const std::int64_t expiry_seconds =
        expiry != nullptr && expiry->as_integer() ? *expiry->as_integer() : 3600;
    return sign_jwt(*payload, *secret, *algorithm, expiry_seconds, allowance_.get());
  }
  auto token = required_text(inputs, "token");
  if (!token) return std::unexpected(std::move(token.error()));
  const Value* check_exp = inputs.get("validate_exp");
  // Only an explicit false switches the expiry check off; a missing or non-boolean value leaves it
  // on.
  const bool validate_exp = !(check_exp != nullptr && check_exp->as_bool() == std::optional<bool>(false));
  auto validated = validate_jwt(*token, *secret, *algorithm, validate_exp);
  if (validated) return validated;
  // The reason goes to the debug log alone. The workflow sees valid = false with empty claims and
  // can branch on that, whether the token was expired, badly signed or checked with an unreadable
  // key.
  RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "JWT validation failed", {"error", validated.error().message()});
  core::ValueMap outputs;
  outputs.insert("valid", Value(false));
  outputs.insert("claims", Value::empty_object());
  return outputs;
}

}  // namespace rudivir::nodes::security
