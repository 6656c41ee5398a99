// The governance area's value classes: organisation addresses, dimension names,
// classification levels, finite numbers, and the status and level enumerations.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/unicode_case.h"
#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/fast_method.h"
#include "qorv/field_forms.h"
#include "validation.h"
#include "zelk/bridge.h"
#include "zelk/held_action.h"
#include "zelk/zelk_error.h"

namespace rudivir::python::governance_engine {
namespace {

// Lower-cases a name before it is compared with the lower-case tables below. If the conversion
// yields nothing, the text comes back unchanged, so the caller's comparison simply runs on the raw
// text and its usual error path applies.
std::string lowered(std::string_view text) {
  auto lower = core::unicode_to_lower(text);
  return lower ? std::move(*lower) : std::string(text);
}

// ---- ZelkAddress --------------------------------------------------------------------

struct AddressObject {
  // The wrapper gives the address its own C++ type to bind, separate from governance::Address,
  // which the rest of the program uses directly.
  governance::Address value;
};
// Holds the Python type once address_type has built it. new_address, fast_lca and the argument
// checks all read it from here.
ClassType address_class{"ZelkAddress"};

// Addresses are made in bulk by Python code that walks them: without pybind11's instance
// registry (nothing casts a C++ address back to its Python object).
py::object new_address(governance::Address address) {
  (void)address_class.get();
  // The heap object passes to adopt_value, which makes the Python object its owner. This goes
  // together with use_value_dealloc in address_type: objects made outside pybind11's registry need
  // that deallocator, so change the two as a pair.
  return adopt_value(std::make_unique<AddressObject>(AddressObject{std::move(address)}));
}
py::object optional_address(std::optional<governance::Address> address) {
  if (!address) return py::none();
  return new_address(std::move(*address));
}

// Shared by the bound parse and by fast_parse, so both routes accept and reject the same texts.
// The result of validate_dtr_address is not used, which means it can refuse a text just by
// throwing; a text that gets past it but fails Address::parse still ends as ValueError.
py::object parse_address_text(std::string_view text) {
  validate_dtr_address("address", text);
  auto address = governance::Address::parse(text);
  if (!address) throw_python(PyExc_ValueError, address.error().message());
  return new_address(std::move(*address));
}

// The list is created at its final size and each slot is then filled by index, with each address
// moved out of the vector. An empty vector gives an empty list, not None.
py::list address_list(std::vector<governance::Address> addresses) {
  py::list out(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) out[i] = new_address(std::move(addresses[i]));
  return out;
}

// parse, lca and ancestors with their common argument shapes, without pybind11's dispatch;
// any other call takes the bound function.
SlowMethod slow_parse, slow_lca, slow_ancestors;

// Takes the shortcut for exactly one positional text argument. A call such as parse(s="D1-R1")
// arrives with nargs 0 and kwnames set, so it goes to the bound function, as do wrong counts and
// wrong types. The count is tested first because args[0] must not be read when there is no
// argument.
PyObject* fast_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view text;
  if (nargs != 1 || kwnames != nullptr || !fast_text(args[0], text)) return call_slow_static(slow_parse, args, nargs, kwnames);
  return fast_result([&] { return parse_address_text(text); });
}

// Both pointers start null and are set just for two positional arguments. A wrong count, a keyword
// or an object of another type therefore all end at the same null test and take the slow route,
// where the regular argument errors are raised.
PyObject* fast_lca(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const AddressObject* a = nullptr;
  const AddressObject* b = nullptr;
  if (nargs == 2 && kwnames == nullptr) {
    // An exact type match is enough here because address_type marks the class as final, so there
    // are no subclass instances to miss.
    a = exact_cpp_value<AddressObject>(args[0], address_class.get());
    b = exact_cpp_value<AddressObject>(args[1], address_class.get());
  }
  if (a == nullptr || b == nullptr) return call_slow_static(slow_lca, args, nargs, kwnames);
  return fast_result([&] { return optional_address(governance::lca(a->value, b->value)); });
}

// nargs does not count self, so the plain call a.ancestors() has nargs 0. Extra arguments, or a
// self that holds no address, are left to the bound method.
PyObject* fast_ancestors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const AddressObject* object = cpp_self<AddressObject>(self);
  if (object == nullptr || nargs != 0 || kwnames != nullptr) return call_slow(slow_ancestors, self, args, nargs, kwnames);
  return fast_result([&] { return address_list(object->value.ancestors()); });
}

constexpr const char* kAddressDoc =
    "A positional organisation address: a dash-separated chain of Department (D), Team (T)\n"
    "and Role (R) segments.\n"
    "\n"
    "Grammar: every D or T segment is immediately followed by an R segment (the unit's head\n"
    "role), so an address always ends with a role. Invalid addresses are rejected at parse\n"
    "time.\n"
    "\n"
    "Example:\n"
    "    >>> a = ZelkAddress.parse(\"D1-R1-T1-R1\")\n"
    "    >>> a.depth()\n"
    "    4\n"
    "    >>> str(a)\n"
    "    'D1-R1-T1-R1'";

