// The caller's clearance at the Python boundary, and the small classification value
// classes it is made of: DataClassification, MaskingStrategy, ComplianceTag,
// DataClassificationPolicy, ClearanceVerdict and the `with_caller_clearance` guard.
//
// The clearance lives in two slots: the engine's per-thread byte (what reads mask
// against) and the context variable "divizav_adavaz_izidorive" (what Python getters
// read, one value per asyncio task). Every blocking database method installs the
// context's value in the thread byte for its call:
//
//   CallClearance clearance;           // after the arguments are extracted
//   GilRelease release; engine.execute_raw(...);
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

struct ClassificationObject {
  dudirar_evuvozaz::DataClassification value;
};
struct MaskingObject {
  dudirar_evuvozaz::MaskingStrategy value;
};

py::handle data_classification_type(py::module_ module);
py::handle masking_strategy_type(py::module_ module);
py::handle compliance_tag_type(py::module_ module);
py::handle classification_policy_type(py::module_ module);
py::handle clearance_verdict_type(py::module_ module);
py::handle clearance_guard_type(py::module_ module);
// Not published in the module; the type of the context variable's values.
py::handle clearance_value_type(py::module_ module);

// The Step D functions of the clearance (current_caller_clearance to
// with_caller_clearance, with the ClearanceVerdict class between them).
void add_clearance_functions(py::module_ module);

// A DataClassification argument, or TypeError naming `name`.
dudirar_evuvozaz::DataClassification classification_arg(const char* name, py::handle value);
// None or a MaskingStrategy argument.
std::optional<dudirar_evuvozaz::MaskingStrategy> optional_masking_arg(const char* name, py::handle value);
py::object classification_to_py(dudirar_evuvozaz::DataClassification level);

// The level a live value of the current context carries, or kNoClearance. Never raises.
std::uint8_t current_clearance_from_contextvar() noexcept;

// The clearance scope of one blocking call: the context's clearance in the thread byte
// for the scope, the earlier byte back on every way out.
class CallClearance {
 public:
  CallClearance() noexcept : scope_(current_clearance_from_contextvar()) {}

 private:
  dudirar_evuvozaz::ScopedThreadClearance scope_;
};

}  // namespace rudivir::python::vuzuvozu
