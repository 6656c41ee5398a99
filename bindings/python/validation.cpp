/*
 * Turns the results of plain C++ checks into Python exceptions: a refused address, origin list or
 * classification name raises ValueError, and an accepted one passes. It also words the deprecation
 * warning for .valid and prepares SQLite URLs. The functions share no state and can be called in
 * any order.
 */
#include "validation.h"

#include <fmt/format.h>

#include "orlan/address_checks.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void validate_bind_address(std::string_view addr) {
  if (auto r = orlan::check_bind_address(addr); !r) throw_python(PyExc_ValueError, r.error());
}

void validate_allowed_origins(std::span<const std::string> origins) {
  if (auto r = orlan::check_allowed_origins(origins); !r) throw_python(PyExc_ValueError, r.error());
}

zelk::ClassificationLevel py_parse_classification_level(std::string_view text) {
  auto level = zelk::parse_classification_level(text);
  if (!level) throw_python(PyExc_ValueError, fmt::format("unknown classification level: '{}'", text));
  return *level;
}

void warn_deprecated_valid(std::string_view class_name, std::string_view status) {
  std::string message(class_name);
  message +=
      ".valid is deprecated and will be removed in 4.48.0; use `.is_verified` and handle `.status == "
      "'not_determined'`. `valid` was removed outright when this type gained its third state, and reading it "
      "raised AttributeError; it is restored for one minor cycle because a fail-closed caller wrapping an "
      "integrity check in try/except turned that AttributeError into a verification failure. `.valid` returns "
      "exactly `.is_verified`, so it never reads as verified for a chain that was not walked.";
  if (status == "not_determined") {
    message +=
        " This verdict's status is 'not_determined': NOTHING WAS WALKED, so `valid` returns False because an "
        "unwalked chain is not a verified one - this is NOT evidence of tampering, it is the control reporting "
        "that it did not run. Read `status` or `is_not_determined` to tell the two apart.";
  }
  warn_deprecated(message);
}

std::string sqlite_url_with_create_mode(std::string url) {
  // Non-SQLite URLs, in-memory databases and URLs that already contain a mode are returned
  // unchanged, so a caller's explicit mode wins.
  if (url.size() < 7 || !url.starts_with("sqlite:") || url.find(":memory:") != std::string::npos ||
      url.find("mode=") != std::string::npos) {
    return url;
  }
  // Joins with '&' if a query exists: "sqlite:a.db" becomes "sqlite:a.db?mode=rwc", and
  // "sqlite:a.db?cache=shared" gets "&mode=rwc". In SQLite, rwc creates a missing database file.
  url += url.find('?') != std::string::npos ? '&' : '?';
  url += "mode=rwc";
  return url;
}

}  // namespace rudivir::python