// ---- ZelkDimensionName ----------------------------------------------------------------

struct DimensionObject {
  qorv::DimensionName value;
};
ClassType dimension_class{"ZelkDimensionName"};
// The position of a name in this table is the numeric value of its dimension. The casts in both
// directions in dimension_name_type depend on that.
constexpr auto& kDimensionNames = qorv::TrustEnumTraits<qorv::DimensionName>::names;

// ---- ZelkClassificationLevel ----------------------------------------------------------

struct LevelObject {
  zelk::ClassificationLevel value;
};
ClassType level_class{"ZelkClassificationLevel"};

// ---- ZelkFiniteF64 --------------------------------------------------------------------

struct FiniteObject {
  // Finite by invariant: the constructor bound in finite_f64_type checks the number before it
  // builds this object, and the class offers no setter. Code that creates a FiniteObject elsewhere
  // has to make the same check.
  double value = 0;
};
ClassType finite_class{"ZelkFiniteF64"};

// ---- status and level enumerations ------------------------------------------------------

struct VettingObject {
  zelk::VettingStatus value;
};
ClassType vetting_class{"ZelkVettingStatus"};
// Indexed by the numeric value of VettingStatus, so the entries must stay in the order of the
// enumerators. A reordering would still compile and would silently show the wrong name.
constexpr std::array<std::string_view, 5> kVettingUpper{"PENDING", "ACTIVE", "SUSPENDED", "EXPIRED", "REVOKED"};

// The allowed moves out of each status, in the order valid_transitions lists them.
std::vector<zelk::VettingStatus> vetting_targets(zelk::VettingStatus from) {
  using V = zelk::VettingStatus;
  // Revoked can be reached from each of the other four statuses and leads nowhere. An expired
  // clearance cannot become active directly: it goes back to Pending first and from there to
  // Active. No status lists itself, so staying in place does not count as a move.
  switch (from) {
    case V::Pending: return {V::Active, V::Revoked};
    case V::Active: return {V::Suspended, V::Expired, V::Revoked};
    case V::Suspended: return {V::Active, V::Revoked};
    case V::Expired: return {V::Pending, V::Revoked};
    case V::Revoked: return {};
  }
  // Reached just for a numeric value outside the five enumerators. Such a status gets no moves,
  // the same answer as Revoked.
  return {};
}

struct BridgeStatusObject {
  zelk::BridgeApprovalStatus value;
};
ClassType bridge_status_class{"ZelkBridgeApprovalStatus"};

struct ApprovalStateObject {
  // A variant with one alternative per state, unlike the plain enumerations around it, so the
  // state is read by asking which alternative is held.
  zelk::ZelkApprovalState value;
};
ClassType approval_state_class{"ZelkApprovalState"};

// The last name is found by elimination: whatever is neither pending nor approved reads as
// "rejected". An alternative added to the variant would be reported as rejected too until it gets
// its own test here. The returned views point at string literals and do not depend on the state's
// lifetime.
std::string_view approval_state_name(const zelk::ZelkApprovalState& state) {
  if (std::holds_alternative<zelk::ApprovalPending>(state)) return "pending";
  if (std::holds_alternative<zelk::ApprovalApproved>(state)) return "approved";
  return "rejected";
}

struct ZoneObject {
  zelk::GradientZone value;
};
ClassType zone_class{"ZelkGradientZone"};

struct ModeObject {
  zelk::ZelkEnforcementMode value;
};
ClassType mode_class{"ZelkEnforcementMode"};
// Indexed by the numeric value of ZelkEnforcementMode, both when a name is parsed and when one is
// shown. The order must match the enumerators.
constexpr std::array<std::string_view, 3> kModeNames{"enforce", "audit", "disabled"};

struct PostureObject {
  zelk::TrustPostureLevel value;
};
ClassType posture_class{"TrustPostureLevel"};

// The result refers to the value held by the Python argument, so it must not be kept beyond the
// call that received that argument.
template <typename Object>
const Object& same_class_argument(py::handle object, ClassType& cell, std::string_view name) {
  return instance_argument<Object>(object, cell, name);
}

}  // namespace

// ---- shared parsers ---------------------------------------------------------------------

zelk::GradientZone parse_gradient_zone(std::string_view name) {
  // Matching runs on the lower-cased copy, and the auto-approved zone has two spellings:
  // "AutoApproved" becomes "autoapproved" and "AUTO_APPROVED" becomes "auto_approved", both giving
  // the same zone. The error below quotes the name as the caller wrote it. Spaces are not trimmed
  // here, so " held" is rejected.
  const std::string lower = lowered(name);
  if (lower == "auto_approved" || lower == "autoapproved") return zelk::GradientZone::AutoApproved;
  if (lower == "flagged") return zelk::GradientZone::Flagged;
  if (lower == "held") return zelk::GradientZone::Held;
  if (lower == "blocked") return zelk::GradientZone::Blocked;
  throw_python(PyExc_ValueError,
               fmt::format("unknown gradient zone: '{}' (expected: auto_approved, flagged, held, blocked)", name));
}

