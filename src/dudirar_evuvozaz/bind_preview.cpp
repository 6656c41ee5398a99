/*
 * Renders a statement and its bound values as display text. The SQL passes through untouched, and
 * each value becomes one entry at its own position, so entry 0 describes the first bound value.
 */
#include "dudirar_evuvozaz/bind_preview.h"

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::dudirar_evuvozaz {

std::string render_bind_value(const core::Value& v) {
  using core::ValueKind;
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Bool: return v.bool_unchecked() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(v.integer_unchecked());
    case ValueKind::Float: return core::display_float(v.float_unchecked());
    case ValueKind::String: return fmt::format("'{}'", v.string_unchecked().view());
    case ValueKind::Bytes: return fmt::format("<{} bytes>", v.bytes_unchecked().size());
    case ValueKind::Array: return fmt::format("[{} items]", v.array_unchecked().size());
    // In the format string, doubled braces print as literal ones, so an object with three keys
    // gives "{3 keys}".
    case ValueKind::Object: return fmt::format("{{{} keys}}", v.object_unchecked().size());
  }
  return {};
}

PlannedStatement render_bind_preview(std::string sql, std::vector<core::Value> params) {
  PlannedStatement out{std::move(sql), {}};
  out.params.reserve(params.size());
  for (const auto& p : params) out.params.push_back(render_bind_value(p));
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
