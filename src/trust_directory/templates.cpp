/*
 * Supplies three preset constraint envelopes through a registry and scores an envelope by how
 * often past checks triggered its dimensions. The analysis runs in two steps: DimensionTally::add
 * counts records by dimension, then diagnose_tally turns the counts into shares, lists, a score
 * and suggestions. analyze_constraints and analyze_constraint_history are front ends to the same
 * steps, so all routes score alike. The table of dimension names ties the steps together, since a
 * position in it is also the index into the tally's counts.
 */
#include "trust_directory/templates.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace rudivir::trust_directory {
namespace {

// Gives the presets one shared author, which is half of their registry key; a caller may therefore
// register another "governance" under a different author.
ConstraintTemplate builtin(std::string name, std::string description, std::vector<std::string> tags,
                           ConstraintEnvelope envelope) {
  return {std::move(name), std::string(kBuiltinTemplateAuthor), std::move(description), std::move(envelope),
          std::move(tags)};
}

// Sets a limit in all five dimensions. Judged against an empty history it has five uncovered
// dimensions, a penalty of 50 and a score of 50, which is NeedsAttention.
ConstraintTemplate governance() {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"DROP TABLE", "ALTER TABLE", "TRUNCATE", "CREATE INDEX"};
  e.data_access.blocked_patterns = {"*.key", "*.pem"};
  e.financial.max_cost_per_session = 500.0;
  e.financial.budget_tracking = true;
  e.temporal.max_session_hours = 8.0;
  e.communication.requires_review = true;
  return builtin("governance",
                 "Strict constraints for governance workflows: blocked DDL operations, sensitive file protection, "
                 "budget tracking, session limits, and mandatory communication review.",
                 {"governance", "strict", "compliance"}, std::move(e));
}

ConstraintTemplate software() {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"deploy_production", "live_db_mutation"};
  e.data_access.blocked_paths = {"/etc/", "/sys/"};
  e.financial.max_cost_per_action = 100.0;
  e.temporal.cooldown_minutes = 30;
  e.communication.allowed_channels = TextList{"slack", "email", "github"};
  return builtin("software",
                 "Medium constraints for software development: blocked production deploys and live database "
                 "mutations, system path protection, per-action cost limits, cooldown periods, and restricted "
                 "communication channels.",
                 {"software", "development", "medium"}, std::move(e));
}

// Sets nothing in the temporal and communication dimensions, leaving them at the envelope's
// defaults.
ConstraintTemplate research() {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"delete_dataset"};
  e.data_access.blocked_patterns = {"**/pii/**"};
  e.financial.max_cost_per_session = 5000.0;
  e.financial.budget_tracking = true;
  return builtin("research",
                 "Permissive constraints for research workflows: fewer blocked actions, PII path protection, generous "
                 "budget, no session time limit.",
                 {"research", "permissive", "exploration"}, std::move(e));
}

// These spellings are matched exactly against CheckRecord::dimension_triggered and reappear in the
// reports. A new dimension also needs a larger DimensionTally::counts and a branch in
// configured().
constexpr std::array<std::string_view, 5> kDimensions = {"operational", "data_access", "financial", "temporal",
                                                         "communication"};

bool configured(const ConstraintEnvelope& e, std::string_view dim) {
  if (dim == "operational") return !e.operational.blocked_actions.empty() || e.operational.allowed_actions;
  if (dim == "data_access") {
    const auto& d = e.data_access;
    return !d.blocked_paths.empty() || !d.blocked_patterns.empty() || d.read_paths || d.write_paths;
  }
  if (dim == "financial") {
    const auto& f = e.financial;
    return f.max_cost_per_session || f.max_cost_per_action || f.budget_tracking;
  }
  if (dim == "temporal") {
    const auto& t = e.temporal;
    return t.max_session_hours || t.allowed_hours || t.cooldown_minutes;
  }
  // Reached for any name not handled above, so `dim` must come from kDimensions; a new dimension
  // without its own branch would be judged by the communication fields.
  const auto& c = e.communication;
  return !c.blocked_channels.empty() || c.allowed_channels || c.requires_review;
}

}  // namespace

