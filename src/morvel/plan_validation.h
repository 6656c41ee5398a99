// Structural checks of a plan graph. Every violation found is reported, in the
// order found, each with its invariant code:
//   INV-PLAN-01 the graph is acyclic (self-edges; any cycle, CoStart edges included)
//   INV-PLAN-02 edges and input mappings name existing nodes; a mapping is backed by a
//               Data or Completion dependency edge from its source
//   INV-PLAN-03 some node has no incoming Data/Completion edge
//   INV-PLAN-04 some node has no outgoing Data/Completion edge
//   INV-PLAN-05 the plan has a node (when it has none, nothing else is checked)
// Validation reads the plan only.
#pragma once

#include <string>
#include <vector>

#include "morvel/plan.h"

namespace rudivir::morvel {

struct ValidationError {
  std::string invariant;  // "INV-PLAN-01" ... "INV-PLAN-05"
  std::string message;
  // "[INV-PLAN-05] plan must have at least one node".
  std::string to_string() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Empty when the plan is sound.
std::vector<ValidationError> validate_plan_dag(const Plan& plan);

}  // namespace rudivir::morvel
