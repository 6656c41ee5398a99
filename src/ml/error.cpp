#include "ml/error.h"

#include <string_view>

namespace rudivir::ml {
namespace {

// Built by appending: GCC 12 reports false -Wrestrict and -Wdangling-pointer
// warnings on chained literal + string concatenations here.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

}  // namespace

std::string MlError::to_string() const {
  switch (kind_) {
    case Kind::InvalidInput: return joined("invalid input: ", message_);
    case Kind::DimensionMismatch: return joined("dimension mismatch: expected ", message_, ", got ", detail_);
    case Kind::Serialization: return joined("serialization error: ", message_);
    case Kind::Io: return joined("I/O error: ", message_);
    case Kind::InvalidParameter: return joined("invalid parameter `", message_, "`: ", detail_);
  }
  return message_;
}

}  // namespace rudivir::ml
