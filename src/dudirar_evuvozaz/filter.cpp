/*
 * Translates query filters between three forms: the JSON-like filter object, a list of
 * FilterCondition, and a WHERE body with its bind values. parse_filter reads the object and passes
 * each condition through check_column_reference, which weighs the field's level against the
 * caller's clearance. render_filter_where writes conditions as SQL, and
 * conditions_to_filter_object turns them back into an object. scope_filter_to_tenant builds on
 * that last step to add the tenant, after check_tenant_conditions has made sure no condition
 * disagrees with it.
 */
#include "dudirar_evuvozaz/filter.h"

#include <fmt/format.h>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz {

std::string_view filter_op_name(FilterOp op) noexcept {
  switch (op) {
    case FilterOp::Eq: return "Eq";
    case FilterOp::Ne: return "Ne";
    case FilterOp::Gt: return "Gt";
    case FilterOp::Gte: return "Gte";
    case FilterOp::Lt: return "Lt";
    case FilterOp::Lte: return "Lte";
    case FilterOp::Like: return "Like";
    case FilterOp::In: return "In";
    case FilterOp::IsNull: return "IsNull";
  }
  // Reached only by a value outside the enum; the switch covers the named operators.
  return "Eq";
}

std::string_view column_reference_position(ColumnReferenceKind kind) noexcept {
  switch (kind) {
    case ColumnReferenceKind::GroupBy: return "GROUP BY";
    case ColumnReferenceKind::MinMaxOperand: return "MIN/MAX operand";
    case ColumnReferenceKind::SumAvgOperand: return "SUM/AVG operand";
    case ColumnReferenceKind::CountOperand: return "COUNT(column) operand";
    case ColumnReferenceKind::WhereFilter: return "WHERE filter";
    // Left empty because check_column_reference lets equality filters through before it would name
    // the position in an error.
    case ColumnReferenceKind::EqualityFilter: return "";
    case ColumnReferenceKind::RangeFilter: return "WHERE range/ordering filter";
    case ColumnReferenceKind::OrderBy: return "ORDER BY";
  }
  return "";
}

namespace {

// The level the model author or the deployment policy set; none for a never-classified
// field (its read masking is another matter).
std::optional<DataClassification> explicit_level(const FieldDef& f) noexcept {
  // The policy level wins whenever it is set, even when it is lower than the one on the field.
  return f.policy_classification ? f.policy_classification : f.classification;
}
}  // namespace

std::optional<DataClassification> current_caller_clearance() noexcept {
  return classification_from_rank(current_clearance_verdict().rank().value_or(kNoLevel));
}

// The old level is read in the initializer, before the body overwrites the slot. Nested scopes
// must end in reverse order of creation, or an inner level would be put back after the outer scope
// has gone.
ScopedCallerClearance::ScopedCallerClearance(DataClassification level) noexcept
    : previous_(classification_from_rank(caller_clearance_slot())) {
  set_caller_clearance_slot(static_cast<std::uint8_t>(level));
}
ScopedCallerClearance::~ScopedCallerClearance() {
  // When there was no level before, the slot goes back to kNoLevel and not to some default
  // clearance.
  set_caller_clearance_slot(previous_ ? static_cast<std::uint8_t>(*previous_) : kNoLevel);
}

