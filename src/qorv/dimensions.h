// The five constraint dimensions of a trust envelope (financial, operational,
// temporal, data access, communication) and their parts, with their JSON forms.
//
// Every object here refuses keys it does not know ("unknown field `x`, expected one of
// ..."), reads from the object form or from an array of all its values in field order,
// and writes its keys in field order. Absent optional values are written as null,
// except the three circuit-breaker fields and `transaction_value`, which are left out.
// The strings (days, times, zones, currencies, operation names ...) are free text here;
// the code that evaluates an envelope gives them meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "qorv/field_forms.h"

namespace rudivir::qorv {

// Serves both as an opening window and as a blackout period, so a change here reaches both uses.
// Equality is member by member and follows list order: the same days in another order make a
// different window.
struct TimeWindow {
  // Absent and empty are distinct states: absent is written as null, an empty list as [], and the
  // two compare unequal.
  std::optional<std::vector<std::string>> day_of_week;
  std::string start_time;
  std::string end_time;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// One zone text is held for the whole list of windows; a window has no zone of its own.
struct OperatingHours {
  std::string timezone;
  std::vector<TimeWindow> windows;
  friend bool operator==(const OperatingHours&, const OperatingHours&) = default;
};

// The counters start at zero, so a default-constructed limit holds a count of 0 over 0 seconds
// until both are filled in.
struct RateLimit {
  std::string operation;
  std::uint64_t max_count = 0;
  std::uint64_t window_seconds = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// Two independent amounts in cents; the type itself does not order them, so a threshold above the
// maximum can be stored and written.
struct TransactionValueConstraint {
  std::uint64_t max_cents = 0;
  std::uint64_t approval_threshold_cents = 0;
  friend bool operator==(const TransactionValueConstraint&, const TransactionValueConstraint&) = default;
};

struct FinancialConstraints {
  std::uint64_t max_transaction_cents = 0;
  std::uint64_t max_cumulative_cents = 0;
  std::optional<std::string> cumulative_period;
  std::uint64_t approval_threshold_cents = 0;
  std::vector<std::string> allowed_currencies;
  bool spending_allowed = false;
  // Carries its own approval_threshold_cents, separate from the member of the same name above;
  // setting one leaves the other unchanged.
  std::optional<TransactionValueConstraint> transaction_value;
  friend bool operator==(const FinancialConstraints&, const FinancialConstraints&) = default;
};

// An operation name may stand in several of these lists at once, as nothing here removes
// duplicates or overlaps; precedence is left to the code that evaluates them.
struct OperationalConstraints {
  std::vector<std::string> allowed_operations;
  std::vector<std::string> denied_operations;
  // The ordered map makes the written order independent of insertion: adding "b" and then "a"
  // still writes "a" first. A repeated name cannot hold two limits.
  std::map<std::string, std::uint64_t> resource_limits;  // byte order of the names
  // Zero is a real value here and is written as 0, while absence is written as null, so test for
  // presence before reading the number.
  std::optional<std::uint32_t> max_concurrent_operations;
  std::vector<std::string> require_approval_for;
  friend bool operator==(const OperationalConstraints&, const OperationalConstraints&) = default;
};

// The two double members make equality exact: 0.1 + 0.2 does not equal 0.3, and a value holding
// NaN does not even equal itself.
struct TemporalConstraints {
  std::optional<OperatingHours> operating_hours;
  std::optional<std::uint64_t> max_duration_seconds;
  std::vector<RateLimit> rate_limits;
  std::vector<TimeWindow> blackout_periods;
  std::optional<std::uint32_t> circuit_failure_threshold;
  std::optional<double> circuit_window_seconds;
  std::optional<double> circuit_cooldown_seconds;
  friend bool operator==(const TemporalConstraints&, const TemporalConstraints&) = default;
};

// The default has empty lists, PiiHandling::None and no retention figure.
struct DataAccessConstraints {
  std::vector<DataClassification> data_classifications;
  PiiHandling pii_handling = PiiHandling::None;
  std::vector<std::string> allowed_data_sources;
  std::vector<std::string> denied_data_sources;
  std::optional<std::uint32_t> max_data_retention_days;
  friend bool operator==(const DataAccessConstraints&, const DataAccessConstraints&) = default;
};

// The lists keep their order and their duplicates, and equality sees both: {"a", "b"} differs from
// {"b", "a"}.
struct CommunicationConstraints {
  std::vector<std::string> allowed_channels;
  std::vector<std::string> denied_channels;
  std::vector<std::string> allowed_recipients;
  std::vector<std::string> denied_recipients;
  bool require_approval_for_external = false;
  std::optional<std::uint32_t> max_message_length;
  std::vector<std::string> content_filters;
  friend bool operator==(const CommunicationConstraints&, const CommunicationConstraints&) = default;
};

}  // namespace rudivir::qorv

// The specialisations stand outside rudivir::qorv because a template of rudivir::core can be
// specialised only from a scope that encloses it. They follow the structs because pointers to
// members need the finished types.
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TimeWindow> {
  using T = rudivir::qorv::TimeWindow;
  static constexpr std::string_view name = "TimeWindow";
  static constexpr bool deny_unknown_fields = true;
  // The order is part of the format, since the array form is read by position: [null, "09:00",
  // "17:00"] sets start_time to 09:00. Swapping the last two entries would still parse but
  // exchange the times.
  static constexpr auto fields = std::make_tuple(field_nullable("day_of_week", &T::day_of_week),
                                                 field("start_time", &T::start_time), field("end_time", &T::end_time));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::OperatingHours> {
  using T = rudivir::qorv::OperatingHours;
  static constexpr std::string_view name = "OperatingHours";
  static constexpr bool deny_unknown_fields = true;
  // Objects nest in their array forms too: ["UTC", [[null, "09:00", "17:00"]]] gives one window in
  // the zone UTC.
  static constexpr auto fields = std::make_tuple(field("timezone", &T::timezone), field("windows", &T::windows));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::RateLimit> {
  using T = rudivir::qorv::RateLimit;
  static constexpr std::string_view name = "RateLimit";
  static constexpr bool deny_unknown_fields = true;
  // Both numbers have the same type, so a swap goes unnoticed in the array form: ["read", 100, 60]
  // means a max_count of 100 and a window_seconds of 60.
  static constexpr auto fields = std::make_tuple(field("operation", &T::operation), field("max_count", &T::max_count),
                                                 field("window_seconds", &T::window_seconds));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TransactionValueConstraint> {
  using T = rudivir::qorv::TransactionValueConstraint;
  static constexpr std::string_view name = "TransactionValueConstraint";
  static constexpr bool deny_unknown_fields = true;
  // Read by position as the maximum first: [5000, 1000] gives max_cents 5000 and
  // approval_threshold_cents 1000.
  static constexpr auto fields = std::make_tuple(field("max_cents", &T::max_cents),
                                                 field("approval_threshold_cents", &T::approval_threshold_cents));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::FinancialConstraints> {
  using T = rudivir::qorv::FinancialConstraints;
  static constexpr std::string_view name = "FinancialConstraints";
  static constexpr bool deny_unknown_fields = true;
  // Two optional members are listed differently on purpose of the format: cumulative_period goes
  // through field_nullable and appears as null when absent, transaction_value goes through field
  // and disappears. Exchanging the helpers changes the written text.
  static constexpr auto fields = std::make_tuple(
      field("max_transaction_cents", &T::max_transaction_cents), field("max_cumulative_cents", &T::max_cumulative_cents),
      field_nullable("cumulative_period", &T::cumulative_period),
      field("approval_threshold_cents", &T::approval_threshold_cents),
      field("allowed_currencies", &T::allowed_currencies), field("spending_allowed", &T::spending_allowed),
      field("transaction_value", &T::transaction_value));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::OperationalConstraints> {
  using T = rudivir::qorv::OperationalConstraints;
  static constexpr std::string_view name = "OperationalConstraints";
  static constexpr bool deny_unknown_fields = true;
  // A member added to the struct needs an entry here as well; without one it still takes part in
  // equality but is lost when the value is written and read back.
  static constexpr auto fields = std::make_tuple(
      field("allowed_operations", &T::allowed_operations), field("denied_operations", &T::denied_operations),
      field("resource_limits", &T::resource_limits),
      field_nullable("max_concurrent_operations", &T::max_concurrent_operations),
      field("require_approval_for", &T::require_approval_for));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TemporalConstraints> {
  using T = rudivir::qorv::TemporalConstraints;
  static constexpr std::string_view name = "TemporalConstraints";
  static constexpr bool deny_unknown_fields = true;
  // The first two optionals use field_nullable, the three circuit members plain field, so a
  // default value shows two nulls and no circuit keys. Delegation signatures from payload v2 on
  // cover the constraints, so a change to names or to this choice can alter signed bytes.
  static constexpr auto fields = std::make_tuple(
      field_nullable("operating_hours", &T::operating_hours),
      field_nullable("max_duration_seconds", &T::max_duration_seconds), field("rate_limits", &T::rate_limits),
      field("blackout_periods", &T::blackout_periods), field("circuit_failure_threshold", &T::circuit_failure_threshold),
      field("circuit_window_seconds", &T::circuit_window_seconds),
      field("circuit_cooldown_seconds", &T::circuit_cooldown_seconds));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::DataAccessConstraints> {
  using T = rudivir::qorv::DataAccessConstraints;
  static constexpr std::string_view name = "DataAccessConstraints";
  static constexpr bool deny_unknown_fields = true;
  // The enum-valued members go through the same field helper as the plain ones; their text forms
  // are defined with their types, not in this table.
  static constexpr auto fields = std::make_tuple(
      field("data_classifications", &T::data_classifications), field("pii_handling", &T::pii_handling),
      field("allowed_data_sources", &T::allowed_data_sources), field("denied_data_sources", &T::denied_data_sources),
      field_nullable("max_data_retention_days", &T::max_data_retention_days));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::CommunicationConstraints> {
  using T = rudivir::qorv::CommunicationConstraints;
  static constexpr std::string_view name = "CommunicationConstraints";
  static constexpr bool deny_unknown_fields = true;
  // The four lists share one type, so the array form tells them apart by position alone: channels
  // before recipients, and allowed before denied in each pair.
  static constexpr auto fields = std::make_tuple(
      field("allowed_channels", &T::allowed_channels), field("denied_channels", &T::denied_channels),
      field("allowed_recipients", &T::allowed_recipients), field("denied_recipients", &T::denied_recipients),
      field("require_approval_for_external", &T::require_approval_for_external),
      field_nullable("max_message_length", &T::max_message_length), field("content_filters", &T::content_filters));
};
