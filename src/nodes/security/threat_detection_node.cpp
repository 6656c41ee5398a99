/*
 * Scores one request with the checks named in its inputs and turns the score into a level and a
 * recommended action. execute reads the request object and runs the checks in turn, and each hit
 * adds an indicator and its severity to a running sum. The address and text checks depend on the
 * request alone, while the rate check also writes to a process-wide record of request times, so
 * its result depends on earlier runs. That record is split into locked shards because several
 * threads may reach it at once.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/unicode_case.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

constexpr std::uint64_t kWindowMillis = 60'000;

constexpr std::array<std::string_view, 10> kRanges = {"0.",   "10.0.0.", "127.", "169.254.", "192.0.2.",
                                                      "198.51.100.", "203.0.113.", "224.", "240.", "255."};
struct Category {
  std::string_view name;
  double severity;
  std::string_view label;
  // Searched for in lowered text, so an upper-case letter would keep a pattern from matching. All
  // ten slots must be filled: an unfilled one is an empty view, which find reports at position 0
  // of any text, flagging every request.
  std::array<std::string_view, 10> patterns;
};
// Within a category the first pattern found is the one reported, so "<script>" stands before its
// own prefix "<script".
constexpr std::array<Category, 4> kCategories = {{
    {"sql_injection", 0.3, "SQL injection pattern detected: ",
     {"' or 1=1", "union select", "; drop table", "' --", "1' or '1'='1", "or 1=1--", "' or ''='", "'; exec",
      "1; select", "' union all select"}},
    {"xss", 0.3, "XSS pattern detected: ",
     {"<script>", "<script", "javascript:", "onerror=", "onload=", "<img src=x", "<svg onload", "eval(",
      "document.cookie", "alert("}},
    {"path_traversal", 0.25, "Path traversal pattern detected: ",
     {"../", "..\\", "/etc/passwd", "%2e%2e", "%2e%2e%2f", "....//", "..%252f", "/proc/self", "/var/log",
      "c:\\windows"}},
    {"command_injection", 0.3, "Command injection pattern detected: ",
     {"; ls", "| cat", "`whoami`", "$(", "&&", "|| ls", "; rm ", "| nc ", "; wget ", "; curl "}},
}};

// Recent request times per address, shared by every instance. An address whose newest
// time has left the window is dropped in a periodic sweep of its shard, so the record
// stays bounded by the addresses seen in the last minute.
class RequestRateRecord {
 public:
  // Adds now to the times of the address and returns how many lie in the window, this one
  // included, so the result is at least 1.
  std::size_t record(const std::string& address, std::uint64_t now) {
    // Early times give a cutoff of 0 because the unsigned subtraction would wrap. With now =
    // 100000 the cutoff is 40000: a time of 40000 still counts, 39999 does not.
    const std::uint64_t cutoff = now > kWindowMillis ? now - kWindowMillis : 0;
    Shard& shard = shards_[std::hash<std::string>{}(address) % shards_.size()];
    std::unique_lock guard(shard.lock);
    if (++shard.checks % kSweepEvery == 0) {
      // back() needs a non-empty deque. That holds because now is never below cutoff, so the
      // trimming further down cannot remove the time just pushed. Sweeping before the lookup also
      // means it never meets a newly made empty entry and never erases the one that times refers
      // to.
      std::erase_if(shard.times, [cutoff](const auto& entry) { return entry.second.back() < cutoff; });
    }
    std::deque<std::uint64_t>& times = shard.times[address];
    times.push_back(now);
    while (!times.empty() && times.front() < cutoff) times.pop_front();
    return times.size();
  }

 private:
  // Counted per shard, so a shard that is seldom used keeps its stale addresses until its own
  // 256th check.
  static constexpr std::uint64_t kSweepEvery = 256;
  struct Shard {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::deque<std::uint64_t>> times;
    std::uint64_t checks = 0;
  };
  std::array<Shard, 16> shards_;
};

// The local static is built once, on first use, even when several threads arrive together.
RequestRateRecord& request_rate_record() {
  static RequestRateRecord record;
  return record;
}

Value indicator(std::string_view category, std::string description, double severity) {
  return Value(core::ValueMap{{"category", Value(category)}, {"description", Value(description)},
                              {"severity", Value(severity)}});
}

// Falls back when the key is missing or its value is not a string; an empty string is returned as
// it is. The view owns nothing, so execute copies the text into its own strings.
std::string_view text_entry(const core::ValueMap& request, std::string_view key, std::string_view fallback) {
  const Value* value = request.get(key);
  return value != nullptr && value->as_string() ? value->as_string()->view() : fallback;
}

// Feeds both metadata and the constructor, so the two cannot list different inputs.
std::vector<core::ParamDef> threat_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("request_data", ParamType::Kind::Object,
                              "Request data with ip, path, method, headers, body", true));
  params.push_back(make_param("check_types", ParamType::array_of(ParamType::Kind::String),
                              "Checks to run: ip_reputation, attack_patterns, rate_analysis, geo_anomaly"));
  return params;
}

std::vector<core::ParamDef> threat_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("threat_level", ParamType::Kind::String, "Threat level: none, low, medium, high, critical"));
  params.push_back(make_param("score", ParamType::Kind::Float, "Threat score from 0.0 to 1.0"));
  params.push_back(make_param("indicators", ParamType::array_of(ParamType::Kind::Object), "Array of threat indicator objects"));
  params.push_back(make_param("recommended_action", ParamType::Kind::String,
                              "Recommended action: allow, monitor, challenge, block, ban"));
  return params;
}

}  // namespace

core::NodeMetadata ThreatDetectionNode::metadata() {
  return library_metadata(
      kTypeName, "Detect security threats in request data including SQLi, XSS, path traversal, and rate anomalies",
      "security", without_descriptions(threat_inputs()), without_descriptions(threat_outputs()),
      {"security", "threat", "detection", "waf"});
}

// A missing or non-integer rate_threshold gives 100.
std::expected<std::unique_ptr<core::Node>, NodeError> ThreatDetectionNode::create(core::ValueMap config) {
  const Value* given = config.get("rate_threshold");
  const std::uint64_t threshold =
      given != nullptr && given->as_integer() ? static_cast<std::uint64_t>(*given->as_integer()) : 100;
  return std::make_unique<ThreatDetectionNode>(threshold);
}

ThreatDetectionNode::ThreatDetectionNode(std::uint64_t rate_threshold)
    : LibraryNode(threat_inputs(), threat_outputs()), rate_threshold_(rate_threshold) {}

std::expected<core::ValueMap, NodeError> ThreatDetectionNode::execute(const core::ExecutionContext&,
                                                                      core::ValueMap inputs) const {
  const Value* given = inputs.get("request_data");
  if (given == nullptr || given->as_object() == nullptr) return std::unexpected(NodeError::missing_input("request_data"));
  const core::ValueMap& request = *given->as_object();
  const std::string ip(text_entry(request, "ip", "0.0.0.0"));

  std::vector<std::string_view> checks;
  // Without an array, all four checks run. An empty array runs none and ends as "none" and
  // "allow". Unknown names are ignored, and a repeated name runs again: ip_reputation listed twice
  // can add 0.4.
  if (const Value* types = inputs.get("check_types"); types != nullptr && types->as_array()) {
    for (const Value& item : *types->as_array()) {
      if (const core::SharedText* name = item.as_string()) checks.push_back(name->view());
    }
  } else {
    checks = {"ip_reputation", "attack_patterns", "rate_analysis", "geo_anomaly"};
  }

  core::ValueArray indicators;
  double score = 0;
  // Keeps the list and the sum in step: before clamping, score is the sum of the listed
  // severities.
  auto add = [&](std::string_view category, std::string description, double severity) {
    indicators.push_back(indicator(category, std::move(description), severity));
    score += severity;
  };
  for (std::string_view check : checks) {
    if (check == "ip_reputation") {
      for (std::string_view prefix : kRanges) {
        if (ip.starts_with(prefix)) {
          add("ip_reputation", "IP " + ip + " matches suspicious range " + std::string(prefix) + "*", 0.2);
          break;
        }
      }
    } else if (check == "geo_anomaly") {
      // Both prefixes are also in kRanges, so with the default checks such an address scores 0.2 +
      // 0.15 = 0.35, which is "medium".
      if (ip.starts_with("198.51.100.") || ip.starts_with("203.0.113.")) {
        add("geo_anomaly", "IP " + ip + " belongs to a documentation/test range", 0.15);
      }
    } else if (check == "attack_patterns") {
      // The spaces stop the end of one field and the start of the next from forming a pattern such
      // as "../".
      std::string text(text_entry(request, "path", ""));
      text += ' ';
      text += text_entry(request, "body", "");
      text += ' ';
      text += text_entry(request, "method", "GET");
      // If lowering fails, the text is searched in its original case.
      const std::string lowered = core::unicode_to_lower(text).value_or(text);
      for (const Category& category : kCategories) {
        for (std::string_view pattern : category.patterns) {
          if (lowered.find(pattern) != std::string::npos) {
            add(category.name, std::string(category.label) + std::string(pattern), category.severity);
            break;
          }
        }
      }
    } else if (check == "rate_analysis") {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
      const std::uint64_t now = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
      const std::size_t count = request_rate_record().record(ip, now);
      // The current request is in count, so a threshold of 100 is first exceeded by the 101st
      // request in the window.
      if (count > rate_threshold_) {
        add("rate_analysis",
            "High request rate from " + ip + ": " + std::to_string(count) + " req/min (threshold: " +
                std::to_string(rate_threshold_) + ")",
            0.25);
      }
    }
  }
  // The sum can pass 1: one hit in each of the four pattern categories gives 0.3 + 0.3 + 0.25 +
  // 0.3 = 1.15.
  score = std::clamp(score, 0.0, 1.0);
  // Tested from the top down with inclusive bounds, so a single 0.3 hit is already "medium". The
  // pairs all deduce to two const char pointers, which lets the branches share one type despite
  // literals of different lengths.
  const auto [level, action] = score >= 0.8   ? std::pair{"critical", "ban"}
                               : score >= 0.5 ? std::pair{"high", "block"}
                               : score >= 0.3 ? std::pair{"medium", "challenge"}
                               : score >= 0.1 ? std::pair{"low", "monitor"}
                                              : std::pair{"none", "allow"};
  core::ValueMap outputs;
  outputs.insert("threat_level", Value(level));
  outputs.insert("score", Value(score));
  outputs.insert("indicators", Value(std::move(indicators)));
  outputs.insert("recommended_action", Value(action));
  return outputs;
}

}  // namespace rudivir::nodes::security
