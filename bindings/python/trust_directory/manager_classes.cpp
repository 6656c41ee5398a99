// Delegates and holds from Python: the two file-backed managers and the read-only
// record views they hand out. Each manager keeps one mutex, always waited for
// without the interpreter lock; records are copied out and wrapped after unlocking.
#include "trust_directory/manager_classes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/unicode_case.h"
#include "toolkit/binding.h"
#include "trust_directory/binding_common.h"
#include "trust_directory/dimension_convert.h"
#include "toolkit/sequence.h"
#include "trust_directory/delegates.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using namespace trust_dir_binding;

// Lets Python work with the engine's delegate and hold managers without sharing their memory. A
// factory loads a manager from a directory and wraps it with a mutex; the methods turn Python
// arguments into C++ values, then lock, call the engine, and report its failures as RuntimeError.
// Lookups and lists copy records under the lock and wrap the copies afterwards, so a record object
// in Python is a snapshot that later changes do not reach. Resolving a hold uses both managers and
// takes the delegate mutex before the hold mutex.
struct DelegationManagerObject {
  std::mutex mutex;
  td::DelegationManager manager;
  explicit DelegationManagerObject(td::DelegationManager m) : manager(std::move(m)) {}
};
// Python threads can share one wrapper, so the engine manager may be touched only while the mutex
// beside it is held.
struct HoldManagerObject {
  std::mutex mutex;
  td::HoldManager manager;
  // A std::mutex can be neither copied nor moved, so the wrapper is built in place around a
  // moved-in manager and cannot be relocated afterwards.
  explicit HoldManagerObject(td::HoldManager m) : manager(std::move(m)) {}
};
// Owns a full copy of a record, so it stays usable after the manager changes or is gone.
struct DelegateObject {
  td::Delegate value;
};
// Owns its copy too: a hold resolved after this object was made still shows its earlier status
// here.
struct HoldRecordObject {
  td::HoldRecord value;
};

// Slots for the Python classes, used by the get_or_create calls below. Code that wraps an object
// calls get() first, because pybind11 can cast only a type that is already registered.
ClassType delegation_manager_class{"DelegationManager"};
ClassType delegate_class{"Delegate"};
ClassType hold_manager_class{"HoldManager"};
ClassType hold_record_class{"HoldRecord"};

// Engine errors become RuntimeError, while bad argument values found in this file raise
// ValueError. When this is called under a lock, unwinding releases the mutex.
[[noreturn]] void raise(const td::TrustDirError& error) { throw_python(PyExc_RuntimeError, error.to_string()); }

// The conversion runs inside argument() so that a failure is reported together with the
// parameter's name.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// None becomes an empty optional, whereas an empty Python string stays a value that is present.
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_arg(name, value);
}

// Hours to whole seconds toward zero (NaN gives 0), added to now. Values beyond a
// few centuries are clamped so the sum stays within the clock's range.
std::optional<core::Timestamp> expiry_from_hours(py::handle hours) {
  // None means no expiry at all, which differs from 0 hours, where the expiry is the current time.
  if (hours.is_none()) return std::nullopt;
  const double h = argument("expiry_hours", [&] { return extract_f64(hours); });
  constexpr double kLimit = 7e9;
  // 1.5 hours give 5400 seconds, and 0.0001 hours give 0.36, cut to 0. Negative input is accepted:
  // -1 gives -3600 and so a time in the past.
  double seconds = std::trunc(h * 3600.0);
  // NaN has to go before the clamp: comparisons with it are false, so std::clamp would pass it
  // through, and converting NaN to an integer is undefined. Infinities need no such step, since
  // the clamp turns them into plus or minus 7e9.
  if (std::isnan(seconds)) seconds = 0;
  // 7e9 seconds are a little over 221 years, so 3 million hours (1.08e10 seconds) end up at the
  // limit.
  seconds = std::clamp(seconds, -kLimit, kLimit);
  return core::Timestamp::from_sys(core::Timestamp::now().to_sys() +
                                   std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Expects records already copied out of the manager, so it can run after unlocking. Object needs a
// value member that a Record can be assigned to, and type must be the slot of Object's own class,
// since get() is there to have that class in place before the casts.
template <class Object, class Record>
py::list wrap_records(const std::vector<Record>& records, ClassType& type) {
  (void)type.get();
  // Sized up front and filled by index, so an empty vector gives an empty list and not None.
  py::list out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto object = std::make_unique<Object>();
    object->value = records[i];
    // The cast takes over the unique_ptr, so from here the Python object owns the record copy.
    out[i] = py::cast(std::move(object));
  }
  return out;
}

// The engine lists hold pointers to records inside the manager. Call this while the manager's
// mutex is still held, because after unlocking another thread may change or drop what the pointers
// refer to. The pointers must not be null.
template <class T>
std::vector<T> copies(const std::vector<const T*>& pointers) {
  std::vector<T> out;
  out.reserve(pointers.size());
  for (const T* p : pointers) out.push_back(*p);
  return out;
}

// Wraps a single looked-up record; the class slot is consulted before the cast for the same reason
// as in wrap_records.
py::object make_delegate(td::Delegate value) {
  (void)delegate_class.get();
  return py::cast(std::make_unique<DelegateObject>(DelegateObject{std::move(value)}));
}

py::object make_hold(td::HoldRecord value) {
  (void)hold_record_class.get();
  return py::cast(std::make_unique<HoldRecordObject>(HoldRecordObject{std::move(value)}));
}

}  // namespace

