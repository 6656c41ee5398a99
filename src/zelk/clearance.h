// Classification levels (how sensitive information is), vetting statuses and the
// clearance granted to one role.
//
// ClassificationLevel orders Public (0) < Restricted < Confidential < Secret <
// TopSecret (4); written "public" ... "top_secret", read also as "Public" ...
// "TopSecret" (exact case). VettingStatus: only Active grants access; written
// "pending" ... "revoked", read also capitalised. The free-text parses (for the
// organisation document) lower-case the text first.
//
// RoleClearance JSON: {"role_id":..,"max_clearance":..,"compartments":[sorted],
// "vetting_status":..,"granted_by":..|null,"nda_signed":..}; every key required
// except granted_by. Debug: RoleClearance { role_id: "r-1", max_clearance: Secret,
// compartments: {"alpha"}, vetting_status: Active, granted_by: None, nda_signed: true }.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::zelk {

enum class ClassificationLevel : std::uint8_t {
  Public = 0,
  Restricted = 1,
  Confidential = 2,
  Secret = 3,
  TopSecret = 4,
};

enum class VettingStatus : std::uint8_t { Pending, Active, Suspended, Expired, Revoked };

// "public" ... "top_secret".
std::string_view classification_text(ClassificationLevel level) noexcept;
// "Public" ... "TopSecret".
std::string_view classification_debug_name(ClassificationLevel level) noexcept;
// "pending" ... "revoked".
std::string_view vetting_text(VettingStatus status) noexcept;
// "Pending" ... "Revoked".
std::string_view vetting_debug_name(VettingStatus status) noexcept;

// Lower-cases the text (full Unicode) and takes "public", "restricted",
// "confidential", "secret", "top_secret" or "topsecret"; otherwise the message
// "invalid classification level: '<lower-cased>'. Valid values: ...".
std::expected<ClassificationLevel, std::string> parse_classification_level(std::string_view text);
// Lower-cases the text and takes the five status names; otherwise the message
// "invalid vetting status: '<lower-cased>'. Valid values: ...".
std::expected<VettingStatus, std::string> parse_vetting_status(std::string_view text);

struct RoleClearance {
  std::string role_id;
  ClassificationLevel max_clearance = ClassificationLevel::Public;
  std::set<std::string> compartments;  // ascending byte order, no duplicates
  VettingStatus vetting_status = VettingStatus::Pending;
  std::optional<std::string> granted_by;
  bool nda_signed = false;

  friend bool operator==(const RoleClearance&, const RoleClearance&) = default;
};

// One clearance entry of the organisation document: its levels stay text until
// check_clearance_entry (or the caller) parses them.
struct YamlClearanceEntry {
  std::string role_id;
  std::string max_clearance;
  std::vector<std::string> compartments;
  std::string vetting_status = "active";
  bool nda_signed = false;
  std::optional<std::string> granted_by;

  friend bool operator==(const YamlClearanceEntry&, const YamlClearanceEntry&) = default;
};

// The document loader's check of one entry: the classification by the free-text
// parse ("invalid classification level '<as written>' for role '<role_id>':
// <parse message>"), then the vetting status (the parse's own message).
std::expected<void, std::string> check_clearance_entry(const YamlClearanceEntry& entry);

void write_debug(core::DebugWriter& w, const RoleClearance& clearance);
// {"a", "b"}
void write_debug(core::DebugWriter& w, const std::set<std::string>& texts);
std::string debug_text(const RoleClearance& clearance, bool alternate = false);

// The codec of a set of texts (use with core::field_with): read from an array,
// repeats kept once; written ascending.
struct TextSetCodec {
  static core::JsonResult read(core::JsonReader& r, std::set<std::string>& out);
  static void write(core::JsonWriter& w, const std::set<std::string>& v);
};

}  // namespace rudivir::zelk

namespace rudivir::core {

template <>
struct JsonCodec<zelk::ClassificationLevel> {
  static JsonResult read(JsonReader& r, zelk::ClassificationLevel& out);
  static void write(JsonWriter& w, zelk::ClassificationLevel v) { w.string(zelk::classification_text(v)); }
};

template <>
struct JsonCodec<zelk::VettingStatus> {
  static JsonResult read(JsonReader& r, zelk::VettingStatus& out);
  static void write(JsonWriter& w, zelk::VettingStatus v) { w.string(zelk::vetting_text(v)); }
};

template <>
struct JsonCodec<zelk::YamlClearanceEntry> {
  static JsonResult read(JsonReader& r, zelk::YamlClearanceEntry& out);
  static void write(JsonWriter& w, const zelk::YamlClearanceEntry& v);
};

template <>
struct JsonCodec<zelk::RoleClearance> {
  static JsonResult read(JsonReader& r, zelk::RoleClearance& out);
  static void write(JsonWriter& w, const zelk::RoleClearance& v);
};

}  // namespace rudivir::core
