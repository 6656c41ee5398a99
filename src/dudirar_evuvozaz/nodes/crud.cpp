// The single-record nodes and the steps every generated node shares.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/log.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/nodes/node_run.h"
#include "dudirar_evuvozaz/observability.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz::node_run {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Err = VuzuvozuError;

// Gives the same display text as both arguments; driver_failure is the variant whose two texts can
// differ.
NodeError framework_failure(const Err& error) { return NodeError::execution_failed(error.display(), error.display()); }

// Puts the failed step in front of the reason, as in "read failed: ...". When the error carries a
// driver error, the first text comes from log_safe_error, while the second argument keeps the full
// display text.
NodeError driver_failure(std::string_view context, const Err& error) {
  const std::string text = error.driver_error() ? sql::log_safe_error(*error.driver_error()) : error.display();
  return NodeError::execution_failed(fmt::format("{}: {}", context, text), error.display());
}

// Works on its own copy of the map. The three keys have to go because create, upsert and update
// treat leftover inputs as columns to write, so a reserved key would end up in the statement.
ValueMap without_reserved(ValueMap inputs) {
  for (std::string_view key : {"__tenant_id__", "__tenant_column__", "__tenant_bypass__"}) inputs.remove(key);
  return inputs;
}

// Yields the filter a filter-based statement must be built with. An empty optional means no filter
// at all, and callers turn it into a null pointer for the builders. With no tenant the filter is
// copied through without being parsed here, so a bad one is left for the builder to report.
std::expected<std::optional<Value>, NodeError> scoped_filter(const NodeRun& run, const Value* filter) {
  const auto tenant = run.tenant_id();
  if (!tenant) return filter ? std::optional<Value>(*filter) : std::nullopt;
  std::optional<std::vector<FilterCondition>> conditions;
  // A missing filter and a null one are alike under a tenant: conditions stays empty and the merge
  // below gets a null pointer, so the tenant condition is added even when the caller gave no
  // filter.
  if (filter && !filter->is_null()) {
    auto parsed = parse_filter(filter, *run.model);
    if (!parsed) return std::unexpected(framework_failure(parsed.error()));
    conditions = std::move(*parsed);
  }
  auto merged = scope_filter_to_tenant(*run.model, conditions ? &*conditions : nullptr, tenant);
  if (!merged) return std::unexpected(framework_failure(merged.error()));
  return std::move(*merged);
}

// Counterpart of scoped_filter for statements built from a key. There is no filter to merge into,
// so the tenant predicate is appended to the finished SQL; without a tenant the statement comes
// back unchanged.
std::expected<Statement, NodeError> scoped_by_key(const NodeRun& run, Statement statement) {
  const auto tenant = run.tenant_id();
  if (!tenant) return statement;
  auto scoped = append_tenant_predicate(*run.model, std::move(statement), tenant);
  if (!scoped) return std::unexpected(framework_failure(scoped.error()));
  return std::move(*scoped);
}

// Pass by_key as true only for statements built from a key. List and count have already put the
// tenant into their filter through scoped_filter, and a true here would add the predicate a second
// time. The classification predicate is spliced in either way, using the clearance fixed in the
// run.
std::expected<Statement, NodeError> scoped_read(const NodeRun& run, Statement statement, bool by_key) {
  if (by_key) {
    auto scoped = scoped_by_key(run, std::move(statement));
    if (!scoped) return scoped;
    statement = std::move(*scoped);
  }
  auto spliced = splice_row_classification_predicate(*run.model, std::move(statement), run.clearance);
  if (!spliced) return std::unexpected(framework_failure(spliced.error()));
  return std::move(*spliced);
}

// Last step before a statement is run: the builder's placeholders are rewritten for the model's
// dialect and the values are bound. Any text added to the SQL, such as a predicate or a RETURNING
// clause, must be in place before this call. An empty hints span means that no type hints are
// given.
std::expected<Bound, NodeError> bind_statement(const ModelDefinition& model, std::string_view sql, std::span<const Value> values,
                                     std::span<const std::uint8_t> hints) {
  auto text = translate_placeholders(sql, model.dialect());
  if (!text) return std::unexpected(framework_failure(Err::query_build(text.error().display())));
  Bound out{std::move(*text), {}};
  bind_values(out.args, values, hints);
  return out;
}

