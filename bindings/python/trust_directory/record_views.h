// The objects behind the read-only record classes (a copy of one stored record each),
// outside any anonymous namespace so the test-hooks module can make them through the
// shared pybind11 type registry for the classes no Python call produces.
#pragma once

namespace rudivir::python::trust_dir_binding {

template <class T>
struct RecordView {
  T value;
};

}  // namespace rudivir::python::trust_dir_binding
