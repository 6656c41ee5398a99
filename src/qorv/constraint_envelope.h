// The trust protocol's constraint envelope: who issued it, for which subject, until
// when, and up to five constraint dimensions, with optional reasoning trace, signature,
// gradient thresholds and posture ceiling. Also the delegation scope's written form.
//
// The envelope refuses keys it does not know; its subject and dimensions skip them.
// Its array form needs the first nine values (through `context`); the last six may be
// left off. An envelope `signature` of [] is a present, empty signature, unlike null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/dimensions.h"
#include "qorv/field_forms.h"
#include "qorv/gradient_thresholds.h"
#include "qorv/reasoning_trace.h"
#include "qorv/record_enums.h"
#include "governance/posture.h"

namespace rudivir::qorv {

struct Subject {
  SubjectType subject_type = SubjectType::Agent;
  std::string id;
  std::optional<std::string> name;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct Dimensions {
  std::optional<FinancialConstraints> financial;
  std::optional<OperationalConstraints> operational;
  std::optional<TemporalConstraints> temporal;
  std::optional<DataAccessConstraints> data_access;
  std::optional<CommunicationConstraints> communication;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

struct ConstraintEnvelope {
  core::Uuid envelope_id;
  std::string version;
  core::Timestamp issued_at;
  std::optional<core::Timestamp> expires_at;
  std::string issuer;
  Subject subject;
  Dimensions dimensions;
  std::optional<std::string> chain_ref;
  std::optional<std::string> context;
  std::optional<ReasoningTrace> reasoning_trace;
  std::optional<std::string> signed_by;
  std::optional<core::Timestamp> signed_at;
  std::optional<std::vector<std::uint8_t>> signature;
  std::optional<GradientThresholds> gradient_thresholds;
  std::optional<governance::PostureLevel> posture_ceiling;
  friend bool operator==(const ConstraintEnvelope&, const ConstraintEnvelope&) = default;
};

// The scope of a delegation: its domain, the operations it covers, and an optional
// spending cap in cents.
struct DelegationScope {
  std::string domain;
  std::vector<std::string> operations;
  std::optional<std::uint64_t> max_financial_cents;
  friend bool operator==(const DelegationScope&, const DelegationScope&) = default;
};

// {"domain":..,"operations":[..],"max_financial_cents":n|null}, appended to `out`.
void write_delegation_scope(const DelegationScope& scope, std::string& out);

}  // namespace rudivir::qorv

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::Subject> {
  using T = rudivir::qorv::Subject;
  static constexpr std::string_view name = "Subject";
  static constexpr auto fields = std::make_tuple(field("subject_type", &T::subject_type), field("id", &T::id),
                                                 field_nullable("name", &T::name));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::Dimensions> {
  using T = rudivir::qorv::Dimensions;
  static constexpr std::string_view name = "Dimensions";
  static constexpr auto fields =
      std::make_tuple(field_nullable("financial", &T::financial), field_nullable("operational", &T::operational),
                      field_nullable("temporal", &T::temporal), field_nullable("data_access", &T::data_access),
                      field_nullable("communication", &T::communication));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::ConstraintEnvelope> {
  using T = rudivir::qorv::ConstraintEnvelope;
  using DateTime = rudivir::qorv::DateTimeText;
  using OptDateTime = rudivir::qorv::OptionalDateTime;
  static constexpr std::string_view name = "ConstraintEnvelope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::UuidText>("envelope_id", &T::envelope_id), field("version", &T::version),
      field_with<DateTime>("issued_at", &T::issued_at), field_nullable_with<OptDateTime>("expires_at", &T::expires_at),
      field("issuer", &T::issuer), field("subject", &T::subject), field("dimensions", &T::dimensions),
      field_nullable("chain_ref", &T::chain_ref), field_nullable("context", &T::context),
      field_default("reasoning_trace", &T::reasoning_trace), field_default("signed_by", &T::signed_by),
      field_default_with<OptDateTime>("signed_at", &T::signed_at), field_default("signature", &T::signature),
      field_default("gradient_thresholds", &T::gradient_thresholds),
      field_default("posture_ceiling", &T::posture_ceiling));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::DelegationScope> {
  using T = rudivir::qorv::DelegationScope;
  static constexpr std::string_view name = "DelegationScope";
  static constexpr auto fields = std::make_tuple(field("domain", &T::domain), field("operations", &T::operations),
                                                 field_nullable("max_financial_cents", &T::max_financial_cents));
};
