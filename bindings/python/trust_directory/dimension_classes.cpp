/*
 * Builds the five Python classes for the constraint dimensions, giving each C++ struct a
 * no-argument constructor, read-write properties and a __repr__. A type function asks its
 * ClassType for the class; when it has to be created, make_class registers it and runs the
 * matching define function, which adds one property per field through define_property. A read
 * turns the field into a new Python object, while a write converts the Python value completely and
 * then moves it into the field. Getters, setters and __repr__ of one instance share its borrow
 * flag, which keeps a write apart from reads.
 */
#include "trust_directory/dimension_classes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "toolkit/binding.h"
#include "trust_directory/dimension_convert.h"
#include "trust_directory/envelope.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using trust_directory::TextList;

// The C++ side of one Python instance: the dimension's value and the flag that guards it. Code
// that touches value takes a borrow on the flag first, shared for reading and exclusive for
// writing.
template <class Dimension>
struct DimensionObject {
  Dimension value;
  BorrowFlag borrow;
};

// One handle per class, used by the type functions at the end to create the class once and find it
// again. Each name here matches the name given to make_class.
ClassType operational_class{"OperationalConstraints"};
ClassType data_access_class{"DataAccessConstraints"};
ClassType financial_class{"FinancialConstraints"};
ClassType temporal_class{"TemporalConstraints"};
ClassType communication_class{"CommunicationConstraints"};

// A read-write property: the getter builds a new Python object under a shared
// borrow; the setter converts the whole value first, then swaps it in alone.
template <class Dimension, class Get, class Convert, class Store>
void define_property(py::class_<DimensionObject<Dimension>>& cls, const char* name, const char* arg, const char* doc,
                     Get get, Convert convert, Store store) {
  using Object = DimensionObject<Dimension>;
  // The lambdas capture name-independent pieces by value, because pybind11 keeps them for the life
  // of the class, long after this function has returned. arg is kept as a bare pointer, so callers
  // must pass a string literal or other text that lives as long.
  cls.def_property(
      name,
      [get](Object& self) -> py::object {
        // The borrow lasts until the new Python object is complete, so the field cannot be
        // replaced halfway through a long list.
        SharedBorrow borrow(self.borrow);
        return get(self.value);
      },
      [arg, convert, store](Object& self, py::handle value) {
        // Conversion can run Python code, which may read or set this very object, so no borrow is
        // held yet. If it throws, the old value stays untouched: a list with one bad item changes
        // nothing.
        auto converted = argument(arg, [&] { return convert(value); });
        ExclusiveBorrow borrow(self.borrow);
        store(self.value, std::move(converted));
      },
      doc);
}

