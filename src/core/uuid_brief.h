// UUID parsing with faults described in short words and 0-based positions in the whole
// text: "invalid length: found 0", "invalid character: found `x` at 3", "invalid group
// count: expected 5, found 2", "invalid group length in group 1: expected 4, found 3".
// The forms taken are Uuid::parse's.
#pragma once

#include <expected>
#include <string_view>

#include "core/uuid.h"

namespace rudivir::core {

std::expected<Uuid, UuidError> parse_uuid_brief(std::string_view text);

}  // namespace rudivir::core
