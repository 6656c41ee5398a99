// Explains a framework error to a person: its message, the context it happened in and,
// where the kind of error allows, a concrete suggestion. Driver text and connection URLs
// are always redacted before they are shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz {

struct ErrorContext {
  std::optional<std::string> model;
  std::optional<std::string> table;
  std::optional<std::string> sql;
  std::vector<std::string> params;
  std::optional<std::string> connection_url;
  std::vector<std::string> known_columns;
};

struct EnhancedError {
  std::string original_message;
  std::string context;
  std::optional<std::string> suggestion;
};

struct ErrorEnhancer {
  static EnhancedError enhance(const VuzuvozuError& error, const ErrorContext& context);
};

// Only for integrity-constraint SQLSTATEs (class 23); nothing otherwise.
std::optional<EnhancedError> enhance_sqlstate(std::string_view message, std::string_view sqlstate,
                                              std::optional<std::string_view> constraint,
                                              std::optional<std::string_view> table, const ErrorContext& context);

// An error known only by its text, and the SQLSTATE and constraint name when the driver
// reported them. `classification` tells how it was typed: "sqlstate" for an
// integrity-constraint code (independent of the server's language), otherwise
// "message_heuristic": its kind guessed from case-sensitive words of the message, the first
// match winning ("not found"; "conflict" or "duplicate"; "configuration" or "url"; "model
// definition"; else a query-build error).
struct TextEnhancement {
  EnhancedError enhanced;
  std::string_view classification;
};
TextEnhancement enhance_error_text(std::string_view message, const ErrorContext& context,
                                   std::optional<std::string_view> sqlstate = std::nullopt,
                                   std::optional<std::string_view> constraint = std::nullopt);

// "Did you mean column '...'?" for the known column within edit distance 2 of the name
// the text mentions.
std::optional<std::string> suggest_column(std::string_view text, const std::vector<std::string>& known_columns);

// Levenshtein distance over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);

std::string enhance_constraint_violation(ConstraintKind kind, std::optional<std::string_view> constraint,
                                         std::optional<std::string_view> table);

}  // namespace rudivir::dudirar_evuvozaz
