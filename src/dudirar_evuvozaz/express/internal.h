// What the express operations share: the handle's state and the steps every operation
// runs (gate, model lookup, key coercion, statement execution, row decoding, result
// masking, cache invalidation, write events). Private to the express sources.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "sql/pool.h"

// Binds the value of an expected or returns its error.
#define EX_TRY(var, expr)                                                       \
  auto var##_result = (expr);                                                   \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

namespace rudivir::dudirar_evuvozaz {

struct Express::State {
  State(Vuzuvozu e, ExpressOptions o) : engine(std::move(e)), options(std::move(o)) {}
  Vuzuvozu engine;
  ExpressOptions options;
  std::shared_ptr<CacheBackend> cache;
  std::string cache_namespace;
  std::atomic<bool> pool_in_use{false};
  bool auto_migrate = false;
};

namespace express_detail {

using Err = VuzuvozuError;
template <typename T>
using Result = std::expected<T, Err>;
using ModelPtr = std::shared_ptr<const ModelDefinition>;

inline constexpr std::string_view kExpressTarget = "dudirar_evuvozaz::express";
inline constexpr std::string_view kRowClassifiedReadBack =
    " (row-classified model: the write may have committed at a classification above the caller's clearance, which "
    "the read-back does not return)";

// The clearance an operation captures when it starts.
std::uint8_t captured_clearance() noexcept;

Result<void> reservoir_gate(const Express::State& state);
Result<ModelPtr> find_model(const Express::State& state, std::string_view name);
// Gate, lookup and tenant requirement: the admission of most operations.
Result<ModelPtr> admit(const Express::State& state, std::string_view model, std::optional<std::string_view> tenant);
Result<void> require_classification(const ModelDefinition& model, const WriteScope& scope);
// Writes the scope's tenant and level into a record, replacing caller values.
void merge_scope(const ModelDefinition& model, core::ValueMap& record, const WriteScope& scope);
Result<void> validate(const Express::State& state, const ModelDefinition& model, const core::ValueMap& record);

Result<core::Value> coerce_primary_key(const ModelDefinition& model, const core::Value& id);
// After a write: rows written are never reported as failed, so a backend that cannot
// invalidate is logged, not returned.
void invalidate_after_write(const Express::State& state, const ModelDefinition& model,
                            std::optional<std::string_view> tenant);
Result<void> invalidate_model_cache(const Express::State& state, const ModelDefinition& model,
                                    std::optional<std::string_view> tenant);

Result<std::string> translate(Dialect dialect, std::string_view sql);

// Multi-row statements stay within what one statement may bind (PostgreSQL's and
// MariaDB's prepared statements count values in 16 bits, SQLite's default limit is
// 32766) and far below the server's packet limit (MariaDB's max_allowed_packet is 16 MiB
// by default).
inline constexpr std::size_t kServerBindLimit = 65535;
inline constexpr std::size_t kSqliteBindLimit = 32766;
inline constexpr std::size_t kStatementBytes = std::size_t{4} << 20;
// Past about a thousand rows a statement costs more per row on every database (parsing
// and planning grow faster than the round trips saved).
inline constexpr std::size_t kStatementRows = 1000;
inline std::size_t bind_limit(Dialect dialect) noexcept {
  return dialect == Dialect::Sqlite ? kSqliteBindLimit : kServerBindLimit;
}
// A rough size of bound values, for kStatementBytes.
inline std::size_t bound_bytes(std::span<const core::Value> values) noexcept {
  std::size_t n = 0;
  for (const auto& v : values) {
    if (const auto* t = v.as_string()) n += t->view().size() + 8;
    else if (const auto* b = v.as_bytes()) n += b->size() + 8;
    else n += 16;
  }
  return n;
}
// Whether the conditions (all of which hold) pin the primary key to one value or a list.
bool constrains_primary_key(const ModelDefinition& model, const std::vector<FilterCondition>* filters);
// Adds the tenant equality to a list, count or aggregate statement; the caller binds the
// tenant first. `keyed`: the statement constrains the primary key (see
// constrains_primary_key), which should then drive the search.
Result<std::string> splice_tenant_predicate(std::string_view sql, const ModelDefinition& model, bool keyed = false);

// Statement execution; the text is already translated.
Result<sql::Rows> query_on(sql::PooledConnection& conn, std::string_view text, std::span<const core::Value> values,
                           std::span<const std::uint8_t> hints = {});
Result<std::uint64_t> execute_on(sql::PooledConnection& conn, std::string_view text,
                                 std::span<const core::Value> values, std::span<const std::uint8_t> hints = {});
Result<sql::Rows> query_primary(Express::State& state, std::string_view text, std::span<const core::Value> values,
                                std::span<const std::uint8_t> hints = {});
Result<std::uint64_t> execute_primary(Express::State& state, std::string_view text,
                                      std::span<const core::Value> values, std::span<const std::uint8_t> hints = {});
// On the read replica while it is healthy, else on the primary.
Result<sql::Rows> query_for_read(Express::State& state, std::string_view text, std::span<const core::Value> values);
Result<sql::PooledConnection> acquire(Express::State& state);

// Model fields decoded by their type, other columns by their own kind. The column keys
// and their fields are looked up once per result, not once per row.
class RecordDecoder {
 public:
  RecordDecoder(const sql::Rows& rows, const ModelDefinition& model);
  Record operator()(std::size_t index) const;

