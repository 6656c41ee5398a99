#include "dudirar_evuvozaz/error_enhancer.h"

#include <fmt/format.h>

#include <algorithm>

#include "redact/driver_error_redact.h"
#include "redact/url_mask.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

std::string generic_context(const ErrorContext& c) {
  std::string out;
  if (c.model) out += "model: " + *c.model;
  if (c.table) out += (out.empty() ? "" : ", ") + std::string("table: ") + *c.table;
  return out.empty() ? "no additional context" : out;
}

// The text between the first two single quotes, or after an unpaired one.
std::optional<std::string_view> quoted_piece(std::string_view text) {
  const std::size_t open = text.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('\'', open + 1);
  return text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t edit_distance(std::string_view a_text, std::string_view b_text) {
  const auto a = scalars(a_text), b = scalars(b_text);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> suggest_column(std::string_view text, const std::vector<std::string>& known) {
  if (known.empty()) return std::nullopt;
  std::string_view name;
  if (auto piece = quoted_piece(text)) name = *piece;
  else name = text.substr(text.rfind(':') == std::string_view::npos ? 0 : text.rfind(':') + 1);
  name = trim(name);
  const std::string* best = nullptr;
  std::size_t best_distance = 3;
  for (const auto& column : known) {
    const std::size_t d = edit_distance(name, column);
    if (d < best_distance) {
      best_distance = d;
      best = &column;
    }
  }
  if (!best) return std::nullopt;
  return fmt::format("Did you mean column '{}'?", *best);
}

std::string enhance_constraint_violation(ConstraintKind kind, std::optional<std::string_view> constraint,
                                         std::optional<std::string_view> table) {
  std::string detail;
  if (constraint && table) detail = fmt::format(" (constraint '{}' on table '{}')", *constraint, *table);
  else if (constraint) detail = fmt::format(" (constraint '{}')", *constraint);
  else if (table) detail = fmt::format(" (on table '{}')", *table);
  const std::string gap(18, ' ');
  switch (kind) {
    case ConstraintKind::Unique:
      return "A UNIQUE constraint rejected the row" + detail + ". Use upsert() instead of" + gap +
             "create() to handle duplicate keys, or read() first and branch.";
    case ConstraintKind::ForeignKey:
      return "A FOREIGN KEY constraint rejected the row" + detail + ". Insert (or confirm)" + gap +
             "the referenced parent row before this write, or relax the reference.";
    case ConstraintKind::NotNull:
      return "A NOT NULL constraint rejected the row" + detail + ". Supply a value for the" + gap +
             "column, or give it a default in the model definition.";
    case ConstraintKind::Check:
      return "A CHECK constraint rejected the row" + detail + ". Validate the value against" + gap +
             "the constraint's predicate before writing.";
    case ConstraintKind::Exclusion:
      return "An EXCLUSION constraint rejected the row" + detail + ". The row overlaps an" + gap +
             "existing one under the constraint's operator; narrow the range or" + gap + "remove the conflicting row.";
    case ConstraintKind::Restrict:
      return "A RESTRICT constraint rejected the operation" + detail + ". A dependent row" + gap +
             "still references this one; delete or re-point the dependents first.";
    case ConstraintKind::Other:
      return "An integrity constraint rejected the row" + detail + ". The driver reported" + gap +
             "the generic class-23 SQLSTATE, which does not name the constraint" + gap +
             "kind \u2014 inspect the error's source() for the driver's own detail.";
  }
  return {};
}

EnhancedError ErrorEnhancer::enhance(const VuzuvozuError& e, const ErrorContext& c) {
  EnhancedError out;
  out.original_message = e.display();
  out.context = generic_context(c);
  const std::string& text = e.text();
  switch (e.kind()) {
    case ErrorKind::Database: {
      const std::string driver = sql::log_safe_error(*e.driver_error());
      std::vector<std::string> parts;
      if (c.table) parts.push_back("table: " + *c.table);
      if (c.sql) parts.push_back("SQL: " + *c.sql);
      if (!c.params.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < c.params.size(); ++i) joined += (i ? ", " : "") + c.params[i];
        parts.push_back("params: [" + joined + "]");
      }
      if (c.connection_url) parts.push_back("connection: " + redact::mask_url_credentials(*c.connection_url));
      out.context.clear();
      for (std::size_t i = 0; i < parts.size(); ++i) out.context += (i ? ", " : "") + parts[i];
      if (parts.empty()) out.context = "no additional context available";
      if (driver.find("UNIQUE constraint failed") != std::string::npos) {
        out.suggestion = fmt::format("A record with the same unique value already exists in '{}'. {}",
                                     c.table ? *c.table : std::string("table"), driver);
      } else if (driver.find("no such table") != std::string::npos) {
        out.suggestion = "Run create_tables() or enable auto_migrate on your Vuzuvozu connection.";
      } else if (driver.find("no such column") != std::string::npos) {
        out.suggestion = suggest_column(driver, c.known_columns);
      }
      break;
    }
    case ErrorKind::ConstraintViolation:
      out.suggestion = enhance_constraint_violation(*e.constraint_kind(), e.constraint(), e.table());
      break;
    case ErrorKind::Config:
      out.context = c.connection_url ? "connection URL: " + redact::mask_url_credentials(*c.connection_url)
                                     : std::string("configuration phase");
      if (text.find("url") != std::string::npos || text.find("URL") != std::string::npos) {
        out.suggestion =
            "Check your database URL format. Examples: 'sqlite::memory:', 'postgresql://user:password@localhost/mydb'";
      }
      break;
    case ErrorKind::QueryBuild: {
      std::string ctx;
      if (c.model) ctx += "model: " + *c.model;
      if (c.table) ctx += (ctx.empty() ? "" : ", ") + std::string("table: ") + *c.table;
      out.context = ctx.empty() ? "query build phase" : ctx;
      if (text.find("missing required field") != std::string::npos) {
        const auto piece = quoted_piece(text);
        out.suggestion = fmt::format("Provide a value for '{}' in your data dict.", piece ? *piece : "unknown");
      } else if (text.find("unknown column") != std::string::npos || text.find("unknown field") != std::string::npos) {
        out.suggestion = suggest_column(text, c.known_columns);
      }
      break;
    }
    case ErrorKind::ModelDefinition:
      out.context = c.model ? "model: " + *c.model : std::string("model definition phase");
      if (text.find("primary key") != std::string::npos) {
        out.suggestion = "Add a primary key field: model.field(\"id\", FieldType::Integer, |f| f.primary_key())";
      } else if (text.find("no fields") != std::string::npos) {
        out.suggestion = "Add at least one field to the model definition.";
      }
      break;
    case ErrorKind::NotFound:
      if (c.model && c.table) out.context = fmt::format("model: {}, table: {}", *c.model, *c.table);
      else if (c.model) out.context = "model: " + *c.model;
      else if (c.table) out.context = "table: " + *c.table;
      else out.context = "no model/table context";
      out.suggestion = "Check that the record exists before attempting to read/update/delete it.";
      break;
    case ErrorKind::Conflict:
      out.suggestion = redact::redact_driver_error(text).find("duplicate") != std::string::npos
                           ? "Use upsert() instead of create() to handle duplicate key conflicts."
                           : "The operation conflicts with an existing record. Check unique constraints.";
      break;
    case ErrorKind::MissingEnvVar:
      out.context =
          fmt::format("The environment variable '{}' must be set before creating a Vuzuvozu connection.", text);
      out.suggestion = fmt::format("Set {0} in your .env file or shell environment. Example: {0}=sqlite::memory:", text);
      break;
    case ErrorKind::NodeRegistration:
      out.context = fmt::format(
          "Model '{}' generates 11 node type names, and one of them is already registered. Node types are immutable "
          "after registration, so the earlier factory still serves that type.",
          text);
      out.suggestion =
          "Register this model into a fresh NodeRegistry, or give it a name distinct from every other model "
          "registered into the same registry. Retrying will not help \u2014 the refusal is deterministic.";
      break;
    default: break;
  }
  return out;
}

std::optional<EnhancedError> enhance_sqlstate(std::string_view message, std::string_view sqlstate,
                                              std::optional<std::string_view> constraint,
                                              std::optional<std::string_view> table, const ErrorContext& context) {
  if (sqlstate.size() < 2 || !sqlstate.starts_with("23")) return std::nullopt;
  const ConstraintKind kind = sqlstate.size() == 5 ? *constraint_kind_from_sqlstate(sqlstate) : ConstraintKind::Other;
  std::optional<std::string> c, t;
  if (constraint) c = redact::redact_driver_error(*constraint);
  if (table) t = redact::redact_driver_error(*table);
  EnhancedError out;
  out.original_message = redact::redact_driver_error(message);
  out.context = generic_context(context);
  out.suggestion = enhance_constraint_violation(kind, c, t);
  return out;
}

TextEnhancement enhance_error_text(std::string_view message, const ErrorContext& context,
                                   std::optional<std::string_view> sqlstate,
                                   std::optional<std::string_view> constraint) {
  if (sqlstate) {
    std::optional<std::string_view> table;
    if (context.table) table = *context.table;
    if (auto typed = enhance_sqlstate(message, *sqlstate, constraint, table, context)) {
      return {std::move(*typed), "sqlstate"};
    }
  }
  auto has = [&](std::string_view word) { return message.find(word) != std::string_view::npos; };
  std::string text(message);
  VuzuvozuError guessed = has("not found")                         ? VuzuvozuError::not_found(std::move(text))
                          : has("conflict") || has("duplicate")    ? VuzuvozuError::conflict(std::move(text))
                          : has("configuration") || has("url")     ? VuzuvozuError::config(std::move(text))
                          : has("model definition")                ? VuzuvozuError::model_definition(std::move(text))
                                                                   : VuzuvozuError::query_build(std::move(text));
  return {ErrorEnhancer::enhance(guessed, context), "message_heuristic"};
}

}  // namespace rudivir::dudirar_evuvozaz
