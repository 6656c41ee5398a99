// DomainEventType: the kinds of domain events, built-in or custom by name, with their
// text forms ("WorkflowStarted", ..., "Custom(<name>)"). The audit log classifies its
// entries by the same type, and that text enters each entry's hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::core {

class DomainEventType {
 public:
  enum class Kind : std::uint8_t {
    WorkflowStarted,
    WorkflowCompleted,
    WorkflowFailed,
    NodeStarted,
    NodeCompleted,
    NodeFailed,
    AccessGranted,
    AccessDenied,
    ConfigChanged,
    ResourceCreated,
    ResourceDeleted,
    Custom,
  };

  DomainEventType(Kind kind) : kind_(kind) {}  // NOLINT: built-in kinds convert implicitly
  static DomainEventType custom(std::string name) {
    DomainEventType t(Kind::Custom);
    t.name_ = std::move(name);
    return t;
  }

  Kind kind() const noexcept { return kind_; }
  // The name of a custom type (empty for built-in ones).
  const std::string& custom_name() const noexcept { return name_; }

  // "WorkflowStarted", ..., "Custom(<name>)": the text that enters the hash and
  // keys the compliance report's event summary.
  std::string text() const;
  void append_text(std::string& out) const;

  // Built-in types by kind, custom types by name, byte for byte.
  friend bool operator==(const DomainEventType&, const DomainEventType&) = default;

 private:
  Kind kind_;
  std::string name_;
};

// The text of a built-in kind ("WorkflowStarted"); "Custom" for Kind::Custom.
std::string_view domain_event_kind_name(DomainEventType::Kind kind) noexcept;

}  // namespace rudivir::core