py::handle delegation_manager_type(py::module_ module) {
  return delegation_manager_class.get_or_create([&] {
    py::class_<DelegationManagerObject> cls(
        module, "DelegationManager",
        signature_doc("DelegationManager", "", "Manages delegates with file-backed persistence.").c_str(),
        py::is_final());
    using M = DelegationManagerObject;
    cls.def_static(
        "load",
        [](py::handle trust_dir) {
          std::string dir = text_arg("trust_dir", trust_dir);
          // Holds a placeholder error until the block below assigns the real outcome. It is
          // declared outside the block so that it can be examined once the interpreter lock is
          // back.
          std::expected<td::DelegationManager, td::TrustDirError> loaded = std::unexpected(td::TrustDirError{});
          {
            // Loading works on the C++ string made above and touches no Python object, so other
            // Python threads can run meanwhile.
            py::gil_scoped_release unlocked;
            loaded = td::DelegationManager::load(dir);
          }
          // Raised here and not inside the block, because creating a Python exception needs the
          // interpreter lock.
          if (!loaded) raise(loaded.error());
          (void)delegation_manager_class.get();
          return py::cast(std::make_unique<M>(std::move(*loaded)));
        },
        py::arg("trust_dir"),
        signature_doc("load", "trust_dir", "Load every delegate record of the trust directory.").c_str());
    cls.def(
        "add_delegate",
        [](M& self, py::handle delegate_id, py::handle name, py::handle dimensions, py::handle expiry_hours,
           py::handle constraint_envelope_json) {
          // The record is completed before the mutex is taken. Converting arguments can run Python
          // code, and that should not hold up other users of the manager.
          td::Delegate record;
          record.delegate_id = text_arg("delegate_id", delegate_id);
          record.name = text_arg("name", name);
          record.dimensions = argument("dimensions", [&] { return extract_str_sequence(dimensions); });
          record.expiry = expiry_from_hours(expiry_hours);
          // Without this argument the record keeps its default constraint subset. Text that does
          // not read as an envelope raises ValueError before the manager is touched.
          if (auto json = optional_text_arg("constraint_envelope_json", constraint_envelope_json)) {
            auto envelope = core::record_from_json<td::ConstraintEnvelope>(*json);
            if (!envelope) throw_python(PyExc_ValueError, envelope.error().to_string());
            record.constraint_subset = std::move(*envelope);
          }
          record.created_at = core::Timestamp::now();
          // Copied now because the record is moved into the manager below, after which its fields
          // can no longer be relied on.
          std::string id = record.delegate_id;
          auto lock = lock_released(self.mutex);
          if (auto added = self.manager.add_delegate(std::move(record)); !added) raise(added.error());
          return id;
        },
        py::arg("delegate_id"), py::arg("name"), py::arg("dimensions"), py::arg("expiry_hours") = py::none(),
        py::arg("constraint_envelope_json") = py::none(),
        signature_doc("add_delegate",
                      "self, delegate_id, name, dimensions, expiry_hours=None, constraint_envelope_json=None",
                      "Add a root delegate; returns its identifier.")
            .c_str());
    cls.def(
        "sub_delegate",
        [](M& self, py::handle parent_id, py::handle delegate_id, py::handle name, py::handle dimensions,
           py::handle expiry_hours) {
          std::string parent = text_arg("parent_id", parent_id);
          td::Delegate record;
          record.delegate_id = text_arg("delegate_id", delegate_id);
          record.name = text_arg("name", name);
          record.dimensions = argument("dimensions", [&] { return extract_str_sequence(dimensions); });
          record.expiry = expiry_from_hours(expiry_hours);
          record.parent_id = parent;
          record.created_at = core::Timestamp::now();
          std::string id = record.delegate_id;
          // One lock covers both the lookup and the insertion, so no other thread can change the
          // parent between reading its depth and adding the child.
          auto lock = lock_released(self.mutex);
          const td::Delegate* found = self.manager.get(parent);
          if (found == nullptr) {
            // Unlocked by hand so that the mutex is already free while the Python error is made.
            lock.unlock();
            throw_python(PyExc_RuntimeError, "parent delegate '" + parent + "' not found");
          }
          // A child of a root at depth 0 gets 1, and its own child gets 2. The depth is read
          // before the insertion, which may alter the manager's storage and leave the found
          // pointer dangling.
          record.depth = found->depth + 1;
          if (auto added = self.manager.sub_delegate(parent, std::move(record)); !added) raise(added.error());
          return id;
        },
        py::arg("parent_id"), py::arg("delegate_id"), py::arg("name"), py::arg("dimensions"),
        py::arg("expiry_hours") = py::none(),
        signature_doc("sub_delegate", "self, parent_id, delegate_id, name, dimensions, expiry_hours=None",
                      "Add a delegate under an existing one; it may only narrow the parent's dimensions.")
            .c_str());
    cls.def(
        "revoke",
        [](M& self, py::handle delegate_id, py::handle reason) {
          std::string id = text_arg("delegate_id", delegate_id);
          std::string why = text_arg("reason", reason);
          std::vector<std::string> revoked;
          {
            auto lock = lock_released(self.mutex);
            auto result = self.manager.revoke(id, why);
            if (!result) raise(result.error());
            // Only plain strings leave the locked block; the Python list is built from them once
            // the mutex is free.
            revoked = std::move(*result);
          }
          return text_list_to_py(revoked);
        },
        py::arg("delegate_id"), py::arg("reason"),
        signature_doc("revoke", "self, delegate_id, reason",
                      "Revoke a delegate and its whole subtree; returns the identifiers revoked.")
            .c_str());
    cls.def(
        "get",
        [](M& self, py::handle delegate_id) -> py::object {
          std::string id = text_arg("delegate_id", delegate_id);
          // The optional carries the found or not found answer out of the locked block, so the
          // engine's pointer is not used after unlocking.
          std::optional<td::Delegate> copy;
          {
            auto lock = lock_released(self.mutex);
            if (const td::Delegate* found = self.manager.get(id)) copy = *found;
          }
          return copy ? make_delegate(std::move(*copy)) : py::none();
        },
        py::arg("delegate_id"), signature_doc("get", "self, delegate_id", "The delegate, or None.").c_str());
    cls.def(
        "list_active",
        [](M& self) {
          std::vector<td::Delegate> records;
          {
            auto lock = lock_released(self.mutex);
            records = copies(self.manager.list_active());
          }
          return wrap_records<DelegateObject>(records, delegate_class);
        },
        signature_doc("list_active", "self",
                      "Delegates whose stored status is active (expiry times are not compared).")
            .c_str());
    cls.def(
        "list_all",
        [](M& self) {
          std::vector<td::Delegate> records;
          {
            auto lock = lock_released(self.mutex);
            records = copies(self.manager.list_all());
          }
          return wrap_records<DelegateObject>(records, delegate_class);
        },
        signature_doc("list_all", "self", "All delegates.").c_str());
    return finish_class(cls, false);
  });
}

