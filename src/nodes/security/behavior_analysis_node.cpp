/*
 * Scores one session for unusual behaviour using fixed rules with fixed weights. execute counts
 * the session's actions and distinct addresses, takes its limits from the baseline or from
 * defaults, and then applies five rules. A rule that fires records its text and weight together
 * through the add lambda, so the anomaly list and the score stay in step. The clamped score is
 * finally compared with the threshold chosen when the node was created. Session fields that are
 * missing or of the wrong type count as absent and raise no error.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Compared with the whole action text, unlike the markers below, which may occur anywhere in it.
constexpr std::array<std::string_view, 8> kAdminActions = {"drop_table",     "delete_user",    "modify_role",
                                                           "export_data",    "create_admin",   "reset_password",
                                                           "view_audit_log", "modify_permissions"};
// "export_data" contains "export" and is also in the list above, so it raises both the admin and
// the data access count.
constexpr std::array<std::string_view, 4> kDataMarkers = {"export", "download", "bulk_read", "list_all"};

// Shortest text that reads back as the same double; whole values have no fraction.
std::string figure(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer has room to spare.
  // to_chars adds no terminator, which is why the string is built from the end pointer.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// map may be null, which stands for no baseline. When as_float yields nothing, an integer is
// accepted only if integers_too is set; otherwise the fallback applies without an error.
double float_or(const core::ValueMap* map, std::string_view key, double fallback, bool integers_too) {
  if (map == nullptr) return fallback;
  const Value* value = map->get(key);
  if (value == nullptr) return fallback;
  if (auto f = value->as_float()) return *f;
  if (integers_too) {
    if (auto i = value->as_integer()) return static_cast<double>(*i);
  }
  return fallback;
}

std::vector<core::ParamDef> behavior_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("session_data", ParamType::Kind::Object,
                              "Session with user_id, actions, timestamps, ip_addresses", true));
  params.push_back(make_param("baseline", ParamType::Kind::Object, "Normal behavior patterns for comparison"));
  return params;
}

std::vector<core::ParamDef> behavior_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("risk_score", ParamType::Kind::Float, "Risk score from 0.0 to 1.0"));
  params.push_back(make_param("anomalies", ParamType::array_of(ParamType::Kind::String), "Array of anomaly descriptions"));
  params.push_back(make_param("behavior_profile", ParamType::Kind::Object, "Summary statistics of session behavior"));
  params.push_back(make_param("is_anomalous", ParamType::Kind::Boolean, "Whether risk score exceeds anomaly threshold"));
  return params;
}

}  // namespace

core::NodeMetadata BehaviorAnalysisNode::metadata() {
  return library_metadata(
      kTypeName, "Analyze user session behavior for anomalies including frequency, IP, timing, and action patterns",
      "security", without_descriptions(behavior_inputs()), without_descriptions(behavior_outputs()),
      {"security", "behavior", "anomaly", "analysis"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> BehaviorAnalysisNode::create(core::ValueMap config) {
  const Value* given = config.get("anomaly_threshold");
  // Anything as_float cannot read gives 0.6, and the range is not checked. Since the score never
  // exceeds 1 and must be strictly greater, a threshold of 1 or more means that is_anomalous is
  // never true.
  const double threshold = given != nullptr && given->as_float() ? *given->as_float() : 0.6;
  return std::make_unique<BehaviorAnalysisNode>(threshold);
}

BehaviorAnalysisNode::BehaviorAnalysisNode(double anomaly_threshold)
    : LibraryNode(behavior_inputs(), behavior_outputs()), anomaly_threshold_(anomaly_threshold) {}

std::expected<core::ValueMap, NodeError> BehaviorAnalysisNode::execute(const core::ExecutionContext&,
                                                                       core::ValueMap inputs) const {
  const Value* given = inputs.get("session_data");
  // A value that is not an object is reported the same way as a missing one.
  if (given == nullptr || given->as_object() == nullptr) return std::unexpected(NodeError::missing_input("session_data"));
  const core::ValueMap& session = *given->as_object();
  const Value* baseline_value = inputs.get("baseline");
  // A baseline that is not an object counts as none, which also switches off the hours rule below.
  const core::ValueMap* baseline = baseline_value != nullptr ? baseline_value->as_object() : nullptr;

  auto text = [&session](std::string_view key, std::string_view fallback) {
    const Value* v = session.get(key);
    return std::string(v != nullptr && v->as_string() ? v->as_string()->view() : fallback);
  };
  auto array = [&session](std::string_view key) -> const core::ValueArray* {
    const Value* v = session.get(key);
    return v != nullptr ? v->as_array() : nullptr;
  };
  const std::string user_id = text("user_id", "unknown");
  const std::string role = text("role", "user");

  std::int64_t total = 0, admin = 0, data_access = 0;
  if (const core::ValueArray* actions = array("actions")) {
    for (const Value& item : *actions) {
      const core::SharedText* action = item.as_string();
      // Entries that are not text are left out of every count, including the total.
      if (action == nullptr) continue;
      ++total;
      const std::string_view a = action->view();
      if (std::find(kAdminActions.begin(), kAdminActions.end(), a) != kAdminActions.end()) ++admin;
      if (std::any_of(kDataMarkers.begin(), kDataMarkers.end(), [a](std::string_view m) { return a.find(m) != std::string_view::npos; })) {
        ++data_access;
      }
    }
  }
  // Repeated addresses collapse into one entry. The views borrow text held by inputs, so inputs
  // must stay untouched while the set is in use.
  std::set<std::string_view> addresses;
  if (const core::ValueArray* ips = array("ip_addresses")) {
    for (const Value& item : *ips) {
      if (const core::SharedText* ip = item.as_string()) addresses.insert(ip->view());
    }
  }

  // The two averages take only what as_float reads, while the hours accept integers as well.
  const double avg_actions = float_or(baseline, "avg_actions", 20, false);
  const double avg_data = float_or(baseline, "avg_data_access", 5, false);
  const double hour_start = float_or(baseline, "normal_hour_start", 8, true);
  const double hour_end = float_or(baseline, "normal_hour_end", 20, true);

  std::vector<std::string> anomalies;
  double score = 0;
  auto add = [&](std::string finding, double weight) {
    anomalies.push_back(std::move(finding));
    score += weight;
  };
  // Strictly more than twice the average: with the default of 20, 40 actions pass and 41 fire the
  // rule.
  if (static_cast<double>(total) > 2 * avg_actions) {
    add("High action frequency: " + std::to_string(total) + " actions (baseline avg: " + figure(avg_actions) + ")", 0.2);
  }
  if (addresses.size() >= 2) {
    add("Multiple IPs in session: " + std::to_string(addresses.size()) + " unique IPs detected for user " + user_id, 0.25);
  }
  // The hours rule needs a baseline object, but that object may omit the hours, in which case 8
  // and 20 apply.
  if (baseline != nullptr) {
    if (const core::ValueArray* times = array("timestamps")) {
      for (const Value& item : *times) {
        double seconds = 0;
        if (auto i = item.as_integer()) {
          seconds = static_cast<double>(*i);
        } else if (auto f = item.as_float()) {
          seconds = *f;
        } else {
          continue;
        }
        // Saturating conversion: negative (and NaN) give 0, beyond the range the maximum.
        const std::uint64_t whole = !(seconds > 0)                 ? 0
                                    : seconds >= 18446744073709551616.0 ? UINT64_MAX
                                                                        : static_cast<std::uint64_t>(seconds);
        // Drops whole days, then converts the rest to hours: 90,000 seconds leave 3,600, which is
        // hour 1. For Unix timestamps this is the hour in UTC.
        const std::uint64_t hour = whole % 86400 / 3600;
        // The start hour is inside the window and the end hour outside it: with 8 and 20, hour 8
        // is normal and hour 20 is not. The start must be below the end, since otherwise every
        // hour counts as outside.
        if (static_cast<double>(hour) < hour_start || static_cast<double>(hour) >= hour_end) {
          add("Activity outside normal hours (hour " + std::to_string(hour) + ", normal: " + figure(hour_start) + "-" +
                  figure(hour_end) + ")",
              0.15);
          // One finding is enough; going on would add 0.15 again for each further timestamp
          // outside the window.
          break;
        }
      }
    }
  }
  // A session without a role was given "user" above, so its admin actions count against it.
  if (admin >= 1 && role != "admin" && role != "superadmin") {
    add("Non-admin user (" + role + ") performed " + std::to_string(admin) + " admin action(s)", 0.3);
  }
  // With the default average of 5, the rule fires from 11 data operations on.
  if (static_cast<double>(data_access) > 2 * avg_data) {
    add("High data access volume: " + std::to_string(data_access) + " data operations (baseline avg: " + figure(avg_data) + ")", 0.2);
  }
  // All five rules together add up to 1.1, so the upper bound does take effect.
  score = std::clamp(score, 0.0, 1.0);

  core::ValueMap profile{{"user_id", Value(user_id)},
                         {"total_actions", Value(total)},
                         {"unique_ips", Value(static_cast<std::int64_t>(addresses.size()))},
                         {"admin_actions", Value(admin)},
                         {"data_access_actions", Value(data_access)},
                         {"anomaly_count", Value(static_cast<std::int64_t>(anomalies.size()))}};
  core::ValueMap outputs;
  outputs.insert("risk_score", Value(score));
  outputs.insert("anomalies", notes_value(anomalies));
  outputs.insert("behavior_profile", Value(std::move(profile)));
  // Two findings of 0.25 and 0.3 give 0.55 and stay under the default threshold of 0.6; an hours
  // finding on top gives 0.7 and exceeds it.
  outputs.insert("is_anomalous", Value(score > anomaly_threshold_));
  return outputs;
}

}  // namespace rudivir::nodes::security
