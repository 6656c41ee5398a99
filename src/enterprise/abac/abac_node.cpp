// The workflow node that runs the ABAC evaluator over policies given as values.
#include <fmt/format.h>

#include "core/log.h"
#include "core/setting_keys.h"
#include "enterprise/abac/abac.h"

namespace rudivir::enterprise {
namespace {

// Shared by type_name() and the metadata, so the two cannot drift apart.
constexpr std::string_view kTypeName = "ABACPermissionEvaluatorNode";
constexpr std::string_view kTarget = "rudivir_enterprise::abac";

core::ParamDef param(std::string_view name, core::ParamType type, bool required, std::string description) {
  core::ParamDef p;
  p.name = core::SharedText(name);
  p.param_type = std::move(type);
  p.required = required;
  p.description = std::move(description);
  return p;
}

// The required flags mirror the checks in execute: the four required inputs give an error when
// absent, while environment falls back to an empty map. Keep the two in step.
std::vector<core::ParamDef> input_defs() {
  using K = core::ParamType::Kind;
  return {
      param("subject", K::Object, true, "Subject attributes (e.g., department, role, clearance)"),
      param("resource", K::Object, true, "Resource attributes (e.g., classification, owner)"),
      param("action", K::String, true, "The action being performed (e.g., read, write, delete)"),
      param("environment", K::Object, false, "Environment attributes (e.g., time, location, IP)"),
      param("policies", core::ParamType::array_of(K::Object), true, "Array of ABAC policy definitions"),
  };
}

// None is marked required because matched_policy is left out when no policy applied or when one
// could not be read.
std::vector<core::ParamDef> output_defs() {
  using K = core::ParamType::Kind;
  return {
      param("allowed", K::Boolean, false, "Whether access is granted"),
      param("effect", K::String, false, "The effect applied (Allow or Deny)"),
      param("matched_policy", K::String, false, "ID of the policy that produced the decision"),
      param("reason", K::String, false, "Human-readable reason for the decision"),
  };
}

// An absent key or a value that is not an array gives an empty list, the same as having no
// conditions. The first condition that fails to parse fails the whole policy.
std::expected<std::vector<AbacCondition>, core::NodeError> read_conditions(const core::ValueMap& obj,
                                                                           std::string_view key) {
  std::vector<AbacCondition> out;
  const core::Value* v = obj.get(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const core::Value& c : v->array_unchecked()) {
    auto parsed = parse_abac_condition(c);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Builds one policy or returns the first error found. The index serves only the message for an
// unconstrained policy; the other messages say "policies[]".
std::expected<AbacPolicy, core::NodeError> read_policy(const core::Value& element, std::size_t index) {
  const core::ValueMap* obj = element.as_object();
  if (obj == nullptr) {
    return std::unexpected(core::NodeError::invalid_input("policies[]", "Object", abac_value_display(element)));
  }
  AbacPolicy p;
  const core::Value* id = obj->get("id");
  if (id == nullptr || !id->is_string()) {
    return std::unexpected(core::NodeError::invalid_input("policies[].id", "String", "missing or non-string"));
  }
  p.id = std::string(*id->as_str());
  const core::Value* effect = obj->get("effect");
  auto effect_text = effect ? effect->as_str() : std::nullopt;
  // Only these two spellings allow. A missing effect, a non-string or any other text, such as
  // "ALLOW", becomes Deny, so a misspelt effect cannot grant access.
  p.effect = (effect_text && (*effect_text == "allow" || *effect_text == "Allow")) ? AbacEffect::Allow : AbacEffect::Deny;
  if (const core::Value* d = obj->get("description"); d && d->is_string()) p.description = std::string(*d->as_str());
  // Stays unset when absent or not a string, and the policy must then have at least one condition
  // to get past the check below.
  if (const core::Value* a = obj->get("action"); a && a->is_string()) p.action = std::string(*a->as_str());
  // Each pair links a key to the address of the member it fills, so the bindings can be copies and
  // the assignment still reaches p.
  for (auto [key, list] : {std::pair{"subject_conditions", &p.subject_conditions},
                           std::pair{"resource_conditions", &p.resource_conditions},
                           std::pair{"environment_conditions", &p.environment_conditions}}) {
    auto conditions = read_conditions(*obj, key);
    if (!conditions) return std::unexpected(std::move(conditions.error()));
    *list = std::move(*conditions);
  }
  // Has to follow the loop, since it looks at the three lists filled there. The evaluator would
  // pass over such a policy without a word, whereas here its author gets an error.
  if (!p.is_constrained()) {
    // A policy that matches everything by omission is refused; a catch-all is explicit.
    return std::unexpected(core::NodeError::invalid_input(
        fmt::format("policies[{}]", index),
        "at least one of 'action', 'subject_conditions', 'resource_conditions' or 'environment_conditions'; a "
        "deliberate catch-all is spelled \"action\": \"*\"",
        "a policy with no action and no conditions"));
  }
  return p;
}

// Its one setting, the combining strategy, is read when the node is created.
constexpr std::string_view kAbacSettings[] = {"strategy"};

// Nothing in the node changes after construction. Each execute call parses its policies and builds
// its own evaluator, so runs share no policy state.
class AbacNode final : public core::Node, public core::SettingKeys {
 public:
  explicit AbacNode(bool deny_override)
      : inputs_(input_defs()), outputs_(output_defs()), deny_override_(deny_override) {}

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::span<const core::ParamDef> input_params() const noexcept override { return inputs_; }
  std::span<const core::ParamDef> output_params() const noexcept override { return outputs_; }
  std::span<const std::string_view> setting_keys() const noexcept override { return kAbacSettings; }

  // Bad input ends in one of two ways. A missing or wrongly typed required input returns an error,
  // while a policy that cannot be read returns a normal result that denies. The pointers taken
  // below refer into inputs, which this call owns until it returns.
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext&,
                                                         core::ValueMap inputs) const override {
    const core::Value* subject = inputs.get("subject");
    if (subject == nullptr || !subject->is_object()) return std::unexpected(core::NodeError::missing_input("subject"));
    const core::Value* resource = inputs.get("resource");
    if (resource == nullptr || !resource->is_object()) {
      return std::unexpected(core::NodeError::missing_input("resource"));
    }
    const core::Value* action = inputs.get("action");
    if (action == nullptr || !action->is_string()) return std::unexpected(core::NodeError::missing_input("action"));
    const core::Value* policies = inputs.get("policies");
    if (policies == nullptr || !policies->is_array()) {
      return std::unexpected(core::NodeError::missing_input("policies"));
    }
    // Used when environment is absent or not an object. Being static, it outlives the reference
    // bound to it. With no attributes in it, environment conditions other than is_null fail.
    static const core::ValueMap kEmpty;
    const core::Value* env = inputs.get("environment");
    const core::ValueMap& environment = env && env->is_object() ? env->object_unchecked() : kEmpty;

    std::vector<AbacPolicy> parsed;
    parsed.reserve(policies->array_unchecked().size());
    std::size_t index = 0;
    for (const core::Value& element : policies->array_unchecked()) {
      // Positions count from 0, so an error about the third policy reads "policies[2]".
      auto p = read_policy(element, index++);
      // One unreadable policy denies the whole request before anything is evaluated. Going on
      // without it could drop the very policy that would have denied access.
      if (!p) {
        // Kept in a string because both the log entry and the reason output use it.
        std::string message = p.error().message();
        RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "failed to parse ABAC policy, skipping", {"error", message});
        core::ValueMap out;
        out.insert("allowed", core::Value(false));
        out.insert("effect", core::Value("Deny"));
        out.insert("reason", core::Value(message));
        return out;
      }
      parsed.push_back(std::move(*p));
    }
    // The policies keep their input order, which decides the result under first-applicable.
    AbacEvaluator evaluator(std::move(parsed),
                            deny_override_ ? CombiningStrategy::DenyOverride : CombiningStrategy::FirstApplicable);
    std::string_view act = *action->as_str();
    AbacDecision d = evaluator.evaluate(subject->object_unchecked(), resource->object_unchecked(), act, environment);
    core::ValueMap out;
    out.insert("allowed", core::Value(d.is_allowed()));
    // NotApplicable is also reported as "Deny". A consumer can tell the two apart by
    // matched_policy, which is set only when a policy made the decision.
    out.insert("effect", core::Value(d.is_allowed() ? "Allow" : "Deny"));
    if (d.matched_policy) out.insert("matched_policy", core::Value(*d.matched_policy));
    out.insert("reason", core::Value(d.reason));
    // Logs the action and the result only; the attributes, which may describe a person, are left
    // out.
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "ABAC permission evaluation completed", {"action", act},
                {"allowed", d.is_allowed()});
    return out;
  }