py::handle delegate_type(py::module_ module) {
  return delegate_class.get_or_create([&] {
    py::class_<DelegateObject> cls(module, "Delegate", signature_doc("Delegate", "", "A delegate record.").c_str(),
                                   py::is_final());
    using D = DelegateObject;
    // The getters read the object's own copy and take no mutex, as nothing here writes to that
    // copy once it is wrapped.
    cls.def_property_readonly("delegate_id", [](const D& s) { return s.value.delegate_id; }, "Delegate identifier.");
    cls.def_property_readonly("name", [](const D& s) { return s.value.name; }, "Display name.");
    // Builds a new list on each access, so editing the list in Python leaves the record as it was.
    cls.def_property_readonly(
        "dimensions", [](const D& s) { return text_list_to_py(s.value.dimensions); }, "Dimensions this delegate may decide on.");
    cls.def_property_readonly("depth", [](const D& s) { return s.value.depth; }, "Delegation depth (0 for a root).");
    cls.def_property_readonly(
        "status", [](const D& s) { return core::ascii_to_lower(td::delegate_status_name(s.value.status)); },
        "Stored status: \"active\", \"revoked\" or \"expired\".\n\n"
        "A delegate past its expiry still reads \"active\" here; it can neither parent nor resolve holds.");
    cls.def_property_readonly(
        "parent_id", [](const D& s) { return optional_py(s.value.parent_id); }, "Parent identifier, or None.");
    // The values are inserted without escaping, so the text is meant for reading and not for
    // parsing.
    cls.def("__repr__", [](const D& s) {
      return "Delegate(id='" + s.value.delegate_id + "', name='" + s.value.name + "', status='" +
             core::ascii_to_lower(td::delegate_status_name(s.value.status)) + "', depth=" + std::to_string(s.value.depth) +
             ")";
    });
    return finish_class(cls, false);
  });
}

