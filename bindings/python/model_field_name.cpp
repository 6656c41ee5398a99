/*
 * Tests a column name and, when it is refused, hands back the refusal as text. The raising variant
 * calls that same test and only turns the text into a ValueError, so the two can't disagree about
 * a name.
 */
#include "model_field_name.h"

#include "dudirar_evuvozaz/identifier.h"
#include "toolkit/errors.h"

namespace rudivir::python {

std::expected<void, std::string> model_field_name_refusal(std::string_view name, std::string_view label) {
  // A malformed name and an overlong one get the same message, so the text doesn't tell which
  // condition failed.
  if (dudirar_evuvozaz::is_valid_sql_identifier(name) && name.size() <= dudirar_evuvozaz::kMaxIdentifierBytes) {
    return {};
  }
  std::string message(label);
  message += " must be a valid SQL identifier of at most 63 bytes (invalid SQL identifier: field name must be a "
             "valid SQL identifier (";
  message += dudirar_evuvozaz::classified_fingerprint(name);
  message += ", must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars))";
  return std::unexpected(std::move(message));
}

void check_model_field_name(std::string_view name, std::string_view label) {
  if (auto refused = model_field_name_refusal(name, label); !refused) throw_python(PyExc_ValueError, refused.error());
}

}  // namespace rudivir::python
