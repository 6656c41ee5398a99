#include "events/domain_event_type.h"

namespace rudivir::events {

std::string DomainEventType::to_string() const {
  switch (kind_) {
    case Kind::WorkflowStarted: return "WorkflowStarted";
    case Kind::WorkflowCompleted: return "WorkflowCompleted";
    case Kind::WorkflowFailed: return "WorkflowFailed";
    case Kind::NodeStarted: return "NodeStarted";
    case Kind::NodeCompleted: return "NodeCompleted";
    case Kind::NodeFailed: return "NodeFailed";
    case Kind::AccessGranted: return "AccessGranted";
    case Kind::AccessDenied: return "AccessDenied";
    case Kind::ConfigChanged: return "ConfigChanged";
    case Kind::ResourceCreated: return "ResourceCreated";
    case Kind::ResourceDeleted: return "ResourceDeleted";
    case Kind::Custom: break;
  }
  std::string out = "Custom(";
  out += name_;
  out += ')';
  return out;
}

}  // namespace rudivir::events