py::handle hold_manager_type(py::module_ module) {
  return hold_manager_class.get_or_create([&] {
    py::class_<HoldManagerObject> cls(
        module, "HoldManager",
        signature_doc("HoldManager", "", "Manages hold records with file-backed persistence.").c_str(),
        py::is_final());
    using M = HoldManagerObject;
    cls.def_static(
        "load",
        [](py::handle trust_dir) {
          std::string dir = text_arg("trust_dir", trust_dir);
          // Follows the delegate loader: placeholder error, load without the interpreter lock,
          // then raise or wrap with the lock back.
          std::expected<td::HoldManager, td::TrustDirError> loaded = std::unexpected(td::TrustDirError{});
          {
            py::gil_scoped_release unlocked;
            loaded = td::HoldManager::load(dir);
          }
          if (!loaded) raise(loaded.error());
          (void)hold_manager_class.get();
          return py::cast(std::make_unique<M>(std::move(*loaded)));
        },
        py::arg("trust_dir"),
        signature_doc("load", "trust_dir", "Load every hold record of the trust directory.").c_str());
    cls.def(
        "create",
        [](M& self, py::handle action, py::handle dimension, py::handle reason, py::handle resource) {
          std::string a = text_arg("action", action);
          std::string d = text_arg("dimension", dimension);
          std::string r = text_arg("reason", reason);
          std::optional<std::string> res = optional_text_arg("resource", resource);
          // The engine's argument order is action, resource, reason, dimension, unlike the Python
          // order. All of them are text, so a swap of reason and dimension would still compile. An
          // error here is raised before the mutex is taken.
          auto record = td::new_hold(std::move(a), std::move(res), std::move(r), std::move(d));
          if (!record) raise(record.error());
          auto lock = lock_released(self.mutex);
          auto id = self.manager.create(std::move(*record));
          if (!id) raise(id.error());
          return *id;
        },
        py::arg("action"), py::arg("dimension"), py::arg("reason"), py::arg("resource") = py::none(),
        signature_doc("create", "self, action, dimension, reason, resource=None",
                      "Record a new pending hold; returns its identifier.")
            .c_str());
    cls.def(
        "resolve",
        [](M& self, py::handle hold_id, py::handle delegate_id, py::handle approved, py::handle reason,
           py::handle delegation_manager) {
          std::string hold = text_arg("hold_id", hold_id);
          std::string delegate = text_arg("delegate_id", delegate_id);
          const bool approve = argument("approved", [&] { return extract_bool(approved); });
          std::optional<std::string> why = optional_text_arg("reason", reason);
          // The parameter is optional in the signature only so that it can follow the optional
          // reason; leaving it out is answered with a ValueError.
          if (delegation_manager.is_none()) {
            throw_python(PyExc_ValueError, "delegation_manager is required to resolve holds");
          }
          // Checked before the cast so that a wrong type is reported against the argument's name;
          // the cast on its own would fail with pybind11's own error.
          argument("delegation_manager", [&] {
            check_instance(delegation_manager, delegation_manager_class.get(), "DelegationManager");
          });
          auto& delegates = delegation_manager.cast<DelegationManagerObject&>();
          // The delegate mutex comes first, then the hold mutex. This is the one method here that
          // takes both, and a fixed order keeps two threads from each holding the mutex the other
          // waits for. Both stay held through the call, so this delegate manager cannot be changed
          // by another thread midway.
          auto delegates_lock = lock_released(delegates.mutex);
          auto lock = lock_released(self.mutex);
          if (auto done = self.manager.resolve(hold, delegate, approve, why, delegates.manager); !done) {
            raise(done.error());
          }
        },
        py::arg("hold_id"), py::arg("delegate_id"), py::arg("approved"), py::arg("reason") = py::none(),
        py::arg("delegation_manager") = py::none(),
        signature_doc("resolve", "self, hold_id, delegate_id, approved, reason=None, delegation_manager=None",
                      "Approve or deny a pending hold on behalf of an active delegate.")
            .c_str());
    cls.def(
        "get",
        [](M& self, py::handle hold_id) -> py::object {
          std::string id = text_arg("hold_id", hold_id);
          std::optional<td::HoldRecord> copy;
          {
            auto lock = lock_released(self.mutex);
            if (const td::HoldRecord* found = self.manager.get(id)) copy = *found;
          }
          return copy ? make_hold(std::move(*copy)) : py::none();
        },
        py::arg("hold_id"), signature_doc("get", "self, hold_id", "The hold, or None.").c_str());
    cls.def(
        "list_pending",
        [](M& self) {
          std::vector<td::HoldRecord> records;
          {
            auto lock = lock_released(self.mutex);
            // The pointers are followed inside the locked block; what leaves it is a vector of
            // independent copies.
            records = copies(self.manager.list_pending());
          }
          return wrap_records<HoldRecordObject>(records, hold_record_class);
        },
        signature_doc("list_pending", "self", "Holds still pending.").c_str());
    cls.def(
        "list_all",
        [](M& self) {
          std::vector<td::HoldRecord> records;
          {
            auto lock = lock_released(self.mutex);
            records = copies(self.manager.list_all());
          }
          return wrap_records<HoldRecordObject>(records, hold_record_class);
        },
        signature_doc("list_all", "self", "All holds.").c_str());
    return finish_class(cls, false);
  });
}

