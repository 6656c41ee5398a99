/*
 * Turns engine values into SQL client parameters and works out which type each one takes. The
 * statement text is scanned for $N placeholders, a type name written after :: is looked up in a
 * fixed table, and the result is a list of categories indexed by N-1. Binding then walks the
 * values in order and picks the parameter type from the value's kind, with the category mattering
 * only for nulls and floats. Parameters are appended, so value i lines up with placeholder i+1
 * when the argument list starts empty.
 */
#include "dudirar_evuvozaz/sql_cast_hints.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/float_format.h"
#include "core/json.h"
#include "core/value_display.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Drops the fraction and clamps to the range of Int: for int16, 40000.7 gives 32767 and -2.9 gives
// -2. NaN becomes 0. The clamp has to come before the cast, since converting an out-of-range
// double to an integer is undefined behaviour.
template <typename Int>
std::int64_t saturate(double d) noexcept {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // The int64 maximum rounds up to 2^63 as a double, so the test must be >=: 2^63 itself would not
  // fit the cast below.
  if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<std::int64_t>(t);
}

}  // namespace

// Ignores ASCII case and surrounding blanks; a name that is not in the table gives kNone.
std::uint8_t cast_hint_category(std::string_view name) noexcept {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' || name.front() == '\r'))
    name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' || name.back() == '\r'))
    name.remove_suffix(1);
  // The longest name in the table has 27 characters, so nothing over 32 can match and no copy is
  // made for it. A table entry longer than 32 would need this limit raised.
  if (name.size() > 32) return hint::kNone;
  std::string lower(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = ascii_lower(name[i]);
  struct Entry {
    std::string_view name;
    std::uint8_t category;
  };
  static constexpr Entry kTable[] = {
      {"float8", hint::kDouble},     {"double precision", hint::kDouble},
      {"real", hint::kReal},         {"float", hint::kReal},
      {"float4", hint::kReal},       {"int", hint::kInt32},
      {"int4", hint::kInt32},        {"integer", hint::kInt32},
      {"int8", hint::kInt64},        {"bigint", hint::kInt64},
      {"int2", hint::kInt16},        {"smallint", hint::kInt16},
      {"bool", hint::kBool},         {"boolean", hint::kBool},
      {"text", hint::kText},         {"char", hint::kText},
      {"varchar", hint::kText},      {"character", hint::kText},
      {"character varying", hint::kText}, {"blob", hint::kBytes},
      {"bytea", hint::kBytes},       {"json", hint::kJson},
      {"jsonb", hint::kJson},        {"uuid", hint::kUuid},
      {"timestamp", hint::kTimestamp}, {"timestamptz", hint::kTimestamp},
      {"timestamp with time zone", hint::kTimestamp}, {"timestamp without time zone", hint::kTimestamp},
      {"date", hint::kDate},
  };
  for (const auto& e : kTable) {
    if (e.name == lower) return e.category;
  }
  return hint::kNone;
}

// A single forward pass that steps over quoted text and comments, so a $1 inside them is not taken
// for a placeholder. A statement whose only placeholder is $2::int gives {255, 2}.
std::vector<std::uint8_t> extract_cast_hints(std::string_view s) {
  std::vector<std::uint8_t> hints;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto skip_blanks = [&](std::size_t j) {
    while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    return j;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < n) {
        // A doubled quote stands for one quote character and keeps the literal open, as in
        // 'it''s'.
        if (s[j] == c) {
          if (j + 1 < n && s[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // With an unterminated quote j equals n, so i becomes n + 1 and the outer loop ends.
      i = j + 1;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      const std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '$' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::uint64_t number = 0;
      bool overflow = false;
      while (j < n && s[j] >= '0' && s[j] <= '9') {
        const auto digit = static_cast<std::uint64_t>(s[j] - '0');
        // Tested before multiplying, so the number cannot wrap around; the remaining digits are
        // still consumed.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else number = number * 10 + digit;
        ++j;
      }
      i = j;
      // Positions start at 1, and the upper limit also bounds the resize below. Since i is already
      // past the digits, the scan carries on after the rejected placeholder.
      if (overflow || number == 0 || number > 65535) continue;
      std::uint8_t category = hint::kNone;
      std::size_t k = skip_blanks(j);
      if (k + 1 < n && s[k] == ':' && s[k + 1] == ':') {
        k = skip_blanks(k + 2);
        std::size_t w1 = k;
        while (w1 < n && is_word_char(s[w1])) ++w1;
        const std::string_view first = s.substr(k, w1 - k);
        category = cast_hint_category(first);
        // Some type names have two words: "double" alone is unknown, while "double precision" is
        // kDouble. When the pair is unknown the first word's category stays, so "$1::int AND" is
        // still kInt32, and "timestamp with time zone" is recognised by its first word.
        if (w1 < n && s[w1] == ' ') {
          std::size_t w2 = w1 + 1;
          while (w2 < n && is_word_char(s[w2])) ++w2;
          if (w2 > w1 + 1) {
            const std::uint8_t two = cast_hint_category(s.substr(k, w2 - k));
            if (two != hint::kNone) category = two;
          }
        }
        // Resumes after the first word even when two matched; the second holds only word
        // characters, so rescanning it cannot find a placeholder.
        i = w1;
      }
      if (hints.size() < number) hints.resize(number, hint::kNone);
      hints[number - 1] = category;
    } else {
      ++i;
    }
  }
  return hints;
}

// Each case appends one parameter, which keeps the argument positions in step with the
// placeholders.
void bind_value(std::vector<sql::SqlValue>& args, const core::Value& value, std::uint8_t category) {
  using core::ValueKind;
  switch (value.kind()) {
    case ValueKind::Null:
      // A NULL of the column's type; text and the other categories stay untyped, so the
      // server types them from the statement as it types text values.
      switch (category) {
        case hint::kInt32:
        case hint::kInt64:
        case hint::kInt16: args.push_back(sql::SqlValue::typed_null(sql::SqlType::Int)); return;
        case hint::kBool: args.push_back(sql::SqlValue::typed_null(sql::SqlType::Bool)); return;
        case hint::kBytes: args.push_back(sql::SqlValue::typed_null(sql::SqlType::Blob)); return;
        case hint::kDouble:
        case hint::kReal: args.push_back(sql::SqlValue::typed_null(sql::SqlType::Double)); return;
        default: args.emplace_back(); return;
      }
    case ValueKind::Bool: args.emplace_back(value.bool_unchecked()); return;
    case ValueKind::Integer: args.emplace_back(value.integer_unchecked()); return;
    case ValueKind::Float: {
      const double d = value.float_unchecked();
      switch (category) {
        // Rounds to single precision first, so 0.1 is sent as about 0.100000001.
        case hint::kReal: args.emplace_back(static_cast<double>(static_cast<float>(d))); return;
        case hint::kInt32: args.emplace_back(saturate<std::int32_t>(d)); return;
        case hint::kInt64: args.emplace_back(saturate<std::int64_t>(d)); return;
        case hint::kInt16: args.emplace_back(saturate<std::int16_t>(d)); return;
        default: args.emplace_back(d); return;
      }
    }
    case ValueKind::String: args.emplace_back(std::string(value.string_unchecked().view())); return;
    case ValueKind::Bytes: {
      // Binary parameter: the display text ("<N bytes>") would store a description.
      const auto bytes = value.bytes_unchecked().span();
      args.emplace_back(sql::Blob(bytes.begin(), bytes.end()));
      return;
    }
    case ValueKind::Array:
    case ValueKind::Object:
      // JSON text: the display form leaves quotes inside strings unescaped, which a
      // JSON column would store as broken JSON.
      args.emplace_back(core::to_json(value));
      return;
  }
}

void bind_values(std::vector<sql::SqlValue>& args, std::span<const core::Value> values,
                 std::span<const std::uint8_t> hints) {
  args.reserve(args.size() + values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bind_value(args, values[i], i < hints.size() ? hints[i] : hint::kNone);
}

// Hints are looked up by position, so the values must be in $N order.
void bind_values_with_hints(std::vector<sql::SqlValue>& args, std::string_view sql, std::span<const core::Value> values) {
  const auto hints = extract_cast_hints(sql);
  bind_values(args, values, hints);
}

}  // namespace rudivir::dudirar_evuvozaz
