/*
 * Reads agent and application manifests from TOML, writes them back, and turns an agent manifest
 * into an agent card. Reading goes through parse_document, then small typed readers that pull one
 * key each out of the root table, then validate(); the first failure ends the read and is returned
 * as a ManifestError, so a caller gets either a complete manifest or one error. Writing builds the
 * text by hand with the append helpers and does not call validate(), so a manifest with a blank
 * name is written as it stands and would be refused on reading back. No state is shared between
 * calls.
 */
#include "morvel/manifest.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>
#include <sstream>

#include "core/toml_depth.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

ManifestError invalid(std::string text) { return ManifestError{ManifestError::Kind::InvalidToml, std::move(text)}; }

// Words for the "invalid type" messages only. A node without a type leaves the switch and becomes
// "value", so the messages always have a word to show.
std::string_view toml_type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  return "value";
}

// Turns the parser's exception into a ManifestError, so callers of the from_toml_str methods
// handle syntax errors and wrong fields in the same way. Syntax errors carry line and column, a
// refused depth only the line.
std::expected<toml::table, ManifestError> parse_document(std::string_view text) {
  // The parser recurses once per nesting level: a deep document is refused before it runs.
  if (auto deep = core::check_toml_depth(text)) {
    return std::unexpected(invalid(fmt::format("{} at line {}", deep->message, deep->line)));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::ostringstream out;
    out << error.description() << " at line " << error.source().begin.line << " column "
        << error.source().begin.column;
    return std::unexpected(invalid(out.str()));
  }
}

// Tells an absent key from one of the wrong type: no `name` gives "missing field `name`", while
// `name = 3` gives "invalid type: integer, expected a string for key `name`". An empty string
// passes here; blank values are left to validate().
std::expected<std::string, ManifestError> required_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(invalid(fmt::format("missing field `{}`", key)));
  if (const auto* text = node->as_string()) return text->get();
  return std::unexpected(
      invalid(fmt::format("invalid type: {}, expected a string for key `{}`", toml_type_name(node->type()), key)));
}

// Only an absent key gives nullopt. A key that is present must be a string, and `description = ""`
// gives an optional holding an empty string, which to_toml writes out again.
std::expected<std::optional<std::string>, ManifestError> optional_string(const toml::table& table,
                                                                         std::string_view key) {
  if (table.get(key) == nullptr) return std::nullopt;
  auto text = required_string(table, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// An absent key and `[]` both give an empty list, so the two cannot be told apart afterwards. One
// element that is not a string fails the whole list; nothing is skipped, and order and duplicates
// are kept.
std::expected<std::vector<std::string>, ManifestError> string_list(const toml::table& table, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* node = table.get(key);
  if (node == nullptr) return out;
  const auto* array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(invalid(
        fmt::format("invalid type: {}, expected a sequence for key `{}`", toml_type_name(node->type()), key)));
  }
  out.reserve(array->size());
  for (const auto& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) {
      return std::unexpected(invalid(
          fmt::format("invalid type: {}, expected a string for key `{}`", toml_type_name(item.type()), key)));
    }
    out.push_back(text->get());
  }
  return out;
}

// A `[governance]` header with nothing under it gives a section whose three fields are all absent,
// which is not the same as no section: to_toml writes the header again and to_agent_card adds an
// empty map.
std::expected<std::optional<GovernanceSection>, ManifestError> governance_of(const toml::table& root) {
  const toml::node* node = root.get("governance");
  if (node == nullptr) return std::nullopt;
  const auto* table = node->as_table();
  if (table == nullptr) {
    return std::unexpected(invalid(fmt::format("invalid type: {}, expected struct GovernanceSection for key `governance`",
                                               toml_type_name(node->type()))));
  }
  GovernanceSection section;
  auto posture = optional_string(*table, "posture");
  if (!posture) return std::unexpected(std::move(posture.error()));
  section.posture = std::move(*posture);
  auto constraints = optional_string(*table, "constraints");
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  section.constraints = std::move(*constraints);
  if (const toml::node* budget = table->get("max_budget_microdollars")) {
    const auto* number = budget->as_integer();
    if (number == nullptr) {
      return std::unexpected(invalid(fmt::format("invalid type: {}, expected u64 for key `governance.max_budget_microdollars`",
                                                 toml_type_name(budget->type()))));
    }
    // TOML integers are signed 64-bit, so the sign has to be checked before the cast below: -1
    // would otherwise become a budget of 18446744073709551615. Zero is accepted.
    if (number->get() < 0) {
      return std::unexpected(invalid(fmt::format(
          "invalid value: integer `{}`, expected u64 for key `governance.max_budget_microdollars`", number->get())));
    }
    section.max_budget_microdollars = static_cast<std::uint64_t>(number->get());
  }
  return section;
}

// Trims a view only for the test, so "  " is refused while " x " passes and keeps its spaces in
// the manifest.
std::expected<void, ManifestError> not_blank(std::string_view value, std::string_view field) {
  if (utf8::trim_white_space(value).empty()) {
    return std::unexpected(ManifestError{ManifestError::Kind::Validation, fmt::format("'{}' must not be empty", field)});
  }
  return {};
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  // The byte is taken as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and
  // above, compare greater than 0x20 and are copied unchanged. As signed values they would be
  // negative and be escaped one by one.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_key_string(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_string(out, value);
  out += '\n';
}

// Writes the list on one line, for example `tools = ["a", "b"]`. An empty list becomes `tools =
// []`, which string_list reads back as empty.
void append_key_list(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  out += key;
  out += " = [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    append_string(out, values[i]);
  }
  out += "]\n";
}

}  // namespace

