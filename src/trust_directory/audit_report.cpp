/*
 * Builds the project report as one Markdown string, appended section by section in a fixed order.
 * Small helpers flatten and escape recorded text and format numbers and times; the section code
 * below them mostly concatenates. The counters come from the manifest held by the project, while
 * decisions and milestones are read again from their directories on each call, so the two can
 * differ. Verification runs last, and a failure there becomes text in the report rather than an
 * error for the caller.
 */
#include "trust_directory/audit_report.h"

#include <algorithm>
#include <cstdio>

#include "core/float_format.h"
#include "trust_directory/project.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {
namespace {

// A line break (CR, LF or CRLF) inside a value becomes one space.
std::string one_line(std::string_view text) {
  // CRLF counts as one break, so "a\r\nb" gives "a b", while "a\n\nb" keeps two spaces. The output
  // is never longer than the input, so the reserve is enough.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string esc(std::string_view text) { return escape_markdown(one_line(text)); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// digits is the number of decimals. snprintf cuts a value too long for the buffer and still ends
// it with a null byte.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string full_time(core::Timestamp t) {
  std::string s = core::format_rfc3339(t, core::Rfc3339Fraction::Secs);  // YYYY-MM-DDTHH:MM:SSZ
  // The fixed-width date puts the T at index 10 and the Z last; a space replaces the one and "
  // UTC" the other.
  s[10] = ' ';
  s.pop_back();
  return s + " UTC";
}

std::string date_only(core::Timestamp t) { return core::format_rfc3339(t, core::Rfc3339Fraction::Secs).substr(0, 10); }

std::string severity_text(Severity s) {
  switch (s) {
    case Severity::Critical: return "Critical";
    case Severity::High: return "High";
    case Severity::Medium: return "Medium";
    case Severity::Low: return "Low";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new severity is not handled.
  return "Low";
}

// The caller decides no_restrictions from the envelope fields, not from parts being empty. A limit
// without text of its own, such as allowed_hours, thus leaves a blank cell rather than the claim
// that nothing is restricted.
std::string cell(const std::vector<std::string>& parts, bool no_restrictions) {
  if (no_restrictions) return "No restrictions";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// Writes five rows in a fixed order, whether or not a dimension is limited. Each block collects
// text for the fields that are set, then tests those fields again, plus any it does not print, for
// the no-restrictions flag.
void envelope_rows(std::string& out, const ConstraintEnvelope& e) {
  auto row = [&](std::string_view dim, const std::string& config) {
    out += "| ";
    out += dim;
    out += " | " + config + " |\n";
  };
  {
    const auto& o = e.operational;
    std::vector<std::string> parts;
    if (!o.blocked_actions.empty()) parts.push_back("Blocked: " + esc(join(o.blocked_actions)));
    // An allow list that is present but empty is still a restriction and prints as "Allowed: "
    // with nothing after it; an absent one adds no part.
    if (o.allowed_actions) parts.push_back("Allowed: " + esc(join(*o.allowed_actions)));
    row("Operational", cell(parts, o.blocked_actions.empty() && !o.allowed_actions));
  }
  {
    const auto& d = e.data_access;
    std::vector<std::string> parts;
    if (!d.blocked_paths.empty()) parts.push_back("Blocked paths: " + esc(join(d.blocked_paths)));
    if (!d.blocked_patterns.empty()) parts.push_back("Blocked patterns: " + esc(join(d.blocked_patterns)));
    row("Data Access",
        cell(parts, d.blocked_paths.empty() && d.blocked_patterns.empty() && !d.read_paths && !d.write_paths));
  }
  {
    const auto& f = e.financial;
    std::vector<std::string> parts;
    if (f.max_cost_per_session) parts.push_back("Max/session: " + core::display_float(*f.max_cost_per_session));
    if (f.max_cost_per_action) parts.push_back("Max/action: " + core::display_float(*f.max_cost_per_action));
    if (f.budget_tracking) parts.push_back("Budget tracking enabled");
    row("Financial", cell(parts, !f.max_cost_per_session && !f.max_cost_per_action && !f.budget_tracking));
  }
  {
    const auto& t = e.temporal;
    std::vector<std::string> parts;
    if (t.max_session_hours) parts.push_back("Max session: " + core::display_float(*t.max_session_hours) + "h");
    if (t.cooldown_minutes) parts.push_back("Cooldown: " + std::to_string(*t.cooldown_minutes) + "min");
    row("Temporal", cell(parts, !t.max_session_hours && !t.cooldown_minutes && !t.allowed_hours));
  }
  {
    const auto& c = e.communication;
    std::vector<std::string> parts;
    if (!c.blocked_channels.empty()) parts.push_back("Blocked: " + esc(join(c.blocked_channels)));
    if (c.requires_review) parts.push_back("Review required");
    row("Communication", cell(parts, c.blocked_channels.empty() && !c.allowed_channels && !c.requires_review));
  }
}

// The parsable records of one directory, by creation time (stable on the listing).
template <class T>
std::vector<T> records_by_time(const fs::path& dir) {
  // A missing or unreadable directory gives the same empty list as one without records. The
  // error_code overloads report such failures without throwing.
  std::vector<T> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing but keeps the files found so far.
    if (ec) break;
    if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
  }
  // Directory iteration order is unspecified. Sorting by path first lets the stable sort below
  // settle equal created_at values by file name, so the report order is repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // A file that cannot be read as a record is dropped without a message here, so a section can
    // hold fewer entries than the manifest counts.
    if (auto r = read_json_file<T>(f)) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.created_at < b.created_at; });
  return out;
}

}  // namespace

