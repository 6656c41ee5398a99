// Read-only Python views of stored trust-directory records (decisions, milestones,
// anchors, the manifest, mirror records and their aggregate, the competency map).
#pragma once

#include <pybind11/pybind11.h>

#include "trust_directory/mirror.h"

namespace rudivir::python {

pybind11::handle decision_record_type(pybind11::module_ module);
pybind11::handle milestone_record_type(pybind11::module_ module);
pybind11::handle execution_record_type(pybind11::module_ module);
pybind11::handle escalation_record_type(pybind11::module_ module);
pybind11::handle intervention_record_type(pybind11::module_ module);
pybind11::handle anchor_record_type(pybind11::module_ module);
pybind11::handle project_manifest_type(pybind11::module_ module);
pybind11::handle mirror_records_type(pybind11::module_ module);
pybind11::handle competency_map_type(pybind11::module_ module);

// {category name: count, ..., "total_records": total}.
pybind11::dict competency_map_dict(const trust_directory::CompetencyMap& map);

}  // namespace rudivir::python
