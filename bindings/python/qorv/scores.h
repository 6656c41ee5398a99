// The trust-score functions (posture, chain depth, constraint coverage, track record)
// and QorvTrustScoreConfig, the weights of a trust score.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_trust_score_config_type(pybind11::module_ module);
// qorv_posture_score, qorv_chain_depth_score, qorv_constraint_coverage_score and
// qorv_track_record_score, added in that order.
void add_qorv_trust_score_functions(pybind11::module_ module);

}  // namespace rudivir::python
