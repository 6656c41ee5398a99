// Vectors raise DelegateConformanceError (a ValueError) wherever the other record
// classes raise ValueError, with the same texts.
#include "conformance_vectors.h"

#include <memory>
#include <string>
#include <vector>

#include "delegate/conformance.h"
#include "errors.h"
#include "record_class.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::delegate_area {
namespace {

// Takes its vector at construction and has no default constructor, so there is never a wrapper
// without a parsed or published vector inside.
struct VectorObject {
  explicit VectorObject(delegate::ConformanceVector v) : value(std::move(v)) {}
  delegate::ConformanceVector value;
  BorrowFlag borrow;
};

ClassType vector_class{"DelegateConformanceVector"};
// One slot per module function, passed to add_cached_function when add_conformance_functions
// registers them.
PyObject* spec_vectors_fn = nullptr;
PyObject* validate_fn = nullptr;
PyObject* vectors_json_fn = nullptr;

// Takes the vector by value, so callers choose: read_vector moves its fresh result in, while
// delegate_spec_vectors passes a const reference and gets a copy. The class is fetched first
// because pybind11 cannot cast an unregistered type.
py::object make_vector(delegate::ConformanceVector vector) {
  (void)vector_class.get();
  return py::cast(std::make_unique<VectorObject>(std::move(vector)));
}

// The common end of from_dict and from_json. `how` only labels the error: a bad dict reads
// "invalid DelegateConformanceVector dict: " followed by the parser's message, and bad text says
// "json" in the same place.
py::object read_vector(std::string_view text, const char* how) {
  auto vector = delegate::ConformanceVector::from_json(text);
  if (!vector) conformance_error.raise(std::string("invalid DelegateConformanceVector ") + how + ": " + vector.error());
  return make_vector(std::move(*vector));
}

// Runs `read` on the vector under a shared borrow and returns the result by value. The plain
// `auto` return type drops references, so a getter that returns one is copied before the borrow
// ends. Changing it to decltype(auto) could hand out a reference that outlives the borrow.
template <class F>
auto shared(VectorObject& self, F&& read) {
  SharedBorrow borrow(self.borrow);
  return read(self.value);
}

}  // namespace

