// The read side of the rows a landing wrote: typed values taken from stored rows with
// fail-closed defaults (an unknown classification reads as TopSecret, an unknown owning
// level as unknown, a missing cascade scope as scoped) and the exact texts of every
// decoding failure. Embedding vectors never appear in a message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "distill/error.h"
#include "distill/outcome.h"
#include "distill/rows.h"
#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/filter.h"

namespace rudivir::distill {

struct IndexEntryView {
  std::string index_key;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  std::vector<std::string> chunk_refs;
  bool cascade_scoped = true;
  // None: unknown, which matches nothing, not even another unknown.
  std::optional<OwningLevel> owning_level;
  ClassificationLevel classification = ClassificationLevel::TopSecret;
};

// Two owning levels match only when both are known and equal.
constexpr bool owning_levels_match(std::optional<OwningLevel> a, std::optional<OwningLevel> b) noexcept {
  return a && b && *a == *b;
}
std::optional<OwningLevel> parse_owning_level(std::string_view text) noexcept;

struct DescriptionCandidate {
  std::string id;
  std::string target_id;
  std::string target_kind;  // always "description"
  std::string model;
  std::string space;
  std::vector<double> vector;
};

// "<model>.<column>: expected a string column, got <found>".
std::expected<std::string, std::string> read_required_text(const core::ValueMap& row, std::string_view model,
                                                           std::string_view column);
// None when absent or not text; never fails.
std::optional<std::string> read_optional_text(const core::ValueMap& row, std::string_view column);
// A text holding a JSON array of strings, or an array value of texts.
std::expected<std::vector<std::string>, std::string> read_text_list(const core::ValueMap& row, std::string_view model,
                                                                    std::string_view column);
// The "vector" column of an Embedding row as a vector literal.
std::expected<std::vector<double>, std::string> decode_embedding_vector(const core::ValueMap& row);
std::expected<DescriptionCandidate, std::string> decode_description_candidate(const core::ValueMap& row,
                                                                              std::string_view space);
// Exact, case-sensitive: "distilled", "fallback-chunked", "boilerplate-dropped".
std::expected<CoverageStatus, std::string> parse_coverage_status(std::string_view text);
dudirar_evuvozaz::FilterCondition eq_condition(std::string_view column, std::string_view text);

// A text column as a view into the row; None when absent or not text.
std::optional<std::string_view> text_view(const core::ValueMap& row, std::string_view column) noexcept;
// The same, failing as read_required_text does.
std::expected<std::string_view, std::string> required_text_view(const core::ValueMap& row, std::string_view model,
                                                                std::string_view column);

// A store read failure as the retrieval side reports it.
DistillError read_error(const dudirar_evuvozaz::VuzuvozuError& error);

// Rows read by their ids, each found by its id without copying it.
class RowsById {
 public:
  const core::ValueMap* find(std::string_view id) const noexcept;
  std::size_t size() const noexcept { return rows_.size(); }

 private:
  friend std::expected<RowsById, DistillError> read_rows_by_id_now(dudirar_evuvozaz::Express&, std::string_view,
                                                                   std::string_view, std::span<const std::string>,
                                                                   std::span<const std::string_view>);
  std::vector<core::ValueMap> rows_;
  // Views of the ids the rows hold: their text buffers stay where they are while the
  // rows move.
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

// The tenant's rows of `model` whose id is one of `ids` (repeats read once), holding the
// named columns ("id" among them; every column when none is named); a bounded batch of
// ids per statement. Blocks on the store.
std::expected<RowsById, DistillError> read_rows_by_id_now(dudirar_evuvozaz::Express& store, std::string_view model,
                                                          std::string_view tenant, std::span<const std::string> ids,
                                                          std::span<const std::string_view> columns = {});
// The IndexEntry columns decode_index_entry_view reads, and the key.
inline constexpr std::string_view kIndexEntryViewColumns[] = {
    "id", "description", "coverage_status", "chunk_refs", "classification", "owning_level", "cascade_scope"};
// One IndexEntry row decoded (the key is the one it was read with).
std::expected<IndexEntryView, std::string> decode_index_entry_view(const core::ValueMap& row, std::string key);

// The entries of the keys whose row exists, in key order (a repeated key twice); the
// first store or decoding failure ends it. Blocks on the store.
std::expected<std::vector<IndexEntryView>, DistillError> load_index_entries_now(dudirar_evuvozaz::Express& store,
                                                                               std::string_view tenant,
                                                                               const std::vector<std::string>& keys);
// The same as a store call (see internal/blocking.h).
boost::asio::awaitable<std::expected<std::vector<IndexEntryView>, DistillError>> load_index_entries(
    dudirar_evuvozaz::Express store, std::string tenant, std::vector<std::string> keys);

}  // namespace rudivir::distill
