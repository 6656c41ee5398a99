/*
 * Renders an MlError as text: the kind picks a fixed frame, and the stored message, detail or
 * iteration count fills it.
 */
#include "ml/core/error.h"

#include <string_view>

namespace rudivir::ml {
namespace {

// Built by appending: GCC 12 reports false -Wrestrict and -Wdangling-pointer
// warnings on chained literal + string concatenations here.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  // Summing the lengths first lets the appends share one allocation; omitted parts are empty and
  // add nothing.
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

}  // namespace

std::string MlError::to_string() const {
  switch (kind_) {
    case Kind::NotFitted:
      // A sentence from not_fitted_sentence is already complete, so framing it would garble it;
      // only a bare estimator name goes on to the frame below.
      if (whole_sentence_) return message_;
      return joined("this ", message_, " instance is not fitted yet \xE2\x80\x94 call fit() first");
    case Kind::InvalidInput: return joined("invalid input: ", message_);
    case Kind::DimensionMismatch: return joined("dimension mismatch: expected ", message_, ", got ", detail_);
    case Kind::InvalidParameter: return joined("invalid parameter `", message_, "`: ", detail_);
    case Kind::ConvergenceFailed:
      return joined("convergence failed after ", std::to_string(iterations_), " iterations: ", message_);
    case Kind::LinearAlgebra: return joined("linear algebra error: ", message_);
    case Kind::Serialization: return joined("serialization error: ", message_);
    case Kind::Numerical: return joined("numerical error: ", message_);
    case Kind::Unsupported: return joined("unsupported operation: ", message_);
    case Kind::Io: return joined("I/O error: ", message_);
  }
  // Reached only when kind_ holds no listed value, since every case returns; without a default
  // label, compilers can warn about an unhandled new kind.
  return message_;
}

}  // namespace rudivir::ml
