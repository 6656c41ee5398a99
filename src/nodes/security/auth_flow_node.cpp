/*
 * Runs a caller-supplied list of authentication steps in order and reports one verdict for the
 * whole list. execute first turns the input into Step records, so a malformed entry is a node
 * error before a single check has run. It then picks a check function by each record's type text
 * and hands it that step's parameters. A check answers with an Outcome, and a failed check is
 * ordinary output, not a node error. The checks keep no state: attempt counts, stored hashes, TOTP
 * secrets and block lists arrive with the step.
 */
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Owns copies of its text and parameters. execute has already filled in a default name and an
// empty map where needed, so the checks need not test for either.
struct Step {
  std::string name;
  std::string type;
  core::ValueMap params;
};

// passed steers the loop in execute, while result is what the caller gets to see: the facts a
// check established, or the single error entry that fail builds.
struct Outcome {
  bool passed = false;
  core::ValueMap result;
};

Outcome fail(std::string message) { return Outcome{false, core::ValueMap{{"error", Value(message)}}}; }

// A missing parameter and one that is not text both come back as an empty view, so the checks'
// tests for empty cover both cases. The view owns nothing, so params must outlive it.
std::string_view param_text(const core::ValueMap& params, std::string_view key) {
  const Value* v = params.get(key);
  return v != nullptr && v->as_string() ? v->as_string()->view() : std::string_view();
}

// A value that as_integer cannot read takes the fallback just as a missing one does, without an
// error.
std::int64_t param_integer(const core::ValueMap& params, std::string_view key, std::int64_t fallback) {
  const Value* v = params.get(key);
  return v != nullptr ? v->as_integer().value_or(fallback) : fallback;
}

// A step that "authenticates" must check something: the password against a stored
// Argon2 hash, the code against the TOTP secret. Presence alone proves nothing.
Outcome credential_check(const core::ValueMap& params) {
  const std::string_view username = param_text(params, "username");
  const std::string_view password = param_text(params, "password");
  // The name has to be present and is echoed on success; the decision itself rests on the password
  // and the stored hash.
  if (username.empty()) return fail("username is required");
  if (password.empty()) return fail("password is required");
  const std::string_view stored = param_text(params, "password_hash");
  // With no stored hash there is nothing to compare against, so the step has to fail here.
  if (stored.empty()) return fail("password_hash is required to verify the password");
  auto verified = verify_argon2_phc(password, stored);
  // An error means the comparison could not be carried out and its message is passed on; a false
  // value means it ran and the password did not match.
  if (!verified) return fail(verified.error().message());
  if (!*verified) return fail("invalid username or password");
  return Outcome{true, core::ValueMap{{"authenticated", Value(true)}, {"username", Value(username)}}};
}

Outcome mfa_check(const core::ValueMap& params) {
  const std::string_view code = param_text(params, "code");
  if (code.empty()) return fail("MFA code is required");
  if (code.size() < 6) return fail("MFA code must be at least 6 digits");
  const std::string_view secret = param_text(params, "secret");
  if (secret.empty()) return fail("secret is required to verify the MFA code");
  // The code's own length becomes the digit count below, and hotp_code is defined for 1 to 9
  // digits, so longer codes stop here. With the earlier test, lengths 6 to 9 go on.
  if (code.size() > 9) return fail("invalid MFA code");
  auto key = decode_base32_secret(secret);
  if (!key) return fail(key.error().message());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Counts 30-second periods since the Unix epoch: 1,000,000,000 seconds give counter 33,333,333.
  // A clock set before the epoch gives 0, since casting a negative time to unsigned would give a
  // huge counter.
  const std::uint64_t counter = now < 0 ? 0 : static_cast<std::uint64_t>(now) / 30;
  // Accepts the previous, current and next period, 33,333,332 to 33,333,334 in that example, which
  // tolerates a small clock difference. At counter 0 the lower end stays 0, because an unsigned 0
  // - 1 would wrap to the maximum.
  if (!totp_matches(*key, code, static_cast<std::uint32_t>(code.size()), counter > 0 ? counter - 1 : 0, counter + 1)) {
    return fail("invalid MFA code");
  }
  return Outcome{true, core::ValueMap{{"mfa_verified", Value(true)}}};
}

// Compares two numbers and counts nothing itself, so the caller must keep current_attempts up to
// date. With a maximum of 5, 3 attempts pass with 2 remaining and 5 attempts fail.
Outcome rate_limit_check(const core::ValueMap& params) {
  const std::int64_t max_attempts = param_integer(params, "max_attempts", 5);
  const std::int64_t current = param_integer(params, "current_attempts", 0);
  if (current >= max_attempts) {
    return fail("rate limit exceeded: " + std::to_string(current) + " >= " + std::to_string(max_attempts));
  }
  std::int64_t remaining = 0;
  // current is below max_attempts here, so the difference is positive, but a negative current can
  // push it past the range: INT64_MAX minus -1 overflows and is capped at INT64_MAX.
  if (__builtin_sub_overflow(max_attempts, current, &remaining)) remaining = INT64_MAX;
  return Outcome{true, core::ValueMap{{"rate_limited", Value(false)}, {"remaining_attempts", Value(remaining)}}};
}