// Applies the exemptions from broad to narrow and refuses only when a classified column is used in
// a position that could reveal its values to a caller below its level.
std::expected<void, VuzuvozuError> check_column_reference(const ModelDefinition& model, std::string_view column,
                                                         ColumnReferenceKind kind,
                                                         std::optional<DataClassification> clearance) {
  bool guarded = false;
  for (const auto& f : model.fields()) {
    if (auto level = explicit_level(f); level && *level > DataClassification::Public) guarded = true;
  }
  // A model with no field set above Public has nothing to protect, so names and positions are not
  // examined.
  if (!guarded) return {};
  // The tenant column is exempt in every position, whereas the primary key below is exempt only in
  // filters, so grouping or ordering by a classified key is still checked.
  if (model.is_multi_tenant() && column == model.tenant_column()) return {};
  const bool filter = kind == ColumnReferenceKind::WhereFilter || kind == ColumnReferenceKind::EqualityFilter ||
                      kind == ColumnReferenceKind::RangeFilter;
  if (filter && column == model.primary_key_name()) return {};
  const FieldDef* f = model.field_by_name(column);
  // An unknown column passes, since this function judges levels and not names; parse_filter
  // rejects unknown names before it gets here.
  if (!f || f->allow_query_reference) return {};
  const auto level = explicit_level(*f);
  // Equality passes at any level, because the caller must already know the value being asked for.
  if (!level || kind == ColumnReferenceKind::EqualityFilter) return {};
  // An explicit clearance wins over the current one, and with neither the caller counts as Public,
  // so any field above Public is refused.
  const DataClassification caller =
      clearance ? *clearance : current_caller_clearance().value_or(DataClassification::Public);
  if (caller < *level) {
    return std::unexpected(VuzuvozuError::classified_column_refused(model.name(), column_reference_position(kind),
                                                                    classified_fingerprint(column)));
  }
  return {};
}

// The wording names the operator or shorthand the caller used, such as "$gt" or "$in". The doubled
// braces are fmt escapes and appear as single braces in the message.
VuzuvozuError bare_null_error(std::string_view column, std::string_view wording) {
  return VuzuvozuError::invalid_filter(fmt::format(
      "column ({}) is compared against a bare null via {}; in SQL a bare comparison against NULL is never true, so "
      "this filter would match no rows and return an empty result with no error. Spell the intent: "
      "{{\"$null\": true}} for IS NULL, {{\"$null\": false}} for IS NOT NULL, or omit the column to place no "
      "filter on it",
      classified_fingerprint(column), wording));
}

namespace {

struct OperatorSpec {
  std::string_view key;
  FilterOp op;
};

// $null and $in are missing on purpose: they take a boolean and an array instead of a single
// value, so parse_filter handles them separately.
constexpr OperatorSpec kComparisons[] = {
    {"$eq", FilterOp::Eq}, {"$ne", FilterOp::Ne},   {"$gt", FilterOp::Gt},     {"$gte", FilterOp::Gte},
    {"$lt", FilterOp::Lt}, {"$lte", FilterOp::Lte}, {"$like", FilterOp::Like},
};

// A list of candidates answers many equality probes in one count, so it is a range.
ColumnReferenceKind reference_kind(FilterOp op) noexcept {
  // Everything but Eq counts as a range, so $ne and $null on a classified column also need
  // sufficient clearance.
  return op == FilterOp::Eq ? ColumnReferenceKind::EqualityFilter : ColumnReferenceKind::RangeFilter;
}

std::string_view sql_operator(FilterOp op) noexcept {
  switch (op) {
    case FilterOp::Eq: return "=";
    case FilterOp::Ne: return "!=";
    case FilterOp::Gt: return ">";
    case FilterOp::Gte: return ">=";
    case FilterOp::Lt: return "<";
    case FilterOp::Lte: return "<=";
    case FilterOp::Like: return "LIKE";
    // In and IsNull would land here, but render_filter_where writes both itself and never asks for
    // their operator.
    default: return "=";
  }
}

}  // namespace

