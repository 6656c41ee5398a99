// Ready-made constraint envelopes keyed by (name, author), three built in, and the
// diagnostics that judge an envelope against a history of enforcement checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "core/record.h"
#include "trust_directory/envelope.h"
#include "trust_directory/envelope_json.h"
#include "trust_directory/error.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {

struct ConstraintTemplate {
  std::string name;
  std::string author;
  std::string description;
  ConstraintEnvelope envelope;
  std::vector<std::string> tags;
};

// The template's JSON object (name, author, description, envelope, tags; all five
// required when read), and its indented form.
std::expected<ConstraintTemplate, core::JsonError> template_from_json(std::string_view text);
std::string template_to_json_pretty(const ConstraintTemplate& t);

inline constexpr std::string_view kBuiltinTemplateAuthor = "Olvenna Foundation";

class TemplateRegistry {
 public:
  // The built-in governance, software and research templates.
  TemplateRegistry();
  // DuplicateTemplate when (name, author) is taken; built-ins cannot be replaced.
  Status register_template(ConstraintTemplate t);
  const ConstraintTemplate* get_template(const std::string& name, const std::string& author) const;
  std::vector<const ConstraintTemplate*> list_templates() const;

 private:
  std::map<std::pair<std::string, std::string>, ConstraintTemplate> templates_;
};

struct CheckRecord {
  std::string action;
  Verdict verdict = Verdict::AutoApproved;
  std::optional<std::string> dimension_triggered;
  core::Timestamp timestamp;
};

enum class QualityLevel : std::uint8_t { WellTuned, NeedsAttention, MajorIssues };
std::string_view quality_level_name(QualityLevel level);  // "well_tuned", ...

struct ConstraintDiagnostics {
  std::vector<std::string> boundary_pressure;
  std::vector<std::string> uncovered_dimensions;
  std::vector<std::string> suggestions;
  std::map<std::string, double> utilization;
  std::uint32_t quality_score = 100;
  QualityLevel quality_level = QualityLevel::WellTuned;
};

ConstraintDiagnostics analyze_constraints(const ConstraintEnvelope& envelope, const std::vector<CheckRecord>& history);
// The same over records held elsewhere (none null).
ConstraintDiagnostics analyze_constraint_history(const ConstraintEnvelope& envelope,
                                                 std::span<const CheckRecord* const> history);

// The counts analyze_constraint_history starts from, for callers that walk their
// records themselves: each record is added, then the diagnostics made from the tally.
struct DimensionTally {
  std::array<std::uint64_t, 5> counts{};  // by dimension, in the order of the report
  std::size_t records = 0;
  void add(const CheckRecord& record);
};
ConstraintDiagnostics diagnose_tally(const ConstraintEnvelope& envelope, const DimensionTally& tally);

// The diagnostics as a Markdown section: the score with the level's display name
// ("WellTuned", ...), the utilisation table sorted by dimension, then the pressure,
// uncovered and suggestion lists when not empty. Text is inserted unescaped.
std::string diagnostics_markdown(const ConstraintDiagnostics& diagnostics);

}  // namespace rudivir::trust_directory

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ConstraintTemplate> {
  using T = rudivir::trust_directory::ConstraintTemplate;
  static constexpr std::string_view name = "ConstraintTemplate";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("author", &T::author), field("description", &T::description),
                      field("envelope", &T::envelope), field("tags", &T::tags));
};
