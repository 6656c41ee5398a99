// The text of an operating-system error as the engine's messages show it: the system's
// description followed by its number, "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace rudivir::core {

std::string os_error_text(int error_number);

}  // namespace rudivir::core
