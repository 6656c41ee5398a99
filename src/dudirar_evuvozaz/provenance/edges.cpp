/*
 * Guards and serves the derives-from edges of a tenant. A write passes both ends of the edge
 * through the anchor rules and reaches the store only if both hold, so a refusal leaves nothing
 * behind. A read filters on one end, decodes the rows leniently and logs one span. The two public
 * lookups differ only in the column they hand to the shared query. No state is kept between calls;
 * the engine passed in holds the rows.
 */
#include "dudirar_evuvozaz/provenance/edges.h"

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/provenance/store.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

// True for an empty text, so callers that need at least one digit test for emptiness themselves.
bool all_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "12", or "12" + sep + "20", each side non-empty digits.
bool line_form(std::string_view s, std::string_view sep) noexcept {
  // Splits at the first separator only. With "-L", "12-L20" gives "12" and "20" and passes; "12-L"
  // fails on its empty right side, and "12-L20-L30" fails because "20-L30" is not all digits.
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return !s.empty() && all_digits(s);
  const std::string_view before = s.substr(0, at), after = s.substr(at + sep.size());
  return !before.empty() && !after.empty() && all_digits(before) && all_digits(after);
}

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tests at every byte offset through the utf8 helper, so white space longer than one byte is found
// as well as plain blanks.
bool has_white_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (utf8::white_space_length(s, i) != 0) return true;
  }
  return false;
}

bool mesh_tuple(std::string_view s) noexcept {
  static constexpr std::string_view kPrefix = "kp://";
  if (s.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kTarget = "rudivir_rag_provenance";

}  // namespace

std::string AnchorError::display() const {
  return anchor_refusal_text(kind, anchor,
                             "kp:// mesh tuple — the readable plane MUST NOT store a mesh name-blind handle");
}

// Any one mark is enough, and the tests run from the plainest to the most specific. The whole text
// is searched, so a mark may stand anywhere in it.
bool is_grep_stable(std::string_view text) noexcept {
  if (text.find("§") != std::string_view::npos) return true;
  if (text.find("::") != std::string_view::npos) return true;
  // Only the first "#" counts, and a letter must follow it. "a.md#Setup" and "a.md#Lexer" are
  // stable; "a.md#L12" is not, because after the "L" only line digits remain.
  if (const auto hash = text.find('#'); hash != std::string_view::npos && hash + 1 < text.size()) {
    const char c = text[hash + 1];
    if (ascii_letter(c) && (c != 'L' || !line_form(text.substr(hash + 2), "-L"))) return true;
  }
  // Looks for a "(" directly after a letter, digit or underscore: "run(x)" passes, "(x)" and "run
  // (x)" do not. Writing the bound as i + 1 < size keeps it from wrapping on an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if ((ascii_letter(c) || (c >= '0' && c <= '9') || c == '_') && text[i + 1] == '(') return true;
  }
  return false;
}

std::expected<void, AnchorError> validate_provenance_anchor(std::string_view anchor) {
  const std::string_view t = utf8::trim_white_space(anchor);
  if (t.empty()) return std::unexpected(AnchorError{AnchorError::Kind::Empty, {}});
  auto fail = [&](AnchorError::Kind kind) { return std::unexpected(AnchorError{kind, std::string(t)}); };
  if (mesh_tuple(t)) return fail(AnchorError::Kind::MeshTuple);
  // An anchor with inner white space skips both citation tests and faces only the grep-stable test
  // below.
  if (!has_white_space(t)) {
    if (const auto hash = t.find('#'); hash != std::string_view::npos && hash + 1 < t.size() && t[hash + 1] == 'L') {
      if (line_form(t.substr(hash + 2), "-L")) return fail(AnchorError::Kind::BareLineNumber);
    }
    // The last colon is used, so in "a.cpp:12:5" the tail is "5" and the head "a.cpp:12", which is
    // not stable, and the anchor is refused. A colon at either end of the text is no citation.
    if (const auto colon = t.rfind(':'); colon != std::string_view::npos && colon != 0 && colon + 1 != t.size()) {
      // A line citation after a grep-stable symbol ("lib/parse::Parser:12") still names the symbol.
      if (line_form(t.substr(colon + 1), "-") && !is_grep_stable(t.substr(0, colon))) {
        // This also catches "a.cpp::12": the head is "a.cpp:", which has no mark of its own,
        // although the whole text contains "::" and would pass the final test.
        return fail(AnchorError::Kind::BareLineNumber);
      }
    }
  }
  if (!is_grep_stable(t)) return fail(AnchorError::Kind::NotGrepStable);
  return {};
}

