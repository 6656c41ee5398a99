/*
 * Judges a batch of records against a retention policy and shapes the verdicts for one of three
 * operations. run_retention checks the inputs, wraps the optional policy in a Policy, reads the
 * clock once and gives every object record a Verdict; evaluate, enforce and report then differ
 * only in how they count and list those verdicts. Policy and the judged list hold plain pointers
 * into the inputs, so the inputs must outlive both. Time arithmetic saturates instead of
 * overflowing, which keeps extreme timestamps and periods comparable.
 */
#include "nodes/enterprise/data_retention_node.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_support.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

constexpr std::int64_t kDefaultRetentionDays = 365;
constexpr std::int64_t kSecondsPerDay = 86400;

// Used by both metadata() and the constructor, so the registered parameters and the node's own
// come from one list.
std::vector<core::ParamDef> input_list() {
  return {
      make_param("operation", PT::String, "Operation: evaluate, enforce, or report", true),
      make_param("records", core::ParamType::array_of(PT::Object), "Records with created_at timestamp", true),
      make_param("policy", PT::Object, "Policy with retention_days, categories, exemptions"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("result", PT::Object, "Operation result details"),
      make_param("expired_count", PT::Integer, "Number of expired records"),
      make_param("retained_count", PT::Integer, "Number of retained records"),
      make_param("report", PT::Object, "Per-category retention breakdown"),
  };
}

// Exempt is kept apart from Retained here, but all three operations count it as retained: they
// test only for Expired.
enum class Verdict { Exempt, Expired, Retained };

// Multiplies, pinning an overflow to the limit on the side of the true product's sign. A period of
// INT64_MAX days times 86400 becomes INT64_MAX seconds, which no age can exceed, so such a record
// is never expired.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // A subtraction overflows only when the operands differ in sign, so the sign of b alone tells
    // the direction: taking away a negative b runs past the maximum, taking away a positive one
    // past the minimum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Integer as it is; a Float cut toward zero and clamped (NaN 0); anything else 0.
std::int64_t created_secs(const ValueMap& record) {
  const Value* value = record.get("created_at");
  if (value == nullptr) return 0;
  if (value->is_integer()) return value->integer_unchecked();
  if (auto f = value->as_float()) {
    double d = std::trunc(*f);
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, one past the largest int64, so the test must be
    // >= for the cast below to stay in range.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// A read-only view of the policy input. It borrows the map, and a null pointer stands for no
// policy: the default period and no exemptions.
class Policy {
 public:
  explicit Policy(const ValueMap* policy) : policy_(policy) {}

  // Picks the period in days: the record's category entry first, then the policy's retention_days,
  // then 365. With categories {logs: 30} and retention_days 90, a "logs" record gets 30 and one of
  // another category 90. A value that is not an Integer is passed over for the next choice, not
  // reported.
  std::int64_t retention_days(const ValueMap& record) const {
    if (policy_ == nullptr) return kDefaultRetentionDays;
    auto category = edge::optional_string_input(record, "category");
    const Value* categories = policy_->get("categories");
    if (category && categories != nullptr && categories->is_object()) {
      const Value* days = categories->as_object()->get(*category);
      if (days != nullptr && days->is_integer()) return days->integer_unchecked();
    }
    const Value* days = policy_->get("retention_days");
    return days != nullptr && days->is_integer() ? days->integer_unchecked() : kDefaultRetentionDays;
  }

  bool exempt(const ValueMap& record) const {
    if (policy_ == nullptr) return false;
    auto id = edge::optional_string_input(record, "id");
    const Value* exemptions = policy_->get("exemptions");
    if (!id || exemptions == nullptr || !exemptions->is_array()) return false;
    for (const Value& element : exemptions->array_unchecked()) {
      // id holds a text here, so an element that is not a String yields an empty optional and
      // cannot match.
      if (element.as_str() == id) return true;
    }
    return false;
  }

  // Exemption is settled first, so an exempt id is kept whatever its age. The comparison is
  // strict: at 365 days the limit is 31536000 seconds, a record of exactly that age is retained
  // and one second more expires it. A missing created_at counts as 0, making the age the whole
  // time since the epoch; a created_at in the future gives a negative age, retained under any
  // period of zero or more days.
  Verdict judge(const ValueMap& record, std::int64_t now) const {
    if (exempt(record)) return Verdict::Exempt;
    std::int64_t age = saturating_sub(now, created_secs(record));
    return age > saturating_mul(retention_days(record), kSecondsPerDay) ? Verdict::Expired : Verdict::Retained;
  }

 private:
  const ValueMap* policy_;
};

ValueMap outputs(ValueMap result, std::size_t expired, std::size_t retained, ValueMap report) {
  ValueMap out;
  out.insert("result", Value(std::move(result)));
  out.insert("expired_count", Value(static_cast<std::int64_t>(expired)));
  out.insert("retained_count", Value(static_cast<std::int64_t>(retained)));
  out.insert("report", Value(std::move(report)));
  return out;
}

}  // namespace

core::NodeMetadata DataRetentionPolicyNode::metadata() {
  return enterprise_metadata(kTypeName, "Evaluate, enforce, and report on data retention policies for compliance",
                             input_list(), output_list(), {"enterprise", "retention", "compliance", "data"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DataRetentionPolicyNode::create(ValueMap) {
  return std::make_unique<DataRetentionPolicyNode>();
}

DataRetentionPolicyNode::DataRetentionPolicyNode() : LibraryNode(input_list(), output_list()) {}

std::expected<ValueMap, NodeError> run_retention(const ValueMap& inputs, std::uint64_t (*clock)()) {
  auto operation = edge::require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const Value* records_input = inputs.get("records");
  if (records_input == nullptr || !records_input->is_array()) {
    return std::unexpected(NodeError::missing_input("records"));
  }
  const Value* policy_input = inputs.get("policy");
  const Policy policy(policy_input != nullptr ? policy_input->as_object() : nullptr);
  const std::uint64_t now_secs = clock();
  // The clock is unsigned and ages are signed, so a reading above the int64 maximum is clamped
  // before the cast.
  const std::int64_t now = now_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(now_secs);

  // Verdicts are paired with pointers to the records in the inputs, not copies. Elements that are
  // not objects are skipped and so appear in no count or total.
  std::vector<std::pair<const ValueMap*, Verdict>> judged;
  for (const Value& element : records_input->array_unchecked()) {
    if (const ValueMap* record = element.as_object()) judged.emplace_back(record, policy.judge(*record, now));
  }

  if (*operation == "evaluate") {
    std::vector<std::string> expired, retained;
    for (const auto& [record, verdict] : judged) {
      // A record without an id is still listed, as "unknown", so that text can occur several times
      // and the list lengths match the counts.
      std::string id(edge::optional_string_input(*record, "id").value_or("unknown"));
      (verdict == Verdict::Expired ? expired : retained).push_back(std::move(id));
    }
    ValueMap result;
    result.insert("expired_ids", edge::string_array(expired));
    result.insert("retained_ids", edge::string_array(retained));
    std::size_t expired_count = expired.size(), retained_count = retained.size();
    return outputs(std::move(result), expired_count, retained_count, ValueMap());
  }
  if (*operation == "enforce") {
    // ids_to_delete can name only records that have an id, and expired_count is the length of that
    // list.
    std::vector<std::string> to_delete;
    std::size_t retained = 0;
    for (const auto& [record, verdict] : judged) {
      if (verdict != Verdict::Expired) {
        ++retained;
      } else if (auto id = edge::optional_string_input(*record, "id")) {
        to_delete.emplace_back(*id);
      }
    }
    ValueMap result;
    result.insert("action", Value("enforce"));
    result.insert("ids_to_delete", edge::string_array(to_delete));
    result.insert("timestamp", Value(now));
    std::size_t expired = to_delete.size();
    return outputs(std::move(result), expired, retained, ValueMap());
  }
  if (*operation == "report") {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> categories;
    std::int64_t total_expired = 0, total_retained = 0;
    for (const auto& [record, verdict] : judged) {
      std::string category(edge::optional_string_input(*record, "category").value_or("uncategorized"));
      // The first lookup of a category creates its pair as 0, 0; first counts expired records and
      // second the retained ones, exempt included.
      auto& counts = categories[category];
      if (verdict == Verdict::Expired) {
        ++counts.first;
        ++total_expired;
      } else {
        ++counts.second;
        ++total_retained;
      }
    }
    ValueMap by_category;
    for (const auto& [name, counts] : categories) {
      ValueMap entry;
      entry.insert("expired", Value(counts.first));
      entry.insert("retained", Value(counts.second));
      by_category.insert(name, Value(std::move(entry)));
    }
    const std::int64_t total = total_expired + total_retained;
    ValueMap report;
    report.insert("categories", Value(std::move(by_category)));
    report.insert("total_records", Value(total));
    report.insert("total_expired", Value(total_expired));
    report.insert("total_retained", Value(total_retained));
    // The retained share of the judged records: 3 retained out of 4 give 0.75. No records count as
    // fully compliant, 1.0, which also avoids dividing zero by zero.
    report.insert("compliance_rate",
                  Value(total == 0 ? 1.0 : static_cast<double>(total_retained) / static_cast<double>(total)));
    ValueMap result;
    result.insert("action", Value("report"));
    return outputs(std::move(result), static_cast<std::size_t>(total_expired), static_cast<std::size_t>(total_retained),
                   std::move(report));
  }
  return std::unexpected(edge::unknown_operation(*operation, "evaluate, enforce, or report"));
}

std::expected<ValueMap, NodeError> DataRetentionPolicyNode::execute(const core::ExecutionContext&,
                                                                    ValueMap inputs) const {
  return run_retention(inputs, enterprise_now_secs);
}

}  // namespace rudivir::nodes::enterprise