std::string_view competency_display_name(CompetencyCategory c) {
  switch (c) {
    case CompetencyCategory::EthicalJudgment: return "EthicalJudgment";
    case CompetencyCategory::RelationshipCapital: return "RelationshipCapital";
    case CompetencyCategory::ContextualWisdom: return "ContextualWisdom";
    case CompetencyCategory::CreativeSynthesis: return "CreativeSynthesis";
    case CompetencyCategory::EmotionalIntelligence: return "EmotionalIntelligence";
    case CompetencyCategory::CulturalNavigation: return "CulturalNavigation";
  }
  return "EthicalJudgment";
}

std::string competency_markdown(const CompetencyMap& map) {
  std::string out = "### Competency Distribution\n\n";
  // Returning here also keeps total_records from being a zero divisor below.
  if (map.total_records == 0) return out + "No records to analyze.\n";
  out += "| Category | Count | Percentage |\n|----------|------:|----------:|\n";
  std::vector<std::pair<std::string_view, std::uint64_t>> rows;
  for (const auto& [category, count] : map.counts) rows.emplace_back(competency_display_name(category), count);
  // Orders the rows by display name, whatever the order of the counts map.
  std::sort(rows.begin(), rows.end());
  for (const auto& [name, count] : rows) {
    out += "| ";
    out += name;
    // Each share is rounded on its own: 3 of 8 gives 37.5%, while three categories with 1 of 3
    // each show 33.3% and add up to 99.9%.
    out += " | " + std::to_string(count) + " | " +
           fixed(static_cast<double>(count) / static_cast<double>(map.total_records) * 100.0, 1) + "% |\n";
  }
  out += "\n";
  if (map.dominant) {
    out += "**Dominant category**: ";
    out += competency_display_name(*map.dominant);
    out += "\n\n";
  } else {
    out += "**Dominant category**: none (tied or empty)\n\n";
  }
  // autonomy_rate is a fraction, so 0.25 prints as 25.0%.
  out += "**AI autonomy rate**: " + fixed(map.autonomy_rate * 100.0, 1) + "%\n";
  return out;
}