// Builds the read used after a write and for upsert's existence check. The true asks for
// soft-deleted rows as well, so such a row still counts as present. Since it goes through
// scoped_read, a row excluded by the tenant or clearance predicate looks the same as a row that
// does not exist.
std::expected<Bound, NodeError> read_back_statement(const NodeRun& run, const Value& key) {
  auto st = build_read_by_pk_sql(*run.model, key, true);
  if (!st) return std::unexpected(framework_failure(st.error()));
  auto scoped = scoped_read(run, std::move(*st), true);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  return bind_statement(*run.model, scoped->sql, scoped->params, {});
}

Value output_row(const NodeRun& run, const RawRow& row) {
  return Value(decode_model_row(*run.model, row, run.omitted_column()));
}

namespace {

// Logs the SQL text only, not the bound values. When the masking step returns no value, the text
// is logged as it was given.
void log_statement(std::string_view event, std::string_view sql) {
  RUDIVIR_LOG(core::LogLevel::Debug, kCrudTarget, event,
              {"sql", mask_password_literals(sql).value_or(std::string(sql))});
}

// Anything but a real boolean true counts as false: a missing key, a null, the number 1 and the
// text "true" all give false.
bool bool_input(const ValueMap& inputs, std::string_view key) {
  const Value* v = inputs.get(key);
  return v && v->is_bool() && v->bool_unchecked();
}

// Reads the "count" column of the first row, which may arrive as an integer or as text: both 42
// and "42" give 42. No rows, no such column, or text that does not parse or overflows 64 bits
// gives 0, not an error.
std::int64_t count_of(const std::vector<RawRow>& rows) {
  if (rows.empty()) return 0;
  const Value* c = rows.front().get("count");
  if (!c) return 0;
  if (c->is_integer()) return c->integer_unchecked();
  if (auto s = c->as_str()) {
    std::int64_t v = 0;
    if (std::from_chars(s->data(), s->data() + s->size(), v).ec == std::errc()) return v;
  }
  return 0;
}

// Fetches one built read, scoped to the tenant and the clearance.
template <typename Executor>
std::expected<std::vector<RawRow>, NodeError> run_read(Executor& on, const NodeRun& run, Statement st, bool by_key,
                                                       std::string_view context,
                                                       std::optional<std::string_view> event = std::nullopt) {
  // The order matters: predicates are added first, so the logged SQL shows them, and binding comes
  // last, so their placeholders are translated together with the rest. The logged text therefore
  // still has the builder's placeholders.
  auto scoped = scoped_read(run, std::move(st), by_key);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  if (event) log_statement(*event, scoped->sql);
  auto bound = bind_statement(*run.model, scoped->sql, scoped->params, {});
  if (!bound) return std::unexpected(std::move(bound.error()));
  return fetch(on, *bound, context);
}

// The key input (under the key field's name, or "id" as the parameter lists declare it).
const Value* key_input(const NodeRun& run) {
  const std::string_view pk = run.model->primary_key_name();
  if (const Value* v = run.inputs.get(pk)) return v;
  // When the key is itself called "id", the lookup above has already failed for that name. The
  // returned pointer refers into run.inputs, so it is valid only as long as the run's inputs are
  // left alone.
  return pk == "id" ? nullptr : run.inputs.get("id");
}

// Finding no row is a success with a null record and found set to false. A row hidden by the
// tenant or clearance predicate gives exactly the same answer, so the caller can't tell the two
// cases apart.
Result read(NodeRun& run) {
  const Value* key = key_input(run);
  if (!key) return std::unexpected(NodeError::missing_input(std::string(run.model->primary_key_name())));
  auto st = build_read_by_pk_sql(*run.model, *key, bool_input(run.inputs, "include_deleted"));
  if (!st) return std::unexpected(framework_failure(st.error()));
  auto rows = run_read(run.engine.read_pool(), run, std::move(*st), true, "read failed", "executing read");
  if (!rows) return std::unexpected(std::move(rows.error()));
  ValueMap out;
  out.insert("record", rows->empty() ? Value() : output_row(run, rows->front()));
  out.insert("found", Value(!rows->empty()));
  return out;
}

// Runs two statements, one for the page and one for the total, with the same filter and the same
// include_deleted so that both describe one set of rows. With 250 matching rows and no limit
// given, count is 100 and total is 250.
Result list(NodeRun& run) {
  const Value* raw_filter = run.inputs.get("filter");
  auto filter = scoped_filter(run, raw_filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  // Points into the local filter, which must stay alive and unmoved until the count statement has
  // been built as well.
  const Value* f = *filter ? &**filter : nullptr;
  // A value that is not a string is treated as if it had not been given. The view refers to text
  // held in run.inputs.
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const Value* v = run.inputs.get(key);
    return v && v->is_string() ? std::optional<std::string_view>(v->string_unchecked().view()) : std::nullopt;
  };
  const Value* limit_in = run.inputs.get("limit");
  // Only the upper end is capped here: 5000 becomes 1000 and 20 stays 20, while a missing or
  // non-integer limit becomes 100.
  std::int64_t limit = limit_in && limit_in->is_integer() ? std::min<std::int64_t>(limit_in->integer_unchecked(), 1000) : 100;
  const Value* offset_in = run.inputs.get("offset");
  const std::int64_t offset = offset_in && offset_in->is_integer() ? offset_in->integer_unchecked() : 0;
  const bool include_deleted = bool_input(run.inputs, "include_deleted");
  auto st = build_list_sql(*run.model, f, text("order_by"), text("order_dir"), limit, offset, include_deleted);
  if (!st) return std::unexpected(framework_failure(st.error()));
  sql::Pool& pool = run.engine.read_pool();
  auto rows = run_read(pool, run, std::move(*st), false, "list failed", "executing list");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count_st = build_count_sql(*run.model, f, include_deleted);
  if (!count_st) return std::unexpected(framework_failure(count_st.error()));
  // No event name is passed, so only the page query is written to the debug log.
  auto counted = run_read(pool, run, std::move(*count_st), false, "count query failed");
  if (!counted) return std::unexpected(std::move(counted.error()));
  core::ValueArray records;
  records.reserve(rows->size());
  for (const auto& row : *rows) records.push_back(output_row(run, row));
  ValueMap out;
  // The size has to be read before the next statement moves the array away.
  out.insert("count", Value(static_cast<std::int64_t>(records.size())));
  out.insert("records", Value(std::move(records)));
  out.insert("total", Value(count_of(*counted)));
  return out;
}

// Builds the same statement as the total in list, so both give the same number for the same filter
// and include_deleted on unchanged data.
Result count(NodeRun& run) {
  auto filter = scoped_filter(run, run.inputs.get("filter"));
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto st = build_count_sql(*run.model, *filter ? &**filter : nullptr, bool_input(run.inputs, "include_deleted"));
  if (!st) return std::unexpected(framework_failure(st.error()));
  auto rows = run_read(run.engine.read_pool(), run, std::move(*st), false, "count failed", "executing count");
  if (!rows) return std::unexpected(std::move(rows.error()));
  ValueMap out;
  out.insert("count", Value(count_of(*rows)));
  return out;
}

// The guard column of writes under a tenant scope: the SET list may not move a row out of it.
std::expected<std::optional<std::string>, NodeError> update_guard(const NodeRun& run) {
  // Stays empty for a run without a tenant, so the consistency check is told that the write is not
  // confined to any column. The guard it returns goes on to build_update_sql.
  std::optional<std::string_view> confined;
  if (run.tenant_id()) confined = run.model->tenant_column();
  auto guard = check_update_tenant_consistency(*run.model, confined);
  if (!guard) return std::unexpected(framework_failure(guard.error()));
  return std::move(*guard);
}

// Accepts two input shapes and reduces both to a filter and a set of fields. With a filter, the
// fields come from "fields" or, failing that, from the remaining inputs. Without one, the key
// input becomes the filter, and "fields" and the remaining inputs are combined. From there on both
// shapes share the same scoping, guard and execution.
Result update(NodeRun& run) {
  const std::string pk(run.model->primary_key_name());
  auto rest = [&](ValueMap& fields) {
    for (const auto& [k, v] : run.inputs) {
      const std::string_view key = k.view();
      // These names steer the update and are not columns to set. "id" is skipped for a differently
      // named key too, because key_input accepts it as another name for the key.
      if (key == "filter" || key == "fields" || key == pk || (pk != "id" && key == "id")) continue;
      fields.insert(k, v);
    }
  };
  Value filter;
  ValueMap fields;
  if (const Value* f = run.inputs.get("filter")) {
    filter = *f;
    const Value* given = run.inputs.get("fields");
    // An object given here is used alone, and loose inputs beside it are ignored. Loose inputs
    // count only when "fields" is missing or null, so a filter plus name = "x" sets name.
    if (given && given->is_object()) {
      fields = given->object_unchecked();
    } else if (!given || given->is_null()) {
      rest(fields);
      if (fields.empty()) return std::unexpected(NodeError::missing_input("fields"));
    } else {
      return std::unexpected(NodeError::execution_failed("update: 'fields' must be an object, got " + given->debug()));
    }
  } else {
    const Value* key = key_input(run);
    if (!key) return std::unexpected(NodeError::missing_input("filter"));
    ValueMap by_key;
    // A key of 7 on a model keyed by "code" becomes the filter {"code": 7}, which lets
    // scoped_filter add the tenant just as it does for a caller's own filter.
    by_key.insert(pk, *key);
    filter = Value(std::move(by_key));
    if (const Value* given = run.inputs.get("fields"); given && given->is_object()) fields = given->object_unchecked();
    rest(fields);
    if (fields.empty()) return std::unexpected(NodeError::missing_input("fields"));
  }
  auto scoped = scoped_filter(run, &filter);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  auto guard = update_guard(run);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto st = build_update_sql(*run.model, *scoped ? &**scoped : nullptr, Value(std::move(fields)), *guard);
  if (!st) return std::unexpected(framework_failure(st.error()));
  log_statement("executing update", st->sql);
  // The builder's bind hints must travel with its values here; the reads and deletes in these
  // nodes pass none.
  auto bound = bind_statement(*run.model, st->sql, st->params, st->bind_hints);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto n = execute(run.engine.main_pool(), *bound, "update failed");
  if (!n) return std::unexpected(std::move(n.error()));
  ValueMap out;
  out.insert("updated_count", Value(static_cast<std::int64_t>(*n)));
  return out;
}

// The key input wins: a filter given beside it is not looked at. The key path appends the tenant
// predicate to finished SQL, while the filter path merges the tenant into the filter before the
// SQL is built. With neither input the node fails, so a delete without any condition can't be
// asked for by leaving both out.
Result remove(NodeRun& run) {
  Statement st;
  bool soft = false;
  if (const Value* key = key_input(run)) {
    auto built = build_delete_sql(*run.model, *key);
    if (!built) return std::unexpected(framework_failure(built.error()));
    soft = built->soft;
    auto scoped = scoped_by_key(run, Statement{std::move(built->sql), std::move(built->params)});
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    st = std::move(*scoped);
  } else if (const Value* filter = run.inputs.get("filter")) {
    auto scoped = scoped_filter(run, filter);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    auto built = build_delete_by_filter_sql(*run.model, *scoped ? &**scoped : nullptr);
    if (!built) return std::unexpected(framework_failure(built.error()));
    // The statement built from a filter carries no soft flag, unlike the result of
    // build_delete_sql, so the flag is taken from whether the model has a soft-delete field.
    soft = run.model->soft_delete_field() != nullptr;
    st = std::move(*built);
  } else {
    return std::unexpected(NodeError::missing_input("id or filter"));
  }
  // Logged directly and not through log_statement because this event carries the extra soft_delete
  // field.
  RUDIVIR_LOG(core::LogLevel::Debug, kCrudTarget, "executing delete",
              {"sql", mask_password_literals(st.sql).value_or(st.sql)}, {"soft_delete", soft});
  auto bound = bind_statement(*run.model, st.sql, st.params, {});
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto n = execute(run.engine.main_pool(), *bound, "delete failed");
  if (!n) return std::unexpected(std::move(n.error()));
  ValueMap out;
  out.insert("deleted_count", Value(static_cast<std::int64_t>(*n)));
  out.insert("soft_deleted", Value(soft));
  return out;
}

}  // namespace

