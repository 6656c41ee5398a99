/*
 * Converts classification levels and vetting statuses between enum values and text, and moves
 * clearance records in and out of JSON, YAML and debug text. Two name tables serve both the
 * printing functions and the JSON enum readers, so the spellings stay in step. A RoleClearance
 * holds parsed enum values, whereas a YamlClearanceEntry keeps level and status as the text it was
 * given. Reading such an entry therefore does not prove its names valid; check_clearance_entry
 * does that as a separate step.
 */
#include "zelk/clearance.h"

#include <fmt/format.h>

#include <tuple>
#include <utility>

#include "core/debug_text.h"
#include "zelk/org_document.h"
#include "core/unicode_case.h"

namespace rudivir::zelk {

namespace {

// Each level owns two neighbouring slots, the debug name at value * 2 and the text form at value *
// 2 + 1. The pairs must follow the enum's numeric order, because code below casts index / 2 back
// to a level.
constexpr std::array<std::string_view, 10> kClassificationNames{
    "Public", "public", "Restricted", "restricted", "Confidential", "confidential",
    "Secret", "secret", "TopSecret",  "top_secret"};
// Laid out in the same pairs as the classification names, in the numeric order of VettingStatus.
constexpr std::array<std::string_view, 10> kVettingNames{"Pending", "pending", "Active",  "active",
                                                         "Suspended", "suspended", "Expired", "expired",
                                                         "Revoked", "revoked"};

// Full Unicode lower-casing; a text ICU cannot take (beyond its 32-bit lengths)
// matches no name either way and is quoted as given.
std::string lowercase(std::string_view text) {
  auto lower = core::unicode_to_lower(text);
  return lower ? std::move(*lower) : std::string(text);
}

}  // namespace

// TopSecret sits in slots 8 and 9, so its value 4 gives 4 * 2 + 1 = 9, "top_secret".
std::string_view classification_text(ClassificationLevel level) noexcept {
  return kClassificationNames[static_cast<std::size_t>(level) * 2 + 1];
}
std::string_view classification_debug_name(ClassificationLevel level) noexcept {
  return kClassificationNames[static_cast<std::size_t>(level) * 2];
}
std::string_view vetting_text(VettingStatus status) noexcept {
  return kVettingNames[static_cast<std::size_t>(status) * 2 + 1];
}
std::string_view vetting_debug_name(VettingStatus status) noexcept {
  return kVettingNames[static_cast<std::size_t>(status) * 2];
}

// Case is ignored but spaces are not trimmed, so " secret" fails. The error quotes the lower-cased
// text, not the spelling given.
std::expected<ClassificationLevel, std::string> parse_classification_level(std::string_view text) {
  std::string lower = lowercase(text);
  if (lower == "public") return ClassificationLevel::Public;
  if (lower == "restricted") return ClassificationLevel::Restricted;
  if (lower == "confidential") return ClassificationLevel::Confidential;
  if (lower == "secret") return ClassificationLevel::Secret;
  // The form without the underscore is needed for the debug name "TopSecret", which lower-cases to
  // "topsecret".
  if (lower == "top_secret" || lower == "topsecret") return ClassificationLevel::TopSecret;
  return std::unexpected(fmt::format(
      "invalid classification level: '{}'. Valid values: public, restricted, confidential, secret, top_secret",
      lower));
}

std::expected<VettingStatus, std::string> parse_vetting_status(std::string_view text) {
  std::string lower = lowercase(text);
  // Starting at 1 in steps of 2 visits just the lower-case names. "suspended" is found at i = 5,
  // and 5 / 2 = 2 is its enum value.
  for (std::size_t i = 1; i < kVettingNames.size(); i += 2)
    if (kVettingNames[i] == lower) return static_cast<VettingStatus>(i / 2);
  return std::unexpected(fmt::format(
      "invalid vetting status: '{}'. Valid values: active, pending, suspended, expired, revoked", lower));
}

// Parses both names only to see whether they are valid and throws the values away. The level is
// checked first, so an entry with two bad names reports just the level. Compartments and grantor
// are not looked at.
std::expected<void, std::string> check_clearance_entry(const YamlClearanceEntry& entry) {
  if (auto level = parse_classification_level(entry.max_clearance); !level)
    return std::unexpected(fmt::format("invalid classification level '{}' for role '{}': {}", entry.max_clearance,
                                       entry.role_id, level.error()));
  if (auto status = parse_vetting_status(entry.vetting_status); !status) return std::unexpected(status.error());
  return {};
}

// A std::set iterates in sorted order, so equal sets give equal text.
void write_debug(core::DebugWriter& w, const std::set<std::string>& texts) {
  w.begin_set();
  for (const auto& t : texts) {
    w.entry();
    w.str(t);
  }
  w.end();
}

// Each field name is written before its value, and the set goes through the overload above. A
// missing grantor prints as none, which keeps it apart from an empty name.
void write_debug(core::DebugWriter& w, const RoleClearance& c) {
  w.begin_struct("RoleClearance");
  w.field_str("role_id", c.role_id);
  w.field_raw("max_clearance", classification_debug_name(c.max_clearance));
  w.field("compartments");
  write_debug(w, c.compartments);
  w.field_raw("vetting_status", vetting_debug_name(c.vetting_status));
  w.field("granted_by");
  if (c.granted_by) {
    w.begin_some();
    w.str(*c.granted_by);
    w.end();
  } else {
    w.none();
  }
  w.field("nda_signed");
  w.boolean(c.nda_signed);
  w.end();
}

std::string debug_text(const RoleClearance& clearance, bool alternate) {
  std::string out;
  core::DebugWriter w(out, alternate);
  write_debug(w, clearance);
  return out;
}

// Reads a plain list first, so out keeps its old content if parsing fails. Duplicates collapse
// without an error: ["b","a","b"] becomes a set of "a" and "b".
core::JsonResult TextSetCodec::read(core::JsonReader& r, std::set<std::string>& out) {
  std::vector<std::string> items;
  if (auto res = core::JsonCodec<std::vector<std::string>>::read(r, items); !res) return res;
  out.clear();
  for (auto& item : items) out.insert(std::move(item));
  return {};
}

// Items come out sorted, so a list read in another order is not written back in its original
// order.
void TextSetCodec::write(core::JsonWriter& w, const std::set<std::string>& v) {
  w.begin_array();
  for (const auto& item : v) w.string(item);
  w.end_array();
}

}  // namespace rudivir::zelk

