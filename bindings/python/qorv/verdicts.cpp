/*
 * Exposes two engine enums as Python classes with one shared object per member. Building a class
 * also creates its member objects, stores them in an array indexed by enum value and sets them as
 * class attributes. from_str and the C++ accessors hand out these same objects, so the class must
 * be built before its array is read. The helper templates give both classes the same text forms,
 * integer conversion and equality.
 */
#include "verdicts.h"

#include <array>
#include <string>

#include "class_shape.h"
#include "exceptions.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// Wraps an enum value so that each enum gets its own C++ type to register as a Python class.
template <class E>
struct MemberObject {
  E value;
};
using VerdictObject = MemberObject<qorv::QorvVerdict>;
using HeldObject = MemberObject<qorv::HeldBehavior>;

// Besides holding the type, this cell is what equality and argument conversion compare an object's
// class against.
ClassType verdict_class{"QorvVerdict"};
ClassType held_class{"QorvHeldBehavior"};

// The shared instances, made with the type object under the interpreter lock and kept
// for the process.
std::array<PyObject*, 4> verdict_members{};
// The array size decides how many members add_members creates. A new enum member needs a larger
// array, and the enum values must run from 0 without gaps.
std::array<PyObject*, 3> held_members{};

constexpr const char* kVerdictDoc =
    "Governance verdict \u2014 the 4-zone trust gradient zone.\n"
    "\n"
    "The members keep the same ordering as the governance engine's gradient zones,\n"
    "so matching against the wire format produces identical decisions in both SDKs:\n"
    "\n"
    "- AutoApproved: proceed, no signal.\n"
    "- Flagged: proceed and emit an alert.\n"
    "- Held: require human approval.\n"
    "- Blocked: deny outright.";

constexpr const char* kHeldDoc =
    "Behavior to apply when a verdict lands in the `Held` zone.\n"
    "\n"
    "- Queue: write the request to a hold queue for later review.\n"
    "- Notify: fire a notification (webhook, chat, e-mail) to a human review channel.\n"
    "- Resumable: persist enough state that the request can be resumed after\n"
    "  approval without running the held action a second time.\n"
    "\n"
    "A caller may combine behaviours (queue and notify), but one value expresses\n"
    "one policy choice.";

// == by member within the class, else by the other operand's integer value (int, bool,
// __index__); anything without one is NotImplemented.
template <class Object>
void define_int_equality(py::class_<Object>& cls, ClassType& cell) {
  // The cell is captured by reference, which requires an object that lives as long as the class.
  // Both callers pass a cell at namespace scope.
  cls.def(
      "__eq__",
      [&cell](const Object& self, py::handle other) -> py::object {
        // The exact class is tested first and compared by member. Otherwise a member with value 2
        // equals the integer 2, and the member with value 1 equals True. A float such as 2.0 has
        // no __index__ and is not matched. The same holds between the two classes here, which
        // define __int__ but not __index__.
        if (is_exact(other, cell)) return py::bool_(self.value == other.cast<const Object&>().value);
        PyObject* index = PyNumber_Index(other.ptr());
        if (index == nullptr) {
          // The pending exception must be cleared, because returning a value to Python with an
          // error still set is itself an error. NotImplemented then lets Python try the other
          // operand.
          PyErr_Clear();
          return not_implemented();
        }
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
        // PyNumber_Index returned a new reference. Releasing it here, ahead of the branch, covers
        // both ways out.
        Py_DECREF(index);
        // -1 is both a valid result and the failure signal, so the error state decides between
        // them. An integer too large for long long, such as 2**70, sets `overflow` and cannot
        // equal a member.
        if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return not_implemented();
        }
        return py::bool_(number == static_cast<long long>(self.value));
      },
      py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
  define_ne_as_not_eq(cls);
  // Members are unhashable, so Python code cannot use them as dict keys or put them in a set.
  cls.attr("__hash__") = py::none();
}

// Adds the string and integer conversions. `text` serves both as_str and __str__, which keeps the
// two identical, while `repr` supplies the separate debugging form. The callables are copied into
// the bound functions, which outlive this call.
template <class Object, class Text, class Repr>
void define_text_forms(py::class_<Object>& cls, Text text, Repr repr, const char* as_str_doc) {
  cls.def(
      "as_str", [text](const Object& self) { return to_py_str(text(self.value)); },
      signature_doc("as_str", "$self", as_str_doc).c_str());
  cls.def(
      "__str__", [text](const Object& self) { return to_py_str(text(self.value)); },
      signature_doc("__str__", "self, /").c_str());
  cls.def(
      "__repr__", [repr](const Object& self) { return to_py_str(repr(self.value)); },
      signature_doc("__repr__", "self, /").c_str());
  cls.def(
      "__int__", [](const Object& self) { return py::int_(static_cast<int>(self.value)); },
      signature_doc("__int__", "self, /").c_str());
}

// Creates the members and sets them as class attributes. It must run after the py::class_ object
// exists, because py::cast needs the type to be registered. E does not appear in the parameters,
// so callers have to name it explicitly.
template <class Object, class E, std::size_t N, class Name>
void add_members(py::class_<Object>& cls, std::array<PyObject*, N>& cells, Name member_name) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = static_cast<E>(i);
    // release() gives the new reference to the array, which keeps it for the life of the process.
    // A filled cell is left alone, so the member keeps its identity if this runs again.
    if (cells[i] == nullptr) cells[i] = py::cast(Object{value}).release().ptr();
    cls.attr(std::string(member_name(value)).c_str()) = py::handle(cells[i]);
  }
}