TemplateRegistry::TemplateRegistry() {
  // The elements of an initializer list are const, so `t` is a copy, and that copy can then be
  // moved into the map.
  for (auto t : {governance(), software(), research()}) {
    // The key copies both strings before `t` is moved from; building it afterwards would read
    // emptied names.
    auto key = std::pair{t.name, t.author};
    templates_.emplace(std::move(key), std::move(t));
  }
}

Status TemplateRegistry::register_template(ConstraintTemplate t) {
  auto key = std::pair{t.name, t.author};
  // Checked before the insert, so that `t` is still intact for the error message and the stored
  // template stays untouched.
  if (templates_.contains(key)) return std::unexpected(TrustDirError::duplicate_template(t.name, t.author));
  templates_.emplace(std::move(key), std::move(t));
  return {};
}

// Null when the pair is unknown. The pointer refers into the registry; later registrations do not
// move it, because std::map keeps its nodes in place.
const ConstraintTemplate* TemplateRegistry::get_template(const std::string& name, const std::string& author) const {
  auto it = templates_.find(std::pair{name, author});
  return it == templates_.end() ? nullptr : &it->second;
}

// Ordered by name, then author, as the map's key sorts. The pointers are owned by the registry.
std::vector<const ConstraintTemplate*> TemplateRegistry::list_templates() const {
  std::vector<const ConstraintTemplate*> out;
  for (const auto& [key, t] : templates_) out.push_back(&t);
  return out;
}

std::string_view quality_level_name(QualityLevel level) {
  switch (level) {
    case QualityLevel::WellTuned: return "well_tuned";
    case QualityLevel::NeedsAttention: return "needs_attention";
    case QualityLevel::MajorIssues: return "major_issues";
  }
  // Reached only by a value outside the enumeration, for example one made by a cast.
  return "well_tuned";
}

std::expected<ConstraintTemplate, core::JsonError> template_from_json(std::string_view text) {
  return core::record_from_json<ConstraintTemplate>(text);
}

std::string template_to_json_pretty(const ConstraintTemplate& t) { return core::record_to_json_pretty(t); }

std::string diagnostics_markdown(const ConstraintDiagnostics& d) {
  // Indexed by the numeric value of QualityLevel, so the order here must follow the enumeration.
  static constexpr std::array<std::string_view, 3> display{"WellTuned", "NeedsAttention", "MajorIssues"};
  std::string out = "### Constraint Diagnostics\n\n**Quality Score**: ";
  out += std::to_string(d.quality_score);
  out += "/100 (";
  out += display[static_cast<std::size_t>(d.quality_level)];
  out += ")\n\n#### Dimension Utilization\n\n| Dimension | Utilization |\n|-----------|----------:|\n";
  // std::map already iterates in ascending byte order of the names.
  for (const auto& [name, rate] : d.utilization) {
    char percent[64];
    // Shares are stored as fractions: 1 of 3 records is printed as 33.3%.
    std::snprintf(percent, sizeof percent, "%.1f", rate * 100.0);
    out += "| " + name + " | " + percent + "% |\n";
  }
  out += "\n";
  // An empty list drops its heading too, so a report without findings ends after the table.
  auto section = [&out](std::string_view heading, const std::vector<std::string>& items, std::string_view prefix,
                        std::string_view suffix) {
    if (items.empty()) return;
    out += heading;
    for (const auto& item : items) {
      out += prefix;
      out += item;
      out += suffix;
    }
    out += "\n";
  };
  // The 80% in this text repeats the threshold in diagnose_tally; change both together.
  section("#### Boundary Pressure\n\n", d.boundary_pressure, "- **", "**: utilization >80%\n");
  section("#### Uncovered Dimensions\n\n", d.uncovered_dimensions, "- **", "**: configured but never triggered\n");
  section("#### Suggestions\n\n", d.suggestions, "- ", "\n");
  return out;
}

// The pointers refer into `history`, which outlives the call, so no record is copied.
ConstraintDiagnostics analyze_constraints(const ConstraintEnvelope& envelope, const std::vector<CheckRecord>& history) {
  std::vector<const CheckRecord*> records;
  records.reserve(history.size());
  for (const CheckRecord& r : history) records.push_back(&r);
  return analyze_constraint_history(envelope, records);
}

