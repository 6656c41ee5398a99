// The support vector machine classes of rudivir.ml: the kernel machines SVC,
// NuSVC, SVR and NuSVR, the linear machines LinearSVC and LinearSVR and the
// one-class machine OneClassSVM, each a boxed class over the engine's SVM
// estimators.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace rudivir::ml {
enum class Kernel : std::uint8_t;
}  // namespace rudivir::ml

namespace rudivir::python::ml_area {

// Adds the SVM class `name` (appending it to __all__ and offering it to
// extraction); other names are left alone.
void add_svm_class(pybind11::module_& module, const char* name);

// The kernel of an exact, case-sensitive word ("linear", "rbf", "poly",
// "sigmoid"); any other text raises ValueError
// "unknown kernel: '<text>' — use rbf, linear, poly, sigmoid".
ml::Kernel parse_svm_kernel(std::string_view text);

}  // namespace rudivir::python::ml_area
