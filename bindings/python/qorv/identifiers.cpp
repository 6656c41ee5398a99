/*
 * Wraps three kinds of identifier text as final Python classes compared by value. Organization and
 * agent ids share one template that refuses an empty string, while an algorithm id must pass the
 * check for the active token. The functions at the end serve other C++ code: one turns a token
 * into a Python object, the others check an argument's class and take its text out again.
 */
#include "identifiers.h"

#include <utility>

#include "class_shape.h"
#include "qorv/keys.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// One layout per class: pybind11 binds each C++ type to one Python type.
template <int Tag>
struct TextObject {
  // The Python constructors check the text before it is stored and no method here changes it, so
  // later reads do not check again.
  std::string text;
};
using AlgorithmIdObject = TextObject<0>;
using OrgIdObject = TextObject<1>;
using AgentIdObject = TextObject<2>;

ClassType algorithm_id_class{"AlgorithmId"};
ClassType org_id_class{"QorvOrgId"};
ClassType agent_id_class{"QorvAgentId"};

constexpr const char* kAlgorithmIdDoc =
    "Versioned algorithm identifier for signed records.\n"
    "\n"
    "On the wire `alg_id` is a top-level JSON string token (for example\n"
    "\"qorv-v1\"). \"qorv-v1\" is the active token; reserved or unregistered\n"
    "tokens raise `ValueError` (unsupported-algorithm, no fall-through).";

// Compares the stored text exactly, so ids that differ only in letter case are not equal.
template <typename Object>
void define_text_equality(py::class_<Object>& cls, ClassType& cell) {
  define_value_equality(cls, cell, [](const Object& a, const Object& b) { return a.text == b.text; });
}

// QorvOrgId and QorvAgentId: one required, non-empty `id`.
template <typename Object>
py::object identifier_class(py::module_ module, ClassType& cell, const char* doc, const char* empty_message) {
  DocOptions options;
  // The repr lambda keeps this pointer for as long as the class lives, so the cell's name must
  // live as long; here it is a string literal held by a static cell.
  const char* name = cell.name();
  py::class_<Object> cls(module, name, signature_doc(name, "id", doc).c_str(), py::is_final());
  // The lambda stores the empty_message pointer and runs long after this function has returned, so
  // callers must pass a string literal or other static text.
  cls.def(py::init([empty_message](py::handle id) {
            std::string text = argument("id", [&] { return extract_string(id); });
            // Only the empty string is refused: "" raises ValueError, while " " is accepted and
            // kept as given.
            if (text.empty()) throw_python(PyExc_ValueError, empty_message);
            return Object{std::move(text)};
          }),
          py::arg("id"), signature_doc("__init__", "self, id").c_str());
  cls.def("as_str", [](const Object& self) { return to_py_str(self.text); }, signature_doc("as_str", "self").c_str());
  cls.def(
      "__str__", [](const Object& self) { return to_py_str(self.text); }, signature_doc("__str__", "self, /").c_str());
  cls.def(
      "__repr__",
      [name](const Object& self) { return to_py_str(std::string(name) + "('" + self.text + "')"); },
      signature_doc("__repr__", "self, /").c_str());
  define_text_equality(cls, cell);
  return finish_area_class(cls, true);
}

}  // namespace

py::handle qorv_agent_id_type(py::module_ module) {
  return agent_id_class.get_or_create([&] {
    return identifier_class<AgentIdObject>(module, agent_id_class, "Agent identifier in the trust framework.",
                                           "agent ID must not be empty");
  });
}

py::handle qorv_org_id_type(py::module_ module) {
  return org_id_class.get_or_create([&] {
    return identifier_class<OrgIdObject>(module, org_id_class, "Organization identifier in the trust framework.",
                                         "organization ID must not be empty");
  });
}

py::handle algorithm_id_type(py::module_ module) {
  return algorithm_id_class.get_or_create([&] {
    DocOptions options;
    py::class_<AlgorithmIdObject> cls(module, "AlgorithmId",
                                      signature_doc("AlgorithmId", "algorithm=None", kAlgorithmIdDoc).c_str(),
                                      py::is_final());
    cls.def(py::init([](py::handle algorithm) {
              // Starts from the active token, so None selects it. The default then goes through
              // the same check as a caller's token, which leaves one path into the object.
              std::string token(trust_sign::kActiveAlgorithm);
              if (!algorithm.is_none()) token = argument("algorithm", [&] { return extract_string(algorithm); });
              // A refused token raises ValueError with the registry's own message, and no object
              // is made.
              if (auto active = trust_sign::require_active_algorithm(token); !active)
                throw_python(PyExc_ValueError, active.error().to_string());
              return AlgorithmIdObject{std::move(token)};
            }),
            py::arg("algorithm") = py::none(), signature_doc("__init__", "self, algorithm=None").c_str());
    cls.def(
        "as_str", [](const AlgorithmIdObject& self) { return to_py_str(self.text); },
        signature_doc("as_str", "self", "Returns the algorithm token string (for example \"qorv-v1\").").c_str());
    cls.def(
        "to_dict",
        [](const AlgorithmIdObject& self) {
          py::dict out;
          out["alg_id"] = to_py_str(self.text);
          return out;
        },
        signature_doc("to_dict", "self", "The standalone dict form: {\"alg_id\": token}.").c_str());
    // Returns Python bytes rather than str, so the result can be hashed or compared byte for byte
    // without an encoding step.
    cls.def(
        "canonical_bytes",
        [](const AlgorithmIdObject& self) { return py::bytes(qorv::algorithm_canonical_bytes(self.text)); },
        signature_doc("canonical_bytes", "self",
                      "The standalone canonical bytes {\"alg_id\":\"<token>\"}, the byte shape shared\n"
                      "across implementations. A record that embeds the algorithm carries the bare\n"
                      "top-level `alg_id` string, not this object.")
            .c_str());
    cls.def(
        "__repr__", [](const AlgorithmIdObject& self) { return to_py_str("AlgorithmId(\"" + self.text + "\")"); },
        signature_doc("__repr__", "self, /").c_str());
    define_text_equality(cls, algorithm_id_class);
    return finish_area_class(cls, true);
  });
}

// Stores the token without the check the Python constructor makes, so the caller must pass one
// that has already been accepted.
py::object make_algorithm_id(std::string token) {
  (void)algorithm_id_class.get();  // the type must exist before its first instance
  return py::cast(AlgorithmIdObject{std::move(token)});
}

// Accepts only an AlgorithmId instance; a plain str such as "qorv-v1" is refused. The lambda
// returns std::string by value, so the caller's text stays valid after the Python object is gone.
std::string algorithm_id_argument(py::handle object, std::string_view name) {
  return argument(name, [&] {
    // Testing the class first gives the caller an error that names the expected class, where a
    // failed cast would raise pybind11's own cast error.
    if (!py::isinstance(object, algorithm_id_class.get())) throw_not_instance(object, "AlgorithmId");
    return object.cast<const AlgorithmIdObject&>().text;
  });
}

// Works as algorithm_id_argument does, for organization ids. An agent id with the same text is
// refused, because each identifier kind has its own Python class.
std::string qorv_org_id_argument(py::handle object, std::string_view name) {
  return argument(name, [&] {
    if (!py::isinstance(object, org_id_class.get())) throw_not_instance(object, "QorvOrgId");
    return object.cast<const OrgIdObject&>().text;
  });
}

}  // namespace rudivir::python