// The way for C++ code to hand a level to Python. The object is made through level_class, the cell
// that classification_level_type uses for the class.
py::object make_classification_level(zelk::ClassificationLevel level) {
  return make_instance<LevelObject>(level_class, level);
}
py::object make_vetting_status(zelk::VettingStatus status) { return make_instance<VettingObject>(vetting_class, status); }
py::object make_bridge_approval_status(zelk::BridgeApprovalStatus status) {
  return make_instance<BridgeStatusObject>(bridge_status_class, std::move(status));
}
py::object make_approval_state(zelk::ZelkApprovalState state) {
  return make_instance<ApprovalStateObject>(approval_state_class, std::move(state));
}
py::object make_address(governance::Address address) { return new_address(std::move(address)); }
const governance::Address* address_of(py::handle object) {
  // An object of another type gives null instead of an error, so the caller decides what to raise
  // or which other form to try. The pointer leads into the Python object and is valid no longer
  // than that object lives.
  if (!py::isinstance<AddressObject>(object)) return nullptr;
  return &object.cast<const AddressObject&>().value;
}
const zelk::BridgeApprovalStatus* bridge_approval_status_of(py::handle object) {
  // Same contract as address_of: null for a foreign object, otherwise a borrowed pointer that the
  // caller must not keep after releasing the object.
  if (!py::isinstance<BridgeStatusObject>(object)) return nullptr;
  return &object.cast<const BridgeStatusObject&>().value;
}

// ---- ZelkAddress ----------------------------------------------------------------------

py::handle address_type(py::module_ module) {
  // The lambda builds the class in three stages: ordinary pybind11 bindings, then finish_class,
  // then the faster replacements for parse, lca and ancestors. The order matters because each
  // later stage works on the type the earlier one produced.
  return address_class.get_or_create([&] {
    // Not used by name again, but it has to stay in scope until all the definitions below are
    // done.
    DocOptions options;
    py::class_<AddressObject> cls(module, "ZelkAddress", kAddressDoc, py::is_final());
    // Taking a plain handle leaves the conversion to extract_str instead of pybind11's own string
    // caster, and argument receives the parameter name that belongs to it. The same pattern is
    // used for the other parameters in these classes.
    cls.def_static(
        "parse",
        [](py::handle s) { return parse_address_text(argument("s", [&] { return extract_str(s); })); },
        py::arg("s"), signature_doc("parse", "s", "Parses and validates an address text.").c_str());
    cls.def_static(
        "lca",
        [](py::handle a, py::handle b) {
          const auto& x = same_class_argument<AddressObject>(a, address_class, "a");
          const auto& y = same_class_argument<AddressObject>(b, address_class, "b");
          return optional_address(governance::lca(x.value, y.value));
        },
        py::arg("a"), py::arg("b"),
        signature_doc("lca", "a, b", "The lowest common ancestor of two addresses, or None.").c_str());
    // The receiver is the shorter address: D1-R1 is a prefix of D1-R1-T1-R1, while the reverse
    // call gives False. An address is not a prefix of itself.
    cls.def(
        "is_prefix_of",
        [](const AddressObject& self, py::handle other) {
          const auto& o = same_class_argument<AddressObject>(other, address_class, "other");
          return governance::is_ancestor_of(self.value, o.value);
        },
        py::arg("other"),
        signature_doc("is_prefix_of", "$self, other", "Whether this address is a proper prefix of other.").c_str());
    cls.def(
        "parent", [](const AddressObject& self) { return optional_address(self.value.parent()); },
        signature_doc("parent", "$self", "The parent address, or None.").c_str());
    cls.def(
        "depth", [](const AddressObject& self) { return self.value.depth(); },
        signature_doc("depth", "$self", "The number of segments.").c_str());
    cls.def(
        "ancestors", [](const AddressObject& self) { return address_list(self.value.ancestors()); },
        signature_doc("ancestors", "$self", "Every valid proper prefix, shallowest first.").c_str());
    cls.def(
        "team_segment", [](const AddressObject& self) { return optional_address(self.value.team_segment()); },
        signature_doc("team_segment", "$self", "The innermost team with its head role, or None.").c_str());
    cls.def(
        "department_segment",
        [](const AddressObject& self) { return optional_address(self.value.department_segment()); },
        signature_doc("department_segment", "$self", "The innermost department with its head role, or None.")
            .c_str());
    cls.def(
        "containment_unit",
        [](const AddressObject& self) { return optional_address(self.value.containment_unit()); },
        signature_doc("containment_unit", "$self", "The innermost department or team with its head role, or None.")
            .c_str());
    // define_str and define_repr pass the lambda the wrapped value, whereas define_value_equality
    // passes the two wrapper objects, hence the .value in its comparison.
    define_str(cls, [](const governance::Address& a) { return a.to_string(); });
    define_repr(cls, [](const governance::Address& a) { return "ZelkAddress('" + a.to_string() + "')"; });
    define_value_equality(cls, address_class,
                          [](const AddressObject& a, const AddressObject& b) { return a.value == b.value; });
    // In these classes the second argument is true exactly where a Python constructor is bound
    // with py::init. ZelkAddress has none: instances come from parse and from the methods that
    // return addresses.
    py::object type = finish_class(cls, false);
    // Installs the deallocator that matches the objects new_address creates through adopt_value.
    // It must be in place before the first address is made.
    use_value_dealloc<AddressObject>(type);
    // Has to follow the def_static calls, since slow_parse stands for the bound function that
    // fast_parse falls back on. The doc text is given a second time for the replacement, so a
    // change of wording is needed in both places.
    install_fast_static_method(type, "parse", fast_parse, slow_parse,
                               signature_doc("parse", "s", "Parses and validates an address text."));
    install_fast_static_method(type, "lca", fast_lca, slow_lca,
                               signature_doc("lca", "a, b", "The lowest common ancestor of two addresses, or None."));
    install_fast_method(type, "ancestors", fast_ancestors, slow_ancestors,
                        signature_doc("ancestors", "$self", "Every valid proper prefix, shallowest first."));
    return type;
  });
}