// Registers one dimension class. The caller names Dimension explicitly, while Render is deduced
// from the lambda that turns the struct into its __repr__ text; define is a plain function pointer
// that adds the properties.
template <class Dimension, class Render>
py::object make_class(py::module_ module, const char* name, const char* doc, Render render,
                      void (*define)(py::class_<DimensionObject<Dimension>>&)) {
  using Object = DimensionObject<Dimension>;
  DocOptions options;
  // Marked final, so Python code cannot subclass it.
  py::class_<Object> cls(module, name, signature_doc(name, "", doc).c_str(), py::is_final());
  // Python passes no arguments: a new instance starts with the struct's own defaults, and fields
  // are set afterwards through the properties.
  cls.def(py::init([] { return std::make_unique<Object>(); }), signature_doc("__init__", "self").c_str());
  define(cls);
  cls.def(
      "__repr__",
      [render](Object& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(render(self.value));
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// For fields that must hold a list. None gets no special treatment here, unlike in
// optional_str_list.
TextList str_list(py::handle v) { return extract_str_sequence(v); }
// None becomes an absent list, while an empty sequence becomes a present list with no entries. The
// two must stay distinct, since the properties document None as unrestricted.
std::optional<TextList> optional_str_list(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return extract_str_sequence(v);
}
// None clears the limit; 0 is kept as a real limit of zero.
std::optional<double> optional_number(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return extract_f64(v);
}
bool flag(py::handle v) { return extract_bool(v); }

std::string count(std::size_t n) { return std::to_string(n); }

// allowed_actions may be None, but blocked_actions may not: to block nothing, Python assigns an
// empty list.
void define_operational(py::class_<DimensionObject<trust_directory::OperationalConstraints>>& cls) {
  using D = trust_directory::OperationalConstraints;
  define_property(
      cls, "allowed_actions", "actions", "Allowed actions (None means unrestricted).",
      [](const D& d) { return optional_text_list_to_py(d.allowed_actions); }, optional_str_list,
      [](D& d, std::optional<TextList> v) { d.allowed_actions = std::move(v); });
  define_property(
      cls, "blocked_actions", "actions", "Blocked actions.",
      [](const D& d) { return text_list_to_py(d.blocked_actions); },
      str_list, [](D& d, TextList v) { d.blocked_actions = std::move(v); });
}

// Both path allow lists can be absent, independently of each other, and the two block lists are
// always present. A property replaces its whole list; since the getter returns a new list,
// appending to what was read does not change the constraints.
void define_data_access(py::class_<DimensionObject<trust_directory::DataAccessConstraints>>& cls) {
  using D = trust_directory::DataAccessConstraints;
  define_property(
      cls, "read_paths", "paths", "Readable paths (None means unrestricted).",
      [](const D& d) { return optional_text_list_to_py(d.read_paths); }, optional_str_list,
      [](D& d, std::optional<TextList> v) { d.read_paths = std::move(v); });
  define_property(
      cls, "write_paths", "paths", "Writable paths (None means unrestricted).",
      [](const D& d) { return optional_text_list_to_py(d.write_paths); }, optional_str_list,
      [](D& d, std::optional<TextList> v) { d.write_paths = std::move(v); });
  define_property(
      cls, "blocked_paths", "paths", "Blocked paths.", [](const D& d) { return text_list_to_py(d.blocked_paths); },
      str_list, [](D& d, TextList v) { d.blocked_paths = std::move(v); });
  define_property(
      cls, "blocked_patterns", "patterns", "Blocked glob patterns.",
      [](const D& d) { return text_list_to_py(d.blocked_patterns); }, str_list,
      [](D& d, TextList v) { d.blocked_patterns = std::move(v); });
}

// Each cost limit is absent or a double, and setting one leaves the other as it was; the two are
// not compared.
void define_financial(py::class_<DimensionObject<trust_directory::FinancialConstraints>>& cls) {
  using D = trust_directory::FinancialConstraints;
  define_property(
      cls, "max_cost_per_session", "v", "Cost limit of one session (None means unlimited).",
      [](const D& d) { return optional_float_to_py(d.max_cost_per_session); }, optional_number,
      [](D& d, std::optional<double> v) { d.max_cost_per_session = v; });
  define_property(
      cls, "max_cost_per_action", "v", "Cost limit of one action (None means unlimited).",
      [](const D& d) { return optional_float_to_py(d.max_cost_per_action); }, optional_number,
      [](D& d, std::optional<double> v) { d.max_cost_per_action = v; });
  // The getter must return a py::object, so the bool is wrapped by hand.
  define_property(
      cls, "budget_tracking", "v", "Whether spending is tracked against the budget.",
      [](const D& d) { return py::object(py::bool_(d.budget_tracking)); }, flag,
      [](D& d, bool v) { d.budget_tracking = v; });
}

// All three fields can be absent, and each has its own Python form: a float, a list of tuples and
// an integer.
void define_temporal(py::class_<DimensionObject<trust_directory::TemporalConstraints>>& cls) {
  using D = trust_directory::TemporalConstraints;
  define_property(
      cls, "max_session_hours", "v", "Longest session in hours (None means unlimited).",
      [](const D& d) { return optional_float_to_py(d.max_session_hours); }, optional_number,
      [](D& d, std::optional<double> v) { d.max_session_hours = v; });
  // Assigning [(9, 17), (20, 22)] stores two windows and reads back as the same tuples. None
  // stores no list at all, which differs from an empty list of windows.
  define_property(
      cls, "allowed_hours", "v", "Allowed time-of-day windows as list of (start_hour, end_hour) tuples.",
      [](const D& d) { return hour_windows_to_py(d.allowed_hours); },
      [](py::handle v) -> std::optional<std::vector<trust_directory::HourWindow>> {
        if (v.is_none()) return std::nullopt;
        return extract_hour_windows(v);
      },
      [](D& d, std::optional<std::vector<trust_directory::HourWindow>> v) { d.allowed_hours = std::move(v); });
  // Held as an unsigned 64-bit integer rather than a double, so large values keep every digit.
  define_property(
      cls, "cooldown_minutes", "v", "Least pause between sessions in minutes (None means no cooldown).",
      [](const D& d) { return optional_u64_to_py(d.cooldown_minutes); },
      [](py::handle v) -> std::optional<std::uint64_t> {
        if (v.is_none()) return std::nullopt;
        return extract_u64(v);
      },
      [](D& d, std::optional<std::uint64_t> v) { d.cooldown_minutes = v; });
}

// Follows the same pattern as the operational dimension, with an optional allow list and a
// required block list, plus one bool.
void define_communication(py::class_<DimensionObject<trust_directory::CommunicationConstraints>>& cls) {
  using D = trust_directory::CommunicationConstraints;
  define_property(
      cls, "allowed_channels", "v", "Allowed channels (None means unrestricted).",
      [](const D& d) { return optional_text_list_to_py(d.allowed_channels); }, optional_str_list,
      [](D& d, std::optional<TextList> v) { d.allowed_channels = std::move(v); });
  define_property(
      cls, "blocked_channels", "v", "Blocked channels.", [](const D& d) { return text_list_to_py(d.blocked_channels); },
      str_list, [](D& d, TextList v) { d.blocked_channels = std::move(v); });
  define_property(
      cls, "requires_review", "v", "Whether outgoing communication needs human review.",
      [](const D& d) { return py::object(py::bool_(d.requires_review)); }, flag,
      [](D& d, bool v) { d.requires_review = v; });
}

}  // namespace

// Returns the class, creating it in module when needed. The builder lambda captures module by
// reference, so it has to run before this call returns; the other four type functions work the
// same way.
py::handle operational_constraints_type(py::module_ module) {
  return operational_class.get_or_create([&] {
    return make_class<trust_directory::OperationalConstraints>(
        module, "OperationalConstraints", "Operational action constraints dimension.",
        [](const trust_directory::OperationalConstraints& d) {
          // Shows list sizes, not their entries. The size of allowed_actions is wrapped in an
          // optional so that an absent list and an empty one print differently.
          return "OperationalConstraints(blocked=" + count(d.blocked_actions.size()) + ", allowed=" +
                 debug_optional_uint(d.allowed_actions ? std::optional<std::uint64_t>(d.allowed_actions->size())
                                                       : std::nullopt) +
                 ")";
        },
        &define_operational);
  });
}

py::handle data_access_constraints_type(py::module_ module) {
  return data_access_class.get_or_create([&] {
    return make_class<trust_directory::DataAccessConstraints>(
        module, "DataAccessConstraints", "Data access path constraints dimension.",
        [](const trust_directory::DataAccessConstraints& d) {
          // Gives the sizes of the two block lists; read_paths and write_paths do not appear in
          // the text.
          return "DataAccessConstraints(blocked_paths=" + count(d.blocked_paths.size()) +
                 ", blocked_patterns=" + count(d.blocked_patterns.size()) + ")";
        },
        &define_data_access);
  });
}

py::handle financial_constraints_type(py::module_ module) {
  return financial_class.get_or_create([&] {
    return make_class<trust_directory::FinancialConstraints>(
        module, "FinancialConstraints", "Financial cost constraints dimension.",
        [](const trust_directory::FinancialConstraints& d) {
          // The bool prints in lower case as true or false, not as Python's True or False.
          return "FinancialConstraints(session=" + debug_optional_float(d.max_cost_per_session) +
                 ", action=" + debug_optional_float(d.max_cost_per_action) +
                 ", tracking=" + (d.budget_tracking ? "true" : "false") + ")";
        },
        &define_financial);
  });
}

py::handle temporal_constraints_type(py::module_ module) {
  return temporal_class.get_or_create([&] {
    return make_class<trust_directory::TemporalConstraints>(
        module, "TemporalConstraints", "Temporal constraints dimension.",
        [](const trust_directory::TemporalConstraints& d) {
          // Leaves out allowed_hours, so two objects with different windows can print the same
          // text.
          return "TemporalConstraints(max_hours=" + debug_optional_float(d.max_session_hours) +
                 ", cooldown=" + debug_optional_uint(d.cooldown_minutes) + ")";
        },
        &define_temporal);
  });
}

py::handle communication_constraints_type(py::module_ module) {
  return communication_class.get_or_create([&] {
    return make_class<trust_directory::CommunicationConstraints>(
        module, "CommunicationConstraints", "Communication channel constraints dimension.",
        [](const trust_directory::CommunicationConstraints& d) {
          // Leaves out allowed_channels, so the text does not tell whether an allow list is set.
          return "CommunicationConstraints(blocked=" + count(d.blocked_channels.size()) +
                 ", requires_review=" + (d.requires_review ? "true" : "false") + ")";
        },
        &define_communication);
  });
}

}  // namespace rudivir::python
