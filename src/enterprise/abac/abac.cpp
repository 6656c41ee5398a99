/*
 * Decides whether an action is allowed by running a request's attributes through an ordered list
 * of policies. AbacEvaluator::evaluate filters the policies with applies, which checks the action
 * and then passes each condition's attribute to AbacCondition::test. The combining strategy
 * settles which applicable policy wins, and a request that none applies to is not allowed.
 * Evaluation leaves the evaluator unchanged; the state it does alter is a process-wide,
 * mutex-guarded cache of compiled regular expressions. Parsers at the end of each path turn text
 * and JSON-like values into the enums and conditions used here.
 */
#include "enterprise/abac/abac.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/log.h"
#include "core/value_display.h"
#include "enterprise/policy/expression.h"

namespace rudivir::enterprise {
namespace {

// The order must match AbacOperator, since a name's index is cast to and from the enum: "between"
// is at index 13, as Between is. A new operator needs its name at the same position here.
constexpr std::array<std::string_view, 16> kOperatorNames = {
    "equals",     "not_equals",      "contains",  "not_contains",          "starts_with", "ends_with",
    "greater_than", "greater_than_or_equal", "less_than", "less_than_or_equal", "in_list",    "not_in_list",
    "regex_match", "between",        "is_null",   "is_not_null",
};

// Guards compare_numbers, whose unchecked accessors need both values to be integers or floats.
bool is_number(const core::Value& v) { return v.is_integer() || v.is_float(); }

// Numbers compare by value across integers and floats; NaN compares false.
std::partial_ordering compare_numbers(const core::Value& a, const core::Value& b) {
  // Two integers are compared without going through double, which cannot tell 9007199254740993
  // from 9007199254740992.
  if (a.is_integer() && b.is_integer()) return a.integer_unchecked() <=> b.integer_unchecked();
  double x = a.is_integer() ? static_cast<double>(a.integer_unchecked()) : a.float_unchecked();
  double y = b.is_integer() ? static_cast<double>(b.integer_unchecked()) : b.float_unchecked();
  return x <=> y;
}

bool any_equal(const core::ValueArray& list, const core::Value& v) {
  for (const core::Value& e : list) {
    if (values_tolerantly_equal(e, v)) return true;
  }
  return false;
}

// Patterns come from policies, so the cache is bounded (least recently used goes
// first) and every program is size-limited; a refused pattern is cached as such.
class RegexCache {
 public:
  // The lock is released before matching, so a slow match does not hold up other threads. The
  // shared pointer keeps the expression alive if another thread evicts it meanwhile. A refused
  // pattern comes back null and matches nothing.
  bool partial_match(const std::string& pattern, std::string_view text) {
    std::shared_ptr<const re2::RE2> re = get(pattern);
    return re && re2::RE2::PartialMatch(text, *re);
  }

 private:
  static constexpr std::size_t kCapacity = 1024;
  // 1,048,576 bytes, given to RE2 as its memory budget for one expression; a pattern too large for
  // it fails to compile and is treated as refused.
  static constexpr std::int64_t kMaxProgramMemory = 1 << 20;