// ---- ZelkDimensionName ----------------------------------------------------------------

py::handle dimension_name_type(py::module_ module) {
  return dimension_class.get_or_create([&] {
    DocOptions options;
    py::class_<DimensionObject> cls(module, "ZelkDimensionName",
                                    "One of the five constraint dimensions of an envelope: financial, operational,\n"
                                    "temporal, data_access, communication.",
                                    py::is_final());
    // Adds one static factory per table entry, for example ZelkDimensionName.financial(). The
    // lambda captures the enumerator by value because it outlives the loop variable.
    for (std::size_t i = 0; i < kDimensionNames.size(); ++i) {
      const auto value = static_cast<qorv::DimensionName>(i);
      const std::string name(kDimensionNames[i]);
      // name is destroyed at the end of each turn, and so is the temporary doc string. Passing
      // their c_str() works because pybind11 copies the name and the doc when it creates the
      // function.
      cls.def_static(
          name.c_str(), [value] { return make_instance<DimensionObject>(dimension_class, value); },
          signature_doc(name, "", "The " + name + " dimension.").c_str());
    }
    // Follows the numeric order of the enumerators, which is also the order of the name table. The
    // list is built anew on each call, so a caller may change the one it gets.
    cls.def_static(
        "all",
        [] {
          py::list out(kDimensionNames.size());
          for (std::size_t i = 0; i < kDimensionNames.size(); ++i)
            out[i] = make_instance<DimensionObject>(dimension_class, static_cast<qorv::DimensionName>(i));
          return out;
        },
        signature_doc("all", "", "The five dimensions in canonical order.").c_str());
    cls.def_static(
        "from_str",
        [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          // Compares the text as given, without lower-casing, unlike the vetting status parser:
          // "financial" is found, "Financial" runs through the whole table and ends in the
          // ValueError.
          for (std::size_t i = 0; i < kDimensionNames.size(); ++i) {
            if (kDimensionNames[i] == text)
              return make_instance<DimensionObject>(dimension_class, static_cast<qorv::DimensionName>(i));
          }
          // The expected names are written out by hand here and do not follow kDimensionNames, so
          // a change to the table has to be repeated in this message.
          throw_python(PyExc_ValueError,
                       fmt::format("unknown dimension name: '{}' (expected one of: financial, operational, temporal, "
                                   "data_access, communication)",
                                   text));
        },
        py::arg("s"), signature_doc("from_str", "s", "The dimension of an exact, lower-case name.").c_str());
    // The repr lambda copies name_of instead of referring to it, since the bound function lives on
    // after this builder has returned.
    const auto name_of = [](qorv::DimensionName d) { return std::string(kDimensionNames[static_cast<std::size_t>(d)]); };
    define_str(cls, name_of);
    define_repr(cls, [name_of](qorv::DimensionName d) { return "ZelkDimensionName('" + name_of(d) + "')"; });
    define_value_equality(cls, dimension_class,
                          [](const DimensionObject& a, const DimensionObject& b) { return a.value == b.value; });
    return finish_class(cls, false);
  });
}

// ---- ZelkClassificationLevel ----------------------------------------------------------