py::handle hold_record_type(py::module_ module) {
  return hold_record_class.get_or_create([&] {
    py::class_<HoldRecordObject> cls(module, "HoldRecord", signature_doc("HoldRecord", "", "A hold record.").c_str(),
                                     py::is_final());
    using H = HoldRecordObject;
    cls.def_property_readonly("hold_id", [](const H& s) { return s.value.hold_id; }, "Hold identifier.");
    cls.def_property_readonly("action", [](const H& s) { return s.value.action; }, "The held action.");
    cls.def_property_readonly(
        "dimension", [](const H& s) { return s.value.dimension; }, "The constraint dimension that caused the hold.");
    cls.def_property_readonly("reason", [](const H& s) { return s.value.reason; }, "Why the action was held.");
    cls.def_property_readonly(
        "status", [](const H& s) { return core::ascii_to_lower(td::hold_status_name(s.value.status)); },
        "\"pending\", \"approved\" or \"denied\".");
    // An absent value in the record is handed out as None, here and in the two resolver properties
    // below.
    cls.def_property_readonly(
        "resource", [](const H& s) { return optional_py(s.value.resource); }, "Optional resource reference.");
    cls.def_property_readonly(
        "resolved_by", [](const H& s) { return optional_py(s.value.resolved_by); },
        "Identifier of the delegate who resolved it.");
    cls.def_property_readonly(
        "resolved_reason", [](const H& s) { return optional_py(s.value.resolved_reason); }, "The resolver's reason.");
    cls.def("__repr__", [](const H& s) {
      return "HoldRecord(id='" + s.value.hold_id + "', action='" + s.value.action + "', status='" +
             core::ascii_to_lower(td::hold_status_name(s.value.status)) + "')";
    });
    return finish_class(cls, false);
  });
}

}  // namespace rudivir::python
