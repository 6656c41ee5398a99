// DomainEventType: the named kinds of domain events the runtime's logs speak of,
// with their text forms ("WorkflowStarted", ..., "Custom(<name>)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::events {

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

  // A named member; Kind::Custom given here has an empty name.
  DomainEventType(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static DomainEventType custom(std::string name) {
    DomainEventType t(Kind::Custom);
    t.name_ = std::move(name);
    return t;
  }

  Kind kind() const noexcept { return kind_; }
  // The name of a Custom type; empty otherwise.
  const std::string& custom_name() const noexcept { return name_; }

  // The member name, or "Custom(<name>)" with the name unquoted.
  std::string to_string() const;

  friend bool operator==(const DomainEventType&, const DomainEventType&) = default;

 private:
  Kind kind_;
  std::string name_;
};

}  // namespace rudivir::events
