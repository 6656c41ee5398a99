// DlqError: the error of every dead-letter queue operation.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::core {

// The private constructor leaves full() and storage() as the ways to make a new error, so each
// kind carries one payload: Full has a capacity and an empty message, Storage has a message and
// capacity 0. Check kind() before relying on either accessor.
class DlqError {
 public:
  enum class Kind : std::uint8_t { Full, Storage };

  static DlqError full(std::uint64_t capacity) { return DlqError(Kind::Full, capacity, {}); }
  static DlqError storage(std::string message) { return DlqError(Kind::Storage, 0, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  const std::string& message() const noexcept { return message_; }

  // "dead letter queue is full (capacity: 1000)", "DLQ error: <message>".
  std::string to_string() const {
    if (kind_ == Kind::Full) return "dead letter queue is full (capacity: " + std::to_string(capacity_) + ")";
    return "DLQ error: " + message_;
  }

  // Compares kind, capacity and message, so Full errors with capacities 1000 and 500 differ.
  friend bool operator==(const DlqError&, const DlqError&) = default;

 private:
  DlqError(Kind kind, std::uint64_t capacity, std::string message)
      : kind_(kind), capacity_(capacity), message_(std::move(message)) {}

  Kind kind_;
  std::uint64_t capacity_;
  std::string message_;
};

}  // namespace rudivir::core