// Runs the INSERT (or upsert) and learns the row's key: the key input when one was given,
// RETURNING on PostgreSQL, else the last-insert-id of this very connection.
template <typename Executor>
std::expected<Value, NodeError> insert_and_fetch_id(Executor& on, const NodeRun& run, const WriteStatement& st,
                                                    const ValueMap& record) {
  const ModelDefinition& m = *run.model;
  const std::string_view pk = m.primary_key_name();
  // A null key in the record counts as not given, so the key is then learned from the database. A
  // given key is returned as it came in, with no decoding.
  if (const Value* given = record.get(pk); given && !given->is_null()) {
    auto bound = bind_statement(m, st.sql, st.params, st.bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto n = execute(on, *bound, "insert failed");
    if (!n) return std::unexpected(std::move(n.error()));
    return *given;
  }
  if (m.dialect() == Dialect::Postgres) {
    auto expr = m.select_expr(pk);
    if (!expr) return std::unexpected(framework_failure(expr.error()));
    // The clause is added before bind_statement so that the whole text goes through one
    // translation. It returns select_expr's expression for the key, and the code below expects the
    // column under the key's own name.
    auto bound = bind_statement(m, st.sql + " RETURNING " + *expr, st.params, st.bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto rows = fetch(on, *bound, "insert with RETURNING failed");
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Exactly one row holding the key column is required; an empty result is an error here and not
    // a null key.
    if (rows->size() != 1 || !rows->front().get(pk)) {
      return std::unexpected(NodeError::execution_failed("failed to decode inserted id from RETURNING"));
    }
    const FieldDef* f = m.field_by_name(pk);
    const Value& cell = *rows->front().get(pk);
    // Decoding by the declared field type gives the key in the form the model uses. A key with no
    // declared field is handed back as the raw cell.
    return f ? decode_field_value(f->field_type, cell) : cell;
  }
  auto bound = bind_statement(m, st.sql, st.params, st.bind_hints);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto n = execute(on, *bound, "insert failed");
  if (!n) return std::unexpected(std::move(n.error()));
  // The value belongs to the session that did the insert, so this has to run on the same executor.
  // Both queries name their column "id", which is why the lookup below uses that name whatever the
  // model calls its key. Any dialect other than Postgres and Sqlite takes the LAST_INSERT_ID()
  // form.
  const Bound last{m.dialect() == Dialect::Sqlite ? "SELECT last_insert_rowid() as id" : "SELECT LAST_INSERT_ID() as id",
                   {}};
  auto rows = fetch(on, last, "failed to get last insert id");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() != 1 || !rows->front().get("id")) {
    return std::unexpected(NodeError::execution_failed("failed to decode inserted id from RETURNING"));
  }
  const Value& id = *rows->front().get("id");
  const FieldDef* f = m.field_by_name(pk);
  return f ? decode_field_value(f->field_type, id) : id;
}

// The template's body is in a .cpp, so other source files can link to the transaction form only
// because it is instantiated here. The connection form is instantiated by the calls in create and
// upsert.
template std::expected<Value, NodeError> insert_and_fetch_id<sql::Transaction>(sql::Transaction&, const NodeRun&,
                                                                              const WriteStatement&, const ValueMap&);

namespace {

// Inserts the inputs as one record, learns the key, then reads the row back so that the output
// shows what the database stored, defaults included. Row-classified models are refused first,
// before a connection is taken or anything is written.
Result create(NodeRun& run) {
  const ModelDefinition& m = *run.model;
  if (m.is_row_classified()) return std::unexpected(framework_failure(Err::row_classification_required(m.name())));
  Value record(run.inputs);
  // Must come before build_insert_sql, because the statement is built from the columns the record
  // holds at that point.
  inject_tenant_value(m, record, run.tenant_id());
  auto st = build_insert_sql(m, record);
  if (!st) return std::unexpected(framework_failure(st.error()));
  log_statement("executing create", st->sql);
  // One connection serves the insert, the key lookup and the read-back. Taking a new one from the
  // pool in between would break the last-insert-id lookup.
  auto conn = run.engine.main_pool().acquire();
  if (!conn) return std::unexpected(driver_failure("failed to acquire connection", Err::from_driver(conn.error())));
  conn->keep_session();  // only built statements run on it
  auto key = insert_and_fetch_id(*conn, run, *st, record.object_unchecked());
  if (!key) return std::unexpected(std::move(key.error()));
  auto back = read_back_statement(run, *key);
  if (!back) return std::unexpected(std::move(back.error()));
  auto rows = fetch(*conn, *back, "failed to fetch created row");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Under a tenant an empty read-back is an error. Without one it still counts as success, and the
  // output then has a null record beside the new id.
  if (rows->empty() && run.tenant_id()) {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "create on model '{}': the row inserted under primary key {} is not visible to the tenant scope it was "
        "written with. Refusing to report success for a row no tenant-scoped read can see.",
        m.name(), format_record_id_for_event(m, &*key))));
  }
  ValueMap out;
  out.insert("record", rows->empty() ? Value() : output_row(run, rows->front()));
  out.insert("id", std::move(*key));
  return out;
}

