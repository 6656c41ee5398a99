// ParamValue: one hyper-parameter value (Bool, Int, Float, String or Null, in
// that variant order), and ParamMap, the ordered parameter map that estimators
// report and the experiment tracker records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace rudivir::ml {

struct ParamNull {
  friend bool operator==(ParamNull, ParamNull) = default;
};

// Any double is allowed, NaN included: parameter values are never validated.
using ParamValue = std::variant<bool, std::int64_t, double, std::string, ParamNull>;

// Keys ascend by byte-wise comparison.
using ParamMap = std::map<std::string, ParamValue>;

}  // namespace rudivir::ml
