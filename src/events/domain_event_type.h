// The kinds of domain events; one type with the audit log's entry classification.
#pragma once

#include "core/domain_event_type.h"

namespace rudivir::events {

using core::DomainEventType;

}  // namespace rudivir::events
