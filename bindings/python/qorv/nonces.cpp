/*
 * Binds three small Python classes for nonce checking and key rotation settings. Each type
 * function hands a build step to its own class cell, which returns the type handle. Arguments
 * arrive as raw Python handles and are converted and range-checked before any engine object sees
 * them, with refused values raised as ValueError. The tracker is the one class whose instances
 * change after construction; the status and config classes are plain values with no setters.
 */
#include "nonces.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "class_shape.h"
#include "qorv/field_forms.h"
#include "qorv/nonce_tracker.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The factory returns this struct by value, so it must be movable; keeping the tracker behind a
// unique_ptr makes it so whatever the tracker itself allows, and the Python instance is its sole
// owner.
struct NonceTrackerObject {
  std::unique_ptr<qorv::NonceTracker> tracker;
};

// An instance built from Python holds 1 to 72, since the constructor refuses everything else.
struct RotationConfigObject {
  std::uint32_t transition_hours = 24;
};

// An index into kRotationStatusNames. It comes from the static methods bound below, so it stays
// within 0 to 3 and __repr__ can index without a check.
struct RotationStatusObject {
  std::uint8_t value = 0;
};

ClassType nonce_tracker_class{"QorvNonceTracker"};
ClassType rotation_status_class{"QorvRotationStatus"};
ClassType rotation_config_class{"QorvRotationConfig"};

// The position is the stored value, so reordering changes what each number means. The lower-cased
// names also become the Python method names.
constexpr std::array<const char*, 4> kRotationStatusNames{"Prepared", "Committed", "Finalized", "Cancelled"};

// Inclusive, and as wide as the parsed hours so the comparison needs no conversion.
constexpr std::uint64_t kMaxTransitionHours = 72;

}  // namespace

py::handle qorv_nonce_tracker_type(py::module_ module) {
  return nonce_tracker_class.get_or_create([&] {
    DocOptions options;
    using N = NonceTrackerObject;
    py::class_<N> cls(module, "QorvNonceTracker",
                      signature_doc("QorvNonceTracker", "max_age_secs=600",
                                    "Nonce tracker for replay protection in challenge-response authentication.\n"
                                    "\n"
                                    "Holds at most 100000 nonces; an aged-out nonce is forgotten by the cleanup\n"
                                    "that runs on every 100th check or on `cleanup()`.")
                          .c_str(),
                      py::is_final());
    cls.def(py::init([](py::handle max_age) {
              const std::uint64_t secs = argument("max_age_secs", [&] { return extract_u64(max_age); });
              return N{std::make_unique<qorv::NonceTracker>(secs)};
            }),
            py::arg("max_age_secs") = 600, signature_doc("__init__", "self, max_age_secs=600").c_str());
    cls.def(
        "check_and_record",
        [](N& self, py::handle nonce_hex) {
          const std::string text = argument("nonce_hex", [&] { return extract_string(nonce_hex); });
          auto bytes = qorv::decode_hex_digits(text);
          if (!bytes) throw_python(PyExc_ValueError, "invalid hex: " + bytes.error());
          // Hex and length are both checked before the tracker is called, so a malformed nonce
          // never becomes an entry. 64 digits give the 32 bytes required; 60 digits give 30 and
          // are refused.
          if (bytes->size() != 32) {
            throw_python(PyExc_ValueError, "nonce must be 32 bytes, got " + std::to_string(bytes->size()));
          }
          qorv::Hash32 nonce{};
          std::copy(bytes->begin(), bytes->end(), nonce.begin());
          // Checking and recording are one tracker call, so a script does not look up first and
          // add later. A refusal carries the tracker's own message.
          if (auto ok = self.tracker->check_and_record(nonce); !ok) {
            throw_python(PyExc_ValueError, ok.error().to_string());
          }
        },
        py::arg("nonce_hex"),
        signature_doc("check_and_record", "$self, nonce_hex",
                      "Records a 64-hex-digit nonce; ValueError when it was seen before.")
            .c_str());
    cls.def(
        "cleanup", [](N& self) { self.tracker->cleanup(); },
        signature_doc("cleanup", "$self", "Forgets every nonce at least the maximum age old.").c_str());
    // Reports the tracker's present size; cleanup is not called first.
    cls.def(
        "__len__", [](N& self) { return self.tracker->size(); }, signature_doc("__len__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](N& self) { return to_py_str("QorvNonceTracker(entries=" + std::to_string(self.tracker->size()) + ")"); },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_rotation_status_type(py::module_ module) {
  return rotation_status_class.get_or_create([&] {
    DocOptions options;
    using S = RotationStatusObject;
    // No constructor is bound: Python code gets an instance from one of the four static methods
    // made in the loop.
    py::class_<S> cls(module, "QorvRotationStatus", "Key rotation status.", py::is_final());
    for (std::uint8_t i = 0; i < kRotationStatusNames.size(); ++i) {
      std::string name = kRotationStatusNames[i];
      // The cast to unsigned char is needed because std::tolower is undefined for negative char
      // values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // i is captured by value because the lambda outlives the loop. For i = 1 this binds
      // committed(), which returns value 1 and prints as QorvRotationStatus.Committed.
      cls.def_static(name.c_str(), [i] { return S{i}; }, signature_doc(name, "").c_str());
    }
    define_value_equality(cls, rotation_status_class, [](const S& a, const S& b) { return a.value == b.value; });
    cls.def(
        "__repr__",
        [](const S& self) { return to_py_str(std::string("QorvRotationStatus.") + kRotationStatusNames[self.value]); },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, false);
  });
}

py::handle qorv_rotation_config_type(py::module_ module) {
  return rotation_config_class.get_or_create([&] {
    DocOptions options;
    using R = RotationConfigObject;
    py::class_<R> cls(module, "QorvRotationConfig",
                      signature_doc("QorvRotationConfig", "transition_hours=24", "Configuration for key rotation.")
                          .c_str(),
                      py::is_final());
    cls.def(py::init([](py::handle hours_object) {
              // The value is first held to the 32-bit range and then to 1 to 72 hours, so the
              // narrowing cast at the end cannot lose anything.
              const std::uint64_t hours =
                  argument("transition_hours", [&] { return extract_narrow_unsigned(hours_object, UINT32_MAX); });
              if (hours == 0) {
                throw_python(PyExc_ValueError, qorv::QorvError::invalid_configuration(
                                                   "transition window must be at least 1 hour")
                                                   .to_string());
              }
              // 72 passes; 73 raises with the text "transition window 73h exceeds maximum 72h"
              // inside the configuration error.
              if (hours > kMaxTransitionHours) {
                throw_python(PyExc_ValueError,
                             qorv::QorvError::invalid_configuration(
                                 "transition window " + std::to_string(hours) + "h exceeds maximum " +
                                 std::to_string(kMaxTransitionHours) + "h")
                                 .to_string());
              }
              return R{static_cast<std::uint32_t>(hours)};
            }),
            py::arg("transition_hours") = 24, signature_doc("__init__", "self, transition_hours=24").c_str());
    cls.def_property_readonly(
        "transition_hours", [](const R& self) { return self.transition_hours; },
        "Hours during which the old and the new key are both accepted.");
    cls.def(
        "__repr__",
        [](const R& self) {
          return to_py_str("QorvRotationConfig(transition_hours=" + std::to_string(self.transition_hours) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