// Yields one condition per operator, so {"age": {"$gte": 18, "$lt": 65}} becomes two conditions on
// age. Parsing stops at the first error and returns no partial list.
std::expected<std::vector<FilterCondition>, VuzuvozuError> parse_filter(const core::Value* filter,
                                                                       const ModelDefinition& model,
                                                                       std::optional<DataClassification> clearance) {
  std::vector<FilterCondition> out;
  // A missing filter and a null one both mean no restriction, while any other value that is not an
  // object is an error.
  if (!filter || filter->is_null()) return out;
  const core::ValueMap* map = filter->as_object();
  if (!map) return std::unexpected(VuzuvozuError::invalid_filter("filter must be an object"));
  // The only way into out, so no condition can be added without passing the clearance check.
  auto append = [&](FilterCondition c) -> std::expected<void, VuzuvozuError> {
    if (auto ok = check_column_reference(model, c.column, reference_kind(c.op), clearance); !ok) return ok;
    out.push_back(std::move(c));
    return {};
  };
  for (const auto& [key_text, value] : *map) {
    const std::string_view key = key_text.view();
    if (!model.field_by_name(key)) {
      return std::unexpected(VuzuvozuError::invalid_filter("unknown column (" + classified_fingerprint(key) + ")"));
    }
    // An object is always read as a set of operators, so equality with an object value has to be
    // written with $eq. An empty object adds no condition.
    if (const core::ValueMap* ops = value.as_object()) {
      for (const auto& [op_text, operand] : *ops) {
        const std::string_view op_key = op_text.view();
        const OperatorSpec* comparison = nullptr;
        for (const auto& spec : kComparisons) {
          if (spec.key == op_key) comparison = &spec;
        }
        if (comparison) {
          // Refused here because SQL would accept the comparison and quietly match nothing.
          if (operand.is_null()) return std::unexpected(bare_null_error(key, op_key));
          FilterCondition c{std::string(key), comparison->op, {}, true};
          c.values.push_back(operand);
          if (auto ok = append(std::move(c)); !ok) return std::unexpected(std::move(ok.error()));
        } else if (op_key == "$null") {
          auto flag = operand.as_bool();
          if (!flag) return std::unexpected(VuzuvozuError::invalid_filter("$null requires a boolean value"));
          // The flag chooses the direction: true asks for IS NULL, false for IS NOT NULL.
          if (auto ok = append(FilterCondition{std::string(key), FilterOp::IsNull, {}, *flag}); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        } else if (op_key == "$in") {
          const core::ValueArray* items = operand.as_array();
          if (!items) return std::unexpected(VuzuvozuError::invalid_filter("$in requires an array value"));
          FilterCondition c{std::string(key), FilterOp::In, {}, true};
          // An empty array is accepted and gives a condition without values, which
          // render_filter_where turns into a predicate that matches no row.
          c.values.reserve(items->size());
          for (const auto& item : *items) {
            // One null refuses the whole list, since that candidate could never match.
            if (item.is_null()) return std::unexpected(bare_null_error(key, "$in"));
            c.values.push_back(item);
          }
          if (auto ok = append(std::move(c)); !ok) return std::unexpected(std::move(ok.error()));
        } else {
          return std::unexpected(VuzuvozuError::invalid_filter("unknown operator: " + std::string(op_key)));
        }
      }
    } else if (value.is_null()) {
      return std::unexpected(bare_null_error(key, "the equality shorthand"));
    } else {
      FilterCondition c{std::string(key), FilterOp::Eq, {}, true};
      c.values.push_back(value);
      if (auto ok = append(std::move(c)); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

// Writes placeholders and values in the same order, so they pair up by position. With plain
// placeholders, a equal to 1, b in 2 and 3, and a soft-delete column d give a = ? AND b IN (?, ?)
// AND d IS NULL with the values 1, 2, 3, the names being quoted for the dialect.
std::expected<RenderedWhere, VuzuvozuError> render_filter_where(const std::vector<FilterCondition>& conditions,
                                                               std::optional<std::string_view> soft_delete_column,
                                                               const ModelDefinition& model) {
  RenderedWhere out;
  std::string body;
  const Dialect dialect = model.dialect();
  auto separator = [&] {
    if (!body.empty()) body += " AND ";
  };
  for (const auto& c : conditions) {
    // Conditions can also be built directly without parse_filter, so nulls are refused again here.
    // IsNull is left out because it carries no values.
    if (c.op != FilterOp::IsNull) {
      for (const auto& v : c.values) {
        if (v.is_null()) return std::unexpected(bare_null_error(c.column, filter_op_name(c.op)));
      }
    }
    // Column names go into the SQL text and cannot be bound, so a name that checked_quote rejects
    // stops the rendering.
    auto column = checked_quote(c.column, dialect);
    if (!column) return std::unexpected(std::move(column.error()));
    std::string_view placeholder = "?";
    // The field's type decides the placeholder, and a column the model does not know keeps the
    // plain one.
    if (const FieldDef* f = model.field_by_name(c.column)) placeholder = model.placeholder_for(f->field_type);
    // Equality on an identity (the tenant, the key) holds byte for byte on every database.
    if (c.op == FilterOp::Eq || c.op == FilterOp::Ne || c.op == FilterOp::In) {
      placeholder = model.comparison_placeholder(c.column);
    }
    separator();
    switch (c.op) {
      case FilterOp::In:
        // SQLite accepts an empty list, so there the code below goes on to write IN () with
        // nothing between the brackets.
        if (c.values.empty() && dialect != Dialect::Sqlite) {
          // PostgreSQL and MySQL refuse an empty IN list; an always-false predicate
          // selects the same (no) rows.
          body += "1 = 0";
          break;
        }
        body += *column;
        body += " IN (";
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          if (i) body += ", ";
          body += placeholder;
          out.values.push_back(c.values[i]);
        }
        body += ")";
        break;
      case FilterOp::IsNull:
        body += *column;
        body += c.is_null ? " IS NULL" : " IS NOT NULL";
        break;
      case FilterOp::Like:
        // A placeholder other than the plain one is made for the column's own type, which does not
        // suit a text pattern. The column is cast to text instead and the pattern is bound
        // plainly.
        if (placeholder != "?") {
          body += *column;
          body += "::text LIKE ?";
          if (!c.values.empty()) out.values.push_back(c.values.front());
          break;
        }
        // With a plain placeholder LIKE is written like any other binary operator.
        [[fallthrough]];
      default:
        body += *column;
        body += ' ';
        body += sql_operator(c.op);
        body += ' ';
        body += placeholder;
        if (!c.values.empty()) out.values.push_back(c.values.front());
    }
  }
  // Comes last and binds nothing, so the order of the values is unaffected.
  if (soft_delete_column) {
    auto column = checked_quote(*soft_delete_column, dialect);
    if (!column) return std::unexpected(std::move(column.error()));
    separator();
    body += *column;
    body += " IS NULL";
  }
  // Without conditions and without a soft-delete column the body stays unset, which tells the
  // caller there is no WHERE to write.
  if (!body.empty()) out.body = std::move(body);
  return out;
}

// Gathers the conditions for a column under one key, so age >= 18 and age < 65 become {"age":
// {"$gte": 18, "$lt": 65}}.
core::Value conditions_to_filter_object(const std::vector<FilterCondition>& conditions) {
  core::ValueMap out;
  for (const auto& c : conditions) {
    // A column seen for the first time gets a null slot, which the code below takes to mean that
    // no condition is there yet.
    core::Value& slot = out[c.column];
    auto put = [&](std::string_view op, core::Value v) {
      // An equality already in place stays, as "$eq": both conditions hold.
      if (!slot.is_object()) {
        core::Value earlier = std::move(slot);
        slot = core::Value::empty_object();
        if (!earlier.is_null()) slot.as_object()->insert("$eq", std::move(earlier));
      }
      slot.as_object()->insert(op, std::move(v));
    };
    switch (c.op) {
      case FilterOp::Eq:
        // Only a value that is not an object may use the shorthand. Stored bare, an object would
        // later be read as a set of operators.
        if (c.values.size() == 1 && !c.values[0].is_object()) {
          if (slot.is_null()) slot = c.values[0];
          else put("$eq", c.values[0]);
        } else {
          put("$eq", c.values.empty() ? core::Value() : c.values[0]);
        }
        break;
      case FilterOp::In: put("$in", core::Value(core::ValueArray(c.values))); break;
      case FilterOp::IsNull: put("$null", core::Value(c.is_null)); break;
      default: {
        static constexpr std::string_view kKeys[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$like"};
        // The operator's numeric value is the index, so the order of kKeys has to follow the order
        // of FilterOp.
        put(kKeys[static_cast<std::size_t>(c.op)], c.values.empty() ? core::Value() : c.values[0]);
      }
    }
  }
  return core::Value(std::move(out));
}

std::expected<void, VuzuvozuError> check_tenant_conditions(const ModelDefinition& model,
                                                           std::span<const FilterCondition> conditions,
                                                           std::string_view tenant_id) {
  const std::string_view column = model.tenant_column();
  for (const auto& c : conditions) {
    if (c.column != column) continue;
    // Only one equality with the very same tenant string agrees with the scope. An In list holding
    // just that tenant, or a value that is not a string, counts as a conflict.
    const bool same = c.op == FilterOp::Eq && c.values.size() == 1 && c.values[0].as_str() == tenant_id;
    if (!same) {
      return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
          "filter condition on tenant column '{}' of model '{}' conflicts with the resolved tenant scope; the scope "
          "is supplied by the transaction or the tenant_id argument, and a different condition on that column "
          "would be silently replaced by it",
          column, model.name())));
    }
  }
  return {};
}

// Returns no filter only when there are no conditions and the model is not multi-tenant. A
// multi-tenant model needs a tenant id and always gets a filter holding at least the tenant
// column.
std::expected<std::optional<core::Value>, VuzuvozuError> scope_filter_to_tenant(
    const ModelDefinition& model, const std::vector<FilterCondition>* conditions,
    std::optional<std::string_view> tenant_id) {
  std::optional<core::Value> filter;
  if (conditions) filter = conditions_to_filter_object(*conditions);
  // For such a model a given tenant id is ignored and the conditions go back unchanged.
  if (!model.is_multi_tenant()) return filter;
  if (!tenant_id) return std::unexpected(VuzuvozuError::tenant_required(model.name()));
  const std::string_view column = model.tenant_column();
  // Has to run before the insert below, which sets the tenant column whatever the conditions said
  // about it.
  if (conditions) {
    if (auto ok = check_tenant_conditions(model, *conditions, *tenant_id); !ok) return std::unexpected(ok.error());
  }
  if (!filter) filter = core::Value::empty_object();
  // The insert goes through as_object, so the value must be an object at this point or there is
  // nowhere to put the tenant.
  if (!filter->is_object()) {
    return std::unexpected(VuzuvozuError::tenant_scope_unproven(model.name(), std::string(column)));
  }
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  filter->as_object()->insert(column, core::Value(*tenant_id));
  return filter;
}

// A missing tenant gives an empty result and not an error, unlike scope_filter_to_tenant, so a
// caller that requires a tenant has to check for it separately.
std::expected<std::optional<TenantContext>, VuzuvozuError> tenant_context_for(const ModelDefinition& model,
                                                                             std::optional<std::string_view> tenant_id) {
  if (!tenant_id) return std::optional<TenantContext>();
  const std::string_view column = model.tenant_column();
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<TenantContext>(TenantContext{std::string(*tenant_id), std::string(column), false});
}

// Gives the same IS NULL test that render_filter_where appends, as separate text for statements
// built elsewhere. Without a soft-delete column the result is empty and the caller adds nothing.
std::expected<std::optional<std::string>, VuzuvozuError> soft_delete_predicate(std::optional<std::string_view> column,
                                                                              Dialect dialect) {
  if (!column) return std::optional<std::string>();
  auto quoted = checked_quote(*column, dialect);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  return std::optional<std::string>(*quoted + " IS NULL");
}

}  // namespace rudivir::dudirar_evuvozaz
