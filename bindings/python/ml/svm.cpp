// The support vector machine classes of rudivir.ml, the one-class machine among
// them. Each is a boxed class: its constructor converts the keywords in signature
// order, judges the kernel word once they all converted, fills the settings Python
// does not reach with fixed values (tol, max_iter of the kernel machines; degree
// and coef0 beyond SVC) and boxes the engine configuration; fit, predict, score
// and get_params are the frame's. Every range rule on C, nu, epsilon and gamma is
// the engine fit's.
#include "ml/svm.h"

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ml/estimator_class.h"
#include "ml/estimator_class_add.h"
#include "ml/svm/adapters.h"
#include "ml/svm/kernel.h"
#include "toolkit/errors.h"

namespace rudivir::python::ml_area {

namespace {

// ---- keywords ----------------------------------------------------------------------

constexpr std::string_view kKernels[] = {"rbf", "linear", "poly", "sigmoid"};
std::string unknown_kernel(std::string_view, std::string_view word) { return ml::parse_svm_kernel(word).error(); }
constexpr WordTable kKernelWords{kKernels, &unknown_kernel};

// An unsigned 32-bit degree from int, bool or __index__; anything outside
// 0..4294967295 (negative included) is an OverflowError.
KwValue to_degree(py::handle object) {
  PyObject* index = checked(PyNumber_Index(object.ptr()));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
  Py_DECREF(index);
  if (failed) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_current();
    PyErr_Clear();
  }
  if (failed || v > UINT32_MAX) throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint64_t>(v);
}

constexpr Keyword kernel_kw() { return word_kw("kernel", "rbf", kKernelWords); }
constexpr Keyword gamma_kw() { return optional_kw(float_kw("gamma")); }

// The kernel word was matched against its table when the keywords converted.
ml::Kernel kernel_of(const KwArgs& k) { return parse_svm_kernel(k.word("kernel")); }

#define RUDIVIR_SVM_C_LINE "    c: Regularization parameter (default 1.0).\n"
#define RUDIVIR_SVM_KERNEL_LINES                                                             \
  "    kernel: Kernel type (\"rbf\", \"linear\", \"poly\", \"sigmoid\", default \"rbf\").\n" \
  "    gamma: Kernel coefficient (None = 1/n_features)."

// ---- kernel machines ---------------------------------------------------------------

constexpr Keyword kSvcKeywords[] = {float_kw("c", 1.0), kernel_kw(), gamma_kw(),
                                    custom_kw(int_kw("degree", 3), &to_degree), float_kw("coef0", 0.0)};
std::unique_ptr<ml::Estimator> build_svc(const KwArgs& k) {
  ml::SVC c;  // tol 0.001, max_iter 10000
  c.C = k.f64("c");
  c.kernel = kernel_of(k);
  c.gamma = k.opt_f64("gamma");
  c.degree = static_cast<std::int64_t>(k.u64("degree"));
  c.coef0 = k.f64("coef0");
  return ml::make_estimator(c);
}
constexpr ClassSpec kSvcSpec{
    .name = "SVC",
    .signature = "c=1.0, kernel=\"rbf\", gamma=None, degree=3, coef0=0.0",
    .doc = "C-Support Vector Classification (kernel SVM).\n\nArgs:\n" RUDIVIR_SVM_C_LINE RUDIVIR_SVM_KERNEL_LINES
           "\n    degree: Polynomial kernel degree (default 3).\n"
           "    coef0: Independent term in poly/sigmoid kernels (default 0.0).",
    .keywords = kSvcKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_svc,
};

// NuSVC and the one-class machine share their record layout and keywords:
// coef0 0.0, degree 3, tol 0.001 and max_iter 10000 stay fixed.
constexpr Keyword kNuKernelKeywords[] = {float_kw("nu", 0.5), kernel_kw(), gamma_kw()};
template <typename Config>
std::unique_ptr<ml::Estimator> build_nu_kernel(const KwArgs& k) {
  Config c;
  c.nu = k.f64("nu");
  c.kernel = kernel_of(k);
  c.gamma = k.opt_f64("gamma");
  return ml::make_estimator(c);
}
constexpr ClassSpec kNuSvcSpec{
    .name = "NuSVC",
    .signature = "nu=0.5, kernel=\"rbf\", gamma=None",
    .doc = "Nu-Support Vector Classification.\n\nArgs:\n"
           "    nu: Upper bound on fraction of margin errors (default 0.5, must be in (0, 1]).\n" RUDIVIR_SVM_KERNEL_LINES,
    .keywords = kNuKernelKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_nu_kernel<ml::NuSVC>,
};

constexpr Keyword kSvrKeywords[] = {float_kw("c", 1.0), float_kw("epsilon", 0.1), kernel_kw(), gamma_kw()};
std::unique_ptr<ml::Estimator> build_svr(const KwArgs& k) {
  ml::SVR c;  // coef0 0.0, degree 3, tol 0.001, max_iter 10000
  c.C = k.f64("c");
  c.epsilon = k.f64("epsilon");
  c.kernel = kernel_of(k);
  c.gamma = k.opt_f64("gamma");
  return ml::make_estimator(c);
}
constexpr ClassSpec kSvrSpec{
    .name = "SVR",
    .signature = "c=1.0, epsilon=0.1, kernel=\"rbf\", gamma=None",
    .doc = "Epsilon-Support Vector Regression (kernel SVR).\n\nArgs:\n" RUDIVIR_SVM_C_LINE
           "    epsilon: Epsilon in the epsilon-insensitive loss (default 0.1).\n" RUDIVIR_SVM_KERNEL_LINES,
    .keywords = kSvrKeywords,
    .build = &build_svr,
};

constexpr Keyword kNuSvrKeywords[] = {float_kw("nu", 0.5), float_kw("c", 1.0), kernel_kw(), gamma_kw()};
std::unique_ptr<ml::Estimator> build_nu_svr(const KwArgs& k) {
  ml::NuSVR c;  // coef0 0.0, degree 3, tol 0.001, max_iter 10000
  c.nu = k.f64("nu");
  c.C = k.f64("c");
  c.kernel = kernel_of(k);
  c.gamma = k.opt_f64("gamma");
  return ml::make_estimator(c);
}
constexpr ClassSpec kNuSvrSpec{
    .name = "NuSVR",
    .signature = "nu=0.5, c=1.0, kernel=\"rbf\", gamma=None",
    .doc = "Nu-Support Vector Regression.\n\nArgs:\n"
           "    nu: Upper bound on fraction of support vectors (default 0.5, must be in (0, 1]).\n" RUDIVIR_SVM_C_LINE
               RUDIVIR_SVM_KERNEL_LINES,
    .keywords = kNuSvrKeywords,
    .build = &build_nu_svr,
};

// ---- linear machines ---------------------------------------------------------------

constexpr Keyword kLinearSvcKeywords[] = {float_kw("c", 1.0), int_kw("max_iter", 1000)};
std::unique_ptr<ml::Estimator> build_linear_svc(const KwArgs& k) {
  ml::LinearSVC c;  // tol 0.0001
  c.C = k.f64("c");
  c.max_iter = k.u64("max_iter");
  return ml::make_estimator(c);
}
constexpr ClassSpec kLinearSvcSpec{
    .name = "LinearSVC",
    .signature = "c=1.0, max_iter=1000",
    .doc = "Fast linear SVC (no kernel, coordinate descent on primal).\n\nArgs:\n" RUDIVIR_SVM_C_LINE
           "    max_iter: Maximum iterations (default 1000).",
    .keywords = kLinearSvcKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_linear_svc,
};

constexpr Keyword kLinearSvrKeywords[] = {float_kw("c", 1.0), float_kw("epsilon", 0.0), int_kw("max_iter", 1000)};
std::unique_ptr<ml::Estimator> build_linear_svr(const KwArgs& k) {
  ml::LinearSVR c;  // tol 0.0001
  c.C = k.f64("c");
  c.epsilon = k.f64("epsilon");
  c.max_iter = k.u64("max_iter");
  return ml::make_estimator(c);
}
constexpr ClassSpec kLinearSvrSpec{
    .name = "LinearSVR",
    .signature = "c=1.0, epsilon=0.0, max_iter=1000",
    .doc = "Fast linear SVR (no kernel, subgradient descent on primal).\n\nArgs:\n" RUDIVIR_SVM_C_LINE
           "    epsilon: Epsilon in the epsilon-insensitive loss (default 0.0).\n"
           "    max_iter: Maximum iterations (default 1000).",
    .keywords = kLinearSvrKeywords,
    .build = &build_linear_svr,
};

// ---- one-class machine ---------------------------------------------------------------

// fit requires a y and never reads it.
constexpr ClassSpec kOneClassSvmSpec{
    .name = "OneClassSVM",
    .signature = "nu=0.5, kernel=\"rbf\", gamma=None",
    .doc = "One-Class SVM for novelty/anomaly detection.\n\nArgs:\n"
           "    nu: Upper bound on fraction of outliers (default 0.5, must be in (0, 1]).\n" RUDIVIR_SVM_KERNEL_LINES,
    .keywords = kNuKernelKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_nu_kernel<ml::OneClassSVM>,
};

#undef RUDIVIR_SVM_C_LINE
#undef RUDIVIR_SVM_KERNEL_LINES

// ---- the add steps -----------------------------------------------------------------

struct SvmClass {
  std::string_view name;
  void (*add)(pybind11::module_& module, const char* name);
};

constexpr SvmClass kClasses[] = {
    {"SVC", &add_boxed<kSvcSpec>},         {"LinearSVC", &add_boxed<kLinearSvcSpec>},
    {"SVR", &add_boxed<kSvrSpec>},         {"LinearSVR", &add_boxed<kLinearSvrSpec>},
    {"NuSVC", &add_boxed<kNuSvcSpec>},     {"NuSVR", &add_boxed<kNuSvrSpec>},
    {"OneClassSVM", &add_boxed<kOneClassSvmSpec>},
};

}  // namespace

ml::Kernel parse_svm_kernel(std::string_view text) {
  auto kernel = ml::parse_svm_kernel(text);
  if (!kernel) throw_python(PyExc_ValueError, kernel.error());
  return *kernel;
}

void add_svm_class(pybind11::module_& module, const char* name) {
  for (const SvmClass& c : kClasses) {
    if (c.name == name) {
      c.add(module, name);
      return;
    }
  }
}

}  // namespace rudivir::python::ml_area
