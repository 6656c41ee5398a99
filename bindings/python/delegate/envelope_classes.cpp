/*
 * Defines the four envelope record classes and the debug text that their reprs show. The text
 * comes from a recursion resolved at compile time: debug_value picks a rendering by the type of
 * the value, and for a described record debug_record walks its fields and calls debug_value again
 * on each. The type functions hand such a renderer to RecordClass, which puts it into __repr__
 * when the Python type is created. A type has to be created through its function before instances
 * are made or unwrapped.
 */
#include "envelope_classes.h"

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "governance/address.h"

namespace rudivir::python::delegate_area {

// These three are declared in the header for use by other sources; effective_envelope.cpp unwraps
// its role and task arguments through two of them.
RecordClass<qorv::ConstraintEnvelope> zelk_envelope_class{"DelegateZelkConstraintEnvelope", "ConstraintEnvelope",
                                                          DocSet::Governance};
RecordClass<zelk::RoleEnvelope> role_envelope_class{"DelegateRoleEnvelope", "RoleEnvelope", DocSet::Governance};
RecordClass<zelk::TaskEnvelope> task_envelope_class{"DelegateTaskEnvelope", "TaskEnvelope", DocSet::Governance};

namespace {

// Kept local, as it is reached here through its type function alone.
RecordClass<delegate::DelegateConstraintEnvelope> delegate_envelope_class{
    "DelegateConstraintEnvelope", "DelegateConstraintEnvelope", DocSet::Spine};

// The envelope records render field by field from their record descriptions, so
// the debug text follows the declaration order of the JSON form.
template <class T>
void debug_value(core::DebugWriter& w, const T& value);

// True for types whose RecordTraits lists fields. Others fall through to the JSON branch of
// debug_value.
template <class T>
concept Described = requires { core::RecordTraits<T>::fields; };

// An enumeration value's debug name from its JSON name: "top_secret" -> TopSecret,
// "Agent" -> Agent.
std::string variant_debug_name(std::string_view json) {
  // The JSON text of an enumeration comes with its quotes. The size check keeps a lone quote from
  // counting as both the opening and the closing one.
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') json = json.substr(1, json.size() - 2);
  std::string out;
  // Set at the start and after a separator, so "top_secret" gives T, then "op", drops the
  // underscore, and goes on with S and "ecret".
  bool upper = true;
  for (char c : json) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    // Only a to z are raised; a capital or a digit is copied as it is and still ends the raised
    // state.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The fold over the comma operator runs left to right, so fields come out in the order in which
// the traits list them.
template <class T>
void debug_record(core::DebugWriter& w, const T& value) {
  w.begin_struct(core::RecordTraits<T>::name);
  std::apply(
      [&](const auto&... fields) {
        ((w.field(fields.name), debug_value(w, value.*(fields.member))), ...);
      },
      core::RecordTraits<T>::fields);
  w.end();
}

// The order of the branches matters. A string also has begin() and size() and would print as a
// list of characters if it came later; bool counts as an unsigned integer type, so it goes before
// the integers; a map would also match the list branch and is tested first by its pair elements.
template <class T>
void debug_value(core::DebugWriter& w, const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    w.str(value);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(value);
  } else if constexpr (std::same_as<T, core::Timestamp>) {
    w.raw(core::format_rfc3339(value));
  } else if constexpr (std::same_as<T, core::Uuid>) {
    w.raw(value.hyphenated());
  } else if constexpr (std::same_as<T, governance::Address>) {
    value.write_debug(w);
  } else if constexpr (core::internal::is_optional_v<T>) {
    // An empty optional ends here, before the dereference below.
    if (!value) return w.none();
    w.begin_some();
    debug_value(w, *value);
    w.end();
  } else if constexpr (requires { value.begin()->first; }) {
    w.begin_map();
    for (const auto& [k, v] : value) {
      w.entry();
      debug_value(w, k);
      w.map_value();
      debug_value(w, v);
    }
    w.end();
  } else if constexpr (requires { value.begin(); value.size(); }) {
    w.begin_list();
    for (const auto& item : value) {
      w.entry();
      debug_value(w, item);
    }
    w.end();
  } else if constexpr (std::is_enum_v<T>) {
    w.raw(variant_debug_name(core::record_to_json(value)));
  } else if constexpr (Described<T>) {
    debug_record(w, value);
  } else {
    // Values with a codec of their own and no description show their JSON form.
    w.raw(core::record_to_json(value));
  }
}

template <class T>
std::string envelope_debug(const T& value) {
  std::string out;
  core::DebugWriter w(out, false);
  debug_value(w, value);
  return out;
}

}  // namespace

// Names the outer struct and its one field by hand, then lets debug_value render the inner
// envelope.
py::handle delegate_constraint_envelope_type(py::module_ m) {
  return delegate_envelope_class.type(m, [](const delegate::DelegateConstraintEnvelope& v) {
    std::string out;
    core::DebugWriter w(out, false);
    w.begin_struct("DelegateConstraintEnvelope");
    w.field("inner");
    debug_value(w, v.inner);
    w.end();
    return out;
  });
}
// This and the two functions below pass an instance of envelope_debug as the renderer, which is
// bound when the type is created; later calls return the existing type.
py::handle delegate_zelk_constraint_envelope_type(py::module_ m) {
  return zelk_envelope_class.type(m, envelope_debug<qorv::ConstraintEnvelope>);
}
py::handle delegate_role_envelope_type(py::module_ m) {
  return role_envelope_class.type(m, envelope_debug<zelk::RoleEnvelope>);
}
py::handle delegate_task_envelope_type(py::module_ m) {
  return task_envelope_class.type(m, envelope_debug<zelk::TaskEnvelope>);
}

}  // namespace rudivir::python::delegate_area