Outcome ip_check(const core::ValueMap& params) {
  const std::string_view address = param_text(params, "ip_address");
  if (address.empty()) return fail("IP address is required");
  // A list that is missing or not an array blocks nothing, and entries that are not text are
  // skipped.
  if (const Value* blocked = params.get("blocked_ips"); blocked != nullptr && blocked->as_array()) {
    for (const Value& item : *blocked->as_array()) {
      // Compares the text exactly, so a range or another spelling of the same address does not
      // match.
      if (item.as_string() && item.as_string()->view() == address) {
        return fail("IP address " + std::string(address) + " is blocked");
      }
    }
  }
  return Outcome{true, core::ValueMap{{"ip_allowed", Value(true)}}};
}

// Feeds both the constructor and metadata, which drops the descriptions, so a change here reaches
// both.
std::vector<core::ParamDef> flow_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("steps", ParamType::array_of(ParamType::Kind::Object),
                              "Array of authentication step configurations", true));
  params.push_back(make_param("stop_on_fail", ParamType::Kind::Boolean, "Stop flow on first failure (default true)"));
  return params;
}

std::vector<core::ParamDef> flow_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("authenticated", ParamType::Kind::Boolean, "Whether all steps passed"));
  params.push_back(make_param("completed_steps", ParamType::array_of(ParamType::Kind::String), "Names of completed steps"));
  params.push_back(make_param("failed_step", ParamType::Kind::String, "Name of the step that failed"));
  params.push_back(make_param("results", ParamType::Kind::Object, "Results from each step keyed by step name"));
  return params;
}

}  // namespace

core::NodeMetadata AuthFlowNode::metadata() {
  return library_metadata(kTypeName, "Multi-step authentication flow orchestration", "auth",
                          without_descriptions(flow_inputs()), without_descriptions(flow_outputs()),
                          {"auth", "flow", "orchestration", "security"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> AuthFlowNode::create(core::ValueMap) {
  return std::make_unique<AuthFlowNode>();
}

AuthFlowNode::AuthFlowNode() : LibraryNode(flow_inputs(), flow_outputs()) {}

std::expected<core::ValueMap, NodeError> AuthFlowNode::execute(const core::ExecutionContext&, core::ValueMap inputs) const {
  const Value* given = inputs.get("steps");
  if (given == nullptr) return std::unexpected(NodeError::missing_input("steps"));
  const core::ValueArray* items = given->as_array();
  if (items == nullptr) return std::unexpected(NodeError::invalid_input("steps", "array of step objects", given->debug()));
  // No step could fail in an empty list, and the flow would report authenticated as true without
  // having checked anything.
  if (items->empty()) {
    return std::unexpected(NodeError::invalid_input("steps", "non-empty array of step objects",
                                                    "empty array (an authentication flow must declare at least one step)"));
  }
  std::vector<Step> steps;
  steps.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const core::ValueMap* object = (*items)[i].as_object();
    if (object == nullptr) {
      return std::unexpected(NodeError::invalid_input("steps[" + std::to_string(i) + "]",
                                                      "object with 'name' and 'type' fields", (*items)[i].debug()));
    }
    const Value* type = object->get("type");
    if (type == nullptr || !type->as_string()) {
      return std::unexpected(
          NodeError::invalid_input("steps[" + std::to_string(i) + "].type", "string step type", "missing"));
    }
    const Value* name = object->get("name");
    const Value* params = object->get("params");
    // The default name uses the zero-based position, so an unnamed first step is "step_0". With an
    // empty map, credential_check, mfa_check and ip_check fail on their first required field,
    // while rate_limit_check runs on its defaults of 0 attempts out of 5.
    steps.push_back(Step{name != nullptr && name->as_string() ? std::string(name->as_string()->view())
                                                              : "step_" + std::to_string(i),
                         std::string(type->as_string()->view()),
                         params != nullptr && params->as_object() ? *params->as_object() : core::ValueMap{}});
  }
  const Value* stop = inputs.get("stop_on_fail");
  // Stopping is the default: a missing value, or one as_bool cannot read, counts as true.
  const bool stop_on_fail = stop == nullptr || stop->as_bool().value_or(true);

  core::ValueArray completed;
  core::ValueMap results;
  std::optional<std::string> failed;
  for (const Step& step : steps) {
    // A type that matches none of the four names becomes a failed step, so a misspelt check cannot
    // pass.
    Outcome outcome = step.type == "credential_check"   ? credential_check(step.params)
                      : step.type == "mfa_check"        ? mfa_check(step.params)
                      : step.type == "rate_limit_check" ? rate_limit_check(step.params)
                      : step.type == "ip_check"         ? ip_check(step.params)
                                                        : fail("unknown auth step type: " + step.type);
    // Stored before the verdict is looked at, so a failing step's error is reported too. Only
    // result is moved from; passed is still read below.
    results.insert(step.name, Value(std::move(outcome.result)));
    if (outcome.passed) {
      completed.emplace_back(step.name);
      continue;
    }
    // Once set, this stays set, so a later success cannot turn authenticated back to true. Without
    // stop_on_fail a later failure replaces the name: if A fails, B passes and C fails,
    // failed_step is C and completed_steps holds just B.
    failed = step.name;
    if (stop_on_fail) break;
  }
  core::ValueMap outputs;
  outputs.insert("authenticated", Value(!failed.has_value()));
  outputs.insert("completed_steps", Value(std::move(completed)));
  if (failed) outputs.insert("failed_step", Value(*failed));
  outputs.insert("results", Value(std::move(results)));
  return outputs;
}

}  // namespace rudivir::nodes::security
