// The blueprint from which plans instantiate agents, and its JSON form: an object
// with the keys in field order ("max_lifetime", "max_children" and "max_depth" only
// when present, the two context-key lists and "metadata" only when not empty), or
// the positional array of the twelve values, the first six required.
//
// "max_lifetime" is a number of seconds (written in the shortest form, 3600.0 for
// an hour), read to the nearest nanosecond.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/json_text.h"
#include "core/record.h"
#include "trust_directory/envelope.h"

namespace rudivir::morvel {

struct AgentSpec {
  std::string spec_id;
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<std::string> tool_ids;
  trust_directory::ConstraintEnvelope envelope;
  std::optional<core::Duration> max_lifetime;
  std::optional<std::uint64_t> max_children;
  std::optional<std::uint64_t> max_depth;
  std::vector<std::string> required_context_keys;
  std::vector<std::string> produced_context_keys;
  // Orchestration metadata: "model" overrides the built agent's model, "role_address"
  // scopes a governed agent's governance.
  std::map<std::string, core::JsonText, std::less<>> metadata;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

std::string to_json(const AgentSpec& spec);
std::expected<AgentSpec, core::JsonError> agent_spec_from_json(std::string_view text);

// Counts of the plan records ("expected usize" in their errors).
struct UsizeCodec {
  static core::JsonResult read(core::JsonReader& r, std::uint64_t& out);
  static void write(core::JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

// A duration as a JSON number of seconds: "duration seconds must be finite,
// non-negative and representable as a Duration (got -1)" for a number out of range,
// "invalid type: ..., expected f64" for another kind.
struct SecondsCodec {
  static core::JsonResult read(core::JsonReader& r, core::Duration& out);
  static void write(core::JsonWriter& w, const core::Duration& d);
};

}  // namespace rudivir::morvel

template <>
struct rudivir::core::JsonCodec<rudivir::morvel::AgentSpec> {
  static JsonResult read(JsonReader& r, rudivir::morvel::AgentSpec& out);
  static void write(JsonWriter& w, const rudivir::morvel::AgentSpec& v);
};
