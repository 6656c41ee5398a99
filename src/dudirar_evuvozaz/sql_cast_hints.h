// Cast-hint categories and value binding: each bound Value becomes one parameter of the
// SQL client, its type chosen from the value's kind and the category of the column or
// of the cast written after its $N placeholder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "sql/value.h"

namespace rudivir::dudirar_evuvozaz {

namespace hint {
inline constexpr std::uint8_t kDouble = 0, kReal = 1, kInt32 = 2, kInt64 = 3, kInt16 = 4, kBool = 5, kText = 6,
                              kBytes = 7, kJson = 8, kUuid = 9, kTimestamp = 10, kDate = 11, kNone = 255;
}

std::uint8_t cast_hint_category(std::string_view type_name) noexcept;

// One category per $N position (index N-1), 255 where no cast is written.
std::vector<std::uint8_t> extract_cast_hints(std::string_view sql);

void bind_value(std::vector<sql::SqlValue>& args, const core::Value& value, std::uint8_t category);

// Binds value i with hint i (none beyond the hint list).
void bind_values_with_hints(std::vector<sql::SqlValue>& args, std::string_view sql, std::span<const core::Value> values);
void bind_values(std::vector<sql::SqlValue>& args, std::span<const core::Value> values,
                 std::span<const std::uint8_t> hints);

}  // namespace rudivir::dudirar_evuvozaz
