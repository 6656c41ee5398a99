// The gate retrieval and hydration share: the cascade scope of a cluster and the
// fail-closed sensitivity of a chunk row.
#pragma once

#include "core/value.h"
#include "distill/read_back.h"

namespace rudivir::distill::internal {

// A "generic" cluster is open to every owning level; any other only to its own, known one.
inline bool scope_permits(const IndexEntryView& entry, OwningLevel distiller_level) {
  return !entry.cascade_scoped || owning_levels_match(entry.owning_level, distiller_level);
}

// Absent, not text or unknown: TopSecret.
inline ClassificationLevel sensitivity_level(const core::ValueMap& chunk_row) {
  const auto text = text_view(chunk_row, "sensitivity");
  return (text ? parse_classification_level(*text) : std::nullopt).value_or(ClassificationLevel::TopSecret);
}

}  // namespace rudivir::distill::internal
