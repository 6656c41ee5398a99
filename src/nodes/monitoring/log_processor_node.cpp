/*
 * Turns an array of raw log lines into structured entries, tallies their levels, filters them and
 * gathers chosen fields. execute hands each string to parse_line, which picks a JSON, syslog or
 * access-log parser by format name; a line its parser rejects is dropped without an error. Levels
 * are counted before passes applies the filters, so the error and warning counts also cover
 * entries that are filtered out. The supplied format, filters and field names are held as views or
 * pointers into the inputs map, so that map must stay unmoved until execute returns.
 */
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/json.h"
#include "core/unicode_case.h"
#include "nodes/monitoring/monitoring_nodes.h"
#include "nodes/transform/filter_expression.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// The process group is lazy so that a bracketed pid lands in its own group: "Jan 5 10:00:00 web1
// sshd[42]: Accepted" gives process "sshd" and pid "42", where a greedy group would take
// "sshd[42]" whole. Without a pid the process ends at the first colon that fits.
constexpr std::string_view kSyslogPattern = R"re(^(\w+\s+\d+\s+[\d:]+)\s+(\S+)\s+(\S+?)(?:\[(\d+)\])?\s*:\s*(.*))re";
// There is no end anchor, so text after the byte count, such as a referrer and user agent, is
// ignored. The second word of the line is matched but not captured.
constexpr std::string_view kAccessLogPattern = R"re(^(\S+) \S+ (\S+) \[([^\]]+)\] "(\S+) (\S+) (\S+)" (\d+) (\d+|-))re";

// With own set, the list is the node's full one, with descriptions; without it, the list is the
// shorter one for metadata, which leaves out fields_to_extract.
std::vector<core::ParamDef> log_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("log_lines", ParamType::array_of(ParamType::Kind::String),
                              own ? "Array of raw log line strings" : "", true));
  params.push_back(make_param("format", ParamType::Kind::String,
                              own ? "Log format: json, nginx, apache, syslog, custom (default: json)" : ""));
  params.push_back(make_param("filters", ParamType::array_of(ParamType::Kind::Object),
                              own ? "Filter conditions: [{field, operator, value}]" : ""));
  if (own) {
    params.push_back(make_param("fields_to_extract", ParamType::array_of(ParamType::Kind::String),
                                "Field names to extract from parsed entries"));
  }
  return params;
}

std::vector<core::ParamDef> log_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("parsed_entries", ParamType::array_of(ParamType::Kind::Object),
                              own ? "Parsed and filtered log entries" : ""));
  params.push_back(make_param("error_count", ParamType::Kind::Integer, own ? "Number of entries at error level" : ""));
  params.push_back(make_param("warning_count", ParamType::Kind::Integer, own ? "Number of entries at warning level" : ""));
  params.push_back(make_param("matched_count", ParamType::Kind::Integer, own ? "Number of entries matching filters" : ""));
  // Like fields_to_extract, this output is listed only on the node itself and not in the metadata.
  if (own) params.push_back(make_param("extracted_fields", ParamType::Kind::Object, "Aggregated extracted field values"));
  return params;
}

// Accepts only text that is a number from end to end: "12x" stops early, an empty view has no
// digits and a value beyond 64 bits reports a range error, and all three give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<ValueMap> parse_json_line(std::string_view line) {
  auto document = core::read_json_value(line);
  // Malformed JSON and valid JSON that is not an object, such as a bare number or an array, both
  // reject the line.
  if (!document || !document->is_object()) return std::nullopt;
  ValueMap entry;
  for (const auto& [key, value] : document->object_unchecked()) {
    // Nested values are stored as their JSON text, so an entry stays one level deep and the string
    // operators in passes can search inside them: {"ctx":{"id":7}} yields a string under "ctx".
    if (value.is_array() || value.is_object()) {
      entry.insert(key, Value(core::to_json(value)));
    } else {
      entry.insert(key, value);
    }
  }
  return entry;
}

// The two line patterns compile once per process; the held pointer outlives any
// eviction from the shared cache.
const re2::RE2* syslog_pattern() {
  static const std::shared_ptr<const re2::RE2> held = [] {
    auto compiled = cached_unicode_pattern(kSyslogPattern);
    // A pattern that does not compile is held as null for the life of the process, and
    // match_groups then rejects each line of that format.
    return compiled ? *compiled : nullptr;
  }();
  return held.get();
}

const re2::RE2* access_log_pattern() {
  static const std::shared_ptr<const re2::RE2> held = [] {
    auto compiled = cached_unicode_pattern(kAccessLogPattern);
    return compiled ? *compiled : nullptr;
  }();
  return held.get();
}