void DimensionTally::add(const CheckRecord& record) {
  // Counted before the name is looked at, so records with no dimension or an unknown one still
  // enlarge the divisor: with 4 financial hits among 10 records the share is 0.4, whatever the
  // other 6 hold.
  ++records;
  if (!record.dimension_triggered) return;
  const std::string_view name = *record.dimension_triggered;
  for (std::size_t i = 0; i < kDimensions.size(); ++i) {
    if (name == kDimensions[i]) {
      ++counts[i];
      return;
    }
  }
}

ConstraintDiagnostics analyze_constraint_history(const ConstraintEnvelope& envelope,
                                                 std::span<const CheckRecord* const> history) {
  // Only the known dimensions are reported, so only they are counted.
  DimensionTally tally;
  for (std::size_t at = 0; at < history.size(); ++at) {
    // Long histories are read from memory, not cache: the records are fetched ahead.
    if (at + 8 < history.size()) __builtin_prefetch(history[at + 8]);
    tally.add(*history[at]);
  }
  return diagnose_tally(envelope, tally);
}

ConstraintDiagnostics diagnose_tally(const ConstraintEnvelope& envelope, const DimensionTally& tally) {
  // Catches a difference in length only; the order of the two arrays is not checked.
  static_assert(std::tuple_size_v<decltype(tally.counts)> == kDimensions.size());
  const auto& counts = tally.counts;
  const bool empty = tally.records == 0;
  ConstraintDiagnostics d;
  const double n = static_cast<double>(tally.records);
  for (std::size_t i = 0; i < kDimensions.size(); ++i) {
    const std::string_view dim = kDimensions[i];
    const std::uint64_t count = counts[i];
    // Without the test an empty history would divide 0 by 0 and yield NaN shares.
    const double u = empty ? 0.0 : static_cast<double>(count) / n;
    d.utilization.emplace(std::string(dim), u);
    // Strictly above: 8 of 10 records is no pressure, 9 of 10 is. As add() counts at most one
    // dimension per record, a tally built by it can have only one dimension here.
    if (u > 0.8) d.boundary_pressure.emplace_back(dim);
    // A dimension that is neither configured nor triggered costs nothing.
    if (count == 0 && configured(envelope, dim)) d.uncovered_dimensions.emplace_back(dim);
  }
  // kDimensions is not in alphabetical order, so both lists are sorted here, before the
  // suggestions are built from them.
  std::sort(d.boundary_pressure.begin(), d.boundary_pressure.end());
  std::sort(d.uncovered_dimensions.begin(), d.uncovered_dimensions.end());
  const std::uint64_t penalty = 10 * d.uncovered_dimensions.size() + 15 * d.boundary_pressure.size();
  // The values are unsigned, so the test keeps the subtraction from wrapping. For a tally built by
  // add() the worst case is one dimension under pressure and four uncovered: 15 + 40 = 55, a score
  // of 45.
  d.quality_score = penalty > 100 ? 0 : static_cast<std::uint32_t>(100 - penalty);
  // Two uncovered dimensions give 80 and still count as WellTuned; one more gives 70,
  // NeedsAttention. A score of 50 is still NeedsAttention, 49 is MajorIssues.
  d.quality_level = d.quality_score >= 80   ? QualityLevel::WellTuned
                    : d.quality_score <= 49 ? QualityLevel::MajorIssues
                                            : QualityLevel::NeedsAttention;
  // Pressure suggestions come before the uncovered ones, each group in the sorted order of its
  // list.
  for (const auto& dim : d.boundary_pressure) {
    d.suggestions.push_back("Consider expanding " + dim +
                            " constraints: utilization is above 80%, which may indicate overly aggressive limits.");
  }
  for (const auto& dim : d.uncovered_dimensions) {
    d.suggestions.push_back("The " + dim +
                            " dimension is configured but has never been triggered. Verify the constraints are "
                            "reachable or remove unused constraints.");
  }
  return d;
}

}  // namespace rudivir::trust_directory
