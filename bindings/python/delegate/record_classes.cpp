#include "record_classes.h"

#include <string>

#include "delegate/debug.h"
#include "delegate/role.h"
#include "record_class.h"
#include "zelk/posture.h"

namespace rudivir::python::delegate_area {
namespace {

RecordClass<delegate::Role> role_class{"DelegateRole", "Role", DocSet::Spine};
RecordClass<zelk::PostureLevel> posture_class{"DelegatePostureLevel", "PostureLevel", DocSet::Spine};
RecordClass<zelk::TrustPostureLevel> trust_posture_class{"DelegateTrustPostureLevel", "TrustPostureLevel",
                                                         DocSet::Governance};

template <zelk::PostureEnum P>
std::string posture_debug(P level) {
  return std::string(zelk::posture_debug_name(level));
}

}  // namespace

py::handle delegate_role_type(py::module_ module) {
  return role_class.type(module, [](const delegate::Role& role) { return delegate::debug_text(role); });
}

py::handle delegate_posture_level_type(py::module_ module) {
  return posture_class.type(module, posture_debug<zelk::PostureLevel>);
}

py::handle delegate_trust_posture_level_type(py::module_ module) {
  return trust_posture_class.type(module, posture_debug<zelk::TrustPostureLevel>);
}

}  // namespace rudivir::python::delegate_area