std::expected<std::string, TrustDirError> generate_audit_report(const TrustProject& project,
                                                                const MirrorManager& mirror,
                                                                const DelegationManager& delegates) {
  const ProjectManifest& m = project.manifest();
  std::string out = "# Trust Audit Report\n\n";
  out += "Generated: " + full_time(core::Timestamp::now()) + "\n\n";
  out += "## Project Summary\n\n| Field | Value |\n|-------|-------|\n";
  auto row = [&](std::string_view label, const std::string& value) {
    out += "| ";
    out += label;
    out += " | " + value + " |\n";
  };
  row("Project", esc(m.project_name));
  row("Author", esc(m.author));
  row("Created", full_time(m.created_at));
  row("Decisions", std::to_string(m.decision_count));
  row("Milestones", std::to_string(m.milestone_count));
  row("Anchors", std::to_string(m.anchor_count));
  row("Posture", m.trust_posture ? one_line(*m.trust_posture) : std::string("not set"));
  out += "\n## Constraint Envelope\n\n";
  if (!project.envelope()) {
    out += "No constraint envelope configured.\n";
  } else {
    out += "| Dimension | Configuration |\n|-----------|---------------|\n";
    envelope_rows(out, *project.envelope());
  }

  out += "\n## Decision Timeline\n\n";
  const auto decisions = records_by_time<DecisionRecord>(project.trust_dir() / "decisions");
  if (decisions.empty()) out += "No decisions recorded.\n";
  for (const auto& d : decisions) {
    // confidence is a fraction too: 0.85 prints as 85%. An absent value prints N/A, so it cannot
    // be mistaken for 0%.
    const std::string confidence = d.confidence ? fixed(*d.confidence * 100.0, 0) + "%" : std::string("N/A");
    out += "- **" + esc(d.id) + "** [" + date_only(d.created_at) + "]: " + esc(d.decision) +
           " (confidence: " + confidence + ")\n";
  }

  out += "\n## Milestones\n\n";
  const auto milestones = records_by_time<MilestoneRecord>(project.trust_dir() / "milestones");
  if (milestones.empty()) out += "No milestones recorded.\n";
  for (const auto& ms : milestones) {
    out += "- **" + esc(ms.id) + "** (v" + esc(ms.version) + "): " + esc(ms.description) + "\n";
  }

  out += "\n## Delegates\n\n";
  const auto active = delegates.list_active();
  if (active.empty()) {
    out += "No active delegates.\n";
  } else {
    out += "| ID | Name | Dimensions | Depth |\n|----|------|------------|------:|\n";
    for (const Delegate* d : active) {
      out += "| " + esc(d->delegate_id) + " | " + esc(d->name) + " | " + esc(join(d->dimensions)) + " | " +
             std::to_string(d->depth) + " |\n";
    }
  }

  out += "\n## Competency Analysis\n\n";
  // Only the directory is taken from the manager; the records themselves are loaded afresh.
  out += competency_markdown(build_competency_map(MirrorManager::load_all(mirror.trust_dir())));

  out += "\n## Verification\n\n";
  auto report = project.verify();
  if (!report) {
    // A verification that could not run is kept apart from FAILED: it gets its own status, the
    // counts are left out, and the sections already built are still returned as a success.
    out += "**Status**: ERROR -- " + esc(report.error().to_string()) + "\n";
    return out;
  }
  out += report->is_valid ? "**Status**: PASSED\n\n" : "**Status**: FAILED\n\n";
  out += "- Decisions checked: " + std::to_string(report->decisions_checked) + "\n";
  out += "- Milestones checked: " + std::to_string(report->milestones_checked) + "\n";
  out += "- Anchors checked: " + std::to_string(report->anchors_checked) + "\n";
  if (!report->issues.empty()) {
    out += "- Issues found: " + std::to_string(report->issues.size()) + "\n";
    for (const auto& issue : report->issues) {
      out += "  - [" + severity_text(issue.severity) + "] " + esc(issue.issue_type) + ": " + esc(issue.description) +
             "\n";
    }
  }
  return out;
}

}  // namespace rudivir::trust_directory