// The field name is shown only for a refused anchor; a store failure shows the text of the wrapped
// engine error.
std::string DerivesFromError::display() const {
  if (kind == Kind::InvalidAnchor) return fmt::format("derives_from `{}`: {}", field, anchor.display());
  return "derives_from store error: " + (store ? store->display() : std::string());
}

// Never fails, so one odd row cannot spoil a whole query result; the caller sees empty fields
// instead of an error.
DerivesFromEdge decode_derives_from_edge(const RawRow& row) {
  auto text = [&](std::string_view column) {
    const core::Value* v = row.get(column);
    return v && v->is_string() ? std::string(*v->as_str()) : std::string();
  };
  DerivesFromEdge edge{text("id"), text("artifact"), text("endpoint"), std::nullopt};
  if (const core::Value* v = row.get("emitted_by"); v && v->is_string()) edge.emitted_by = std::string(*v->as_str());
  return edge;
}

std::expected<void, DerivesFromError> persist_derives_from_edge(Vuzuvozu& engine, const DerivesFromEdge& edge,
                                                                std::string_view tenant) {
  // If both anchors are bad, only the artifact is reported, since the loop returns at the first
  // refusal. The pairs hold views into the edge, so nothing is copied for the check.
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"artifact", edge.artifact},
                              std::pair<std::string_view, std::string_view>{"endpoint", edge.endpoint}}) {
    if (auto ok = validate_provenance_anchor(value); !ok) {
      return std::unexpected(
          DerivesFromError{DerivesFromError::Kind::InvalidAnchor, std::string(field), std::move(ok.error()), {}});
    }
  }
  core::ValueMap fields{{"id", core::Value(edge.id)},
                        {"artifact", core::Value(edge.artifact)},
                        {"endpoint", core::Value(edge.endpoint)}};
  // An absent emitted_by is left out of the row altogether, which keeps it distinct from an empty
  // text.
  if (edge.emitted_by) fields.insert("emitted_by", core::Value(*edge.emitted_by));
  if (auto ok = create_tenant_row(engine, "DerivesFromEdge", std::move(fields), tenant); !ok) {
    return std::unexpected(DerivesFromError{DerivesFromError::Kind::Store, {}, {}, std::move(ok.error())});
  }
  return {};
}

// The column name goes into the filter unchecked, so a caller must pass a real column of the edge
// table; the two wrappers below pass "artifact" and "endpoint".
std::expected<std::vector<DerivesFromEdge>, DerivesFromError> query_derives_from_edges(Vuzuvozu& engine,
                                                                                       std::string_view column,
                                                                                       std::string_view value,
                                                                                       std::string_view tenant) {
  std::vector<FilterCondition> conditions{{std::string(column), FilterOp::Eq, {core::Value(value)}}};
  auto rows = list_tenant_rows(engine, "DerivesFromEdge", tenant, conditions);
  // A store failure returns before the span is opened, so only completed lookups are logged,
  // including those that find nothing, with a count of 0.
  if (!rows) return std::unexpected(DerivesFromError{DerivesFromError::Kind::Store, {}, {}, std::move(rows.error())});
  std::vector<DerivesFromEdge> edges;
  edges.reserve(rows->size());
  for (const auto& row : *rows) edges.push_back(decode_derives_from_edge(row));
  // Opened and closed at once: the span marks the retrieval, it does not time it.
  core::LogSpan span(core::LogLevel::Info, kTarget, "retrieve",
                     {{"gen_ai.operation.name", "retrieve"},
                      {"gen_ai.system", kTarget},
                      {"rag.retrieval.direction", column == "artifact" ? "forward" : "reverse"},
                      {"rag.index_key", value},
                      {"rag.result_count", static_cast<std::int64_t>(edges.size())}});
  return edges;
}

std::expected<std::vector<DerivesFromEdge>, DerivesFromError> provenance_of(Vuzuvozu& engine,
                                                                            std::string_view artifact,
                                                                            std::string_view tenant) {
  return query_derives_from_edges(engine, "artifact", artifact, tenant);
}

std::expected<std::vector<DerivesFromEdge>, DerivesFromError> derived_from_endpoint(Vuzuvozu& engine,
                                                                                    std::string_view endpoint,
                                                                                    std::string_view tenant) {
  return query_derives_from_edges(engine, "endpoint", endpoint, tenant);
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
