/*
 * Turns stored rows into typed values and reports what does not fit as text naming the model and
 * column. Small readers for single columns carry the two row decoders, for embeddings and for
 * index entries. A lookup by id fetches rows in batches, and load_index_entries_now runs the entry
 * decoder over them in the caller's key order. load_index_entries hands that synchronous work to
 * run_store_call so a coroutine can await it. A bad required column fails the read, whereas
 * optional ones fall back to a default or to none.
 */
#include "distill/read_back.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/record.h"
#include "distill/internal/blocking.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/model.h"
#include "utf8/utf8.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;

namespace {

std::string found(const core::Value* value) { return value ? value->debug() : "<absent>"; }

std::string_view kind_marker(const core::Value* value) {
  if (!value) return "<absent>";
  switch (value->kind()) {
    case core::ValueKind::Null: return "<null>";
    case core::ValueKind::Bool: return "<bool>";
    case core::ValueKind::Integer: return "<integer>";
    case core::ValueKind::Float: return "<float>";
    case core::ValueKind::String: return "<string>";
    case core::ValueKind::Bytes: return "<bytes>";
    case core::ValueKind::Array: return "<array>";
    case core::ValueKind::Object: return "<object>";
  }
  return "<absent>";
}

}  // namespace

std::optional<OwningLevel> parse_owning_level(std::string_view text) noexcept {
  if (text == "platform") return OwningLevel::Platform;
  if (text == "build") return OwningLevel::Build;
  if (text == "use") return OwningLevel::Use;
  return std::nullopt;
}

