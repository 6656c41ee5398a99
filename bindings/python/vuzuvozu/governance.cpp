/*
 * Builds four Python classes over plain C++ value structs, together with the two helpers that
 * other binding code uses to read a window argument and to hand out a reason member. Model names,
 * tenant ids and columns are copied into the structs, so no object here depends on another one
 * staying alive. A window starts closed and grows by making wider copies. A tenant context checks
 * its column before it exists, an interceptor copies that context, and each intercept call passes
 * the copy to the engine's SQL rewriter and turns the result into a dict. Reason members are
 * created along with their class and then shared through one static table.
 */
#include "vuzuvozu/governance.h"

#include <array>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/value_display.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "toolkit/binding.h"
#include "utf8/utf8.h"
#include "vuzuvozu/value_class.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// An empty set is the closed window. The set drops duplicate names and keeps the rest sorted, and
// the models method relies on that order.
struct WindowObject {
  std::set<std::string> models;
};
// The value is an index into kReasons, so it has to stay within 0 to 5; reason_repr reads the
// array without a range check.
struct ReasonObject {
  std::uint8_t value;
};
// Both Python constructors that fill this struct run check_tenant_column on the column first, and
// the Python properties are read-only, so a column held here has passed the identifier check.
struct TenantContextObject {
  std::string tenant_id;
  std::string column_name;
  bool bypass;
};
// A copy of a context, never a reference to the TenantContext it came from.
struct InterceptorObject {
  TenantContextObject context;
};

ClassType window_class{"ClassificationMigrationWindow"};
ClassType reason_class{"RequiredFieldUnavailableReason"};
ClassType tenant_class{"TenantContext"};
ClassType interceptor_class{"QueryInterceptor"};

// The identifier check of a tenant column; the name is shown only by its fingerprint.
void check_tenant_column(const std::string& column) {
  // This runs before any object is built, so a rejected column leaves no half-made context or
  // interceptor behind.
  if (auto checked = dz::validate_sql_identifier(column); !checked) {
    std::string outer = "tenant column_name (" + dz::classified_fingerprint(column) + "): " + checked.error().display();
    throw_python(PyExc_ValueError, dz::VuzuvozuError::invalid_identifier(std::move(outer)).display());
  }
}

// {"sql": the rewritten statement, "params": the display text of each tenant value}.
py::dict intercepted_to_py(const dz::InterceptedStatement& statement) {
  py::list params;
  // The list follows the order of statement.params. Each value becomes a Python str whatever its
  // original type, so the caller gets text to read and not typed values.
  for (const core::Value& v : statement.params) {
    std::string text;
    core::append_value_display(text, v, &core::append_display_float);
    params.append(to_py_str(text));
  }
  py::dict out;
  out["sql"] = to_py_str(statement.sql);
  out["params"] = std::move(params);
  return out;
}

// The position is the reason number: 0 is UnknownField, 3 is ClearanceAbsent and 5 is
// InsufficientClearance. Reordering the names would change what int() returns and which member
// required_field_reason_member picks.
constexpr std::array<const char*, 6> kReasons{"UnknownField",    "MissingValue",        "NullValue",
                                              "ClearanceAbsent", "ClearanceUnverified", "InsufficientClearance"};
// The members, made with the class and kept for the process, so identity holds.
std::array<PyObject*, 6> g_reason_members{};

constexpr const char* kWindowWarning =
    "ClassificationMigrationWindow discloses undeclared fields in plaintext; removed in 4.49.0. Declare intended "
    "field classifications before removing the window.";

// For example, reason 2 gives "RequiredFieldUnavailableReason.NullValue".
std::string reason_repr(std::uint8_t reason) { return std::string("RequiredFieldUnavailableReason.") + kReasons[reason]; }

}  // namespace

