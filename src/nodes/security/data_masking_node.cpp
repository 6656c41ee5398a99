/*
 * Finds sensitive values in a text by regular expression and replaces each with asterisks, a short
 * visible prefix plus asterisks, or a hash token. The selected patterns run one after another in
 * table order, and each pass searches the text left by the previous one. Masked text is thus input
 * to later patterns, so table order affects the result. The names of the patterns that matched and
 * a running total of matches are gathered along the way.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "crypto/blake3.h"
#include "nodes/security/fixed_pattern.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Ties the name callers use in "patterns", also reported in "fields_masked", to its compiled
// expression.
struct MaskingPattern {
  std::string_view name;
  FixedPattern pattern;
};

// Built once per process, in table order.
const std::array<MaskingPattern, 6>& masking_pattern_table() {
  // Order matters: the phone expression has no leading word boundary and could claim the last ten
  // digits of an unseparated 16-digit card number, so credit_card comes first. Initialisation of a
  // local static is thread-safe, so concurrent first calls share one build.
  static const std::array<MaskingPattern, 6> table = {{
      {"credit_card", FixedPattern(R"(\b(\d{4})[- ]?(\d{4})[- ]?(\d{4})[- ]?(\d{4})\b)")},
      {"ssn", FixedPattern(R"(\b(\d{3})-(\d{2})-(\d{4})\b)")},
      {"email", FixedPattern(R"(\b([a-zA-Z0-9._%+-]+)@([a-zA-Z0-9.-]+\.[a-zA-Z]{2,})\b)")},
      {"phone", FixedPattern(R"((?:\+1)?[ -]?\(?(\d{3})\)?[ -]?(\d{3})[ -]?(\d{4})\b)")},
      {"ip_address", FixedPattern(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)")},
      {"api_key", FixedPattern(R"(\b(sk-|pk-|key_|token_|bearer )[a-zA-Z0-9_-]{16,}\b)")},
  }};
  return table;
}

enum class Strategy { Full, Partial, Hash };

// Sizes are in bytes. Full and Partial keep the length of the match, separators masked as well;
// Hash gives a fixed-width token instead.
std::string mask(std::string_view match, Strategy strategy) {
  switch (strategy) {
    case Strategy::Full:
      return std::string(match.size(), '*');
    case Strategy::Partial: {
      // Short matches are hidden entirely, since a four-byte prefix would reveal them. It also
      // guarantees that match[4] exists for the boundary test below.
      if (match.size() <= 4) return std::string(match.size(), '*');
      // Keep whole characters: the visible prefix never ends inside a UTF-8 sequence.
      std::size_t keep = 4;
      while (keep > 0 && (static_cast<unsigned char>(match[keep]) & 0xC0) == 0x80) --keep;
      return std::string(match.substr(0, keep)) + std::string(match.size() - keep, '*');
    }
    case Strategy::Hash:
      // Equal matches give equal tokens, so repeated values can still be correlated after masking.
      // Only the first eight hex digits are kept, so different values may occasionally share a
      // token.
      return "[HASH:" + hex_lower(crypto::blake3(match)).substr(0, 8) + "]";
  }
  return std::string();
}

std::vector<core::ParamDef> masking_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::String, "Text data to mask", true));
  params.push_back(make_param("patterns", ParamType::array_of(ParamType::Kind::String),
                              "Pattern names: credit_card, ssn, email, phone, ip_address, api_key"));
  // The default declared here has the same meaning as the initial Strategy::Partial in execute();
  // keep the two in step.
  params.push_back(make_param("masking_strategy", ParamType::Kind::String,
                              "full, partial, or hash (default: partial)", false, Value("partial")));
  return params;
}

std::vector<core::ParamDef> masking_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("masked_data", ParamType::Kind::String, "Data with sensitive values masked"));
  params.push_back(make_param("fields_masked", ParamType::array_of(ParamType::Kind::String),
                              "List of pattern types that were found"));
  params.push_back(make_param("mask_count", ParamType::Kind::Integer, "Number of values masked"));
  return params;
}

}  // namespace

core::NodeMetadata DataMaskingNode::metadata() {
  return library_metadata(kTypeName, "PII/sensitive data masking for credit cards, SSNs, emails, phones",
                          "security", without_descriptions(masking_inputs()),
                          without_descriptions(masking_outputs()),
                          {"security", "masking", "pii", "privacy"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DataMaskingNode::create(core::ValueMap) {
  return std::make_unique<DataMaskingNode>();
}

DataMaskingNode::DataMaskingNode() : LibraryNode(masking_inputs(), masking_outputs()) {}

std::expected<core::ValueMap, NodeError> DataMaskingNode::execute(const core::ExecutionContext&,
                                                                  core::ValueMap inputs) const {
  auto data = required_text(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  Strategy strategy = Strategy::Partial;
  if (const core::SharedText* given = optional_text(inputs, "masking_strategy")) {
    const std::string_view name = given->view();
    // Names are compared exactly, so "Full" is rejected with an error instead of falling back to
    // the default.
    if (name == "full") {
      strategy = Strategy::Full;
    } else if (name == "hash") {
      strategy = Strategy::Hash;
    } else if (name != "partial") {
      return std::unexpected(
          NodeError::invalid_input("masking_strategy", "full, partial, or hash", std::string(name)));
    }
  }
  std::vector<std::string_view> selected;
  bool select_all = true;
  if (const Value* given = inputs.get("patterns")) {
    // An array, even an empty one, replaces the default of running every pattern. Items that are
    // not strings are skipped and unknown names match no table row, so an empty array returns the
    // text unchanged.
    if (const core::ValueArray* items = given->as_array()) {
      select_all = false;
      for (const Value& item : *items) {
        if (const core::SharedText* name = item.as_string()) selected.push_back(name->view());
      }
    }
  }

  const auto& table = masking_pattern_table();
  std::string working(*data);
  core::ValueArray fields;
  std::int64_t count = 0;
  for (const MaskingPattern& pattern : table) {
    if (!select_all &&
        std::find(selected.begin(), selected.end(), pattern.name) == selected.end()) {
      continue;
    }
    auto matches = pattern.pattern.find_all(working);
    // A failing search ends the whole call, so text that is only partly masked is never returned.
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (matches->empty()) continue;
    fields.emplace_back(pattern.name);
    count += static_cast<std::int64_t>(matches->size());
    std::string next;
    next.reserve(working.size());
    std::size_t copied = 0;
    for (const auto& [start, end] : *matches) {
      // Rebuilds the text from the gap before each match plus its mask, which needs matches in
      // ascending order without overlap, or start - copied would wrap. In "id 123-45-6789 ok" the
      // match spans 3 to 14: "id " is copied, "123-*******" added, and copied becomes 14.
      next.append(working, copied, start - copied);
      next += mask(std::string_view(working).substr(start, end - start), strategy);
      copied = end;
    }
    // Adds the tail after the last match.
    next.append(working, copied);
    working = std::move(next);
  }
  core::ValueMap outputs;
  outputs.insert("masked_data", Value(working));
  outputs.insert("fields_masked", Value(std::move(fields)));
  outputs.insert("mask_count", Value(count));
  return outputs;
}

}  // namespace rudivir::nodes::security
