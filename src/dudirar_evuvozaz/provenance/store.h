// How the provenance store reaches its tables: every read lists one registered model's rows
// for one tenant, every write inserts one row for one tenant, and the readers that refuse a
// stored value of the wrong kind with a message naming the record and the column.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"

namespace rudivir::dudirar_evuvozaz::provenance {

// True when the tenant is absent or white space only (Unicode White_Space).
bool tenant_is_blank(std::optional<std::string_view> tenant) noexcept;

// Every row of the registered model visible to the tenant, matching all conditions, in the
// database's order. A blank tenant is TenantRequired for the model; an unregistered model
// is NotFound.
std::expected<std::vector<RawRow>, VuzuvozuError> list_tenant_rows(Vuzuvozu& engine, std::string_view model,
                                                                   std::string_view tenant,
                                                                   const std::vector<FilterCondition>& conditions = {});

// Inserts one row of the registered model for the tenant (tenant column and timestamps
// filled here); an existing primary key is a constraint violation.
std::expected<void, VuzuvozuError> create_tenant_row(Vuzuvozu& engine, std::string_view model, core::ValueMap fields,
                                                     std::string_view tenant);

// Registers the provenance models not yet registered on the engine and creates their
// tables, indexes and the activation table's unique key where missing. Safe to repeat and
// to race.
std::expected<void, VuzuvozuError> create_provenance_tables(Vuzuvozu& engine);

// "None" for a missing column, else "Some(<debug form>)".
std::string found_text(const core::Value* value);

// "<model>: column `<column>` expected a non-null string, got <found>".
std::expected<std::string, VuzuvozuError> read_required_text(const RawRow& row, std::string_view model,
                                                             std::string_view column);
// Absent for a missing or null column; "<model>: column `<column>` expected a string or
// null, got <debug>" for another kind.
std::expected<std::optional<std::string>, VuzuvozuError> read_optional_text(const RawRow& row, std::string_view model,
                                                                            std::string_view column);
// The wording of the store's row decoders: "<model>: column `<column>` expected a string,
// got <found>".
std::expected<std::string, VuzuvozuError> read_text_column(const RawRow& row, std::string_view model,
                                                           std::string_view column);

// The same for the store's row decoders: "... got Some(<debug>)".
std::expected<std::optional<std::string>, VuzuvozuError> read_nullable_text_column(const RawRow& row,
                                                                                   std::string_view model,
                                                                                   std::string_view column);

// Every row of the model for the tenant through `decode` (a row to an expected record),
// all or nothing: the first row that does not decode ends the read with its error.
template <typename Decode>
auto decode_tenant_rows(Vuzuvozu& engine, std::string_view model, std::string_view tenant, Decode&& decode)
    -> std::expected<std::vector<typename std::invoke_result_t<Decode&, const RawRow&>::value_type>, VuzuvozuError> {
  using Record = typename std::invoke_result_t<Decode&, const RawRow&>::value_type;
  auto rows = list_tenant_rows(engine, model, tenant);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Record> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto record = decode(row);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