// Group texts of a match (an unmatched group has a null data pointer).
template <std::size_t N>
bool match_groups(const re2::RE2* re, std::string_view line, std::array<std::string_view, N>& out) {
  if (re == nullptr) return false;
  std::array<re2::StringPiece, N> groups;
  // The leading ^ in the patterns ties the match to the start of the line, even though the call
  // itself is unanchored. Group 0 is the whole match, so N is one more than the number of capture
  // groups: 6 for syslog, 9 for access logs. The resulting views point into line and are valid
  // only as long as it is.
  if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, groups.data(),
                 static_cast<int>(N))) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = std::string_view(groups[i].data(), groups[i].size());
  return true;
}

std::optional<ValueMap> parse_syslog_line(std::string_view line) {
  std::array<std::string_view, 6> groups;
  if (!match_groups(syslog_pattern(), line, groups)) return std::nullopt;
  ValueMap entry;
  entry.insert("timestamp", Value(groups[1]));
  entry.insert("hostname", Value(groups[2]));
  entry.insert("process", Value(groups[3]));
  // The null data pointer tells a line without "[pid]" from one that has it. A pid too large for
  // 64 bits is left out as well, and the rest of the entry is kept.
  if (groups[4].data() != nullptr) {
    if (auto pid = parse_i64(groups[4])) entry.insert("pid", Value(*pid));
  }
  entry.insert("message", Value(groups[5]));
  // The pattern captures no severity, so each syslog entry gets the same level and adds nothing to
  // the error or warning counts.
  entry.insert("level", Value("info"));
  return entry;
}

std::optional<ValueMap> parse_access_line(std::string_view line) {
  std::array<std::string_view, 9> groups;
  if (!match_groups(access_log_pattern(), line, groups)) return std::nullopt;
  ValueMap entry;
  entry.insert("remote_addr", Value(groups[1]));
  entry.insert("remote_user", Value(groups[2]));
  entry.insert("timestamp", Value(groups[3]));
  entry.insert("method", Value(groups[4]));
  entry.insert("path", Value(groups[5]));
  entry.insert("protocol", Value(groups[6]));
  // The level follows the status code: 503 is an error, 404 a warning, 200 is info. Digits that
  // overflow 64 bits are kept as text, and the entry then has no level.
  if (auto status = parse_i64(groups[7])) {
    entry.insert("status", Value(*status));
    entry.insert("level", Value(*status > 499 ? "error" : *status > 399 ? "warning" : "info"));
  } else {
    entry.insert("status", Value(groups[7]));
  }
  // A dash stands for no byte count, so the key is left out, and a filter on body_bytes_sent then
  // rejects the entry.
  if (groups[8] != "-") {
    if (auto bytes = parse_i64(groups[8])) entry.insert("body_bytes_sent", Value(*bytes));
  }
  return entry;
}

std::optional<ValueMap> parse_line(std::string_view format, std::string_view line) {
  if (format == "json") return parse_json_line(line);
  if (format == "syslog") return parse_syslog_line(line);
  if (format == "apache" || format == "nginx") return parse_access_line(line);
  // Any other name, "custom" included, accepts the whole line under "raw". The comparison is
  // case-sensitive, so "JSON" ends up here too.
  return ValueMap{{"raw", Value(line)}};
}

// Tests one entry against one filter. A filter without a string "field" or without a "value" is
// ignored, meaning it passes everything; a complete one fails when the entry lacks the field,
// whatever the operator.
bool passes(const ValueMap& entry, const ValueMap& filter) {
  const Value* field = filter.get("field");
  const Value* expected = filter.get("value");
  if (field == nullptr || !field->is_string() || expected == nullptr) return true;
  const Value* op_value = filter.get("operator");
  const std::string_view op = op_value != nullptr && op_value->is_string() ? op_value->string_unchecked().view() : "eq";
  const Value* actual = entry.get(field->string_unchecked().view());
  if (actual == nullptr) return false;
  const Value& e = *actual;
  const Value& v = *expected;
  // Operands must be of the same kind, with no conversion between them: the integer 5 does not
  // equal the string "5". Kinds other than integer and string do not compare equal here.
  if (op == "eq") {
    if (e.is_integer() && v.is_integer()) return e.integer_unchecked() == v.integer_unchecked();
    if (e.is_string() && v.is_string()) return e.string_unchecked().view() == v.string_unchecked().view();
    return false;
  }
  if (op == "gt" || op == "lt") {
    const bool greater = op == "gt";
    if (e.is_integer() && v.is_integer()) {
      return greater ? e.integer_unchecked() > v.integer_unchecked() : e.integer_unchecked() < v.integer_unchecked();
    }
    // Two integers or two floats can be ordered; an integer against a float gives false, as do
    // strings.
    if (e.is_float() && v.is_float()) {
      return greater ? e.float_unchecked() > v.float_unchecked() : e.float_unchecked() < v.float_unchecked();
    }
    return false;
  }
  if (op == "contains") {
    return e.is_string() && v.is_string() &&
           e.string_unchecked().view().find(v.string_unchecked().view()) != std::string_view::npos;
  }
  if (op == "regex") {
    if (!e.is_string() || !v.is_string()) return false;
    const std::string_view text = e.string_unchecked().view();
    // Held for the match: the shared cache may drop the entry meanwhile.
    const auto re = cached_unicode_pattern(v.string_unchecked().view());
    // The pattern may match anywhere in the text. One that does not compile rejects the entry
    // instead of failing the run.
    return re && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), **re);
  }
  // An unrecognised operator lets the entry through, provided the field exists.
  return true;
}

}  // namespace