py::handle classification_level_type(py::module_ module) {
  return level_class.get_or_create([&] {
    DocOptions options;
    py::class_<LevelObject> cls(module, "ZelkClassificationLevel",
                                "A classification level of knowledge items and role clearances: public (0),\n"
                                "restricted, confidential, secret, top_secret (4).");
    // No lower-casing happens here: letter case and unknown names are both left to
    // py_parse_classification_level, which therefore decides what a valid level name is.
    cls.def_static(
        "from_str",
        [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          return make_classification_level(py_parse_classification_level(text));
        },
        py::arg("s"), signature_doc("from_str", "s", "The level of a name, in any letter case.").c_str());
    text_property(cls, "name", [](zelk::ClassificationLevel l) { return zelk::classification_text(l); },
                  "The lower-case level name.");
    // This is the enumerator's own numeric value, so Python sees a change of declaration order
    // directly. Inserting a level in the middle would shift the numbers after it.
    property(cls, "value", [](zelk::ClassificationLevel l) { return static_cast<int>(l); },
             "The level number, 0 (public) to 4 (top_secret).");
    define_str(cls, [](zelk::ClassificationLevel l) { return std::string(zelk::classification_text(l)); });
    define_repr(cls, [](zelk::ClassificationLevel l) {
      return fmt::format("ZelkClassificationLevel({})", zelk::classification_text(l));
    });
    return finish_class(cls, false);
  });
}

// ---- ZelkFiniteF64 ----------------------------------------------------------------------

py::handle finite_f64_type(py::module_ module) {
  return finite_class.get_or_create([&] {
    DocOptions options;
    py::class_<FiniteObject> cls(module, "ZelkFiniteF64",
                                 "ZelkFiniteF64(value)\n--\n\n"
                                 "A 64-bit float guaranteed finite, for financial and other numeric governance\n"
                                 "fields: NaN and the infinities cannot bypass a governance check.");
    cls.def(py::init([](py::handle value) {
              // The number is converted before it is tested, so an object that is no number fails
              // in extract_f64 and does not reach the finiteness check.
              const double v = argument("value", [&] { return extract_f64(value); });
              // Rejects NaN and both infinities in one test. A Python literal such as 1e400
              // overflows to infinity before it gets here, so it is refused as well. Zero,
              // negative numbers and subnormals pass.
              if (!std::isfinite(v)) {
                // The EnvelopeError is built just for its message and is not thrown itself. The
                // ValueError thus carries the wording that the envelope code uses for the same
                // condition.
                zelk::EnvelopeError e{zelk::EnvelopeError::Kind::NaNOrInf, "non-finite value: " + core::debug_float(v)};
                throw_python(PyExc_ValueError, e.message());
              }
              return FiniteObject{v};
            }),
            py::arg("value"));
    property(cls, "value", [](double v) { return v; }, "The held number.");
    // Lets Python convert the object wherever a float is accepted through this protocol, for
    // example float(x) or math.sqrt(x), without reading value first.
    cls.def(
        "__float__", [](const FiniteObject& self) { return self.value; },
        signature_doc("__float__", "self, /").c_str());
    define_str(cls, [](double v) { return core::display_float(v); });
    define_repr(cls, [](double v) { return "ZelkFiniteF64(" + core::display_float(v) + ")"; });
    return finish_class(cls, true);
  });
}

// ---- ZelkVettingStatus --------------------------------------------------------------------

