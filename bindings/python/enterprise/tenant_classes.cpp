// Tenants, security classifications and the enterprise context from Python: value
// classes, and the tenant registry whose operations run on its own runtime with the
// interpreter lock released.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_area.h"
#include "async_bridge.h"
#include "core/debug_text.h"
#include "core/execution_context.h"
#include "enterprise/classification.h"
#include "enterprise/tenancy/tenant.h"

namespace rudivir::python::access_area {
namespace {

// Gives Python the value classes for tenants, classifications and the enterprise context, plus a
// tenant registry. Wrapper structs pair an engine value with a borrow flag, the define_ functions
// attach methods to a class, and the make_ functions turn an engine value back into a Python
// object through the class cell. The with_ methods leave the receiver alone: they copy its value,
// change the copy and wrap it in a new object. Registry operations instead run as coroutines on
// the object's own runtime through run_on_registry, which blocks until they finish. The functions
// at the end hand a cell, its documentation and a define_ function to area_class_type.
struct TenantStatusObject {
  ent::TenantStatus value;
  // Mutable because the bound methods take the wrapper by const reference and still have to record
  // a borrow on it.
  mutable BorrowFlag borrow;
};
struct ClassificationObject {
  ent::SecurityClassification value;
  mutable BorrowFlag borrow;
};
struct TenantInfoObject {
  ent::TenantInfo value;
  mutable BorrowFlag borrow;
};
struct TenantContextObject {
  ent::EnterpriseTenantContext value;
  mutable BorrowFlag borrow;
};
struct TenantRegistryObject {
  // Mutable so that bound methods, which receive a const wrapper, can run operations on a
  // non-const registry.
  mutable ent::TenantRegistry registry;  // a shared handle; its operations lock inside
  // Declared after the registry and therefore destroyed before it, so the registry handle still
  // exists while the runtime is being torn down.
  GuardedRuntime runtime;
  mutable BorrowFlag borrow;
};
// The execution context of the workflow engine extended with the enterprise fields.
struct EnterpriseContextValue {
  core::ExecutionContext execution;
  // Empty until with_tenant supplies a context. Python then reads None, which tells "no tenant"
  // apart from a tenant with an odd identifier.
  std::optional<ent::EnterpriseTenantContext> tenant;
  std::optional<ent::User> user;
  // A new context starts at Internal, level 2, and stays there until with_classification replaces
  // it.
  ent::SecurityClassification classification = ent::SecurityClassification::Internal;
};
struct EnterpriseContextObject {
  EnterpriseContextValue value;
  mutable BorrowFlag borrow;
};

// One cell for each exposed class, carrying its Python name. They sit at namespace scope, which
// lets the equality lambda below keep a reference to a cell after define_variant_equality has
// returned.
ClassType tenant_status_class{"TenantStatus"};
ClassType tenant_info_class{"TenantInfo"};
ClassType tenant_context_class{"EnterpriseTenantContext"};
ClassType tenant_registry_class{"TenantRegistry"};
ClassType classification_class{"SecurityClassification"};
ClassType enterprise_context_class{"EnterpriseContext"};

// Py_NotImplemented is a shared singleton that this code does not own, so the result takes a new
// reference. Stealing one would lower the singleton's count each time a comparison is declined.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// == by variant against the same class, NotImplemented otherwise; != negates ==
// through the comparison protocol; no ordering and no hash.
template <typename Object>
void define_variant_equality(py::class_<Object>& cls, ClassType& cell) {
  // Declining with NotImplemented, not False, lets Python try the other operand and then fall back
  // to identity. So TenantStatus.active() == 1 evaluates to False without raising.
  cls.def("__eq__", [&cell](const Object& self, py::handle other) -> py::object {
    SharedBorrow borrow(self.borrow);
    // Must come before the cast below, which would throw for a foreign object and turn a harmless
    // comparison into an exception.
    if (!py::isinstance(other, cell.get())) return not_implemented();
    const Object& rhs = other.cast<const Object&>();
    // Both operands are borrowed for the comparison. When an object is compared with itself, the
    // two shared borrows land on the same flag, so an exclusive borrow would not do here.
    SharedBorrow other_borrow(rhs.borrow);
    return py::bool_(self.value == rhs.value);
  });
  // Asks Python for == instead of comparing the values again, so the two operators cannot drift
  // apart and a foreign operand gives True. PyObject_RichCompareBool treats identical objects as
  // equal without calling __eq__, hence x != x is False.
  cls.def("__ne__", [](py::handle self, py::handle other) -> py::object {
    int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
    // A result of -1 means that a Python exception is pending. It has to be rethrown here, since
    // -1 is not 0 and the line below would otherwise return False with the error still set.
    if (equal < 0) throw_current();
    return py::bool_(equal == 0);
  });
  // With None in this slot hash() raises TypeError, so these objects cannot serve as dict keys or
  // set members. Code that needs a key can use the text from str().
  cls.attr("__hash__") = py::none();
}

// Callers should compare the results with == and not with "is": equality comes from the wrapped
// variant and says nothing about object identity.
py::object make_status(ent::TenantStatus status) {
  return make_instance<TenantStatusObject>(tenant_status_class, status);
}
py::object make_classification(ent::SecurityClassification c) {
  return make_instance<ClassificationObject>(classification_class, c);
}
// Takes the info by value and moves it into the wrapper, so a with_ method can hand over its
// edited copy without paying for a second one.
py::object make_tenant_info(ent::TenantInfo info) {
  return make_instance<TenantInfoObject>(tenant_info_class, std::move(info));
}
py::object make_tenant_context(ent::EnterpriseTenantContext context) {
  return make_instance<TenantContextObject>(tenant_context_class, std::move(context));
}
py::object make_enterprise_context(EnterpriseContextValue value) {
  return make_instance<EnterpriseContextObject>(enterprise_context_class, std::move(value));
}

// Checks that an argument is an instance of the cell's class and returns the C++ wrapper inside
// it. The reference points into the Python object, so it is good for as long as the caller's
// handle keeps that object alive. No borrow is taken here; the caller must take one on the result
// before reading value.
template <typename Object>
const Object& instance_argument(const char* name, py::handle object, ClassType& cell) {
  // The return type is spelled out because a deduced one would drop the reference, and the caller
  // would no longer be looking at the object's own value and borrow flag.
  return argument(name, [&]() -> const Object& {
    check_instance(object, cell.get(), cell.name());
    return object.cast<const Object&>();
  });
}

void define_tenant_status(py::class_<TenantStatusObject>& cls) {
  // The static factories stand in for a constructor, as no __init__ is defined for this class. The
  // documentation string is a temporary that lives to the end of the statement, which is enough
  // because pybind11 copies the text while defining the function.
  cls.def_static("active", [] { return make_status(ent::TenantStatus::Active); },
                 signature_doc("active", "", "Creates an active tenant status.").c_str());
  cls.def_static("suspended", [] { return make_status(ent::TenantStatus::Suspended); },
                 signature_doc("suspended", "", "Creates a suspended tenant status.").c_str());
  cls.def_static("pending_deletion", [] { return make_status(ent::TenantStatus::PendingDeletion); },
                 signature_doc("pending_deletion", "", "Creates a pending deletion tenant status.").c_str());
  cls.def("__repr__", [](const TenantStatusObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("TenantStatus." + std::string(ent::tenant_status_name(self.value)));
  });
  cls.def("__str__", [](const TenantStatusObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(ent::tenant_status_name(self.value));
  });
  define_variant_equality(cls, tenant_status_class);
}

void define_classification(py::class_<ClassificationObject>& cls) {
  using C = ent::SecurityClassification;
  cls.def_static("public", [] { return make_classification(C::Public); },
                 signature_doc("public", "", "Public classification (level 1).").c_str());
  cls.def_static("internal", [] { return make_classification(C::Internal); },
                 signature_doc("internal", "", "Internal classification (level 2).").c_str());
  cls.def_static("confidential", [] { return make_classification(C::Confidential); },
                 signature_doc("confidential", "", "Confidential classification (level 3).").c_str());
  cls.def_static("restricted", [] { return make_classification(C::Restricted); },
                 signature_doc("restricted", "", "Restricted classification (level 4).").c_str());
  // The class has no ordering operators, so this number is what Python code compares to rank two
  // classifications: confidential gives 3 and internal gives 2, so the first is the stricter.
  cls.def_property_readonly(
      "level",
      [](const ClassificationObject& self) {
        SharedBorrow borrow(self.borrow);
        // Exposes the enumerator's own number, so the values in the engine's enum are part of the
        // Python interface. Renumbering them there would change what level returns and contradict
        // the documented range of 1 to 4.
        return static_cast<int>(self.value);
      },
      "The numeric level (1=public, 2=internal, 3=confidential, 4=restricted).");
  cls.def_property_readonly(
      "level_name",
      [](const ClassificationObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(ent::security_classification_name(self.value));
      },
      "The lowercase classification name (\"public\", \"internal\", \"confidential\" or \"restricted\").");
  // The confidential level prints as SecurityClassification.confidential here, while str() gives
  // the bare word confidential.
  cls.def("__repr__", [](const ClassificationObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("SecurityClassification." + std::string(ent::security_classification_name(self.value)));
  });
  cls.def("__str__", [](const ClassificationObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(ent::security_classification_name(self.value));
  });
  define_variant_equality(cls, classification_class);
}

void define_tenant_info(py::class_<TenantInfoObject>& cls) {
  // Both arguments arrive as plain handles and are converted by hand, tenant_id first. If both are
  // unsuitable, the exception is therefore about tenant_id.
  cls.def(py::init([](py::handle tenant_id, py::handle name) {
            std::string id = text_argument("tenant_id", tenant_id);
            std::string display = text_argument("name", name);
            // Plan, status and metadata are not constructor parameters. They begin as
            // TenantInfo::create leaves them and change through the with_ methods.
            return std::make_unique<TenantInfoObject>(ent::TenantInfo::create(std::move(id), std::move(display)));
          }),
          py::arg("tenant_id"), py::arg("name"), signature_doc("__init__", "self, tenant_id, name").c_str());
  // Registers a read-only text property from a reader function. The reader is captured by value
  // because the property outlives this function; cls may be captured by reference because it is
  // used during definition alone.
  auto text_property = [&cls](const char* name, auto read, const char* doc) {
    cls.def_property_readonly(
        name,
        [read](const TenantInfoObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(read(self.value));
        },
        doc);
  };
  // The reader names a reference as its return type so that the stored string is not copied before
  // the Python string is built from it.
  text_property("tenant_id", [](const ent::TenantInfo& t) -> const std::string& { return t.tenant_id; },
                "The tenant ID.");
  text_property("name", [](const ent::TenantInfo& t) -> const std::string& { return t.name; },
                "The tenant display name.");
  cls.def_property_readonly(
      "plan",
      [](const TenantInfoObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        // Tests the optional and not the text, so a plan that holds an empty string reads back as
        // an empty string and not as None.
        if (!self.value.plan) return py::none();
        return to_py_str(*self.value.plan);
      },
      "The subscription plan (None if not set).");
  cls.def_property_readonly(
      "status",
      [](const TenantInfoObject& self) {
        SharedBorrow borrow(self.borrow);
        return make_status(self.value.status);
      },
      "The tenant status.");
  cls.def_property_readonly(
      "metadata",
      [](const TenantInfoObject& self) {
        SharedBorrow borrow(self.borrow);
        // Converts the stored map on access. Editing the returned dict does not reach the tenant;
        // with_metadata is the way to add an entry.
        return json_object_to_py_dict(self.value.metadata);
      },
      "The metadata as a dict.");
  cls.def(
      "with_status",
      [](const TenantInfoObject& self, py::handle status) {
        SharedBorrow borrow(self.borrow);
        const auto& s = instance_argument<TenantStatusObject>("status", status, tenant_status_class);
        // The argument gets its own borrow, separate from the one on self, because its value is
        // read from a different Python object.
        SharedBorrow status_borrow(s.borrow);
        ent::TenantInfo copy = self.value;
        copy.status = s.value;
        return make_tenant_info(std::move(copy));
      },
      py::arg("status"), signature_doc("with_status", "$self, status", "Set the tenant status.").c_str());
  cls.def(
      "with_plan",
      [](const TenantInfoObject& self, py::handle plan) {
        SharedBorrow borrow(self.borrow);
        ent::TenantInfo copy = self.value;
        // None does not clear the plan here: the conversion that maps None to an empty optional is
        // optional_text, and this method does not use it. If the conversion throws, just the local
        // copy is lost.
        copy.plan = text_argument("plan", plan);
        return make_tenant_info(std::move(copy));
      },
      py::arg("plan"), signature_doc("with_plan", "$self, plan", "Set the subscription plan.").c_str());
  cls.def(
      "with_metadata",
      [](const TenantInfoObject& self, py::handle key, py::handle value) {
        SharedBorrow borrow(self.borrow);
        std::string k = text_argument("key", key);
        // Key and value are both converted before the tenant is copied, so an unsuitable argument
        // raises before that work is done.
        core::Value v = argument("value", [&] { return py_any_to_json_value(value); });
        ent::TenantInfo copy = self.value;
        copy.metadata.insert(k, std::move(v));
        return make_tenant_info(std::move(copy));
      },
      py::arg("key"), py::arg("value"),
      signature_doc("with_metadata", "$self, key, value", "Add metadata to the tenant.").c_str());
  cls.def("__repr__", [](const TenantInfoObject& self) {
    SharedBorrow borrow(self.borrow);
    // Shows the identifier, the name and the status. Plan and metadata are left out, so two
    // tenants that differ in those alone print the same.
    std::string out = "TenantInfo(";
    core::append_debug_str(out, self.value.tenant_id);
    out += ", ";
    core::append_debug_str(out, self.value.name);
    out += ", status=" + std::string(ent::tenant_status_name(self.value.status)) + ")";
    return to_py_str(out);
  });
}

// Maps Python's None to an empty optional and sends other values to text_argument. An empty string
// is not None, so it takes the second route and is not confused with a missing value.
std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

void define_tenant_context(py::class_<TenantContextObject>& cls) {
  cls.def(py::init([](py::handle tenant_id, py::handle name, py::handle bypass, py::handle bypass_reason) {
            // The four arguments are converted in the order of the signature and before the
            // context is built, so a failure in one of them leaves no half-made object behind.
            std::string id = text_argument("tenant_id", tenant_id);
            std::optional<std::string> display = optional_text("name", name);
            bool is_bypass = argument("bypass", [&] { return extract_bool(bypass); });
            std::optional<std::string> reason = optional_text("bypass_reason", bypass_reason);
            // The bypass flag and its reason are passed on side by side without being compared, so
            // Python may give a reason even when bypass is False.
            return std::make_unique<TenantContextObject>(
                ent::EnterpriseTenantContext(std::move(id), std::move(display), is_bypass, std::move(reason)));
          }),
          py::arg("tenant_id"), py::arg("name") = py::none(), py::arg("bypass") = py::bool_(false),
          py::arg("bypass_reason") = py::none(),
          signature_doc("__init__", "self, tenant_id, name=None, bypass=False, bypass_reason=None").c_str());
  cls.def_property_readonly(
      "tenant_id",
      [](const TenantContextObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.tenant_id());
      },
      "The tenant identifier.");
  auto optional_property = [&cls](const char* name, auto read, const char* doc) {
    cls.def_property_readonly(
        name,
        [read](const TenantContextObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          // Bound as a reference into the context, so the borrow taken above has to last until the
          // text has been turned into a Python string.
          const std::optional<std::string>& text = read(self.value);
          if (!text) return py::none();
          return to_py_str(*text);
        },
        doc);
  };
  optional_property(
      "name", [](const ent::EnterpriseTenantContext& c) -> const std::optional<std::string>& { return c.name(); },
      "The tenant display name.");
  optional_property(
      "bypass_reason",
      [](const ent::EnterpriseTenantContext& c) -> const std::optional<std::string>& { return c.bypass_reason(); },
      "The bypass reason (if in bypass mode).");
  cls.def(
      "with_metadata",
      [](const TenantContextObject& self, py::handle key, py::handle value) {
        SharedBorrow borrow(self.borrow);
        std::string k = text_argument("key", key);
        core::Value v = argument("value", [&] { return py_any_to_json_value(value); });
        ent::EnterpriseTenantContext copy = self.value;
        // The engine's with_metadata is called on the moved local copy. Calling it on self.value
        // would change the object that Python still holds.
        return make_tenant_context(std::move(copy).with_metadata(k, std::move(v)));
      },
      py::arg("key"), py::arg("value"),
      signature_doc("with_metadata", "$self, key, value", "Add metadata to the tenant context.").c_str());
  cls.def(
      "is_bypass",
      [](const TenantContextObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.is_bypass();
      },
      signature_doc("is_bypass", "$self", "Whether tenant isolation is bypassed.").c_str());
  cls.def("__repr__", [](const TenantContextObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "EnterpriseTenantContext(";
    core::append_debug_str(out, self.value.tenant_id());
    // The flag prints as lowercase true or false, so the text is not a valid Python expression.
    // Name and reason are left out.
    out += std::string(", bypass=") + (self.value.is_bypass() ? "true" : "false") + ")";
    return to_py_str(out);
  });
}

// The registry operation's result, or RuntimeError when the runtime could not run it.
template <typename T>
T run_on_registry(const TenantRegistryObject& self, boost::asio::awaitable<T> work) {
  // Blocks the calling thread until the coroutine is done. Failures come in two layers: out is
  // empty when the runtime could not run the work, whereas an error of the registry itself is part
  // of T. For register_tenant and deactivate the caller still has to check that inner result.
  auto out = python::block_on(self.runtime.get(), std::move(work));
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return std::move(*out);
}

void define_tenant_registry(py::class_<TenantRegistryObject>& cls) {
  cls.def(py::init([] {
            // Held in an optional so that creation can stay inside the try block while the
            // finished runtime remains in scope for the wrapper built after it.
            std::optional<GuardedRuntime> runtime;
            try {
              runtime.emplace(GuardedRuntime::create("rudivir-tenants"));
            } catch (const std::exception& e) {
              throw_python(PyExc_RuntimeError, std::string("the asynchronous runtime could not be created: ") + e.what());
            }
            // The runtime belongs to this one object, so constructing a registry is much heavier
            // than constructing a tenant value. Keep one and reuse it instead of making one per
            // call.
            return std::make_unique<TenantRegistryObject>(ent::TenantRegistry(), std::move(*runtime));
          }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "register",
      [](const TenantRegistryObject& self, py::handle tenant_info) {
        // A shared borrow is enough even for operations that change the registry, because the
        // locking happens inside it. Several Python threads can thus be in registry calls on the
        // same object while the interpreter lock is released.
        SharedBorrow borrow(self.borrow);
        const auto& info = instance_argument<TenantInfoObject>("tenant_info", tenant_info, tenant_info_class);
        // The lambda limits the borrow on the argument to the copy. The TenantInfo is free again
        // before the blocking call, and the runtime works on data that no Python object shares.
        ent::TenantInfo copy = [&] {
          SharedBorrow info_borrow(info.borrow);
          return info.value;
        }();
        auto registered = run_on_registry(self, self.registry.register_tenant(std::move(copy)));
        // The runtime's own failure has already been raised by run_on_registry. What is left here
        // is a refusal by the registry, such as an identifier that is already registered.
        if (!registered) throw_python(PyExc_RuntimeError, "tenant registration failed: " + registered.error().message());
      },
      py::arg("tenant_info"),
      signature_doc("register", "$self, tenant_info",
                    "Register a new tenant.\n\nRaises RuntimeError if a tenant with the same ID already exists.")
          .c_str());
  cls.def(
      "is_active",
      [](const TenantRegistryObject& self, py::handle tenant_id) {
        SharedBorrow borrow(self.borrow);
        // The text is copied into a C++ string while the interpreter lock is still held, because
        // the registry work that follows runs without it.
        std::string id = text_argument("tenant_id", tenant_id);
        return run_on_registry(self, self.registry.is_active(std::move(id)));
      },
      py::arg("tenant_id"), signature_doc("is_active", "$self, tenant_id", "Check if a tenant is active.").c_str());
  cls.def(
      "deactivate",
      [](const TenantRegistryObject& self, py::handle tenant_id) {
        SharedBorrow borrow(self.borrow);
        std::string id = text_argument("tenant_id", tenant_id);
        auto removed = run_on_registry(self, self.registry.deactivate(std::move(id)));
        if (!removed) throw_python(PyExc_RuntimeError, "tenant deactivation failed: " + removed.error().message());
        // True is the one normal result. A removal that fails raises above, so callers do not need
        // to test for False.
        return true;
      },
      py::arg("tenant_id"),
      signature_doc("deactivate", "$self, tenant_id",
                    "Deactivate (remove) a tenant. Returns True if removed, raises on error.")
          .c_str());
  cls.def(
      "get",
      [](const TenantRegistryObject& self, py::handle tenant_id) -> py::object {
        SharedBorrow borrow(self.borrow);
        std::string id = text_argument("tenant_id", tenant_id);
        std::optional<ent::TenantInfo> found = run_on_registry(self, self.registry.get(std::move(id)));
        // Absence is an ordinary answer and becomes None. An exception from this method means that
        // the argument or the runtime failed.
        if (!found) return py::none();
        // The object wraps the value the registry returned. Calling with_status or with_plan on it
        // later makes another TenantInfo and does not update the registry's entry.
        return make_tenant_info(std::move(*found));
      },
      py::arg("tenant_id"),
      signature_doc("get", "$self, tenant_id", "Look up a tenant by ID. Returns None if not found.").c_str());
  cls.def(
      "list_all",
      [](const TenantRegistryObject& self) {
        SharedBorrow borrow(self.borrow);
        // Fetches the identifiers first and then looks them up one at a time, so three tenants
        // cost four blocking calls. The list is not one consistent picture: a tenant registered
        // after this line is missing, and one changed in between appears in its newer state.
        std::vector<std::string> ids = run_on_registry(self, self.registry.list_all());
        py::list out;
        for (std::string& id : ids) {
          // A tenant removed since the snapshot is skipped.
          std::optional<ent::TenantInfo> found = run_on_registry(self, self.registry.get(std::move(id)));
          if (found) out.append(make_tenant_info(std::move(*found)));
        }
        return out;
      },
      signature_doc("list_all", "$self", "List all registered tenants.").c_str());
  cls.def(
      "count",
      [](const TenantRegistryObject& self) {
        SharedBorrow borrow(self.borrow);
        // The number describes one moment. Another thread may register or remove a tenant before
        // the caller uses it, so it should not decide whether a later call will succeed.
        return run_on_registry(self, self.registry.count());
      },
      signature_doc("count", "$self", "The number of registered tenants.").c_str());
  // Fixed text that takes no borrow and makes no registry call, so printing the object does not
  // block on the runtime.
  cls.def("__repr__", [](const TenantRegistryObject&) { return to_py_str("TenantRegistry()"); });
}

void define_enterprise_context(py::class_<EnterpriseContextObject>& cls) {
  cls.def(py::init([] {
            auto object = std::make_unique<EnterpriseContextObject>();
            // Both identifiers are fixed text, so contexts constructed from Python share the same
            // pair, and the with_ methods carry it along in their copies.
            object->value.execution.run_id = "ctx";
            object->value.execution.node_id = "ctx";
            return object;
          }),
          signature_doc("__init__", "self").c_str());
  cls.def_property_readonly(
      "tenant",
      [](const EnterpriseContextObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        if (!self.value.tenant) return py::none();
        // Passes the tenant by value, which copies it. The returned object keeps working on its
        // own after the context is gone.
        return make_tenant_context(*self.value.tenant);
      },
      "The tenant context (None if not set).");
  cls.def_property_readonly(
      "user",
      [](const EnterpriseContextObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        if (!self.value.user) return py::none();
        return make_user_object(*self.value.user);
      },
      "The RBAC user (None if not set).");
  cls.def_property_readonly(
      "classification",
      [](const EnterpriseContextObject& self) {
        SharedBorrow borrow(self.borrow);
        return make_classification(self.value.classification);
      },
      "The security classification.");
  cls.def(
      "with_tenant",
      [](const EnterpriseContextObject& self, py::handle tenant) {
        SharedBorrow borrow(self.borrow);
        const auto& t = instance_argument<TenantContextObject>("tenant", tenant, tenant_context_class);
        SharedBorrow tenant_borrow(t.borrow);
        // Copies the whole value and not just the field being set, so a chain keeps its earlier
        // steps: with_tenant followed by with_classification still has the tenant. A tenant set
        // before is replaced, not merged.
        EnterpriseContextValue copy = self.value;
        copy.tenant = t.value;
        return make_enterprise_context(std::move(copy));
      },
      py::arg("tenant"), signature_doc("with_tenant", "$self, tenant", "Set the tenant context.").c_str());
  cls.def(
      "with_user",
      [](const EnterpriseContextObject& self, py::handle user) {
        SharedBorrow borrow(self.borrow);
        // Copies the user out under a borrow that ends with the lambda, so the argument is already
        // free when the new context is built.
        ent::User u = argument("user", [&] {
          const UserObject& object = user_instance(user);
          SharedBorrow user_borrow(object.borrow);
          return object.value;
        });
        EnterpriseContextValue copy = self.value;
        copy.user = std::move(u);
        return make_enterprise_context(std::move(copy));
      },
      py::arg("user"), signature_doc("with_user", "$self, user", "Set the RBAC user.").c_str());
  cls.def(
      "with_classification",
      [](const EnterpriseContextObject& self, py::handle classification) {
        SharedBorrow borrow(self.borrow);
        const auto& c =
            instance_argument<ClassificationObject>("classification", classification, classification_class);
        SharedBorrow c_borrow(c.borrow);
        EnterpriseContextValue copy = self.value;
        // The new level replaces the old one whatever their order, so a context can move from
        // restricted (4) to public (1) as well as upwards.
        copy.classification = c.value;
        return make_enterprise_context(std::move(copy));
      },
      py::arg("classification"),
      signature_doc("with_classification", "$self, classification", "Set the security classification.").c_str());
  cls.def("__repr__", [](const EnterpriseContextObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "EnterpriseContext(tenant=";
    // The conversion to string_view gives both branches one type, as the other branch is a
    // literal. The user and the execution identifiers do not appear in the text.
    core::append_debug_str(out, self.value.tenant ? std::string_view(self.value.tenant->tenant_id()) : "None");
    out += ", classification=" + std::string(ent::security_classification_name(self.value.classification)) + ")";
    return to_py_str(out);
  });
}

}  // namespace

// The closing false accompanies the two classes that define no __init__, this one and the
// classification. The four classes that have a constructor omit the argument.
py::handle tenant_status_type(py::module_ module) {
  return area_class_type<TenantStatusObject>(tenant_status_class, module,
                                             "Tenant operational status.\n\n"
                                             "Three variants: active, suspended, pending_deletion.\n\n"
                                             "Example:\n"
                                             "    TenantStatus.active()\n"
                                             "    TenantStatus.suspended()\n"
                                             "    TenantStatus.pending_deletion()",
                                             define_tenant_status, false);
}

// Returns a py::handle, which holds no reference of its own. A caller that wants to keep the class
// has to take one.
py::handle security_classification_type(py::module_ module) {
  return area_class_type<ClassificationObject>(
      classification_class, module,
      "Security classification level for data and operations.\n\n"
      "Four levels: public (1), internal (2), confidential (3), restricted (4).\n\n"
      "Example:\n"
      "    c = SecurityClassification.confidential()\n"
      "    assert c.level == 3\n"
      "    assert str(c) == \"confidential\"",
      define_classification, false);
}

// The example reassigns info at each step because the with_ methods return a new object; a call
// whose result is dropped has no effect.
py::handle tenant_info_type(py::module_ module) {
  return area_class_type<TenantInfoObject>(
      tenant_info_class, module,
      signature_doc("TenantInfo", "tenant_id, name",
                    "Tenant metadata.\n\n"
                    "Args:\n"
                    "    tenant_id: Unique tenant identifier.\n"
                    "    name: Display name for the tenant.\n\n"
                    "Example:\n"
                    "    info = TenantInfo(\"t1\", \"Acme Corp\")\n"
                    "    info = info.with_status(TenantStatus.active())\n"
                    "    info = info.with_plan(\"enterprise\")\n"
                    "    info = info.with_metadata(\"region\", \"us-east\")"),
      define_tenant_info);
}

// The name and metadata travel with the context. Metadata has no constructor parameter and is
// added through with_metadata after construction.
py::handle tenant_context_type(py::module_ module) {
  return area_class_type<TenantContextObject>(
      tenant_context_class, module,
      signature_doc("EnterpriseTenantContext", "tenant_id, name=None, bypass=False, bypass_reason=None",
                    "Enterprise tenant context for multi-tenancy.\n\n"
                    "This is the enterprise-level tenant context, distinct from the database\n"
                    "framework's TenantContext which includes SQL column mapping. It provides\n"
                    "tenant identity, optional name, metadata and bypass mode for admin operations.\n\n"
                    "Args:\n"
                    "    tenant_id: The tenant identifier.\n"
                    "    name: Optional display name.\n"
                    "    bypass: Whether to bypass tenant isolation (default: False).\n"
                    "    bypass_reason: Reason for bypass (for audit trail).\n\n"
                    "Example:\n"
                    "    ctx = EnterpriseTenantContext(\"acme-001\")\n"
                    "    ctx = EnterpriseTenantContext(\"acme-001\", name=\"Acme Corp\")\n"
                    "    admin = EnterpriseTenantContext(\"admin\", bypass=True, bypass_reason=\"migration\")"),
      define_tenant_context);
}

// Depends on the TenantInfo class as well: register checks its argument against that cell, and get
// and list_all build their results through it.
py::handle tenant_registry_type(py::module_ module) {
  return area_class_type<TenantRegistryObject>(
      tenant_registry_class, module,
      signature_doc("TenantRegistry", "",
                    "In-memory tenant registry.\n\n"
                    "A thread-safe registry for tenant metadata and status, backed by the engine\n"
                    "registry behind a reader-writer lock.\n\n"
                    "Example:\n"
                    "    registry = TenantRegistry()\n"
                    "    registry.register(TenantInfo(\"t1\", \"Acme\"))\n"
                    "    tenant = registry.get(\"t1\")\n"
                    "    assert tenant.name == \"Acme\"\n"
                    "    all_tenants = registry.list_all()"),
      define_tenant_registry);
}

// Draws on three other classes: with_tenant and with_classification check against cells in this
// namespace, and with_user goes through user_instance.
py::handle enterprise_context_type(py::module_ module) {
  return area_class_type<EnterpriseContextObject>(
      enterprise_context_class, module,
      signature_doc("EnterpriseContext", "",
                    "Aggregate enterprise context combining tenant, actor, user, and classification.\n\n"
                    "Wraps the engine enterprise context, which extends ExecutionContext with\n"
                    "enterprise-specific fields.\n\n"
                    "Example:\n"
                    "    ctx = EnterpriseContext()\n"
                    "    ctx = ctx.with_tenant(EnterpriseTenantContext(\"t1\"))\n"
                    "    ctx = ctx.with_classification(SecurityClassification.confidential())\n"
                    "    ctx = ctx.with_user(User(\"alice\").with_role(\"admin\"))"),
      define_enterprise_context);
}

}  // namespace rudivir::python::access_area
