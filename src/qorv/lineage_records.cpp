/*
 * Reads and writes two field forms of the lineage records, the algorithm token and the dimension
 * set, reporting bad input through the reader's own errors.
 */
#include "qorv/lineage_records.h"

#include "core/json.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {

core::JsonResult AlgorithmToken::read(core::JsonReader& r, std::string& out) {
  if (auto res = core::JsonCodec<std::string>::read(r, out); !res) return res;
  // Tested first so that an empty text gets its own message, not the unsupported-algorithm one.
  if (out.empty()) return std::unexpected(r.data_error("alg_id must be a non-empty string, got empty string"));
  if (auto active = trust_sign::require_active_algorithm(out); !active) {
    std::string message = active.error().to_string();
    return std::unexpected(r.data_error(std::move(message)));
  }
  return {};
}

core::JsonResult DimensionNameSet::read(core::JsonReader& r, std::set<DimensionName>& out) {
  std::vector<DimensionName> names;
  if (auto res = core::JsonCodec<std::vector<DimensionName>>::read(r, names); !res) return res;
  // Going through a vector accepts repeats: a, a, b becomes {a, b}.
  out = std::set<DimensionName>(names.begin(), names.end());
  return {};
}

void DimensionNameSet::write(core::JsonWriter& w, const std::set<DimensionName>& v) {
  w.begin_array();
  for (DimensionName name : v) w.string(enum_name(name));
  w.end_array();
}

}  // namespace rudivir::qorv
