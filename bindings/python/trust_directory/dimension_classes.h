// The five constraint dimension classes of the trust directory
// (OperationalConstraints, DataAccessConstraints, FinancialConstraints,
// TemporalConstraints, CommunicationConstraints): free-standing value holders
// read and written through properties.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle operational_constraints_type(pybind11::module_ module);
pybind11::handle data_access_constraints_type(pybind11::module_ module);
pybind11::handle financial_constraints_type(pybind11::module_ module);
pybind11::handle temporal_constraints_type(pybind11::module_ module);
pybind11::handle communication_constraints_type(pybind11::module_ module);

}  // namespace rudivir::python
