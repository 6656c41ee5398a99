// SqlValue: the parameter and cell value of the SQL client (null, bool,
// 64-bit integer, double, text, blob). Deliberately independent of the
// workflow Value type so the client has no dependency on the core library;
// callers convert at their edge.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace rudivir::sql {

using Blob = std::vector<std::uint8_t>;

enum class SqlType : std::uint8_t { Null, Bool, Int, Double, Text, Blob };

// "null", "bool", "int", "double", "text", "blob".
std::string_view sql_type_name(SqlType type) noexcept;

class SqlValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob>;

  SqlValue() noexcept = default;
  SqlValue(std::nullptr_t) noexcept {}
  SqlValue(std::nullopt_t) noexcept {}
  SqlValue(bool v) noexcept : v_(v) {}
  // Every signed integer and the unsigned ones that fit 64-bit signed; a
  // uint64_t must be converted by the caller, who knows what an overflow means.
  template <std::integral I>
    requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < 8))
  SqlValue(I v) noexcept : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) noexcept : v_(v) {}
  SqlValue(float v) noexcept : v_(static_cast<double>(v)) {}
  SqlValue(std::string v) noexcept : v_(std::move(v)) {}
  SqlValue(std::string_view v) : v_(std::string(v)) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(Blob v) noexcept : v_(std::move(v)) {}
  template <typename T>
  SqlValue(const std::optional<T>& v) : SqlValue() {
    if (v) *this = SqlValue(*v);
  }

  static SqlValue blob(std::string_view bytes) {
    return SqlValue(Blob(bytes.begin(), bytes.end()));
  }
  // A NULL that tells the server its type (PostgreSQL needs one where the statement does
  // not, as in `$1 IS NULL`); equal to every other NULL.
  static SqlValue typed_null(SqlType type) noexcept {
    SqlValue v;
    v.null_type_ = type;
    return v;
  }

  SqlType type() const noexcept { return static_cast<SqlType>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  // The type of a typed NULL; SqlType::Null for an untyped one and for every non-null value.
  SqlType null_type() const noexcept { return is_null() ? null_type_ : SqlType::Null; }

  // Exact-type accessors: nullptr when the value holds another type.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* if_double() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&v_); }
  const Blob* if_blob() const noexcept { return std::get_if<Blob>(&v_); }

  const Storage& storage() const noexcept { return v_; }

  friend bool operator==(const SqlValue& a, const SqlValue& b) noexcept { return a.v_ == b.v_; }

 private:
  Storage v_;
  SqlType null_type_ = SqlType::Null;
};

// Debug rendering for tests and diagnostics (never used to build SQL).
std::string debug_string(const SqlValue& value);

}  // namespace rudivir::sql