core::NodeMetadata LogProcessorNode::metadata() {
  return library_metadata(kTypeName, "Parse and filter structured log entries (JSON, nginx, Apache, syslog)", "monitoring",
                          metadata_params(log_inputs(false)), metadata_params(log_outputs(false)), {"monitoring", "logging", "parsing"});
}

LogProcessorNode::LogProcessorNode() : StatelessNode(log_inputs(true), log_outputs(true)) {}

std::expected<ValueMap, NodeError> LogProcessorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                             ValueMap inputs) const {
  const Value* lines = inputs.get("log_lines");
  // This is the only input that can fail the run; other inputs of the wrong kind fall back to
  // their defaults or are skipped.
  if (lines == nullptr || !lines->is_array()) return std::unexpected(NodeError::missing_input("log_lines"));
  std::string_view format = "json";
  if (const Value* f = inputs.get("format"); f != nullptr && f->is_string()) format = f->string_unchecked().view();
  std::vector<const ValueMap*> filters;
  if (const Value* f = inputs.get("filters"); f != nullptr && f->is_array()) {
    for (const Value& item : f->array_unchecked()) {
      if (item.is_object()) filters.push_back(&item.object_unchecked());
    }
  }
  std::vector<std::string_view> extract;
  if (const Value* f = inputs.get("fields_to_extract"); f != nullptr && f->is_array()) {
    for (const Value& item : f->array_unchecked()) {
      if (item.is_string()) extract.push_back(item.string_unchecked().view());
    }
  }

  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  core::ValueArray kept;
  std::map<std::string_view, core::ValueArray> extracted;
  for (const Value& item : lines->array_unchecked()) {
    if (!item.is_string()) continue;
    std::optional<ValueMap> entry = parse_line(format, item.string_unchecked().view());
    if (!entry) continue;
    // The later keys are tried only when the earlier ones are absent. An entry with a numeric
    // "level" and a string "severity" is therefore not counted.
    const Value* level = entry->get("level");
    if (level == nullptr) level = entry->get("severity");
    if (level == nullptr) level = entry->get("log_level");
    if (level != nullptr && level->is_string()) {
      const std::string_view raw = level->string_unchecked().view();
      // If lowercasing fails, the level is compared as written.
      const std::string lower = core::unicode_to_lower(raw).value_or(std::string(raw));
      if (lower == "warn" || lower == "warning") ++warnings;
      if (lower == "error" || lower == "fatal" || lower == "critical") ++errors;
    }
    bool keep = true;
    for (const ValueMap* filter : filters) {
      if (!passes(*entry, *filter)) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    for (std::string_view name : extract) {
      // Fields are read before the entry is moved into kept. A name found in no kept entry gets no
      // key in the output, and a name requested twice collects each value twice.
      if (const Value* value = entry->get(name)) extracted[name].push_back(*value);
    }
    kept.emplace_back(std::move(*entry));
  }

  ValueMap extracted_fields;
  for (auto& [name, values] : extracted) extracted_fields.insert(name, Value(std::move(values)));
  // The size has to be taken before kept is moved into the outputs.
  const auto matched = static_cast<std::int64_t>(kept.size());
  ValueMap outputs;
  outputs.insert("parsed_entries", Value(std::move(kept)));
  outputs.insert("error_count", Value(errors));
  outputs.insert("warning_count", Value(warnings));
  outputs.insert("matched_count", Value(matched));
  outputs.insert("extracted_fields", Value(std::move(extracted_fields)));
  return outputs;
}

}  // namespace rudivir::nodes