 private:
  // input_params() and output_params() hand out spans over these vectors, so they must stay
  // unmodified for as long as the node lives.
  std::vector<core::ParamDef> inputs_;
  std::vector<core::ParamDef> outputs_;
  bool deny_override_;
};

class AbacNodeFactory final : public core::NodeFactory {
 public:
  // Creation does not fail on a bad setting, since abac_node_from_config falls back to
  // first-applicable.
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config) const override {
    return abac_node_from_config(config);
  }
  const core::NodeMetadata& metadata() const noexcept override { return abac_node_metadata(); }
};

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. It calls the same input_defs() and output_defs() as the node, which keeps the published
// parameters equal to the real ones.
const core::NodeMetadata& abac_node_metadata() {
  static const core::NodeMetadata metadata{
      std::string(kTypeName),
      "Attribute-based access control evaluation with 16 operators",
      "admin",
      input_defs(),
      output_defs(),
      "1.0.0",
      "Rudivir Authors",
      {"admin", "abac", "authorization", "security", "attribute"},
  };
  return metadata;
}

std::unique_ptr<core::Node> abac_node_from_config(const core::ValueMap& config) {
  const core::Value* strategy = config.get("strategy");
  // as_str() is empty for a non-string setting, and an empty optional never equals one that holds
  // text, so no separate kind check is needed. The match is exact: "Deny_Override" selects
  // first-applicable.
  bool deny_override = strategy != nullptr && strategy->as_str() == std::optional<std::string_view>("deny_override");
  return std::make_unique<AbacNode>(deny_override);
}

std::unique_ptr<core::NodeFactory> abac_node_factory() { return std::make_unique<AbacNodeFactory>(); }

}  // namespace rudivir::enterprise
