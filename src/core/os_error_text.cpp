#include "core/os_error_text.h"

#include <cstring>

namespace rudivir::core {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace rudivir::core
