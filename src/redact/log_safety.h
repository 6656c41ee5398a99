// Log-safe rendering of errors: database-driver errors lose row and key
// values, quoted fields, paths, certificate subjects and URL credentials; any
// other error loses driver values and URL credentials. The SQL client and any
// other component hand their errors over as the plain views below, so this
// library depends on none of them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::redact {

// What the rendering needs of the SQL client's error.
struct DriverErrorView {
  // One-line message.
  std::string_view message;
  // Field-by-field rendering: `name: "value"`, optional fields as
  // `name: Some("value")` or `name: None`, with `"` and `\` escaped by a
  // backslash inside values; the fields read here are message, detail, hint,
  // where and query. Read only by `log_safe_driver_error_debug`, so callers
  // that want the one-line form may leave it empty.
  std::string_view detailed;
  // Reported by the database server (as opposed to configuration, I/O, TLS,
  // pool, protocol or decoding failures on the client side).
  bool database_reported = false;
  // The server's SQLSTATE code, when it sent one.
  std::optional<std::string_view> sqlstate;
  // Back-end name ("sqlite", "postgres", "mysql"); not used for redaction.
  std::string_view backend;
};

// One link of an error chain: its one-line message, and the driver view when
// the error is the SQL client's error (then `message` is not read).
struct ErrorView {
  std::string_view message;
  std::optional<DriverErrorView> driver;
};

// The one-line form of a driver error, made safe.
std::string log_safe_driver_error(const DriverErrorView& error);
// The detailed form of a driver error, made safe.
std::string log_safe_driver_error_debug(const DriverErrorView& error);
// The error's own message, made safe (paths are kept unless it is a driver error).
std::string log_safe_error(const ErrorView& error);
// `chain[0]` is the error, `chain[i + 1]` the cause of `chain[i]`. Returns the
// safe renderings of the causes, each preceded by " -> ", stopping after the
// first driver error; empty when the error itself is a driver error or has no
// cause. The error's own message is not included.
std::string log_safe_cause_chain(std::span<const ErrorView> chain);

}  // namespace rudivir::redact
