/*
 * Maps SQL types to lower-case names and renders a value as text by switching on its type.
 */
#include "sql/value.h"

#include <fmt/format.h>

#include <charconv>

namespace rudivir::sql {

std::string_view sql_type_name(SqlType type) noexcept {
  switch (type) {
    case SqlType::Null: return "null";
    case SqlType::Bool: return "bool";
    case SqlType::Int: return "int";
    case SqlType::Double: return "double";
    case SqlType::Text: return "text";
    case SqlType::Blob: return "blob";
  }
  return "unknown";
}

std::string debug_string(const SqlValue& value) {
  // type() is the variant's index, so the pointer dereferenced in each matching case is not null.
  switch (value.type()) {
    case SqlType::Null: return "NULL";
    case SqlType::Bool: return *value.if_bool() ? "true" : "false";
    case SqlType::Int: return std::to_string(*value.if_int());
    case SqlType::Double: {
      char buf[32];
      // to_chars writes the shortest digits that read back as the same double, so 0.1 prints as
      // "0.1". It adds no terminator; end marks the length.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value.if_double());
      return std::string(buf, ec == std::errc() ? end : buf);
    }
    case SqlType::Text: return fmt::format("{:?}", *value.if_text());
    case SqlType::Blob: {
      std::string out = "x'";
      for (auto b : *value.if_blob()) out += fmt::format("{:02x}", b);
      out += '\'';
      return out;
    }
  }
  return {};
}

}  // namespace rudivir::sql
