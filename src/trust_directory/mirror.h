// Mirror records of a trust project: what the agent did on its own (executions), what
// it handed on (escalations) and where a human stepped in (interventions), one
// content-addressed JSON file each, with the manager that writes and reads them and
// the competency map condensed from them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "trust_directory/error.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

// CompetencyMap::counts is ordered by these values, and EnumTraits below pairs each with its text,
// so a new category needs an entry there as well.
enum class CompetencyCategory : std::uint8_t {
  EthicalJudgment,
  RelationshipCapital,
  ContextualWisdom,
  CreativeSynthesis,
  EmotionalIntelligence,
  CulturalNavigation,
};

// create fills this aggregate by position, so a member moved or inserted here must be moved in its
// initializer too, or values land in the wrong member.
struct ExecutionRecord {
  // Derived by create from the other members; changing one of them afterwards leaves the id out of
  // step with the content.
  std::string id;
  std::string action;
  std::string outcome;
  CompetencyCategory competency_category = CompetencyCategory::EthicalJudgment;
  std::optional<std::string> notes;
  core::Timestamp created_at;

  // The caller supplies the time, so the same arguments give the same record and id on each call.
  static ExecutionRecord create(std::string action, std::string outcome, CompetencyCategory category,
                                std::optional<std::string> notes, core::Timestamp created_at);
  std::string content_hash() const;
};

// Carries no category, unlike the other two kinds, and so adds to a map's total_records but to
// none of its counts.
struct EscalationRecord {
  std::string id;
  std::string reason;
  // Empty when the record is made without a resolution. Adding one later through create gives a
  // record with different content, not an update of this one.
  std::optional<std::string> resolution;
  std::string escalated_to;
  core::Timestamp created_at;

  static EscalationRecord create(std::string reason, std::optional<std::string> resolution, std::string escalated_to,
                                 core::Timestamp created_at);
  std::string content_hash() const;
};

// Counts toward its category like an execution but lowers the autonomy rate, since it enlarges
// only the total. Also filled by position in create.
struct InterventionRecord {
  std::string id;
  std::string action_taken;
  std::string context;
  std::optional<std::string> outcome;
  CompetencyCategory competency_category = CompetencyCategory::EthicalJudgment;
  core::Timestamp created_at;

  static InterventionRecord create(std::string action_taken, std::string context, std::optional<std::string> outcome,
                                   CompetencyCategory category, core::Timestamp created_at);
  std::string content_hash() const;
};

// Each vector is in file name order after load_all, which follows the ids and not created_at.
struct MirrorRecords {
  std::vector<ExecutionRecord> executions;
  std::vector<EscalationRecord> escalations;
  std::vector<InterventionRecord> interventions;
};

// Writes each record under mirror/<kind>/<id>.json after checking its id and prefix.
// Takes no project lock: records are content-addressed and written once.
class MirrorManager {
 public:
  // Only stores the path; directories are created by the first write of each kind.
  explicit MirrorManager(fs::path trust_dir) : dir_(std::move(trust_dir)) {}
  // Returns the record's id on success. The id must already be set, normally by create, because
  // writing does not derive one.
  std::expected<std::string, TrustDirError> record_execution(ExecutionRecord record) const;
  std::expected<std::string, TrustDirError> record_escalation(EscalationRecord record) const;
  std::expected<std::string, TrustDirError> record_intervention(InterventionRecord record) const;
  // Every parsable record, by file name; a corrupt file is skipped with one line on
  // standard error.
  static MirrorRecords load_all(const fs::path& trust_dir);
  const fs::path& trust_dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A snapshot computed from the records passed in; it does not follow later writes.
struct CompetencyMap {
  // Executions and interventions per category. A category without records has no entry, so look it
  // up with find or expect it to be absent.
  std::map<CompetencyCategory, std::uint64_t> counts;
  std::uint64_t total_records = 0;
  // Executions divided by total_records, from 0 to 1. A 0 can mean no records or no executions;
  // total_records tells them apart.
  double autonomy_rate = 0;
  // Empty when the top count is shared or when there are no executions or interventions, as with
  // escalations alone.
  std::optional<CompetencyCategory> dominant;
};

CompetencyMap build_competency_map(const MirrorRecords& records);

// Each prefix is used twice, to derive the id in create and to check it before writing, so both
// must keep using the same constant. Loading does not look at it.
inline constexpr std::string_view kExecutionPrefix = "exec-";
inline constexpr std::string_view kEscalationPrefix = "esc-";
inline constexpr std::string_view kInterventionPrefix = "int-";

}  // namespace rudivir::trust_directory

// The text is set apart from the enumerator names, so renaming an enumerator leaves it unchanged.
// These specializations stand at global scope because they must be declared in a namespace that
// encloses core.
template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::CompetencyCategory> {
  using E = rudivir::trust_directory::CompetencyCategory;
  static constexpr std::string_view name = "CompetencyCategory";
  static constexpr std::array variants{std::pair{E::EthicalJudgment, std::string_view("ethical_judgment")},
                                       std::pair{E::RelationshipCapital, std::string_view("relationship_capital")},
                                       std::pair{E::ContextualWisdom, std::string_view("contextual_wisdom")},
                                       std::pair{E::CreativeSynthesis, std::string_view("creative_synthesis")},
                                       std::pair{E::EmotionalIntelligence, std::string_view("emotional_intelligence")},
                                       std::pair{E::CulturalNavigation, std::string_view("cultural_navigation")}};
};

// Kept in the header beside the type, since a specialization must be declared before the first use
// that would instantiate the template. The optional member is registered as nullable, and the time
// goes through a text codec.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ExecutionRecord> {
  using T = rudivir::trust_directory::ExecutionRecord;
  static constexpr std::string_view name = "ExecutionRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("action", &T::action), field("outcome", &T::outcome),
      field("competency_category", &T::competency_category), field_nullable("notes", &T::notes),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::EscalationRecord> {
  using T = rudivir::trust_directory::EscalationRecord;
  static constexpr std::string_view name = "EscalationRecord";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("reason", &T::reason), field_nullable("resolution", &T::resolution),
                      field("escalated_to", &T::escalated_to),
                      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};

// Here outcome is the nullable field, while an execution's outcome is a plain one.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::InterventionRecord> {
  using T = rudivir::trust_directory::InterventionRecord;
  static constexpr std::string_view name = "InterventionRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("action_taken", &T::action_taken), field("context", &T::context),
      field_nullable("outcome", &T::outcome), field("competency_category", &T::competency_category),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};