// Takes an extra reference for the caller. Without it, the caller's release would use up the one
// the array holds.
py::object shared(PyObject* cell) { return py::reinterpret_borrow<py::object>(cell); }

}  // namespace

// No constructor is defined, so Python code obtains verdicts from the class attributes, from
// from_str or from other calls that return them.
py::handle qorv_verdict_type(py::module_ module) {
  return verdict_class.get_or_create([&] {
    DocOptions options;
    py::class_<VerdictObject> cls(module, "QorvVerdict", kVerdictDoc, py::is_final());
    cls.def(
        "is_allowed", [](const VerdictObject& self) { return qorv::verdict_is_allowed(self.value); },
        signature_doc("is_allowed", "$self",
                      "Returns `true` if this verdict permits the action to proceed.\n"
                      "\n"
                      "Only `AutoApproved` and `Flagged` are allowed; `Held` and `Blocked` deny.")
            .c_str());
    cls.def(
        "is_held", [](const VerdictObject& self) { return qorv::verdict_is_held(self.value); },
        signature_doc("is_held", "$self", "Returns `true` if the verdict requires human review before proceeding.")
            .c_str());
    cls.def(
        "is_blocked", [](const VerdictObject& self) { return qorv::verdict_is_blocked(self.value); },
        signature_doc("is_blocked", "$self", "Returns `true` if the verdict denies the action outright.").c_str());
    // Gives the same number as int(verdict), since both cast the enum value. Reordering the enum
    // would change both, as well as the array positions.
    cls.def(
        "severity", [](const VerdictObject& self) { return static_cast<int>(self.value); },
        signature_doc("severity", "$self", "Numeric severity (0-3), matching the governance gradient.").c_str());
    define_text_forms(
        cls, [](qorv::QorvVerdict v) { return qorv::verdict_text(v); },
        [](qorv::QorvVerdict v) { return enum_repr("QorvVerdict", qorv::verdict_member_name(v), EnumReprStyle::Dotted); },
        "Lowercase canonical name: auto_approved, flagged, held, blocked.");
    cls.def_static(
        "from_str",
        [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          auto verdict = qorv::parse_verdict(text);
          // raise() does not return, so the dereference below is reached only with a parsed
          // verdict.
          if (!verdict)
            qorv_validation_error().raise("unknown verdict name: '" + std::string(text) +
                                          "' (expected auto_approved|flagged|held|blocked)");
          // Returns the shared member, so the result is the very object found as the class
          // attribute and `is` comparisons between the two hold.
          return shared(verdict_members[static_cast<std::size_t>(*verdict)]);
        },
        py::arg("s"),
        signature_doc("from_str", "s",
                      "Parse a verdict from its lowercase canonical string.\n"
                      "\n"
                      "Raises `QorvValidationError` if the input is not a known verdict name.")
            .c_str());
    define_int_equality(cls, verdict_class);
    add_members<VerdictObject, qorv::QorvVerdict>(cls, verdict_members, qorv::verdict_member_name);
    return finish_area_class(cls, false);
  });
}

// Built like the verdict class but without the predicates and the severity method, as a held
// behavior is a choice and not a graded outcome.
py::handle qorv_held_behavior_type(py::module_ module) {
  return held_class.get_or_create([&] {
    DocOptions options;
    py::class_<HeldObject> cls(module, "QorvHeldBehavior", kHeldDoc, py::is_final());
    define_text_forms(
        cls, [](qorv::HeldBehavior b) { return qorv::held_behavior_text(b); },
        [](qorv::HeldBehavior b) {
          return enum_repr("QorvHeldBehavior", qorv::held_behavior_member_name(b), EnumReprStyle::Dotted);
        },
        "");
    cls.def_static(
        "from_str",
        [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          auto behavior = qorv::parse_held_behavior(text);
          if (!behavior)
            qorv_validation_error().raise("unknown held behavior: '" + std::string(text) +
                                          "' (expected queue|notify|resumable)");
          // The parsed value doubles as the array index, which relies on the enum values being 0,
          // 1 and 2.
          return shared(held_members[static_cast<std::size_t>(*behavior)]);
        },
        py::arg("s"), signature_doc("from_str", "s").c_str());
    define_int_equality(cls, held_class);
    add_members<HeldObject, qorv::HeldBehavior>(cls, held_members, qorv::held_behavior_member_name);
    return finish_area_class(cls, false);
  });
}

// The class cell is consulted before the array because the entries stay null until the type has
// been built. Reading the array first could wrap a null pointer.
py::object qorv_verdict_member(qorv::QorvVerdict verdict) {
  (void)verdict_class.get();
  return shared(verdict_members[static_cast<std::size_t>(verdict)]);
}

// Follows the same order as qorv_verdict_member: the class first, then the array that its creation
// fills.
py::object qorv_held_behavior_member(qorv::HeldBehavior behavior) {
  (void)held_class.get();
  return shared(held_members[static_cast<std::size_t>(behavior)]);
}

// Reads the enum value out of an instance of the class. The integer equality offered by __eq__
// plays no part in this conversion.
qorv::QorvVerdict qorv_verdict_argument(py::handle object, std::string_view name) {
  return instance_argument<VerdictObject>(object, verdict_class, name).value;
}

qorv::HeldBehavior qorv_held_behavior_argument(py::handle object, std::string_view name) {
  return instance_argument<HeldObject>(object, held_class, name).value;
}

}  // namespace rudivir::python