py::handle delegate_conformance_vector_type(py::module_ module) {
  return vector_class.get_or_create([&] {
    DocOptions options;
    py::class_<VectorObject> cls(module, "DelegateConformanceVector",
                                 "A Delegate-spec-section-anchored, behavioural-only conformance assertion with an "
                                 "outcome from a closed set (Accept, Reject, EscalateToHuman).",
                                 py::is_final());
    // The dict is first turned into JSON text and then parsed like any other input, so both
    // constructors apply the same shape and schema rules.
    cls.def_static(
        "from_dict", [](py::handle obj) { return read_vector(json_dumps(obj), "dict"); }, py::arg("obj"),
        signature_doc("from_dict", "obj",
                      "Build from a dict matching the vector's canonical shape.\n\nRaises "
                      "DelegateConformanceError (a ValueError) on a shape or schema mismatch.")
            .c_str());
    // A value that is not a string fails in extract_str as an error about the argument `s`, before
    // the parser runs. Only parse and schema problems reach the conformance error.
    cls.def_static(
        "from_json",
        [](py::handle s) { return read_vector(argument("s", [&] { return extract_str(s); }), "json"); },
        py::arg("s"),
        signature_doc("from_json", "s",
                      "Parse from canonical JSON text.\n\nRaises DelegateConformanceError (a ValueError) on a "
                      "parse, shape or schema mismatch.")
            .c_str());
    // The borrow covers only the writing of the text; it has ended by the time json_loads builds
    // the dict. Each call gives a new dict, so edits to it do not reach the vector.
    cls.def(
        "to_dict", [](VectorObject& self) { return json_loads(shared(self, [](auto& v) { return v.to_json(); })); },
        signature_doc("to_dict", "$self", "The canonical JSON form as a dict.").c_str());
    cls.def(
        "to_json", [](VectorObject& self) { return shared(self, [](auto& v) { return v.to_json(); }); },
        signature_doc("to_json", "$self", "The canonical JSON string (the cross-implementation byte form).").c_str());
    cls.def_property_readonly(
        "id", [](VectorObject& self) { return shared(self, [](auto& v) { return v.id(); }); }, "The vector id.");
    cls.def_property_readonly(
        "spec_anchor",
        [](VectorObject& self) { return shared(self, [](auto& v) { return v.spec_anchor().text(); }); },
        "The bare dotted-decimal section number.");
    cls.def_property_readonly(
        "given", [](VectorObject& self) { return shared(self, [](auto& v) { return v.given(); }); },
        "The scenario the vector sets up.");
    cls.def_property_readonly(
        "behaviour", [](VectorObject& self) { return shared(self, [](auto& v) { return v.behaviour(); }); },
        "The behaviour the runtime MUST exhibit.");
    cls.def_property_readonly(
        "expected",
        [](VectorObject& self) {
          // The enum name is copied into an owned string inside the borrow, like the other values
          // that the getters return.
          return shared(self, [](auto& v) { return std::string(core::enum_name(v.expected())); });
        },
        "The expected outcome: \"Accept\", \"Reject\" or \"EscalateToHuman\".");
    cls.def(
        "__repr__",
        [](VectorObject& self) {
          return "DelegateConformanceVector(" + shared(self, [](auto& v) { return delegate::debug_text(v); }) + ")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Leaves from_dict, from_json and delegate_spec_vectors as the ways to obtain a vector from
    // Python, so its content has come either through the parser or from the published suite.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

void add_conformance_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(
      spec_vectors_fn, module, "delegate_spec_vectors",
      [] {
        py::list out;
        // Each call wraps fresh copies in a new list, so reordering or trimming the returned list
        // does not affect the suite or later calls.
        for (const auto& vector : delegate::spec_vectors()) out.append(make_vector(vector));
        return out;
      },
      signature_doc("delegate_spec_vectors", "", "The published behavioural conformance suite, in order.").c_str());
  add_cached_function(
      validate_fn, module, "delegate_validate_vector_set",
      [](py::handle vectors) {
        std::vector<delegate::ConformanceVector> copies;
        // Conversion to a sequence is wrapped apart from the item checks below, so both a
        // non-sequence and a wrong item are reported against `vectors`.
        auto items = argument("vectors", [&] { return sequence_items(vectors); });
        for (py::handle item : items) {
          argument("vectors", [&] {
            // Must come before the cast, which relies on the type being right. The comparison is
            // exact, which excludes nothing valid because the class is final.
            if (Py_TYPE(item.ptr()) != reinterpret_cast<PyTypeObject*>(vector_class.get().ptr()))
              throw_not_instance(item, "DelegateConformanceVector");
          });
          auto& held = item.cast<VectorObject&>();
          // The lambda returns its argument by value, so this is a full copy and each borrow ends
          // before the next item is read. Listing the same object twice is therefore no borrow
          // conflict; it reaches the validator as two vectors with one id.
          copies.push_back(shared(held, [](auto& v) { return v; }));
        }
        // Runs only after all items have been type-checked and copied. For [a, a, 5] the caller
        // hears about the 5, not about the repeated id. On success the lambda returns nothing,
        // which Python sees as None.
        if (auto ok = delegate::validate_vector_set(copies); !ok) conformance_error.raise(ok.error().message());
      },
      py::arg("vectors"),
      signature_doc("delegate_validate_vector_set", "vectors",
                    "Validate a whole vector set: every vector valid and all ids unique.\n\nReturns None; raises "
                    "DelegateConformanceError on the first failure.")
          .c_str());
  // Returns the engine's text directly instead of joining the to_json() output of single vectors,
  // since the exact bytes are what callers compare.
  add_cached_function(
      vectors_json_fn, module, "delegate_conformance_vectors_json",
      [] { return delegate::conformance_vectors_json(); },
      signature_doc("delegate_conformance_vectors_json", "",
                    "The canonical JSON text of the whole published vector set (the byte-exact anchor).")
          .c_str());
}

}  // namespace rudivir::python::delegate_area