py::handle vetting_status_type(py::module_ module) {
  return vetting_class.get_or_create([&] {
    DocOptions options;
    py::class_<VettingObject> cls(module, "ZelkVettingStatus",
                                  "The vetting status of a role's clearance, with its transition rules. Only\n"
                                  "active grants access.",
                                  py::is_final());
    // Five is the number of vetting statuses and also the size of kVettingUpper. A new status
    // needs this bound, the loop in from_str, the upper-case table and vetting_targets changed
    // together.
    for (int i = 0; i < 5; ++i) {
      const auto status = static_cast<zelk::VettingStatus>(i);
      const std::string name(zelk::vetting_text(status));
      cls.def_static(
          name.c_str(), [status] { return make_vetting_status(status); },
          signature_doc(name, "", "The " + name + " status.").c_str());
    }
    cls.def_static(
        "from_str",
        [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          // The text is lower-cased once and compared with each status name. "SUSPENDED" becomes
          // "suspended" and matches at i = 2. Since str() gives the upper-case name, its output
          // can be passed back to from_str.
          const std::string lower = lowered(text);
          for (int i = 0; i < 5; ++i) {
            const auto status = static_cast<zelk::VettingStatus>(i);
            if (zelk::vetting_text(status) == lower) return make_vetting_status(status);
          }
          // Quotes the caller's text, not the lower-cased copy, so the message shows what was
          // really passed.
          throw_python(PyExc_ValueError,
                       fmt::format("unknown vetting status: '{}' (expected: pending, active, suspended, expired, "
                                   "revoked)",
                                   text));
        },
        py::arg("s"), signature_doc("from_str", "s", "The status of a name, in any letter case.").c_str());
    text_property(cls, "name", [](zelk::VettingStatus v) { return zelk::vetting_text(v); }, "The lower-case name.");
    property(cls, "grants_access", [](zelk::VettingStatus v) { return v == zelk::VettingStatus::Active; },
             "Whether the status grants access (active only).");
    cls.def(
        "can_transition_to",
        [](const VettingObject& self, py::handle target) {
          // The target has to be a ZelkVettingStatus object. Names taken from valid_transitions
          // are plain strings and must go through from_str first.
          const auto& t = same_class_argument<VettingObject>(target, vetting_class, "target");
          // Searches the same list that valid_transitions shows, so the two answers cannot
          // disagree. From Active, a move to Expired is allowed, while a move to Pending or to
          // Active itself is not.
          for (auto to : vetting_targets(self.value))
            if (to == t.value) return true;
          return false;
        },
        py::arg("target"),
        signature_doc("can_transition_to", "$self, target", "Whether this status may move to target.").c_str());
    cls.def(
        "valid_transitions",
        [](const VettingObject& self) {
          // Gives lower-case strings, not status objects, in the order of vetting_targets:
          // ["pending", "revoked"] for an expired status and an empty list for a revoked one.
          auto targets = vetting_targets(self.value);
          py::list out(targets.size());
          for (std::size_t i = 0; i < targets.size(); ++i) out[i] = to_py_str(zelk::vetting_text(targets[i]));
          return out;
        },
        signature_doc("valid_transitions", "$self", "The names of the statuses this one may move to.").c_str());
    // str() is upper-case while name and repr use the lower-case form: an active status prints as
    // ACTIVE but has the repr ZelkVettingStatus('active').
    define_str(cls, [](zelk::VettingStatus v) { return std::string(kVettingUpper[static_cast<std::size_t>(v)]); });
    define_repr(cls, [](zelk::VettingStatus v) { return fmt::format("ZelkVettingStatus('{}')", zelk::vetting_text(v)); });
    define_value_equality(cls, vetting_class,
                          [](const VettingObject& a, const VettingObject& b) { return a.value == b.value; });
    return finish_class(cls, false);
  });
}

// For C++ code that needs the same upper-case text as str(). The view points at a string literal,
// so it stays valid for the whole run. The status must be one of the five enumerators because the
// index is not checked.
std::string_view vetting_upper_text(zelk::VettingStatus status) { return kVettingUpper[static_cast<std::size_t>(status)]; }

// ---- ZelkBridgeApprovalStatus ---------------------------------------------------------------

py::handle bridge_approval_status_type(py::module_ module) {
  return bridge_status_class.get_or_create([&] {
    DocOptions options;
    using S = zelk::BridgeApprovalStatus;
    py::class_<BridgeStatusObject> cls(
        module, "ZelkBridgeApprovalStatus",
        "The approval status of a bridge between two roles: pending, approved, or rejected with a\n"
        "reason. Bridges requested through the engine start pending and need approval from a role\n"
        "at or above the lowest common ancestor of the two endpoints.",
        py::is_final());
    cls.def_static(
        "pending", [] { return make_bridge_approval_status(S::pending()); },
        signature_doc("pending", "", "A pending status.").c_str());
    cls.def_static(
        "approved", [] { return make_bridge_approval_status(S::approved()); },
        signature_doc("approved", "", "An approved status.").c_str());
    cls.def_static(
        "rejected",
        [](py::handle reason) {
          // Takes the reason as an owned string, since the status object keeps it after the Python
          // argument may be gone. It is then moved along, not copied again.
          std::string text = argument("reason", [&] { return extract_string(reason); });
          return make_bridge_approval_status(S::rejected(std::move(text)));
        },
        py::arg("reason"), signature_doc("rejected", "reason", "A rejected status holding its reason.").c_str());
    text_property(
        cls, "name",
        [](const S& s) -> std::string_view {
          // The explicit return type turns the chosen literal into a view. As in
          // approval_state_name, the last name is the remainder: a kind other than Pending or
          // Approved reads as "rejected".
          return s.kind == S::Kind::Pending ? "pending" : s.kind == S::Kind::Approved ? "approved" : "rejected";
        },
        "\"pending\", \"approved\" or \"rejected\".");
    cls.def_property_readonly(
        "reason",
        [](const BridgeStatusObject& self) -> py::object {
          // The kind decides, not the text: a rejected status whose reason is empty returns an
          // empty string, while pending and approved statuses return None.
          if (self.value.kind != S::Kind::Rejected) return py::none();
          return to_py_str(self.value.reason);
        },
        "The reason of a rejected status, else None.");
    // cls is captured by reference, which is fine for a helper that is called just within this
    // builder. The inner lambda outlives the builder and so holds its kind by value.
    const auto is_kind = [&cls](const char* name, S::Kind kind) {
      cls.def(
          name, [kind](const BridgeStatusObject& self) { return self.value.kind == kind; },
          signature_doc(name, "$self").c_str());
    };
    // These three are methods, while the ones of the same name on ZelkApprovalState are
    // properties. Without the parentheses, Python would see a bound method, which counts as true
    // in a condition.
    is_kind("is_pending", S::Kind::Pending);
    is_kind("is_approved", S::Kind::Approved);
    is_kind("is_rejected", S::Kind::Rejected);
    define_str(cls, [](const S& s) { return zelk::display_text(s); });
    // Uses the same display text as str(), so the two forms differ just in the class name and
    // quotes put around it.
    define_repr(cls, [](const S& s) { return "ZelkBridgeApprovalStatus('" + zelk::display_text(s) + "')"; });
    define_value_equality(cls, bridge_status_class,
                          [](const BridgeStatusObject& a, const BridgeStatusObject& b) { return a.value == b.value; });
    return finish_class(cls, false);
  });
}

