/*
 * Converts Python arguments to engine types, calls the engine's scoring functions and hands their
 * results back as plain ints. The weights of a trust score live in a separate Python class that
 * stores them as floats and leaves the question whether they add up to is_valid. The scoring
 * functions here do not read that class. registration.cpp adds the class first and the functions
 * right after it.
 */
#include "scores.h"

#include <string>

#include "class_shape.h"
#include "qorv/trust_score.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct ConfigObject {
  qorv::TrustScoreConfig value;
};

ClassType config_class{"QorvTrustScoreConfig"};

// Shown in both the class and the `__init__` docstrings. It is plain text, so a new default has to
// be written here and in the py::arg values of the constructor.
constexpr const char* kConfigSignature =
    "posture_weight=0.25, chain_depth_weight=0.25, constraint_coverage_weight=0.25, track_record_weight=0.25, "
    "reasoning_weight=0.0";

// Python floats are doubles and the engine holds floats, so a weight is rounded here: 0.25 stays
// exact, while 0.1 becomes the nearest float.
float weight(const char* name, py::handle value) {
  return static_cast<float>(argument(name, [&] { return extract_f64(value); }));
}

std::uint64_t count(const char* name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

int posture_score(py::handle posture) {
  std::string_view text = argument("posture", [&] { return extract_str(posture); });
  // A result without a value means the engine does not know the posture. That becomes a ValueError
  // quoting the text, so a misspelt posture cannot pass for a low score.
  auto score = qorv::posture_score(text);
  if (!score) throw_python(PyExc_ValueError, "unknown QORV posture: '" + std::string(text) + "'");
  return static_cast<int>(*score);
}

int chain_depth_score(py::handle depth) { return static_cast<int>(qorv::chain_depth_score(count("depth", depth))); }

int coverage_score(py::handle dimensions_present) {
  return static_cast<int>(qorv::constraint_coverage_score(count("dimensions_present", dimensions_present)));
}

int track_record_score(py::handle anchor_count, py::handle chain_age_days) {
  // Converted in two statements because C++ leaves the evaluation order of call arguments
  // unspecified. Written this way, a call with two bad arguments reports `anchor_count` first on
  // every compiler.
  const std::uint64_t anchors = count("anchor_count", anchor_count);
  const std::uint64_t days = count("chain_age_days", chain_age_days);
  return static_cast<int>(qorv::track_record_score(anchors, days));
}

// One slot for each add_cached_function call below; a new score function needs a slot of its own.
PyObject* posture_function = nullptr;
PyObject* depth_function = nullptr;
PyObject* coverage_function = nullptr;
PyObject* track_function = nullptr;

}  // namespace

py::handle qorv_trust_score_config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    DocOptions options;
    py::class_<ConfigObject> cls(module, "QorvTrustScoreConfig",
                                 signature_doc("QorvTrustScoreConfig", kConfigSignature,
                                               "Configuration for trust score weight distribution.")
                                     .c_str(),
                                 py::is_final());
    // Stores the weights without checking their sum. Passing only posture_weight=0.5 gives 0.5 +
    // 0.25 + 0.25 + 0.25 + 0.0 = 1.25 and still constructs, so callers have to ask is_valid; the
    // defaults add up to 1.0. An omitted weight arrives as a Python object made from its default
    // and goes through weight() like a given one.
    cls.def(py::init([](py::handle posture, py::handle depth, py::handle coverage, py::handle track,
                        py::handle reasoning) {
              qorv::TrustScoreConfig c;
              c.posture_weight = weight("posture_weight", posture);
              c.chain_depth_weight = weight("chain_depth_weight", depth);
              c.constraint_coverage_weight = weight("constraint_coverage_weight", coverage);
              c.track_record_weight = weight("track_record_weight", track);
              c.reasoning_weight = weight("reasoning_weight", reasoning);
              return ConfigObject{c};
            }),
            py::arg("posture_weight") = 0.25, py::arg("chain_depth_weight") = 0.25,
            py::arg("constraint_coverage_weight") = 0.25, py::arg("track_record_weight") = 0.25,
            py::arg("reasoning_weight") = 0.0, signature_doc("__init__", std::string("self, ") + kConfigSignature).c_str());
    cls.def(
        "is_valid", [](const ConfigObject& self) { return self.value.is_valid(); },
        signature_doc("is_valid", "self", "Returns True if weights sum to ~1.0.").c_str());
    define_repr_str(cls, [](const ConfigObject& self) { return self.value.to_string(); });
    return finish_area_class(cls, true);
  });
}

void add_qorv_trust_score_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(posture_function, module, "qorv_posture_score", &posture_score, py::arg("posture"),
                      signature_doc("qorv_posture_score", "posture",
                                    "Computes a posture score (0-100) from an QORV posture string.")
                          .c_str());
  add_cached_function(depth_function, module, "qorv_chain_depth_score", &chain_depth_score, py::arg("depth"),
                      signature_doc("qorv_chain_depth_score", "depth", "Computes a chain depth score (0-100).").c_str());
  add_cached_function(coverage_function, module, "qorv_constraint_coverage_score", &coverage_score,
                      py::arg("dimensions_present"),
                      signature_doc("qorv_constraint_coverage_score", "dimensions_present",
                                    "Computes a constraint coverage score (0-100).")
                          .c_str());
  add_cached_function(track_function, module, "qorv_track_record_score", &track_record_score, py::arg("anchor_count"),
                      py::arg("chain_age_days"),
                      signature_doc("qorv_track_record_score", "anchor_count, chain_age_days",
                                    "Computes a track record score (0-100).")
                          .c_str());
}

}  // namespace rudivir::python