std::expected<std::string, std::string> read_required_text(const core::ValueMap& row, std::string_view model,
                                                           std::string_view column) {
  auto text = required_text_view(row, model, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Absent, null and non-string values all come back as none, so a caller cannot tell them apart
// here. The view points at text held by the row and must not be used after the row is gone.
std::optional<std::string_view> text_view(const core::ValueMap& row, std::string_view column) noexcept {
  const core::Value* v = row.get(column);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string()->view();
}

std::expected<std::string_view, std::string> required_text_view(const core::ValueMap& row, std::string_view model,
                                                                std::string_view column) {
  const core::Value* v = row.get(column);
  if (!v || !v->is_string()) {
    return std::unexpected(fmt::format("{}.{}: expected a string column, got {}", model, column, found(v)));
  }
  return v->as_string()->view();
}

std::optional<std::string> read_optional_text(const core::ValueMap& row, std::string_view column) {
  const auto text = text_view(row, column);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Accepts two stored forms of the same list: a string holding the JSON text ["a","b"], or a native
// array. An empty native array yields an empty list, while an absent or null column is an error.
// One element of another kind refuses the whole list, so ["a", 3] is not shortened to ["a"].
std::expected<std::vector<std::string>, std::string> read_text_list(const core::ValueMap& row, std::string_view model,
                                                                    std::string_view column) {
  const core::Value* v = row.get(column);
  if (v && v->is_string()) {
    auto list = core::record_from_json<std::vector<std::string>>(*v->as_str());
    if (!list) {
      return std::unexpected(
          fmt::format("{}.{}: malformed JSON string array: {}", model, column, list.error().to_string()));
    }
    return std::move(*list);
  }
  if (v && v->is_array()) {
    std::vector<std::string> out;
    out.reserve(v->as_array()->size());
    for (const auto& item : *v->as_array()) {
      auto text = item.as_str();
      if (!text) {
        return std::unexpected(fmt::format("{}.{}: array element is not a string: {}", model, column, item.debug()));
      }
      out.emplace_back(*text);
    }
    return out;
  }
  return std::unexpected(fmt::format("{}.{}: expected a JSON string-array column, got {}", model, column, found(v)));
}

// Errors name the kind of the value or the reason of the failure, not the stored text. found()
// must not be used here, because it would copy embedding content into the message.
std::expected<std::vector<double>, std::string> decode_embedding_vector(const core::ValueMap& row) {
  const core::Value* v = row.get("vector");
  if (!v || !v->is_string()) {
    return std::unexpected(fmt::format(
        "Embedding.vector: expected a string column, got {} (value elided \u2014 embedding content)", kind_marker(v)));
  }
  auto parsed = dz::parse_vector_literal(*v->as_str());
  if (parsed) return std::move(*parsed);
  // The reader's own text would carry the literal; only the reason is told.
  const std::string_view reason = parsed.error().kind == dz::VectorLiteralError::Kind::NotBracketed
                                      ? "literal not bracketed as `[..]`"
                                      : "a literal element is not a finite number";
  return std::unexpected(fmt::format("Embedding.vector decode failed: {} (content elided)", reason));
}

// Reads all four columns before filling the result, so the first failure returns with nothing
// half-built. target_kind is a constant and space comes from the caller; neither is compared with
// the row, so callers must pass rows that belong to both.
std::expected<DescriptionCandidate, std::string> decode_description_candidate(const core::ValueMap& row,
                                                                              std::string_view space) {
  DescriptionCandidate out;
  auto id = read_required_text(row, "Embedding", "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto target = read_required_text(row, "Embedding", "target_id");
  if (!target) return std::unexpected(std::move(target.error()));
  auto model = read_required_text(row, "Embedding", "model");
  if (!model) return std::unexpected(std::move(model.error()));
  auto vector = decode_embedding_vector(row);
  if (!vector) return std::unexpected(std::move(vector.error()));
  out.id = std::move(*id);
  out.target_id = std::move(*target);
  out.target_kind = "description";
  out.model = std::move(*model);
  out.space = std::string(space);
  out.vector = std::move(*vector);
  return out;
}

std::expected<CoverageStatus, std::string> parse_coverage_status(std::string_view text) {
  if (auto status = dz::provenance::parse_coverage_status(text)) return *status;
  return std::unexpected(fmt::format("IndexEntry.coverage_status: unrecognized value '{}'", text));
}

dz::FilterCondition eq_condition(std::string_view column, std::string_view text) {
  dz::FilterCondition c;
  c.column = std::string(column);
  c.op = dz::FilterOp::Eq;
  c.values.emplace_back(text);
  return c;
}

// The two refusals keep their own error kinds so that callers can tell them from a failed read;
// other kinds are folded into one retrieval error that carries the store's text.
DistillError read_error(const dz::VuzuvozuError& error) {
  if (error.kind() == dz::ErrorKind::TenantRequired) return DistillError::tenant_scope_required();
  if (error.kind() == dz::ErrorKind::ReservoirDenied) return DistillError::reservoir_access_denied();
  return DistillError::retrieval("store read error: " + error.display());
}

std::expected<IndexEntryView, std::string> decode_index_entry_view(const core::ValueMap& row, std::string key) {
  IndexEntryView view;
  view.index_key = std::move(key);
  auto description = read_required_text(row, "IndexEntry", "description");
  if (!description) return std::unexpected(std::move(description.error()));
  view.description = std::move(*description);
  auto status_text = required_text_view(row, "IndexEntry", "coverage_status");
  if (!status_text) return std::unexpected(std::move(status_text.error()));
  auto status = parse_coverage_status(*status_text);
  if (!status) return std::unexpected(std::move(status.error()));
  view.coverage_status = *status;
  auto refs = read_text_list(row, "IndexEntry", "chunk_refs");
  if (!refs) return std::unexpected(std::move(refs.error()));
  view.chunk_refs = std::move(*refs);
  const auto classification = text_view(row, "classification");
  // A missing, non-string or unknown level becomes TopSecret, so a damaged row is not taken for a
  // less restricted one. No error is raised for it.
  view.classification =
      (classification ? parse_classification_level(*classification) : std::nullopt).value_or(ClassificationLevel::TopSecret);
  const auto owning = text_view(row, "owning_level");
  view.owning_level = owning ? parse_owning_level(*owning) : std::nullopt;
  const auto scope = text_view(row, "cascade_scope");
  // Scoped unless the column holds exactly "generic". A missing column, a null or "Generic" all
  // give true.
  view.cascade_scoped = !(scope && *scope == "generic");
  return view;
}

// The pointer goes into rows_, so it holds only while this RowsById lives and is not changed.
const core::ValueMap* RowsById::find(std::string_view id) const noexcept {
  auto at = by_id_.find(id);
  return at == by_id_.end() ? nullptr : &rows_[at->second];
}

// Sorts and deduplicates the ids, fetches them in statements of at most 500, then indexes the
// rows. 1200 distinct ids make statements of 500, 500 and 200. A failed statement ends the read
// and drops the rows already fetched. The views in wanted point into ids, which must stay alive
// throughout the call.
std::expected<RowsById, DistillError> read_rows_by_id_now(dz::Express& store, std::string_view model,
                                                          std::string_view tenant, std::span<const std::string> ids,
                                                          std::span<const std::string_view> columns) {
  // Bounded so that no statement comes near a dialect's limit on bound parameters.
  constexpr std::size_t kIdsPerStatement = 500;
  // Each id once, in byte order (the order the database sorts an IN list into anyway).
  std::vector<std::string_view> wanted(ids.begin(), ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::size_t batch = std::min(wanted.size(), kIdsPerStatement);
  RowsById out;
  out.by_id_.reserve(wanted.size());
  std::vector<dz::FilterCondition> filters(1);
  filters.front().column = "id";
  filters.front().op = dz::FilterOp::In;
  filters.front().values.reserve(batch);
  auto flush = [&]() -> std::expected<void, DistillError> {
    // Needed for the last call: with no ids, or with exactly 1000 distinct ones, the list is empty
    // by then and no statement is sent.
    if (filters.front().values.empty()) return {};
    dz::ListRequest request;
    // The request holds a pointer to filters, so the ids may be cleared only after the store call
    // has returned.
    request.filters = &filters;
    request.columns = columns;
    auto listed = store.list_with_tenant(model, tenant, request);
    if (!listed) return std::unexpected(read_error(listed.error()));
    if (out.rows_.empty()) {
      out.rows_ = std::move(*listed);
    } else {
      out.rows_.insert(out.rows_.end(), std::make_move_iterator(listed->begin()),
                       std::make_move_iterator(listed->end()));
    }
    filters.front().values.clear();
    return {};
  };
  for (const std::string_view id : wanted) {
    filters.front().values.emplace_back(id);
    if (filters.front().values.size() == kIdsPerStatement) {
      if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
  // Indexed once every row is in place; the first row of an id wins.
  for (std::size_t i = 0; i < out.rows_.size(); ++i) {
    const core::Value* id = out.rows_[i].get("id");
    const core::SharedText* text = id ? id->as_string() : nullptr;
    if (text) out.by_id_.try_emplace(text->view(), i);
  }
  return out;
}

// Results follow keys, not the database order. Keys without a row are skipped and repeated keys
// give repeated entries: with b, a, x, b and no row for x the result is b, a, b. Callers must
// therefore match by index_key, not by position.
std::expected<std::vector<IndexEntryView>, DistillError> load_index_entries_now(dz::Express& store,
                                                                               std::string_view tenant,
                                                                               const std::vector<std::string>& keys) {
  // The column list has to contain id, from which the lookup is built, and whatever the decoder
  // reads. A required column left out would fail the load at the first row found, and a left-out
  // classification would turn each entry into TopSecret without an error.
  auto rows = read_rows_by_id_now(store, "IndexEntry", tenant, keys, kIndexEntryViewColumns);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexEntryView> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    const core::ValueMap* row = rows->find(key);
    if (!row) continue;
    auto view = decode_index_entry_view(*row, key);
    // One row that cannot be decoded fails the whole load, unlike a missing row.
    if (!view) return std::unexpected(DistillError::retrieval(std::move(view.error())));
    out.push_back(std::move(*view));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<IndexEntryView>, DistillError>> load_index_entries(
    dz::Express store, std::string tenant, std::vector<std::string> keys) {
  // The closure owns the store, tenant and keys, so it does not depend on the parameters of the
  // suspended coroutine. It is mutable because the load takes the store by non-const reference.
  auto pending = internal::run_store_call([store = std::move(store), tenant = std::move(tenant),
                                             keys = std::move(keys)]() mutable {
    return load_index_entries_now(store, tenant, keys);
  });
  auto loaded = co_await std::move(pending);
  // There are two layers of result: this outer error means the call itself could not be completed,
  // while the load's own error or value sits inside and is passed on by the next line.
  if (!loaded) co_return std::unexpected(read_error(dz::async_wait_error(loaded.error())));
  co_return std::move(*loaded);
}

}  // namespace rudivir::distill
