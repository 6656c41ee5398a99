// Read by primary key, the required-field read and the read cache.
#include <fmt/format.h>

#include "core/log.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/record_helpers.h"
#include "dudirar_evuvozaz/tenancy.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace express_detail {

// Only '%' and ':' are rewritten, so "a:b" becomes "a%3Ab" and the result never holds a raw colon.
// Escaping '%' as well keeps distinct inputs distinct: a literal "a%3Ab" becomes "a%253Ab" rather
// than colliding with the escaped "a:b".
std::string cache_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out.append("%25");
    else if (c == ':') out.append("%3A");
    else out.push_back(c);
  }
  return out;
}

}  // namespace express_detail

namespace {

// The key's text in a cache key: the full SHA-256 for a key field classified above
// Public (events keep their short form), else the event text.
std::string cache_id_text(const ModelDefinition& model, const core::Value& id) {
  // Only a string key is hashed; a model without a primary key field, or a key of another type,
  // takes the escaped text below. The raw colon in the "sha256:" prefix cannot come out of that
  // other branch, where an id spelled "sha256:ab" turns into "sha256%3Aab", so a plain id never
  // matches a hashed one.
  const FieldDef* pk = model.primary_key_field();
  if (pk && id.is_string() && effective_field_level(*pk) > DataClassification::Public) {
    return "sha256:" + crypto::sha256_hex(id.as_string()->view());
  }
  return cache_component(record_id_text(model, &id));
}

// Cached and freshly queried records both end here, so each read is judged against its own
// caller's list of required fields.
Result<Record> finish_read(const ModelDefinition& model, Record record, std::span<const std::string> required) {
  return check_required_fields(std::move(record), model, required);
}

}  // namespace

namespace express_detail {

// Shared body of the three public reads. Checks on the model, field names, tenant and key come
// first, then the cache is tried, and the database is queried only when the cache gives no usable
// record.
Result<std::optional<Record>> read_record(Express::State& state, std::string_view model_name, const core::Value& id,
                                          std::optional<std::string_view> tenant,
                                          std::span<const std::string> required, bool include_deleted) {
  // Taken once, so the cached path and the SQL path are judged against the same clearance.
  const std::uint8_t clearance = captured_clearance();
  EX_TRY(model_ptr, admit(state, model_name, tenant));
  const ModelDefinition& model = *model_ptr;
  if (auto ok = check_required_field_names(model, required); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(scope, TenantScope::for_optional_tenant(model, tenant));
  // The coerced key feeds both the cache key and the statement, so the two always refer to the
  // same row.
  EX_TRY(key, coerce_primary_key(model, id));

  std::optional<CacheKey> cache_key;
  std::string cache_text;
  // The cache key does not record include_deleted, so a read that includes deleted rows must
  // neither look up nor store, or ordinary reads could be served a deleted record. Leaving
  // cache_key empty switches off both steps.
  if (!include_deleted && !model.is_row_classified() && state.cache) {
    const std::optional<std::string> tenant_text =
        model.is_multi_tenant() && tenant ? std::optional<std::string>(cache_component(*tenant)) : std::nullopt;
    EX_TRY(k, CacheKey::for_model(state.cache_namespace, model, "read", cache_id_text(model, key), tenant_text));
    cache_key = std::move(k);
    cache_text = cache_key->text();
    EX_TRY(hit, state.cache->get(*cache_key));
    // A cached value that is not an object counts as a miss and falls through to the database.
    if (hit && hit->first.is_object()) {
      std::optional<TenantScope> key_scope = scope;
      // The key text carries the tenant in escaped form ("a:b" as "a%3Ab"), so the scope compared
      // with it needs the same escaping. This is done on a copy because the SQL proof below needs
      // the unescaped tenant.
      if (key_scope) key_scope->value = cache_component(key_scope->value);
      if (auto ok = TenantScope::admits(model.name(), model.is_multi_tenant(), key_scope, cache_text,
                                        ScopeProof::CacheKey, model.dialect());
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      if (auto ok = TenantScope::check_row_classification(model, clearance, cache_text, ScopeProof::CacheKey); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      EX_TRY(done, finish_read(model, std::move(*hit->first.as_object()), required));
      return std::optional<Record>(std::move(done));
    }
  }

  EX_TRY(st, by_key_statement(model, key, include_deleted, tenant));
  // What runs is the text and parameters returned by the proof, so no statement reaches the
  // database without passing it.
  EX_TRY(read, prove_read(model, std::move(st), clearance, &scope));
  EX_TRY(rows, query_for_read(state, read.text, read.params));
  // An absent row is not cached; the next read of the same key queries again.
  if (rows.empty()) return std::optional<Record>();
  Record record = row_to_record(rows, 0, model);

  if (cache_key) {
    // Stored before the required-field check, so a record that fails this caller's list can still
    // serve a caller with another list. Losing the slot to another reader is not an error: the row
    // just read is returned anyway.
    EX_TRY(stored, state.cache->set_if_version(*cache_key, core::Value(Record(record)), std::nullopt));
    if (stored.kind != SetIfVersionOutcome::Kind::Stored) {
      RUDIVIR_LOG(core::LogLevel::Debug, kExpressTarget, "cache slot already populated by concurrent reader",
                  {"model", model.name()});
    }
  }
  EX_TRY(done, finish_read(model, std::move(record), required));
  return std::optional<Record>(std::move(done));
}

}  // namespace express_detail

std::expected<std::optional<Record>, VuzuvozuError> Express::read(std::string_view model, const core::Value& id,
                                                                  bool include_deleted) {
  return read_record(*state_, model, id, std::nullopt, {}, include_deleted);
}

std::expected<std::optional<Record>, VuzuvozuError> Express::read_with_tenant(std::string_view model,
                                                                              const core::Value& id,
                                                                              std::string_view tenant_id,
                                                                              bool include_deleted) {
  return read_record(*state_, model, id, tenant_id, {}, include_deleted);
}

std::expected<std::optional<Record>, VuzuvozuError> Express::read_required_fields(
    std::string_view model, const core::Value& id, std::optional<std::string_view> tenant_id,
    std::span<const std::string> required, bool include_deleted) {
  return read_record(*state_, model, id, tenant_id, required, include_deleted);
}

}  // namespace rudivir::dudirar_evuvozaz
