#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "crypto/blake3.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// The patterns backtrack little; the limit only bounds what a pathological text costs.
constexpr std::uint32_t kMatchLimit = 1'000'000;

struct CodeFree {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const noexcept {
    pcre2_match_context_free(context);
  }
};

struct MaskingPattern {
  std::string_view name;
  std::unique_ptr<pcre2_code, CodeFree> code;
};

struct PatternTable {
  std::array<MaskingPattern, 6> patterns;
  std::unique_ptr<pcre2_match_context, MatchContextFree> context;
};

std::unique_ptr<pcre2_code, CodeFree> compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern),
                                                           PCRE2_ZERO_TERMINATED,
                                                           PCRE2_UTF | PCRE2_UCP, &error, &offset,
                                                           nullptr));
  if (!code) std::abort();  // fixed patterns: a failure is a build defect
  return code;
}

// Built once per process; \d and \b are Unicode-aware (UCP).
const PatternTable& masking_pattern_table() {
  static const PatternTable table = [] {
    PatternTable t{{{
                       {"credit_card", compile(R"(\b(\d{4})[- ]?(\d{4})[- ]?(\d{4})[- ]?(\d{4})\b)")},
                       {"ssn", compile(R"(\b(\d{3})-(\d{2})-(\d{4})\b)")},
                       {"email", compile(R"(\b([a-zA-Z0-9._%+-]+)@([a-zA-Z0-9.-]+\.[a-zA-Z]{2,})\b)")},
                       {"phone", compile(R"((?:\+1)?[ -]?\(?(\d{3})\)?[ -]?(\d{3})[ -]?(\d{4})\b)")},
                       {"ip_address", compile(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)")},
                       {"api_key", compile(R"(\b(sk-|pk-|key_|token_|bearer )[a-zA-Z0-9_-]{16,}\b)")},
                   }},
                   std::unique_ptr<pcre2_match_context, MatchContextFree>(
                       pcre2_match_context_create(nullptr))};
    if (!t.context) std::abort();
    pcre2_set_match_limit(t.context.get(), kMatchLimit);
    return t;
  }();
  return table;
}

enum class Strategy { Full, Partial, Hash };

std::string mask(std::string_view match, Strategy strategy) {
  switch (strategy) {
    case Strategy::Full:
      return std::string(match.size(), '*');
    case Strategy::Partial: {
      if (match.size() <= 4) return std::string(match.size(), '*');
      // Keep whole characters: the visible prefix never ends inside a UTF-8 sequence.
      std::size_t keep = 4;
      while (keep > 0 && (static_cast<unsigned char>(match[keep]) & 0xC0) == 0x80) --keep;
      return std::string(match.substr(0, keep)) + std::string(match.size() - keep, '*');
    }
    case Strategy::Hash:
      return "[HASH:" + hex_lower(crypto::blake3(match)).substr(0, 8) + "]";
  }
  return std::string();
}

// Every leftmost-first, non-overlapping match of `code`, as (start, end) byte offsets.
std::expected<std::vector<std::pair<std::size_t, std::size_t>>, NodeError> find_all(
    const pcre2_code* code, pcre2_match_context* context, std::string_view text) {
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t at = 0;
  std::uint32_t options = 0;
  while (at <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                               options, data.get(), context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      return std::unexpected(NodeError::execution_failed("pattern matching failed"));
    }
    options = PCRE2_NO_UTF_CHECK;  // checked on the first call
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    matches.emplace_back(ovector[0], ovector[1]);
    if (ovector[1] == ovector[0]) {
      // No pattern here matches empty text, but never loop on one.
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    } else {
      at = ovector[1];
    }
  }
  return matches;
}

std::vector<core::ParamDef> masking_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::String, "Text data to mask", true));
  params.push_back(make_param("patterns", ParamType::array_of(ParamType::Kind::String),
                              "Pattern names: credit_card, ssn, email, phone, ip_address, api_key"));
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
    if (const core::ValueArray* items = given->as_array()) {
      select_all = false;
      for (const Value& item : *items) {
        if (const core::SharedText* name = item.as_string()) selected.push_back(name->view());
      }
    }
  }

  const PatternTable& table = masking_pattern_table();
  std::string working(*data);
  core::ValueArray fields;
  std::int64_t count = 0;
  for (const MaskingPattern& pattern : table.patterns) {
    if (!select_all &&
        std::find(selected.begin(), selected.end(), pattern.name) == selected.end()) {
      continue;
    }
    auto matches = find_all(pattern.code.get(), table.context.get(), working);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (matches->empty()) continue;
    fields.emplace_back(pattern.name);
    count += static_cast<std::int64_t>(matches->size());
    std::string next;
    next.reserve(working.size());
    std::size_t copied = 0;
    for (const auto& [start, end] : *matches) {
      next.append(working, copied, start - copied);
      next += mask(std::string_view(working).substr(start, end - start), strategy);
      copied = end;
    }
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
