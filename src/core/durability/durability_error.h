// DurabilityError: the one error of the checkpoint and execution stores.
//
// Three kinds: an operating-system I/O failure, a JSON serialisation failure
// (writing a record or reading stored JSON back) and a storage failure of the
// database or the store itself. The display text starts with a prefix naming the
// kind ("IO error: ", "serialization error: ", "storage error: ") so callers that
// only keep the text can still tell them apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace rudivir::core {

class DurabilityError {
 public:
  enum class Kind : std::uint8_t { Io, Serialization, Storage };

  static DurabilityError io(std::error_code code) { return DurabilityError(Kind::Io, code, {}); }
  static DurabilityError serialization(std::string message) {
    return DurabilityError(Kind::Serialization, {}, std::move(message));
  }
  static DurabilityError storage(std::string message) {
    return DurabilityError(Kind::Storage, {}, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text of Serialization and Storage (empty for Io).
  const std::string& message() const noexcept { return message_; }
  // The operating-system error of Io (empty otherwise).
  std::error_code io_error() const noexcept { return io_; }

  // "IO error: No such file or directory (os error 2)", "serialization error: ...",
  // "storage error: ...".
  std::string to_string() const;
  // Io(Os { code: 2, message: "..." }), Serialization("..."), Storage("...").
  std::string debug() const;

  friend bool operator==(const DurabilityError&, const DurabilityError&) = default;

 private:
  DurabilityError(Kind kind, std::error_code io, std::string message)
      : kind_(kind), io_(io), message_(std::move(message)) {}

  Kind kind_;
  std::error_code io_;
  std::string message_;
};

// The display text of an operating-system error: its message and, for system
// errors, " (os error N)".
std::string os_error_text(std::error_code code);

}  // namespace rudivir::core
