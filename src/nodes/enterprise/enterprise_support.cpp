/*
 * Holds the helpers the enterprise nodes build on: their metadata shape, clock, identifiers, input
 * readers and JSON text, along with the pair key and audit id parsing declared beside the stores.
 * Failures to draw an identifier travel back as a NodeError, while unusable input texts simply
 * become an empty result.
 */
#include "nodes/enterprise/enterprise_support.h"

#include "nodes/enterprise/enterprise_stores.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "core/json_canonical.h"
#include "core/log.h"
#include "core/uuid.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

namespace {

// Works on a copy, so the caller's list keeps its texts. Default values are dropped together with
// the descriptions.
std::vector<core::ParamDef> without_descriptions(const std::vector<core::ParamDef>& params) {
  std::vector<core::ParamDef> out = params;
  for (core::ParamDef& def : out) {
    def.description.reset();
    def.default_value.reset();
  }
  return out;
}

}  // namespace

core::NodeMetadata enterprise_metadata(std::string_view type_name, std::string_view description,
                                       const std::vector<core::ParamDef>& inputs,
                                       const std::vector<core::ParamDef>& outputs,
                                       std::initializer_list<std::string_view> tags) {
  return library_metadata(type_name, description, kEnterpriseCategory, without_descriptions(inputs),
                          without_descriptions(outputs), tags);
}

std::uint64_t enterprise_secs_from_nanos(std::int64_t nanos_since_epoch) {
  // Must come before the cast, which would turn a small negative reading into a huge unsigned one.
  if (nanos_since_epoch < 0) {
    std::string error = "clock reads " + std::to_string(nanos_since_epoch) + " ns since the epoch";
    core::log_event(core::LogLevel::Warn, kEnterpriseLogTarget,
                    "system clock before Unix epoch: " + error + ", falling back to 0");
    return 0;
  }
  // Division drops the fraction: 1999999999 ns read as 1 second.
  return static_cast<std::uint64_t>(nanos_since_epoch / 1'000'000'000);
}

std::uint64_t enterprise_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return enterprise_secs_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::expected<core::Uuid, core::NodeError> fresh_uuid() {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) {
    return std::unexpected(
        core::NodeError::execution_failed("could not draw a random identifier: " + uuid.error()));
  }
  return *uuid;
}

std::expected<std::string, core::NodeError> fresh_identifier() {
  auto uuid = fresh_uuid();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  return uuid->hyphenated();
}

// Returns a copy, so the text stays valid after the inputs are gone.
std::optional<std::string> non_empty_string_input(const core::ValueMap& inputs, std::string_view key) {
  const core::Value* value = inputs.get(key);
  auto text = value != nullptr ? value->as_str() : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

std::vector<std::string> string_elements_of(const core::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const core::Value& element : value->array_unchecked()) {
    if (auto text = element.as_str()) out.emplace_back(*text);
  }
  return out;
}

// The user "a:b" with "c" gives "3:a:b:c", while "a" with "b:c" gives "1:a:b:c". Stored records
// are found by this exact form, so every writer and reader of a pair must build its key here.
std::string pair_key(std::string_view user, std::string_view second) {
  std::string key = std::to_string(user.size());
  key += ':';
  key += user;
  key += ':';
  key += second;
  return key;
}

std::optional<AuditId> audit_id_of_text(std::string_view text) {
  // The hyphenated form only, and lower case only: an id's text is written so, and another
  // spelling is another text.
  if (text.size() != 36 || std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
    return std::nullopt;
  }
  // Length and case are settled by now; a text that still fails to parse gives none.
  auto id = AuditId::parse(text);
  if (!id) return std::nullopt;
  return *id;
}

std::string canonical_json(const core::Value& value) {
  std::string out;
  core::write_json_canonical(out, value);
  return out;
}

}  // namespace rudivir::nodes::enterprise