  std::shared_ptr<const re2::RE2> get(const std::string& pattern) {
    // Even a hit reorders the list, so lookups need the exclusive lock as well. Compiling under it
    // also keeps two threads from building the same pattern twice.
    std::lock_guard lock(mu_);
    if (auto it = index_.find(pattern); it != index_.end()) {
      // splice relinks the node at the front without invalidating its iterator, so the entry in
      // index_ stays correct.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kMaxProgramMemory);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    // Null records the refusal, so a bad pattern is not compiled again while its entry lasts.
    std::shared_ptr<const re2::RE2> kept = re->ok() ? re : nullptr;
    order_.emplace_front(pattern, kept);
    index_.emplace(pattern, order_.begin());
    // Trimming follows insertion, so the 1025th entry pushes out the one at the back. The index
    // entry goes first because its key is read from the list node that pop_back destroys.
    if (order_.size() > kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return kept;
  }

  std::mutex mu_;
  using Entry = std::pair<std::string, std::shared_ptr<const re2::RE2>>;
  // Most recently used first. Each entry has exactly one iterator in index_, and the two
  // containers must change together.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// One cache serves every evaluator in the process; the language makes its first construction
// thread-safe.
RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

// Holds a reference, not a copy, so the map must outlive the adapter.
class MapAttributes final : public AbacAttributes {
 public:
  explicit MapAttributes(const core::ValueMap& map) noexcept : map_(map) {}
  const core::Value* find(std::string_view name) const override { return map_.get(name); }

 private:
  const core::ValueMap& map_;
};

// All conditions must hold, and an empty list holds.
bool conditions_hold(const std::vector<AbacCondition>& conditions, const AbacAttributes& attributes) {
  for (const AbacCondition& c : conditions) {
    const core::Value* v = attributes.find(c.attribute);
    if (v == nullptr) {
      // An absent attribute satisfies is_null and nothing else. The negative operators fail too:
      // "department not_equals hr" is false for a subject with no department. An attribute that is
      // present but null goes on to test instead.
      if (c.op != AbacOperator::IsNull) return false;
      continue;
    }
    if (!c.test(*v)) return false;
  }
  return true;
}

bool applies(const AbacPolicy& p, const AbacAttributes& subject, const AbacAttributes& resource,
             std::string_view action, const AbacAttributes& environment) {
  // No action or "*" covers any action; otherwise the text must match exactly, including case.
  if (p.action && *p.action != "*" && *p.action != action) return false;
  // Without this line, a policy with no action and three empty condition lists would match every
  // request.
  if (!p.is_constrained()) return false;
  return conditions_hold(p.subject_conditions, subject) && conditions_hold(p.resource_conditions, resource) &&
         conditions_hold(p.environment_conditions, environment);
}

}  // namespace

// Indexes the table without a range check, so op must be one of the declared enumerators.
std::string_view abac_operator_name(AbacOperator op) noexcept { return kOperatorNames[static_cast<std::size_t>(op)]; }

std::optional<AbacOperator> parse_abac_operator(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kOperatorNames.size(); ++i) {
    if (kOperatorNames[i] == name) return static_cast<AbacOperator>(i);
  }
  return std::nullopt;
}

std::string_view abac_effect_name(AbacEffect effect) noexcept {
  return effect == AbacEffect::Allow ? "Allow" : "Deny";
}

// Accepts lower case only, so the "Allow" that abac_effect_name returns does not parse back.
std::expected<AbacEffect, std::string> parse_abac_effect(std::string_view text) {
  if (text == "allow") return AbacEffect::Allow;
  if (text == "deny") return AbacEffect::Deny;
  return std::unexpected(fmt::format("effect must be 'allow' or 'deny', got {}", text));
}

std::expected<CombiningStrategy, std::string> parse_combining_strategy(std::string_view text) {
  if (text == "first_applicable") return CombiningStrategy::FirstApplicable;
  if (text == "deny_override") return CombiningStrategy::DenyOverride;
  return std::unexpected(fmt::format("strategy must be 'first_applicable' or 'deny_override', got {}", text));
}

// Here a is the request's attribute and v the value written in the policy; the operand order
// matters for the list and string operators.
bool AbacCondition::test(const core::Value& a) const {
  const core::Value& v = value;
  switch (op) {
    case AbacOperator::Equals: return values_tolerantly_equal(a, v);
    case AbacOperator::NotEquals: return !values_tolerantly_equal(a, v);
    case AbacOperator::Contains:
      // For an array attribute this is membership, for a string it is a substring search:
      // ["admin", "hr"] does not contain "adm", while "admin" does.
      if (const auto* list = a.as_array()) return any_equal(*list, v);
      if (a.is_string() && v.is_string()) return a.as_str()->find(*v.as_str()) != std::string_view::npos;
      return false;
    case AbacOperator::NotContains:
      if (const auto* list = a.as_array()) return !any_equal(*list, v);
      if (a.is_string() && v.is_string()) return a.as_str()->find(*v.as_str()) == std::string_view::npos;
      // Kinds that cannot be compared contain nothing, so the negated operator holds; this keeps
      // it the exact opposite of contains.
      return true;
    case AbacOperator::StartsWith: return a.is_string() && v.is_string() && a.as_str()->starts_with(*v.as_str());
    case AbacOperator::EndsWith: return a.is_string() && v.is_string() && a.as_str()->ends_with(*v.as_str());
    // With NaN on either side the ordering is unordered, so this and the three comparisons below
    // are false.
    case AbacOperator::GreaterThan: return is_number(a) && is_number(v) && compare_numbers(a, v) > 0;
    case AbacOperator::GreaterThanOrEqual: return is_number(a) && is_number(v) && compare_numbers(a, v) >= 0;
    case AbacOperator::LessThan: return is_number(a) && is_number(v) && compare_numbers(a, v) < 0;
    case AbacOperator::LessThanOrEqual: return is_number(a) && is_number(v) && compare_numbers(a, v) <= 0;
    case AbacOperator::InList:
      // The roles are reversed from contains: the policy value is the list and the attribute is
      // the item looked up in it.
      if (const auto* list = v.as_array()) return any_equal(*list, a);
      return false;
    case AbacOperator::NotInList:
      if (const auto* list = v.as_array()) return !any_equal(*list, a);
      return true;
    case AbacOperator::RegexMatch:
      if (!a.is_string() || !v.is_string()) return false;
      // The match is unanchored, so "adm" accepts "admin"; a policy that means the whole text
      // needs ^ and $.
      return regex_cache().partial_match(std::string(*v.as_str()), *a.as_str());
    case AbacOperator::Between: {
      const auto* range = v.as_array();
      if (range == nullptr || range->size() != 2 || !is_number((*range)[0]) || !is_number((*range)[1]) ||
          !is_number(a)) {
        return false;
      }
      // Both ends are included: for [1, 5], 1 and 5 hold and 5.5 does not. A reversed range such
      // as [5, 1] holds for no number.
      return compare_numbers((*range)[0], a) <= 0 && compare_numbers(a, (*range)[1]) <= 0;
    }
    case AbacOperator::IsNull: return a.is_null();
    case AbacOperator::IsNotNull: return !a.is_null();
  }
  // Reached only if op holds a value outside the enum, since each case above returns.
  return false;
}

// The constructor and add_policy accept unconstrained policies, which applies then skips; this
// lets a caller find and report them.
std::vector<std::string> AbacEvaluator::unconstrained_policy_ids() const {
  std::vector<std::string> out;
  for (const AbacPolicy& p : policies_) {
    if (!p.is_constrained()) out.push_back(p.id);
  }
  return out;
}

AbacDecision AbacEvaluator::evaluate(const core::ValueMap& subject, const core::ValueMap& resource,
                                     std::string_view action, const core::ValueMap& environment) const {
  // The temporary adapters live until the inner call returns, and the decision keeps no reference
  // to them.
  return evaluate(MapAttributes(subject), MapAttributes(resource), action, MapAttributes(environment));
}

// Take an allow policy A followed by a deny policy B, both applicable. First-applicable returns at
// A with Allow; deny-override carries on to B and returns Deny.
AbacDecision AbacEvaluator::evaluate(const AbacAttributes& subject, const AbacAttributes& resource,
                                     std::string_view action, const AbacAttributes& environment) const {
  // "<before>'<id>'<after>", the shape of every decision text.
  auto quoted = [](std::string_view before, const std::string& id, std::string_view after) {
    std::string out;
    out.reserve(before.size() + id.size() + after.size() + 2);
    out.append(before).append(1, '\'').append(id).append(1, '\'').append(after);
    return out;
  };
  auto denied_by = [&](const AbacPolicy& p, std::string reason) {
    return AbacDecision{AbacDecision::Outcome::Deny, quoted("denied by ABAC policy ", p.id, ""), std::move(reason),
                        p.id};
  };
  // Points into policies_, which stays unchanged throughout this const call.
  const AbacPolicy* first_allow = nullptr;
  for (const AbacPolicy& p : policies_) {
    if (!applies(p, subject, resource, action, environment)) continue;
    if (strategy_ == CombiningStrategy::FirstApplicable) {
      std::string reason = quoted("policy ", p.id, p.effect == AbacEffect::Deny ? " matched with effect Deny"
                                                                                 : " matched with effect Allow");
      if (p.effect == AbacEffect::Deny) return denied_by(p, std::move(reason));
      return AbacDecision{AbacDecision::Outcome::Allow, {}, std::move(reason), p.id};
    }
    if (p.effect == AbacEffect::Deny) {
      return denied_by(p, quoted("deny override: policy ", p.id, " denied access"));
    }
    // An allow cannot end the loop under deny-override, because a later policy may still deny.
    // Only the first one is kept, to be named in the decision.
    if (first_allow == nullptr) first_allow = &p;
  }
  if (first_allow != nullptr) {
    return AbacDecision{AbacDecision::Outcome::Allow, {}, "allowed: no deny policies matched", first_allow->id};
  }
  // The outcome is NotApplicable, not Deny, and deny_message stays empty, so callers should rely
  // on is_allowed().
  return AbacDecision{AbacDecision::Outcome::NotApplicable, {}, "no applicable ABAC policy found, denied by default",
                      std::nullopt};
}

std::string abac_value_display(const core::Value& v) {
  std::string out;
  core::append_value_display(out, v, core::append_display_float);
  return out;
}

std::expected<AbacCondition, core::NodeError> parse_abac_condition(const core::Value& value) {
  const core::ValueMap* obj = value.as_object();
  if (obj == nullptr) {
    return std::unexpected(core::NodeError::invalid_input("condition", "Object", abac_value_display(value)));
  }
  const core::Value* attribute = obj->get("attribute");
  if (attribute == nullptr || !attribute->is_string()) {
    // A present attribute that is not a string is also reported as "missing".
    return std::unexpected(core::NodeError::invalid_input("condition.attribute", "String", "missing"));
  }
  const core::Value* op = obj->get("operator");
  if (op == nullptr || !op->is_string()) {
    return std::unexpected(core::NodeError::invalid_input("condition.operator", "valid operator string", "None"));
  }
  auto parsed = parse_abac_operator(*op->as_str());
  if (!parsed) {
    // The rejected name is quoted as Some("..."), which sets it apart from the None reported when
    // the operator is absent or not a string.
    return std::unexpected(core::NodeError::invalid_input("condition.operator", "valid operator string",
                                                          "Some(" + core::debug_str(*op->as_str()) + ")"));
  }
  // A missing value is not an error, because is_null and is_not_null never read it.
  const core::Value* v = obj->get("value");
  return AbacCondition{std::string(*attribute->as_str()), *parsed, v ? *v : core::Value()};
}

}  // namespace rudivir::enterprise