// Runs up to three steps on one connection: a check whether the key already exists, the write, and
// a read-back. The check serves only the created flag; whether the write inserts or updates is
// decided by the database through the upsert statement.
Result upsert(NodeRun& run) {
  const ModelDefinition& m = *run.model;
  auto conn = run.engine.main_pool().acquire();
  if (!conn) return std::unexpected(driver_failure("failed to acquire connection", Err::from_driver(conn.error())));
  conn->keep_session();  // only built statements run on it
  const Value* key_in = key_input(run);
  bool existed = false;
  if (key_in) {
    // Uses the scoped read, so a soft-deleted row counts as existing, while a row under another
    // tenant counts as absent.
    auto check = read_back_statement(run, *key_in);
    if (!check) return std::unexpected(std::move(check.error()));
    auto rows = fetch(*conn, *check, "existence check failed");
    if (!rows) return std::unexpected(std::move(rows.error()));
    existed = !rows->empty();
  }
  // The check above only reads, so a refusal at this point still leaves the table untouched.
  if (m.is_row_classified()) return std::unexpected(framework_failure(Err::row_classification_required(m.name())));
  ValueMap fields = run.inputs;
  // With a key named "code" and the input id = 7, this adds code = 7, and the step below then
  // drops "id" unless the model has a field of that name.
  if (key_in && !fields.contains(m.primary_key_name())) fields.insert(m.primary_key_name(), *key_in);
  // A key given as "id" for a model whose key has another name is not a column.
  if (m.primary_key_name() != "id" && !m.field_by_name("id")) fields.remove("id");
  Value record(std::move(fields));
  // What the injection reports is needed by the consistency check, whose guard in turn is built
  // into the upsert statement, so these steps can't be reordered.
  const auto merged = inject_tenant_value(m, record, run.tenant_id());
  auto guard = check_upsert_tenant_consistency(m, merged);
  if (!guard) return std::unexpected(framework_failure(guard.error()));
  auto st = build_upsert_sql(m, record, *guard);
  if (!st) return std::unexpected(framework_failure(st.error()));
  log_statement("executing upsert", st->sql);
  Value key;
  // With a key input there is nothing to learn from the database, so the statement is simply
  // executed. Only a missing key needs insert_and_fetch_id.
  if (key_in) {
    auto bound = bind_statement(m, st->sql, st->params, st->bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto n = execute(*conn, *bound, "upsert failed");
    if (!n) return std::unexpected(std::move(n.error()));
    key = *key_in;
  } else {
    auto fetched = insert_and_fetch_id(*conn, run, *st, record.object_unchecked());
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    key = std::move(*fetched);
  }
  auto back = read_back_statement(run, key);
  if (!back) return std::unexpected(std::move(back.error()));
  auto rows = fetch(*conn, *back, "failed to fetch upserted row");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The affected-row count is not examined above, so an empty read-back is what reveals a write
  // stopped by the conflict guard. Without a tenant the same result is returned as a success with
  // a null record.
  if (rows->empty() && run.tenant_id()) {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "upsert on model '{}': the tenant-scoped read-back matched no row for primary key {}. No row with that "
        "primary key is visible under this tenant's scope, so the conflict guard refused the write and nothing was "
        "created or updated. Refusing to report success for a write that did not land.",
        m.name(), format_record_id_for_event(m, &key))));
  }
  ValueMap out;
  out.insert("record", rows->empty() ? Value() : output_row(run, rows->front()));
  // Reflects the check made before the write. With no key input no check ran, so the flag is true.
  out.insert("created", Value(!existed));
  return out;
}

}  // namespace

// Handles the seven single-record operations. ModelNode sends the bulk ones to run_bulk, so the
// default branch answers only a wrongly routed run.
Result run_crud(NodeRun& run) {
  switch (run.op) {
    case NodeOperation::Create: return create(run);
    case NodeOperation::Read: return read(run);
    case NodeOperation::Update: return update(run);
    case NodeOperation::Delete: return remove(run);
    case NodeOperation::List: return list(run);
    case NodeOperation::Upsert: return upsert(run);
    case NodeOperation::Count: return count(run);
    default: return std::unexpected(NodeError::internal("not a single-record operation"));
  }
}

}  // namespace rudivir::dudirar_evuvozaz::node_run
