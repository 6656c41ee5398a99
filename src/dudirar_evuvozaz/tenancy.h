// Tenant isolation: the tenant rule, the scope a read must be shown to carry (and the
// fail-closed proof over what it actually executes), the interceptor that injects a
// tenant column or predicate into a statement written without one, and the refusal of
// bypass requests. Tenant values always travel as bind parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// A tenant id counts when it is present and not blank after trimming white space; it is
// used untrimmed.
bool has_tenant(std::optional<std::string_view> tenant_id) noexcept;
// TenantRequired for a multi-tenant model without a tenant.
std::expected<void, VuzuvozuError> require_tenant(const ModelDefinition& model,
                                                  std::optional<std::string_view> tenant_id);

// What a scope proof inspects.
enum class ScopeProof : std::uint8_t { SqlText = 0, UrlQuery = 1, CacheKey = 2 };

struct TenantScope {
  std::string column;
  std::string value;     // the tenant id, or the clearance in decimal
  bool ceiling = false;  // false: tenant equality; true: row-classification ceiling

  static std::expected<TenantScope, VuzuvozuError> for_tenant(std::string_view column, std::string_view tenant_id);
  // No tenant, no scope; else the model's tenant column and the tenant.
  static std::expected<std::optional<TenantScope>, VuzuvozuError> for_optional_tenant(
      const ModelDefinition& model, std::optional<std::string_view> tenant_id);
  // None for a model that is not multi-tenant; TenantRequired without a usable tenant.
  static std::expected<std::optional<TenantScope>, VuzuvozuError> for_model(const ModelDefinition& model,
                                                                             std::optional<std::string_view> tenant_id);
  static std::expected<std::optional<TenantScope>, VuzuvozuError> for_row_classification(const ModelDefinition& model,
                                                                                          std::uint8_t clearance);

  // Fails closed: a required scope must be given and visibly constrained by the text. A
  // statement's text is read under the lexical rules of the dialect it is sent to.
  static std::expected<void, VuzuvozuError> admits(std::string_view source_name, bool required,
                                                   const std::optional<TenantScope>& scope, std::string_view executed,
                                                   ScopeProof proof, Dialect dialect);
  static std::expected<void, VuzuvozuError> check_row_classification(const ModelDefinition& model,
                                                                     std::uint8_t clearance,
                                                                     std::string_view executed, ScopeProof proof);
};

// Whether a statement is one of the forms the engine writes and constrains the column in
// a condition every row it reads must meet. Anything else proves nothing: one SELECT (or
// UPDATE or DELETE) of one table, every name quoted as the engine quotes it (double quotes,
// backticks on MySQL), no comment, only the engine's aggregates, CAST and CONVERT among
// functions, subqueries only inside the WHERE clause, each proven in turn; the column
// compared, as a conjunct of the WHERE clause reached through AND groups (a parenthesised
// one may be tested IS TRUE), in the engine's exact form: "= ?" ("$n" and a cast on
// PostgreSQL), on MySQL "= CONVERT(? USING utf8mb4) COLLATE" a binary collation
// (utf8mb4_nopad_bin, utf8mb4_0900_bin, utf8mb4_bin); a ceiling "<=" or "<" a bound value.
// A qualified name must name the query's own table or alias. The text is read with the
// dialect's lexical rules; a literal whose end the session decides (a backslash on MariaDB
// or PostgreSQL) proves nothing.
bool sql_constrains_column(std::string_view sql, std::string_view column, bool ceiling, Dialect dialect);
// Whether the URL's query has a pair named like the column (ASCII case-insensitive) and
// every such pair carries exactly the value.
bool url_query_carries_scope(std::string_view url, std::string_view column, std::string_view value);
// Whether a read-cache key was stored for this tenant.
bool cache_key_carries_scope(std::string_view key, std::string_view value);

// The column a node leaves out of returned records; a context column that differs from
// a multi-tenant model's tenant column is refused.
std::expected<std::optional<std::string>, core::NodeError> resolve_tenant_column(
    const ModelDefinition& model, const TenantContext* context);

// --- interception ---

struct TenancyError {
  enum class Kind : std::uint8_t { UnsupportedStatement, MalformedInsert, ParseFailed, InvalidContext };
  Kind kind;
  std::string text;  // the statement (UnsupportedStatement) or the reason
  std::string display() const;
};

inline constexpr std::uint8_t kNoDialect = 255;

struct InterceptionContext {
  const TenantContext& tenant;
  std::string_view placeholder = "?";
  std::uint8_t dialect = kNoDialect;  // 0 SQLite, 1 PostgreSQL, 2 MySQL, 255 none
  // The operand of the tenant equality where it differs from the placeholder (MySQL's
  // exact comparison); the placeholder when empty.
  std::string_view comparison = {};
};

struct InterceptedStatement {
  std::string sql;
  std::vector<core::Value> params;           // one tenant value per injected placeholder
  std::vector<std::size_t> tenant_positions;  // among all placeholders, ascending
};

// Placeholders outside single-quoted literals: "?" and "$" followed by digits.
std::size_t count_placeholders(std::string_view sql) noexcept;

std::expected<std::string, TenancyError> quote_tenant_column(std::string_view column, std::uint8_t dialect);
std::expected<InterceptedStatement, TenancyError> render_tenant_statement(const InterceptionContext& context,
                                                                          std::string_view sql);
std::expected<InterceptedStatement, TenancyError> inject_tenant_predicate(const InterceptionContext& context,
                                                                          std::string_view sql);
std::expected<InterceptedStatement, TenancyError> inject_tenant_insert(const InterceptionContext& context,
                                                                       std::string_view sql);

struct MergedBinds {
  std::vector<core::Value> values;
  std::vector<std::uint8_t> hints;  // empty when the caller gave none
};
std::expected<MergedBinds, TenancyError> merge_tenant_binds(const InterceptedStatement& statement,
                                                            std::span<const core::Value> params,
                                                            std::span<const std::uint8_t> hints,
                                                            std::uint8_t tenant_hint);

// --- node path ---

// The placeholder of the tenant value, typed on PostgreSQL models with native types.
std::expected<std::string_view, core::NodeError> prepare_tenant_injection(const ModelDefinition& model,
                                                                          std::string_view context_column);
struct ScopedNodeStatement {
  std::string sql;
  std::vector<core::Value> params;
  std::vector<std::uint8_t> hints;
};
std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_statement(
    const TenantContext& context, std::string_view sql, std::span<const core::Value> params,
    const ModelDefinition& model);
std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_statement_hinted(
    const TenantContext& context, std::string_view sql, std::span<const core::Value> params,
    std::span<const std::uint8_t> hints, const ModelDefinition& model);
// An INSERT ... ON CONFLICT whose conflict guard (when it has one) must be the tenant
// column the INSERT carries; guarded_on is none for a guard that names no column.
std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_upsert(
    const TenantContext& context, std::string_view sql, std::span<const core::Value> params,
    std::span<const std::uint8_t> hints, const ModelDefinition& model, bool has_conflict_guard,
    std::optional<std::string_view> guarded_on);

// Bypass requests are logged and refused; isolation stays in force.
bool authorize_tenant_bypass(const TenantContext& context);

}  // namespace rudivir::dudirar_evuvozaz