py::handle migration_window_type(py::module_ module) {
  return window_class.get_or_create([&] {
    DocOptions options;
    py::class_<WindowObject> cls(
        module, window_class.name(),
        "Explicit, model-scoped disclosure migration window, removed in 4.49.0.\n"
        "\n"
        "For the models it names, payload fields without a declared classification are\n"
        "disclosed in plaintext on read instead of being treated as classified; declared\n"
        "classifications stay enforced. Every widening returns a new window and warns.",
        py::is_final());
    // Direct construction is forbidden below, so Python code starts from this empty window and
    // widens it one model at a time.
    cls.def_static(
        "closed", [] { return WindowObject{}; }, signature_doc("closed", "", "A window with no models.").c_str());
    cls.def(
        "disclose_undeclared_fields_until_4_49_0",
        [](const WindowObject& self, py::handle model) {
          const std::string_view name = argument("model", [&] { return extract_str(model); });
          // Trimming serves only the emptiness test. The name is stored as given, so " Order " is
          // accepted with its spaces and covers("Order") stays False for it.
          if (utf8::trim_white_space(name).empty() || name.find('\0') != std::string_view::npos) {
            throw_python(PyExc_ValueError, "model must be nonempty and contain no NUL");
          }
          // Before anything is widened: a warning turned into an error leaves no window.
          warn_deprecated(kWindowWarning);
          // The copy leaves self unchanged, so code holding the narrower window keeps its narrower
          // disclosure. Adding a name that is already present still warns and returns a new,
          // equal-sized window.
          WindowObject widened{self.models};
          widened.models.emplace(name);
          return widened;
        },
        py::arg("model"),
        signature_doc("disclose_undeclared_fields_until_4_49_0", "self, model",
                      "A new window that also discloses the undeclared fields of `model` (deprecated).")
            .c_str());
    cls.def(
        "covers", [](const WindowObject& self, py::handle model) {
          // Matching is by exact bytes, with no trimming or case folding. A blank name is not
          // rejected here; it simply yields False, because the widening method never lets one into
          // the set.
          return self.models.contains(std::string(argument("model", [&] { return extract_str(model); })));
        },
        py::arg("model"), signature_doc("covers", "self, model", "Whether the window names exactly `model`.").c_str());
    cls.def(
        "is_closed", [](const WindowObject& self) { return self.models.empty(); },
        signature_doc("is_closed", "self, /", "True when the window names no model.").c_str());
    cls.def(
        "models",
        [](const WindowObject& self) {
          // A fresh list is built on each call, so changing it in Python does not alter the
          // window.
          py::list out;
          for (const std::string& m : self.models) out.append(to_py_str(m));
          return out;
        },
        signature_doc("models", "self, /", "The model names, in ascending byte order.").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle required_field_reason_type(py::module_ module) {
  return reason_class.get_or_create([&] {
    DocOptions options;
    py::class_<ReasonObject> cls(module, reason_class.name(),
                                 "Typed reason for a refused opt-in required-field read. No default outcome.",
                                 py::is_final());
    cls.def(
        "__eq__",
        [](const ReasonObject& self, py::handle other) -> py::object {
          // Two reasons compare by number and not by identity, so the result does not depend on
          // both being the shared members.
          if (py::isinstance<ReasonObject>(other)) return py::bool_(self.value == other.cast<const ReasonObject&>().value);
          // Other operands are compared as integers through __index__. An int such as 2 therefore
          // equals NullValue, while 2.0 has no __index__ and ends in NotImplemented.
          PyObject* index = PyNumber_Index(other.ptr());
          if (index == nullptr) {
            // The failed conversion leaves a Python exception set. It must be cleared before a
            // normal value is returned, or the interpreter would report an error for a call that
            // succeeded.
            PyErr_Clear();
            return not_implemented();
          }
          // PyNumber_Index returns a new reference, so it is stolen here and dropped on every
          // exit, including a throw from the comparison.
          py::object number = py::reinterpret_steal<py::object>(index);
          // Comparing as Python ints avoids narrowing the other operand: 2**70 is just unequal,
          // where a cast to a C++ integer could overflow or fail.
          py::object equal = py::reinterpret_steal<py::object>(
              checked(PyObject_RichCompare(number.ptr(), py::int_(self.value).ptr(), Py_EQ)));
          return equal;
        },
        py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
    cls.def("__ne__", &negated_equality, py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
    cls.def(
        "__int__", [](const ReasonObject& self) { return static_cast<int>(self.value); },
        signature_doc("__int__", "self, /").c_str());
    cls.def(
        "__repr__", [](const ReasonObject& self) { return to_py_str(reason_repr(self.value)); },
        signature_doc("__repr__", "self, /").c_str());
    // Setting this to None makes members unhashable, so they cannot be dict keys or set elements.
    cls.attr("__hash__") = py::none();
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    // The loop index is both the stored value and the name's position, which keeps the number, the
    // attribute name and the table slot in step.
    for (std::uint8_t i = 0; i < kReasons.size(); ++i) {
      py::object member = py::cast(ReasonObject{i});
      cls.attr(kReasons[i]) = member;
      // The class attribute holds its own reference. Releasing this one into the table without a
      // later decrement keeps the pointer valid even if the attribute is deleted from the class.
      g_reason_members[i] = member.release().ptr();
    }
    return py::object(cls);
  });
}

py::object required_field_reason_member(std::uint8_t reason) {
  // The table is filled only while the class is being created, so the class is asked for before
  // the table is read.
  reason_class.get();
  // A number outside the table, such as 6, falls back to member 0, UnknownField. The borrow adds a
  // reference for the caller and leaves the table's own one in place.
  return py::reinterpret_borrow<py::object>(g_reason_members[reason < kReasons.size() ? reason : 0]);
}

// None gives the same empty set as a closed window, so callers need no separate case for it.
// Otherwise the names are copied out, and the result may outlive the Python window.
std::set<std::string> migration_window_arg(const char* name, py::handle value) {
  if (value.is_none()) return {};
  return argument(name, [&] {
    check_instance(value, window_class.get(), "ClassificationMigrationWindow");
    return value.cast<const WindowObject&>().models;
  });
}

py::handle tenant_context_type(py::module_ module) {
  return tenant_class.get_or_create([&] {
    DocOptions options;
    py::class_<TenantContextObject> cls(
        module, tenant_class.name(),
        signature_doc("TenantContext", "tenant_id, column_name=\"tenant_id\", bypass=False",
                      "The tenant of a multi-tenant query: its id, the column holding tenant ids, and an\n"
                      "administrative bypass flag. The column must be a plain SQL identifier.")
            .c_str(),
        py::is_final());
    // All three arguments are extracted before the column is checked, so a bypass of the wrong
    // type is reported ahead of an invalid column name. The tenant id's content is not examined
    // here.
    cls.def(py::init([](py::handle tenant_id, py::handle column_name, py::handle bypass) {
              TenantContextObject ctx;
              ctx.tenant_id = std::string(argument("tenant_id", [&] { return extract_str(tenant_id); }));
              ctx.column_name = std::string(argument("column_name", [&] { return extract_str(column_name); }));
              ctx.bypass = argument("bypass", [&] { return extract_bool(bypass); });
              check_tenant_column(ctx.column_name);
              return std::make_unique<TenantContextObject>(std::move(ctx));
            }),
            py::arg("tenant_id"), py::arg("column_name") = "tenant_id", py::arg("bypass") = false,
            signature_doc("__init__", "self, tenant_id, column_name=\"tenant_id\", bypass=False").c_str());
    cls.def_property_readonly(
        "tenant_id", [](const TenantContextObject& self) { return to_py_str(self.tenant_id); }, "The tenant id.");
    cls.def_property_readonly(
        "column_name", [](const TenantContextObject& self) { return to_py_str(self.column_name); },
        "The column holding tenant ids.");
    cls.def(
        "is_bypass", [](const TenantContextObject& self) { return self.bypass; },
        signature_doc("is_bypass", "self, /", "Whether tenant filtering is skipped (admin mode).").c_str());
    cls.def(
        "__repr__",
        [](const TenantContextObject& self) {
          // The text is for display and cannot be evaluated as Python: the label is column, not
          // column_name, and the flag prints as lowercase true or false.
          std::string out = "TenantContext(tenant_id=";
          core::append_debug_str(out, self.tenant_id);
          out += ", column=";
          core::append_debug_str(out, self.column_name);
          out += self.bypass ? ", bypass=true)" : ", bypass=false)";
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle query_interceptor_type(py::module_ module) {
  return interceptor_class.get_or_create([&] {
    DocOptions options;
    py::class_<InterceptorObject> cls(
        module, interceptor_class.name(),
        signature_doc("QueryInterceptor", "tenant_context, column_name_override=None",
                      "SQL query interceptor for multi-tenancy.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle tenant_context, py::handle column_name_override) {
              // The lambda returns a reference into the Python argument, which the caller keeps
              // alive during the call; the copy below ends that dependence.
              const auto& source = argument("tenant_context", [&]() -> const TenantContextObject& {
                check_instance(tenant_context, tenant_class.get(), "TenantContext");
                return tenant_context.cast<const TenantContextObject&>();
              });
              TenantContextObject copy = source;
              // None keeps the context's column, which was checked when the context was built. An
              // override needs its own check, and it changes only the copy: with column
              // "tenant_id" and override "org_id", the interceptor uses org_id while the original
              // context still says tenant_id.
              if (!column_name_override.is_none()) {
                std::string column(argument("column_name_override", [&] { return extract_str(column_name_override); }));
                check_tenant_column(column);
                copy.column_name = std::move(column);
              }
              return std::make_unique<InterceptorObject>(InterceptorObject{std::move(copy)});
            }),
            py::arg("tenant_context"), py::arg("column_name_override") = py::none(),
            signature_doc("__init__", "self, tenant_context, column_name_override=None").c_str());
    cls.def_property_readonly(
        "tenant_context",
        [](const InterceptorObject& self) {
          // Each read makes another object, so two reads are never identical. After an override,
          // its column_name is the override.
          return py::cast(std::make_unique<TenantContextObject>(self.context));
        },
        "A new TenantContext with the interceptor's tenant, column and bypass flag.");
    // Both intercept methods share this body, so argument handling and error reporting cannot
    // drift apart. It captures nothing, so copying it into each method's closure is cheap.
    auto rewrite = [](const InterceptorObject& self, py::handle sql, bool any_kind) {
      const std::string text(argument("sql", [&] { return extract_str(sql); }));
      // The engine's context is rebuilt for each call from the stored copy. The bypass flag is
      // handed on to the engine and not short-circuited here, so bypassed statements also pass
      // through the rewriter and can also fail.
      const dz::TenantContext context{self.context.tenant_id, self.context.column_name, self.context.bypass};
      const dz::InterceptionContext how{context};
      auto out = any_kind ? dz::render_tenant_statement(how, text) : dz::inject_tenant_predicate(how, text);
      // The result is checked before it is dereferenced; a refusal by the rewriter becomes a
      // RuntimeError and no dict is returned.
      if (!out) throw_python(PyExc_RuntimeError, "interception failed: " + out.error().display());
      return intercepted_to_py(*out);
    };
    cls.def(
        "intercept_query", [rewrite](const InterceptorObject& self, py::handle sql) { return rewrite(self, sql, true); },
        py::arg("sql"),
        signature_doc("intercept_query", "self, sql",
                      "Rewrite a statement of any kind for the tenant: a dict with sql and params.")
            .c_str());
    cls.def(
        "intercept_select",
        [rewrite](const InterceptorObject& self, py::handle sql) { return rewrite(self, sql, false); },
        py::arg("sql"), signature_doc("intercept_select", "self, sql", "Rewrite a SELECT statement for the tenant.").c_str());
    // Only the tenant id is shown, so interceptors that differ in column or bypass alone print the
    // same text.
    cls.def(
        "__repr__",
        [](const InterceptorObject& self) {
          std::string out = "QueryInterceptor(tenant_id=";
          core::append_debug_str(out, self.context.tenant_id);
          out += ")";
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
