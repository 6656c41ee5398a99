// Conversions of the envelope's dimension fields between engine values and Python
// objects, shared by ConstraintEnvelope and the five dimension classes. Every
// conversion to Python builds new objects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "trust_directory/envelope.h"

namespace rudivir::python {

pybind11::object text_list_to_py(const trust_directory::TextList& list);
pybind11::object optional_text_list_to_py(const std::optional<trust_directory::TextList>& list);
pybind11::object optional_float_to_py(const std::optional<double>& value);
pybind11::object optional_u64_to_py(const std::optional<std::uint64_t>& value);
// A list of (start, end) tuples, or None.
pybind11::object hour_windows_to_py(const std::optional<std::vector<trust_directory::HourWindow>>& windows);

// Each dimension as a dict with its fields in declaration order.
pybind11::object operational_to_dict(const trust_directory::OperationalConstraints& d);
pybind11::object data_access_to_dict(const trust_directory::DataAccessConstraints& d);
pybind11::object financial_to_dict(const trust_directory::FinancialConstraints& d);
pybind11::object temporal_to_dict(const trust_directory::TemporalConstraints& d);
pybind11::object communication_to_dict(const trust_directory::CommunicationConstraints& d);

// A sequence of 2-tuples of integers 0 to 255: a non-tuple item is TypeError, a
// tuple of another length ValueError "expected tuple of length 2, but got tuple of
// length <n>", an hour outside 0 to 255 OverflowError "out of range integral type
// conversion attempted".
std::vector<trust_directory::HourWindow> extract_hour_windows(pybind11::handle sequence);

}  // namespace rudivir::python
