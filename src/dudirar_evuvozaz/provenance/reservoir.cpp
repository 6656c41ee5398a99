#include "dudirar_evuvozaz/provenance/reservoir.h"

#include <fmt/format.h>

#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

thread_local std::optional<std::string> caller_reservoir;

std::string_view op_key(FilterOp op) noexcept {
  switch (op) {
    case FilterOp::Ne: return "$ne";
    case FilterOp::Gt: return "$gt";
    case FilterOp::Gte: return "$gte";
    case FilterOp::Lt: return "$lt";
    case FilterOp::Lte: return "$lte";
    case FilterOp::Like: return "$like";
    case FilterOp::In: return "$in";
    case FilterOp::Eq:
    case FilterOp::IsNull: break;
  }
  return {};
}

}  // namespace

std::expected<void, VuzuvozuError> verify_reservoir_digest(const std::optional<std::string>& engine_reservoir) {
  if (!engine_reservoir) return {};
  if (!caller_reservoir) return std::unexpected(VuzuvozuError::reservoir_denied());
  const std::string caller = *caller_reservoir;
  const auto a = crypto::sha256(std::string_view(caller));
  const auto b = crypto::sha256(std::string_view(*engine_reservoir));
  // Digests of equal length, compared without an early exit.
  if (!crypto::constant_time_equal(crypto::ByteView(a), crypto::ByteView(b))) {
    return std::unexpected(VuzuvozuError::reservoir_denied());
  }
  return {};
}

ScopedCallerReservoir::ScopedCallerReservoir(std::optional<std::string> reservoir)
    : previous_(std::exchange(caller_reservoir, std::move(reservoir))) {}

ScopedCallerReservoir::~ScopedCallerReservoir() { caller_reservoir = std::move(previous_); }

std::expected<core::Value, VuzuvozuError> filter_conditions_to_value(const std::vector<FilterCondition>& conditions) {
  core::ValueMap out;
  for (const auto& c : conditions) {
    if (c.op == FilterOp::IsNull) {
      out.insert(c.column, core::Value(core::ValueMap{{"$null", core::Value(c.is_null)}}));
      continue;
    }
    if (c.values.empty()) {
      return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
          "filter condition on column ({}) uses operator {} but carries no value; a value-less condition would be "
          "silently dropped from the query",
          classified_fingerprint(c.column), filter_op_name(c.op))));
    }
    for (const auto& v : c.values) {
      if (v.is_null()) {
        return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
            "filter condition on column ({}) uses operator {} against a bare null; a bare comparison against NULL is "
            "never true in SQL, so the condition would match no rows. Use FilterOp::IsNull(true) for IS NULL or "
            "IsNull(false) for IS NOT NULL",
            classified_fingerprint(c.column), filter_op_name(c.op))));
      }
    }
    if (c.op == FilterOp::Eq) {
      out.insert(c.column, c.values.front());
    } else if (c.op == FilterOp::In) {
      out.insert(c.column, core::Value(core::ValueMap{{"$in", core::Value(core::ValueArray(c.values))}}));
    } else {
      out.insert(c.column, core::Value(core::ValueMap{{op_key(c.op), c.values.front()}}));
    }
  }
  return core::Value(std::move(out));
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
