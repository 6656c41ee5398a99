// The trust directory's constraint envelope: five dimension records (operational,
// data access, financial, temporal, communication) and two signature fields, with
// the pretty JSON form stored in envelope files, its reader, and the envelope hash
// that envelope signatures sign.
//
// A default envelope constrains nothing: every allowlist and limit absent, every
// blocked list empty, both flags false, unsigned. Absent and present-but-empty are
// different values for every allowlist and for `allowed_hours`. Lists keep their
// order and duplicates; nothing is sorted or checked here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/timestamp.h"

namespace rudivir::trust_directory {

using TextList = std::vector<std::string>;

// A window of hours of the UTC day: start <= h < end, or through midnight when
// end < start; (0, 24) is the whole day and start == end admits nothing.
struct HourWindow {
  std::uint8_t start = 0;
  std::uint8_t end = 0;
  friend bool operator==(const HourWindow&, const HourWindow&) = default;
};

struct OperationalConstraints {
  std::optional<TextList> allowed_actions;  // absent: every action permitted
  TextList blocked_actions;
  friend bool operator==(const OperationalConstraints&, const OperationalConstraints&) = default;
};

struct DataAccessConstraints {
  std::optional<TextList> read_paths;   // absent: every path readable
  std::optional<TextList> write_paths;  // absent: every path writable
  TextList blocked_paths;
  TextList blocked_patterns;  // glob patterns; compiled by the enforcers
  friend bool operator==(const DataAccessConstraints&, const DataAccessConstraints&) = default;
};

struct FinancialConstraints {
  std::optional<double> max_cost_per_session;  // absent: unlimited
  std::optional<double> max_cost_per_action;   // absent: unlimited
  bool budget_tracking = false;
  friend bool operator==(const FinancialConstraints&, const FinancialConstraints&) = default;
};

struct TemporalConstraints {
  std::optional<double> max_session_hours;                // absent: unlimited
  std::optional<std::vector<HourWindow>> allowed_hours;   // absent: all hours
  std::optional<std::uint64_t> cooldown_minutes;          // absent: no cooldown
  friend bool operator==(const TemporalConstraints&, const TemporalConstraints&) = default;
};

struct CommunicationConstraints {
  std::optional<TextList> allowed_channels;  // absent: every channel permitted
  TextList blocked_channels;
  bool requires_review = false;
  friend bool operator==(const CommunicationConstraints&, const CommunicationConstraints&) = default;
};

struct ConstraintEnvelope {
  OperationalConstraints operational;
  DataAccessConstraints data_access;
  FinancialConstraints financial;
  TemporalConstraints temporal;
  CommunicationConstraints communication;
  std::optional<std::string> signed_by;
  std::optional<core::Timestamp> signed_at;

  // Pretty JSON (two-space indents), keys in field order at both levels, absent
  // values and non-finite floats as null, `signed_at` in RFC 3339 UTC ending in Z.
  std::string to_json() const;

  // Reads the JSON form: `operational` and `data_access` are required, the other
  // dimensions default to unrestricted, unknown keys are skipped, a repeated key
  // fails. Errors are the JSON reader's, with their position.
  static std::expected<ConstraintEnvelope, core::JsonError> from_json(std::string_view text);

  // The canonical JSON of the five dimensions (signature fields left out), and its
  // SHA-256 as 64 lowercase hexadecimal characters.
  std::string hash_preimage() const;
  std::string envelope_hash() const;

  // Equal fields (a NaN limit is never equal to itself).
  friend bool operator==(const ConstraintEnvelope&, const ConstraintEnvelope&) = default;
};

}  // namespace rudivir::trust_directory
