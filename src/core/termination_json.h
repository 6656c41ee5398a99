// JSON codecs of TerminationCondition and CompareOp for the record layer, so records
// that carry a condition (cycle groups) read and write it with their other fields.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/record.h"
#include "core/termination.h"

namespace rudivir::core {

template <>
struct EnumTraits<CompareOp> {
  static constexpr std::string_view name = "CompareOp";
  static constexpr std::array variants{
      std::pair{CompareOp::Eq, std::string_view("eq")},
      std::pair{CompareOp::Ne, std::string_view("ne")},
      std::pair{CompareOp::Gt, std::string_view("gt")},
      std::pair{CompareOp::Ge, std::string_view("ge")},
      std::pair{CompareOp::Lt, std::string_view("lt")},
      std::pair{CompareOp::Le, std::string_view("le")},
      std::pair{CompareOp::Contains, std::string_view("contains")},
      std::pair{CompareOp::InList, std::string_view("in_list")},
  };
};

// {"kind": tag, "args": content} in either key order, or [tag, content]; every
// other key is refused.
template <>
struct JsonCodec<TerminationCondition> {
  static JsonResult read(JsonReader& r, TerminationCondition& out);
  static void write(JsonWriter& w, const TerminationCondition& v);
};

}  // namespace rudivir::core
