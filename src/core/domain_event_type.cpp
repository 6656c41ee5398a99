/*
 * Turns an event type into text: a built-in kind gives a fixed name, a custom type its own name,
 * unescaped, inside "Custom(...)".
 */
#include "core/domain_event_type.h"

namespace rudivir::core {

std::string_view domain_event_kind_name(DomainEventType::Kind kind) noexcept {
  using K = DomainEventType::Kind;
  // These strings enter the audit hash, so changing one changes the hash of entries that use it.
  switch (kind) {
    case K::WorkflowStarted: return "WorkflowStarted";
    case K::WorkflowCompleted: return "WorkflowCompleted";
    case K::WorkflowFailed: return "WorkflowFailed";
    case K::NodeStarted: return "NodeStarted";
    case K::NodeCompleted: return "NodeCompleted";
    case K::NodeFailed: return "NodeFailed";
    case K::AccessGranted: return "AccessGranted";
    case K::AccessDenied: return "AccessDenied";
    case K::ConfigChanged: return "ConfigChanged";
    case K::ResourceCreated: return "ResourceCreated";
    case K::ResourceDeleted: return "ResourceDeleted";
    case K::Custom: return "Custom";
  }
  // Reached only by a value outside the enumerators; append_text() then adds nothing.
  return {};
}

void DomainEventType::append_text(std::string& out) const {
  if (kind_ == Kind::Custom) {
    out += "Custom(";
    out += name_;
    out += ')';
  } else {
    out += domain_event_kind_name(kind_);
  }
}

std::string DomainEventType::text() const {
  std::string out;
  append_text(out);
  return out;
}

}  // namespace rudivir::core
