/*
 * Maps penalties to their text names and back; parsing is exact and case-sensitive, unknown text
 * gives an empty optional, and an unlisted enum value is named "none".
 */
#include "ml/linear/penalty.h"

namespace rudivir::ml {

std::optional<Penalty> parse_penalty(std::string_view text) {
  if (text == "l1") return Penalty::L1;
  if (text == "l2") return Penalty::L2;
  if (text == "elasticnet") return Penalty::ElasticNet;
  if (text == "none") return Penalty::None;
  return std::nullopt;
}

std::string_view penalty_name(Penalty penalty) {
  switch (penalty) {
    case Penalty::L1: return "l1";
    case Penalty::L2: return "l2";
    case Penalty::ElasticNet: return "elasticnet";
    case Penalty::None: break;
  }
  return "none";
}

}  // namespace rudivir::ml
