/*
 * Turns the organisation YAML into a YamlOrgConfig in two stages: the record reader checks the
 * shape, then the loops check clearance entries and envelope addresses. The first failure ends the
 * load, so a caller gets either a whole configuration or one error.
 */
#include "zelk/org_document.h"

#include <fmt/format.h>

#include "governance/address.h"

namespace rudivir::zelk {

namespace {
ZelkError store_error(std::string text) {
  return ZelkError(StoreError{StoreError::Kind::SerializationError, std::move(text)});
}
}  // namespace

std::expected<YamlOrgConfig, ZelkError> load_yaml_org_config(std::string_view yaml_text) {
  auto config = core::record_from_yaml<YamlOrgConfig>(yaml_text);
  if (!config) return std::unexpected(store_error(fmt::format("YAML parse error: {}", config.error().to_string())));
  for (const auto& entry : config->clearances)
    if (auto ok = check_clearance_entry(entry); !ok) return std::unexpected(store_error(std::move(ok.error())));
  for (const auto& entry : config->envelopes) {
    // The parsed address is used only for its error; the entry keeps its text, so users of the
    // configuration parse it again.
    if (auto a = governance::Address::parse(entry.role_address); !a)
      return std::unexpected(store_error(
          fmt::format("invalid role_address '{}' in envelope entry: {}", entry.role_address, a.error().message())));
    if (auto a = governance::Address::parse(entry.set_by); !a)
      return std::unexpected(
          store_error(fmt::format("invalid set_by address '{}' in envelope entry: {}", entry.set_by, a.error().message())));
  }
  // Moves the configuration out of the reader's result, whose error type differs from this
  // function's, without copying its lists.
  return std::move(*config);
}

}  // namespace rudivir::zelk