 private:
  const sql::Rows& rows_;
  std::vector<core::SharedText> keys_;
  std::vector<const FieldDef*> fields_;
};
Record row_to_record(const sql::Rows& rows, std::size_t index, const ModelDefinition& model);
// Masked for the clearance in force now when the model has classified fields.
Record mask_result(const ModelDefinition& model, Record record);

// Confines a write on a row-classified model to rows at or below the clearance, keeping
// the hints (when given) in step with the values.
Result<void> confine_write(const ModelDefinition& model, std::string& sql, std::vector<core::Value>& params,
                           std::vector<std::uint8_t>* hints, std::uint8_t clearance);

// Refuses an upsert whose conflicting row lies above the clearance (run inside the
// upsert's transaction, which it locks the row for).
Result<void> refuse_conflict_above_clearance(sql::PooledConnection& conn, const ModelDefinition& model,
                                             const core::Value* key, std::optional<std::string_view> tenant,
                                             std::uint8_t clearance);

std::string_view last_id_sql(Dialect dialect) noexcept;
// The read of one written row by key on the write's connection: tenant predicate and
// row-classification ceiling, proven before it runs.
Result<std::optional<Record>> read_back(sql::PooledConnection& conn, const ModelDefinition& model,
                                        const core::Value& key, std::optional<std::string_view> tenant,
                                        std::uint8_t clearance);
// The key a write landed under: the record's own, else the connection's last id.
Result<core::Value> written_key(sql::PooledConnection& conn, const ModelDefinition& model, const Record& record);

// A read statement ready to run: translated, its classification ceiling spliced and
// proven, and (given a scope) its tenant predicate proven.
struct ProvenRead {
  std::string text;
  std::vector<core::Value> params;
};
Result<ProvenRead> prove_read(const ModelDefinition& model, Statement st, std::uint8_t clearance,
                              const std::optional<TenantScope>* tenant_scope);
// The select of one row by key, with the tenant predicate on a multi-tenant model.
Result<Statement> by_key_statement(const ModelDefinition& model, const core::Value& key, bool include_deleted,
                                   std::optional<std::string_view> tenant);

// The read procedure with the clearance captured by the caller.
Result<std::optional<Record>> read_record(Express::State& state, std::string_view model, const core::Value& id,
                                          std::optional<std::string_view> tenant,
                                          std::span<const std::string> required, bool include_deleted);
// The filter object of an optional condition list (none without one).
Result<std::optional<core::Value>> filter_object(const std::vector<FilterCondition>* filters);

// The list's statement as it runs: tenant predicate, classification ceiling, proofs.
Result<ProvenRead> list_statement(const ModelDefinition& model, std::optional<std::string_view> tenant,
                                  const ListRequest& request, std::uint8_t clearance);
Result<std::vector<Record>> list_records(Express::State& state, std::string_view model,
                                         std::optional<std::string_view> tenant, const ListRequest& request);

// Public patch keys in order, and the number of the others.
struct ChangedFields {
  std::vector<std::string> names;
  std::uint64_t classified = 0;
};
ChangedFields changed_fields(const ModelDefinition& model, const core::ValueMap& patch);
core::Value changed_fields_array(const ChangedFields& changed);

// Hands the event to a background task and returns at once.
void publish_write_event(const Express::State& state, std::string_view model, std::string_view operation,
                         core::ValueMap payload);
// Cache key parts are joined by ":", so a ":" inside a tenant or key would let one
// tenant's key spell another's; both are escaped ("%" first, so the mapping stays
// one-to-one).
std::string cache_component(std::string_view text);
std::string record_id_text(const ModelDefinition& model, const core::Value* id);

}  // namespace express_detail
}  // namespace rudivir::dudirar_evuvozaz
