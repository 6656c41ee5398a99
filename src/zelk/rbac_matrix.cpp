/*
 * Renders the role-by-action matrix as text. The JSON form walks the cell rows by themselves and
 * keeps the zone and constraints of denied cells too. The CSV and Markdown forms walk the roles
 * and use each role's index to pick its row, so both first go through check_rows. They share
 * append_cell, which reduces a cell to one short phrase.
 */
#include "zelk/rbac_matrix.h"

#include <fmt/format.h>

#include "core/json_writer.h"

namespace rudivir::zelk {

namespace {

// Spelling for the JSON form; the CSV and Markdown cells take theirs from zone_text. A value
// outside the four enumerators gives an empty name.
std::string_view zone_name(GradientZone z) {
  switch (z) {
    case GradientZone::AutoApproved: return "AutoApproved";
    case GradientZone::Flagged: return "Flagged";
    case GradientZone::Held: return "Held";
    case GradientZone::Blocked: return "Blocked";
  }
  return {};
}

// Guards the m.cells[i] lookups of the two table forms: 3 roles with 2 rows are refused, while
// surplus rows pass and are left out, because the loops stop at the last role.
std::expected<void, std::string> check_rows(const RbacMatrix& m) {
  if (m.cells.size() < m.roles.size())
    return std::unexpected(
        fmt::format("matrix has {} rows of cells for {} roles", m.cells.size(), m.roles.size()));
  return {};
}

void append_cell(std::string& out, const RbacCell& cell, bool markdown) {
  // The zone of a denied cell is dropped here.
  if (!cell.allowed) {
    out += "denied";
    return;
  }
  out += markdown ? "allowed (" : "allowed(";
  out += zone_text(cell.zone);
  out += ')';
}

}  // namespace

std::string csv_escape(std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Together with the outer quotes this turns a"b into "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string to_json(const RbacMatrix& m) {
  std::string out;
  core::JsonWriter w(out, true);
  w.begin_object();
  w.key("roles");
  w.begin_array();
  for (const auto& r : m.roles) w.string(r);
  w.end_array();
  w.key("actions");
  w.begin_array();
  for (const auto& a : m.actions) w.string(a);
  w.end_array();
  w.key("cells");
  w.begin_array();
  for (const auto& row : m.cells) {
    w.begin_array();
    for (const auto& cell : row) {
      w.begin_object();
      w.key("allowed");
      w.boolean(cell.allowed);
      w.key("zone");
      w.string(zone_name(cell.zone));
      w.key("constraints");
      w.begin_object();
      for (const auto& [k, v] : cell.constraints) {
        w.key(k);
        w.string(v);
      }
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_array();
  w.key("org_id");
  w.string(m.org_id);
  w.key("exported_at");
  w.string(core::format_rfc3339(m.exported_at));
  w.end_object();
  return out;
}

std::expected<std::string, std::string> to_csv(const RbacMatrix& m) {
  if (auto ok = check_rows(m); !ok) return std::unexpected(std::move(ok.error()));
  std::string out = "Role";
  for (const auto& a : m.actions) {
    out += ',';
    out += csv_escape(a);
  }
  out += '\n';
  for (std::size_t i = 0; i < m.roles.size(); ++i) {
    out += csv_escape(m.roles[i]);
    for (const auto& cell : m.cells[i]) {
      out += ',';
      append_cell(out, cell, false);
    }
    out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> to_markdown(const RbacMatrix& m) {
  if (auto ok = check_rows(m); !ok) return std::unexpected(std::move(ok.error()));
  std::string out = "| Role |";
  for (const auto& a : m.actions) {
    out += ' ';
    out += a;
    out += " |";
  }
  out += "\n|------|";
  // One separator per action follows the one for Role, so two actions give three columns.
  for (std::size_t j = 0; j < m.actions.size(); ++j) out += "------|";
  out += '\n';
  for (std::size_t i = 0; i < m.roles.size(); ++i) {
    out += "| ";
    out += m.roles[i];
    out += " |";
    for (const auto& cell : m.cells[i]) {
      out += ' ';
      append_cell(out, cell, true);
      out += " |";
    }
    out += '\n';
  }
  return out;
}

}  // namespace rudivir::zelk