// This specialization has to stand before the read function below that uses it. Compartments name
// their own codec because they are a set, not a list.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::RoleClearance> {
  using R = rudivir::zelk::RoleClearance;
  static constexpr std::string_view name = "RoleClearance";
  static constexpr auto fields = std::make_tuple(
      field("role_id", &R::role_id), field("max_clearance", &R::max_clearance),
      field_with<rudivir::zelk::TextSetCodec>("compartments", &R::compartments),
      field("vetting_status", &R::vetting_status), field("granted_by", &R::granted_by),
      field("nda_signed", &R::nda_signed));
};

// The fields marked field_default may be left out of the input: compartments, vetting_status and
// nda_signed. A role and a level have no such fallback.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::YamlClearanceEntry> {
  using R = rudivir::zelk::YamlClearanceEntry;
  static constexpr std::string_view name = "YamlClearanceEntry";
  static constexpr auto fields = std::make_tuple(
      field("role_id", &R::role_id), field("max_clearance", &R::max_clearance),
      field_default("compartments", &R::compartments), field_default("vetting_status", &R::vetting_status),
      field_default("nda_signed", &R::nda_signed), field("granted_by", &R::granted_by));
};

namespace rudivir::core {

// Takes level and status as plain text, so a misspelt level passes here and is caught only by
// check_clearance_entry.
JsonResult JsonCodec<zelk::YamlClearanceEntry>::read(JsonReader& r, zelk::YamlClearanceEntry& out) {
  return read_record(r, out);
}
// Keys are spelled out by hand in the order of the field table, so a new field has to be added in
// both places. Fields that may be missing on input are still written.
void JsonCodec<zelk::YamlClearanceEntry>::write(JsonWriter& w, const zelk::YamlClearanceEntry& v) {
  w.begin_object();
  w.key("role_id");
  w.string(v.role_id);
  w.key("max_clearance");
  w.string(v.max_clearance);
  w.key("compartments");
  JsonCodec<std::vector<std::string>>::write(w, v.compartments);
  w.key("vetting_status");
  w.string(v.vetting_status);
  w.key("nda_signed");
  w.boolean(v.nda_signed);
  w.key("granted_by");
  JsonCodec<std::optional<std::string>>::write(w, v.granted_by);
  w.end_object();
}

// Both spellings of a level are accepted: "TopSecret" at index 8 and "top_secret" at index 9 both
// halve to 4. out is untouched on failure.
JsonResult JsonCodec<zelk::ClassificationLevel>::read(JsonReader& r, zelk::ClassificationLevel& out) {
  auto index = internal::read_variant_index(r, zelk::kClassificationNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<zelk::ClassificationLevel>(*index / 2);
  return {};
}

// Halves the index in the same way: "active" at index 3 gives 1, the value of Active.
JsonResult JsonCodec<zelk::VettingStatus>::read(JsonReader& r, zelk::VettingStatus& out) {
  auto index = internal::read_variant_index(r, zelk::kVettingNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<zelk::VettingStatus>(*index / 2);
  return {};
}

JsonResult JsonCodec<zelk::RoleClearance>::read(JsonReader& r, zelk::RoleClearance& out) {
  return read_record(r, out);
}

// The key order repeats the field table above, and a field added to one must be added to the
// other.
void JsonCodec<zelk::RoleClearance>::write(JsonWriter& w, const zelk::RoleClearance& v) {
  // Every key is written; an absent grantor as null.
  w.begin_object();
  w.key("role_id");
  w.string(v.role_id);
  w.key("max_clearance");
  JsonCodec<zelk::ClassificationLevel>::write(w, v.max_clearance);
  w.key("compartments");
  zelk::TextSetCodec::write(w, v.compartments);
  w.key("vetting_status");
  JsonCodec<zelk::VettingStatus>::write(w, v.vetting_status);
  w.key("granted_by");
  JsonCodec<std::optional<std::string>>::write(w, v.granted_by);
  w.key("nda_signed");
  w.boolean(v.nda_signed);
  w.end_object();
}

}  // namespace rudivir::core

namespace rudivir::core {

// The YAML route fills the same struct as the JSON one and likewise leaves the level and status
// names unchecked.
YamlResult YamlCodec<zelk::YamlClearanceEntry>::read(const YamlNode& node, zelk::YamlClearanceEntry& out) {
  return read_yaml_record(node, out);
}

}  // namespace rudivir::core
