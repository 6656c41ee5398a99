// QorvTracker: the evidence tracker of one agent from Python (signed evidence records,
// running consumption totals, resource-limit checks), and the recording step the trust
// operations share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "qorv/action_tracker.h"

namespace rudivir::qorv {

// The engine tracker a QorvTracker holds, shared with the calls in flight.
struct TrackerState {
  std::unique_ptr<ActionTracker> tracker;
};

}  // namespace rudivir::qorv

namespace rudivir::python {

pybind11::handle qorv_tracker_type(pybind11::module_ module);

// Records one action on `tracker` (arguments already converted; `details` a dict) with
// the interpreter lock released; the summary dict, or ValueError with the engine's text.
pybind11::dict record_tracker_action(qorv::TrackerState& tracker,
                                     qorv::TrackedActionType type, pybind11::handle details,
                                     const qorv::ActionOutcome& outcome, const qorv::ResourceConsumption& resources);

}  // namespace rudivir::python
