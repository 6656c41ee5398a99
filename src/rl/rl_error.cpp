/*
 * Renders an error as its kind's fixed prefix plus its text, joined only when the message is asked
 * for.
 */
#include "rl/rl_error.h"

namespace rudivir::rl {

std::string_view rl_error_prefix(RlErrorKind kind) noexcept {
  switch (kind) {
    case RlErrorKind::Environment: return "environment error: ";
    case RlErrorKind::Space: return "space error: ";
    case RlErrorKind::Buffer: return "buffer error: ";
    case RlErrorKind::Algorithm: return "algorithm error: ";
    case RlErrorKind::Backend: return "backend error: ";
    case RlErrorKind::Serialization: return "serialization error: ";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "algorithm error: ";
}

std::string RlError::message() const {
  std::string out(rl_error_prefix(kind));
  out += text;
  return out;
}

}  // namespace rudivir::rl