std::expected<AgentManifest, ManifestError> AgentManifest::from_toml_str(std::string_view text) {
  auto root = parse_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  AgentManifest manifest;
  // The order of the pairs decides which error is reported when several keys are missing or
  // mistyped: without both `version` and `module`, the message names `version`.
  for (auto [field, key] : {std::pair{&manifest.name, "name"}, std::pair{&manifest.version, "version"},
                            std::pair{&manifest.module, "module"}, std::pair{&manifest.class_name, "class_name"}}) {
    auto value = required_string(*root, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  auto description = optional_string(*root, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  manifest.description = std::move(*description);
  for (auto [field, key] : {std::pair{&manifest.capabilities, "capabilities"}, std::pair{&manifest.tools, "tools"},
                            std::pair{&manifest.models, "models"}}) {
    auto list = string_list(*root, key);
    if (!list) return std::unexpected(std::move(list.error()));
    *field = std::move(*list);
  }
  auto governance = governance_of(*root);
  if (!governance) return std::unexpected(std::move(governance.error()));
  manifest.governance = std::move(*governance);
  // Runs after every key has been read, so a wrong type anywhere, even inside the governance
  // table, is reported before a blank name.
  if (auto valid = manifest.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

// Stops at the first blank field. Only the four required strings are tested; lists, description
// and governance may be empty.
std::expected<void, ManifestError> AgentManifest::validate() const {
  if (auto ok = not_blank(name, "name"); !ok) return ok;
  if (auto ok = not_blank(version, "version"); !ok) return ok;
  if (auto ok = not_blank(module, "module"); !ok) return ok;
  return not_blank(class_name, "class_name");
}

std::expected<std::string, ManifestError> AgentManifest::to_toml() const {
  std::string out;
  append_key_string(out, "name", name);
  append_key_string(out, "version", version);
  append_key_string(out, "module", module);
  append_key_string(out, "class_name", class_name);
  if (description) append_key_string(out, "description", *description);
  append_key_list(out, "capabilities", capabilities);
  append_key_list(out, "tools", tools);
  append_key_list(out, "models", models);
  if (governance) {
    // In TOML every key after a table header belongs to that table, so the header must follow all
    // the root keys. A root key appended below this point would be read back as part of
    // governance.
    out += "\n[governance]\n";
    if (governance->posture) append_key_string(out, "posture", *governance->posture);
    if (governance->constraints) append_key_string(out, "constraints", *governance->constraints);
    if (auto budget = governance->max_budget_microdollars) {
      // The field is unsigned but a TOML integer is signed: 9223372036854775807 is still written,
      // one more is a Serialization error and the text built so far is dropped. A budget that came
      // from from_toml_str cannot exceed the limit.
      if (*budget > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(ManifestError{ManifestError::Kind::Serialization, "out-of-range value for i64 type"});
      }
      out += fmt::format("max_budget_microdollars = {}\n", *budget);
    }
  }
  return out;
}

// Capabilities have their own field on the card; everything else beyond name and description goes
// into the metadata map. The manifest is not validated first.
std::expected<AgentCard, MorvelError> AgentManifest::to_agent_card() const {
  auto card = AgentCard::create(name, description.value_or(std::string()));
  if (!card) return card;
  card->capabilities = capabilities;
  auto texts = [](const std::vector<std::string>& list) {
    core::ValueArray out;
    out.reserve(list.size());
    for (const auto& item : list) out.emplace_back(item);
    return core::Value(std::move(out));
  };
  core::ValueMap& metadata = card->metadata;
  metadata.insert("version", core::Value(version));
  metadata.insert("module", core::Value(module));
  metadata.insert("class_name", core::Value(class_name));
  // Empty lists add no key, so a reader of the metadata must treat a missing "tools" or "models"
  // as an empty list.
  if (!tools.empty()) metadata.insert("tools", texts(tools));
  if (!models.empty()) metadata.insert("models", texts(models));
  if (governance) {
    core::ValueMap section;
    if (governance->posture) section.insert("posture", core::Value(*governance->posture));
    if (governance->constraints) section.insert("constraints", core::Value(*governance->constraints));
    if (governance->max_budget_microdollars) {
      section.insert("max_budget_microdollars", core::Value(*governance->max_budget_microdollars));
    }
    // Inserted even when the section has no fields, so the presence of the key tells that the
    // manifest had a governance section.
    metadata.insert("governance", core::Value(std::move(section)));
  }
  return card;
}

// Follows the same steps as the agent version with fewer keys: name, version, description, agents,
// then validate(). The entries of `agents` are only checked to be strings.
std::expected<AppManifest, ManifestError> AppManifest::from_toml_str(std::string_view text) {
  auto root = parse_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  AppManifest manifest;
  for (auto [field, key] : {std::pair{&manifest.name, "name"}, std::pair{&manifest.version, "version"}}) {
    auto value = required_string(*root, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  auto description = optional_string(*root, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  manifest.description = std::move(*description);
  auto agents = string_list(*root, "agents");
  if (!agents) return std::unexpected(std::move(agents.error()));
  manifest.agents = std::move(*agents);
  if (auto valid = manifest.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

std::expected<void, ManifestError> AppManifest::validate() const {
  if (auto ok = not_blank(name, "name"); !ok) return ok;
  return not_blank(version, "version");
}

// Has no failing path, since strings and string lists can all be written; the result type matches
// that of AgentManifest::to_toml.
std::expected<std::string, ManifestError> AppManifest::to_toml() const {
  std::string out;
  append_key_string(out, "name", name);
  append_key_string(out, "version", version);
  if (description) append_key_string(out, "description", *description);
  append_key_list(out, "agents", agents);
  return out;
}

}  // namespace rudivir::morvel