// ---- ZelkApprovalState ------------------------------------------------------------------------

py::handle approval_state_type(py::module_ module) {
  return approval_state_class.get_or_create([&] {
    DocOptions options;
    py::class_<ApprovalStateObject> cls(module, "ZelkApprovalState",
                                        "The lifecycle state of a held action: pending, approved or rejected.");
    // Pending is the one state with a Python factory in this class. The approved and rejected
    // alternatives reach Python through make_approval_state, from C++ code that already holds such
    // a state.
    cls.def_static(
        "pending", [] { return make_approval_state(zelk::ApprovalPending{}); },
        signature_doc("pending", "", "A pending state.").c_str());
    text_property(cls, "name", &approval_state_name, "\"pending\", \"approved\" or \"rejected\".");
    // The three flags compare the result of approval_state_name instead of testing the variant
    // again. As that function returns one of three names, exactly one flag is true for a given
    // state.
    property(cls, "is_pending", [](const zelk::ZelkApprovalState& s) { return approval_state_name(s) == "pending"; });
    property(cls, "is_approved",
             [](const zelk::ZelkApprovalState& s) { return approval_state_name(s) == "approved"; });
    property(cls, "is_rejected",
             [](const zelk::ZelkApprovalState& s) { return approval_state_name(s) == "rejected"; });
    define_str(cls, [](const zelk::ZelkApprovalState& s) { return std::string(approval_state_name(s)); });
    define_repr(cls, [](const zelk::ZelkApprovalState& s) {
      return fmt::format("ZelkApprovalState('{}')", approval_state_name(s));
    });
    return finish_class(cls, false);
  });
}

// ---- ZelkGradientZone ---------------------------------------------------------------------------

py::handle gradient_zone_type(py::module_ module) {
  return zone_class.get_or_create([&] {
    DocOptions options;
    py::class_<ZoneObject> cls(module, "ZelkGradientZone",
                               "ZelkGradientZone(name)\n--\n\n"
                               "One of the four zones of the governance verification gradient: auto_approved\n"
                               "(severity 0), flagged, held, blocked (3).");
    cls.def(py::init([](py::handle name) {
              std::string_view text = argument("name", [&] { return extract_str(name); });
              // Uses the parser that other C++ code can call too, so the constructor accepts the
              // same spellings and raises the same error. ZelkGradientZone("HELD") and
              // ZelkGradientZone("held") hold the same zone.
              return ZoneObject{parse_gradient_zone(text)};
            }),
            py::arg("name"));
    text_property(cls, "name", &zelk::zone_text, "The zone name.");
    // The severity is the enumerator's numeric value, so the declaration order of GradientZone
    // must run from mildest to strictest for this property and the repr to make sense.
    property(cls, "severity", [](zelk::GradientZone z) { return static_cast<int>(z); }, "0 to 3.");
    // The decision is left to zone_allowed and is not derived from the severity, so Python and C++
    // callers get the same answer.
    property(cls, "is_allowed", &zelk::zone_allowed, "Whether an action in this zone proceeds.");
    define_str(cls, [](zelk::GradientZone z) { return std::string(zelk::zone_text(z)); });
    define_repr(cls, [](zelk::GradientZone z) {
      return fmt::format("ZelkGradientZone('{}', severity={})", zelk::zone_text(z), static_cast<int>(z));
    });
    return finish_class(cls, true);
  });
}

// ---- ZelkEnforcementMode ------------------------------------------------------------------------

