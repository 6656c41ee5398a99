/*
 * Turns a DurabilityError into display text or debug text by switching on its kind. Io reads the
 * stored error code, and the other two kinds read the message.
 */
#include "core/durability/durability_error.h"

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::core {

std::string os_error_text(std::error_code code) {
  // The numeric suffix is added just for the two standard categories; a code from another category
  // yields its message alone.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return fmt::format("{} (os error {})", code.message(), code.value());
  return code.message();
}

std::string DurabilityError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + os_error_text(io_);
    case Kind::Serialization: return "serialization error: " + message_;
    case Kind::Storage: return "storage error: " + message_;
  }
  return {};
}

std::string DurabilityError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Io:
      // Doubled braces are fmt escapes for literal ones; the closing brace below is appended as
      // plain text, so it stays single.
      out = fmt::format("Io(Os {{ code: {}, message: ", io_.value());
      append_debug_str(out, io_.message());
      out += " })";
      break;
    case Kind::Serialization:
      out = "Serialization(";
      append_debug_str(out, message_);
      out += ')';
      break;
    case Kind::Storage:
      out = "Storage(";
      append_debug_str(out, message_);
      out += ')';
      break;
  }
  return out;
}

}  // namespace rudivir::core
