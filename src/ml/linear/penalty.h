// The regularisation penalties shared by logistic regression and the SGD models,
// and their text names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rudivir::ml {

enum class Penalty : std::uint8_t { L1 = 0, L2 = 1, ElasticNet = 2, None = 3 };

// "l1", "l2", "elasticnet", "none", byte for byte.
std::optional<Penalty> parse_penalty(std::string_view text);
std::string_view penalty_name(Penalty penalty);

}  // namespace rudivir::ml