py::handle enforcement_mode_type(py::module_ module) {
  return mode_class.get_or_create([&] {
    DocOptions options;
    py::class_<ModeObject> cls(module, "ZelkEnforcementMode",
                               "ZelkEnforcementMode(name)\n--\n\n"
                               "Whether governance verdicts are enforced, only audited, or switched off.");
    cls.def(py::init([](py::handle name) {
              std::string_view text = argument("name", [&] { return extract_str(name); });
              // The lower-cased text is looked up in kModeNames and the index found becomes the
              // mode: "AUDIT" turns into "audit", matches at index 1 and gives the enumerator with
              // value 1. Without a match, the loop ends and the error quotes the original text.
              const std::string lower = lowered(text);
              for (std::size_t i = 0; i < kModeNames.size(); ++i)
                if (kModeNames[i] == lower) return ModeObject{static_cast<zelk::ZelkEnforcementMode>(i)};
              throw_python(PyExc_ValueError,
                           fmt::format("enforcement mode must be 'enforce', 'audit', or 'disabled', got '{}'", text));
            }),
            py::arg("name"));
    text_property(cls, "name", [](zelk::ZelkEnforcementMode m) { return kModeNames[static_cast<std::size_t>(m)]; },
                  "The mode name.");
    // Audit and disabled both answer False, so this flag alone does not tell them apart; name
    // does.
    property(cls, "is_binding", [](zelk::ZelkEnforcementMode m) { return m == zelk::ZelkEnforcementMode::Enforce; },
             "Whether verdicts are binding (enforce only).");
    define_str(cls, [](zelk::ZelkEnforcementMode m) { return std::string(kModeNames[static_cast<std::size_t>(m)]); });
    define_repr(cls, [](zelk::ZelkEnforcementMode m) {
      return fmt::format("ZelkEnforcementMode('{}')", kModeNames[static_cast<std::size_t>(m)]);
    });
    return finish_class(cls, true);
  });
}

// ---- TrustPostureLevel ---------------------------------------------------------------------------

py::handle trust_posture_level_type(py::module_ module) {
  return posture_class.get_or_create([&] {
    DocOptions options;
    py::class_<PostureObject> cls(module, "TrustPostureLevel",
                                  "TrustPostureLevel(level)\n--\n\n"
                                  "The trust posture of an agent, from the most restrictive (pseudo_agent) to the\n"
                                  "most permissive (delegated): it sets the agent's autonomy and caps its\n"
                                  "classification ceiling.",
                                  py::is_final());
    cls.def(py::init([](py::handle level) {
              using P = zelk::TrustPostureLevel;
              std::string_view text = argument("level", [&] { return extract_str(level); });
              // Exact names only: this constructor is the strict face of the levels.
              if (text == "pseudo_agent" || text == "pseudoagent") return PostureObject{P::PseudoAgent};
              // The one-word levels have a single spelling, while the compound ones are accepted
              // with or without the underscore. Nothing is lower-cased, so "Supervised" falls
              // through to the error, unlike the names taken by ZelkEnforcementMode or
              // ZelkGradientZone.
              if (text == "supervised") return PostureObject{P::Supervised};
              if (text == "shared_planning" || text == "sharedplanning") return PostureObject{P::SharedPlanning};
              if (text == "continuous_insight" || text == "continuousinsight")
                return PostureObject{P::ContinuousInsight};
              if (text == "delegated") return PostureObject{P::Delegated};
              // The message is put together by appending because append_debug_str writes the
              // rejected text in its debug form straight into the string, instead of pasting it in
              // raw.
              std::string message = "unknown posture level: ";
              core::append_debug_str(message, text);
              message += "; expected pseudo_agent/supervised/shared_planning/continuous_insight/delegated";
              throw_python(PyExc_ValueError, message);
            }),
            py::arg("level"));
    text_property(cls, "value", [](zelk::TrustPostureLevel p) { return zelk::posture_text(p); }, "The level name.");
    property(cls, "numeric_level", [](zelk::TrustPostureLevel p) { return zelk::numeric_level(p); },
             "1 (pseudo_agent) to 5 (delegated).");
    define_str(cls, [](zelk::TrustPostureLevel p) { return std::string(zelk::posture_text(p)); });
    define_repr(cls, [](zelk::TrustPostureLevel p) {
      return fmt::format("TrustPostureLevel('{}')", zelk::posture_text(p));
    });
    // Equal to the text of its value, byte for byte; to nothing else.
    cls.def(
        "__eq__",
        [](const PostureObject& self, py::handle other) -> py::object {
          // Another object, even a second TrustPostureLevel, gets NotImplemented. Python then
          // tries the other operand and at last falls back to identity, so two separate objects
          // for the same level compare unequal. Compare their value or numeric_level instead.
          if (!PyUnicode_Check(other.ptr())) return not_implemented();
          // The comparison uses the one text that posture_text gives. A different spelling that
          // the constructor also accepts for the level is therefore not equal to it.
          return py::bool_(extract_str(other) == zelk::posture_text(self.value));
        },
        py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
    // Comes after __eq__, since inequality is defined here as its negation.
    define_ne_as_not_eq(cls);
    // Makes the objects unhashable: hash(level) raises TypeError, so a level cannot be a
    // dictionary key or a set member. An object equal to a string would otherwise need the same
    // hash as that string; use value as the key instead.
    cls.attr("__hash__") = py::none();
    return finish_class(cls, true);
  });
}

}  // namespace rudivir::python::governance_engine
