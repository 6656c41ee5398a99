// QorvTracker: the evidence tracker of one agent from Python (signed evidence records,
// running consumption totals, resource-limit checks), and the recording step the trust
// operations share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "qorv/action_tracker.h"

namespace rudivir::qorv {

// The engine tracker a QorvTracker holds, shared with the calls in flight.
struct TrackerState {
  std::unique_ptr<ActionTracker> tracker;
};

}  // namespace rudivir::qorv

namespace rudivir::python {

pybind11::handle qorv_tracker_type(pybind11::module_ module);

// QorvTracker.record_action on a tracker argument (TypeError naming `name` for anything
// else): the same conversions, borrows, result and failures.
pybind11::dict record_action_on_tracker(pybind11::handle tracker, std::string_view name, pybind11::handle action_type,
                                        pybind11::handle details, pybind11::handle outcome,
                                        pybind11::handle resources);

// Records one action on `tracker` (arguments already converted; `details` a dict) with
// the interpreter lock released; the summary dict, or ValueError with the engine's text.
pybind11::dict record_tracker_action(qorv::TrackerState& tracker,
                                     qorv::TrackedActionType type, pybind11::handle details,
                                     const qorv::ActionOutcome& outcome, const qorv::ResourceConsumption& resources);

}  // namespace rudivir::python
