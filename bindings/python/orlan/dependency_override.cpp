// Replacing dependables of extractor handlers: the Orlan methods that read and change the
// application's override map, and the context manager `override` returns. The map is shared
// with every extractor handler, which reads it per request, so a change reaches handlers
// already registered and a running server at its next request. These work before and after
// start(): the map belongs to the object, not to the platform.
#include "dependency_override.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "orlan_access.h"
#include "toolkit/binding.h"
#include "toolkit/borrow.h"
#include "toolkit/module_add.h"

namespace rudivir::python {

namespace {

constexpr std::string_view kTarget = "_rudivir::orlan";

// Each slot operation takes the map's lock alone; what it displaces is released after the
// lock is let go, so a finaliser that runs then can use the map itself.
PyRef put(DependencyOverrides& cell, std::uint64_t key, PyRef value) {
  std::lock_guard lock(cell.mu);
  // Finds the slot or adds one with an empty reference, so the exchange below serves both cases
  // and an empty result tells the caller that the key had no override.
  auto [it, inserted] = cell.map.try_emplace(key);
  PyRef displaced = std::exchange(it->second, std::move(value));
  return displaced;
}

PyRef take(DependencyOverrides& cell, std::uint64_t key) {
  std::lock_guard lock(cell.mu);
  auto it = cell.map.find(key);
  if (it == cell.map.end()) return {};
  // Moved out before the erase, so that erasing destroys only an empty reference and the
  // replacement itself is released by the caller, after the lock. An absent key gives an empty
  // result.
  PyRef removed = std::move(it->second);
  cell.map.erase(it);
  return removed;
}

// The state of one with-block. `fake` is set from construction until enter() takes it, and `prior`
// holds what enter() displaced until exit() takes it. `cell` shares ownership of the map, so the
// map outlasts the application object if need be, and `real` is kept so that both ends compute the
// same key. The two mutexes and the map's own are never held together.
struct OverrideObject {
  std::shared_ptr<DependencyOverrides> cell;
  PyRef real;
  std::mutex fake_mu;
  std::optional<PyRef> fake;
  std::mutex prior_mu;
  std::optional<PyRef> prior;
  BorrowFlag borrow;
};

ClassType override_class{"_OrlanOverride"};

// Puts the replacement in the map and remembers what it displaced. If the slot held A and this
// object carries B, the slot now holds B and `prior` holds A, which exit() puts back; if the slot
// was empty, `prior` stays empty and exit() erases the slot.
OverrideObject& enter(OverrideObject& self) {
  SharedBorrow borrow(self.borrow);
  std::optional<PyRef> fake;
  {
    std::lock_guard lock(self.fake_mu);
    // Taking the replacement out is what makes the object single-use: a second entry, even after
    // an exit, finds nothing here and raises before the map is touched.
    fake.swap(self.fake);
  }
  if (!fake) {
    throw_python(PyExc_RuntimeError,
                 "orlan.override(...) context manager already entered; construct a fresh override() per with-block.");
  }
  const std::uint64_t key = dependency_key(self.real.get());
  std::optional<PyRef> prior;
  // An empty reference from put() means that the slot was new, and `prior` then stays without a
  // value.
  if (PyRef displaced = put(*self.cell, key, std::move(*fake))) prior.emplace(std::move(displaced));
  {
    std::lock_guard lock(self.prior_mu);
    // Hands the displaced override to the object, where exit() looks for it.
    self.prior.swap(prior);
  }
  // `prior` now holds what the slot held before, released here outside every lock.
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.override.enter", {"dep_key", key});
  return self;
}

// Restores the slot without comparing its content, so a replacement set for the same dependable
// inside the block is displaced as well. Nested blocks unwind in turn: the inner exit puts back
// the outer block's replacement, and the outer exit what stood before it.
bool exit(OverrideObject& self) {
  SharedBorrow borrow(self.borrow);
  std::optional<PyRef> prior;
  {
    std::lock_guard lock(self.prior_mu);
    prior.swap(self.prior);
  }
  const std::uint64_t key = dependency_key(self.real.get());
  // Keeps the displaced replacement alive until the function ends, past the map's lock, which
  // put() and take() release before they return.
  PyRef released = prior ? put(*self.cell, key, std::move(*prior)) : take(*self.cell, key);
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.override.exit", {"dep_key", key});
  // False tells Python not to swallow an exception raised in the with-block.
  return false;
}

py::handle override_type_of(py::module_ module) {
  return override_class.get_or_create([&] {
    py::class_<OverrideObject> cls(module, "_OrlanOverride",
                                   "A with-block replacing one dependable of an Orlan application's extractor "
                                   "handlers; made by Orlan.override(real, fake).",
                                   py::is_final());
    // Returns the object itself: pybind11 finds the Python instance already wrapping it, so the
    // name after `as` is the context manager.
    cls.def("__enter__", &enter, py::return_value_policy::reference_internal,
            signature_doc("__enter__", "self, /").c_str());
    cls.def("__exit__", [](OverrideObject& self, py::handle, py::handle, py::handle) { return exit(self); },
            py::arg("_exc_type") = py::none(), py::arg("_exc_value") = py::none(), py::arg("_traceback") = py::none(),
            signature_doc("__exit__", "self, _exc_type=None, _exc_value=None, _traceback=None").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

}  // namespace

py::handle orlan_override_type(py::module_ module) { return override_type_of(module); }

// Sets the methods on the Orlan class from outside its own binding; py::is_method makes each
// function bind like a method, so `self` is the application object whose map is fetched on each
// call.
void add_dependency_override_methods(py::handle orlan) {
  py::setattr(orlan, "set_dependency_override",
             py::cpp_function(
                 [](py::handle self, py::handle real, py::handle fake) {
                   auto cell = orlan_dependency_overrides(self);
                   const std::uint64_t key = dependency_key(real);
                   // There is one slot per dependable and no stack: setting A, then B, and
                   // clearing once leaves no override. The displaced value is released when this
                   // function returns, after the lock is gone.
                   PyRef released = put(*cell, key, PyRef(fake));
                   RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.dependency_overrides.set", {"dep_key", key});
                 },
                 py::name("set_dependency_override"), py::is_method(orlan), py::arg("real"), py::arg("fake"),
                 signature_doc("set_dependency_override", "self, real, fake",
                               "Serves fake wherever an extractor handler depends on real, until cleared.")
                     .c_str()));
  py::setattr(orlan, "clear_dependency_override",
             py::cpp_function(
                 [](py::handle self, py::handle real) {
                   auto cell = orlan_dependency_overrides(self);
                   const std::uint64_t key = dependency_key(real);
                   // Only whether there was an override is kept; the removed reference is dropped
                   // at the end of this statement, with the map already unlocked.
                   const bool removed = static_cast<bool>(take(*cell, key));
                   RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.dependency_overrides.unset", {"dep_key", key},
                               {"removed", removed});
                   return removed;
                 },
                 py::name("clear_dependency_override"), py::is_method(orlan), py::arg("real"),
                 signature_doc("clear_dependency_override", "self, real",
                               "Removes the override of real; True when there was one.")
                     .c_str()));
  py::setattr(orlan, "override",
             py::cpp_function(
                 [](py::handle self, py::handle real, py::handle fake) {
                   // Leaves the map alone until __enter__ runs. Returning the object needs its
                   // class registered with pybind11, so orlan_override_type must have run before
                   // the first call.
                   auto object = std::make_unique<OverrideObject>();
                   object->cell = orlan_dependency_overrides(self);
                   object->real = PyRef(real);
                   object->fake.emplace(PyRef(fake));
                   return object;
                 },
                 py::name("override"), py::is_method(orlan), py::arg("real"), py::arg("fake"),
                 signature_doc("override", "self, real, fake",
                               "A context manager serving fake in place of real inside its with-block.")
                     .c_str()));
  py::setattr(orlan, "dependency_overrides",
             py::cpp_function(
                 [](py::handle self) {
                   auto cell = orlan_dependency_overrides(self);
                   // Declared before the lock, so if filling it throws, the lock is released
                   // before the partly filled dict is dropped.
                   py::dict out;
                   std::lock_guard lock(cell->mu);
                   for (const auto& [key, fake] : cell->map) out[py::int_(key)] = fake.object();
                   return out;
                 },
                 py::name("dependency_overrides"), py::is_method(orlan),
                 signature_doc("dependency_overrides", "self, /",
                               "A copy of the override map: id(real) to its replacement.")
                     .c_str()));
  py::setattr(orlan, "clear_dependency_overrides",
             py::cpp_function(
                 [](py::handle self) {
                   auto cell = orlan_dependency_overrides(self);
                   // Swapped with the map under the lock and destroyed at the end of the function,
                   // so the replacements are released unlocked. A with-block still open keeps its
                   // `prior`: if it displaced A, its exit puts A back even after this clear.
                   std::unordered_map<std::uint64_t, PyRef> cleared;
                   {
                     std::lock_guard lock(cell->mu);
                     cleared.swap(cell->map);
                   }
                   RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.dependency_overrides.clear",
                               {"cleared", static_cast<std::uint64_t>(cleared.size())});
                 },
                 py::name("clear_dependency_overrides"), py::is_method(orlan),
                 signature_doc("clear_dependency_overrides", "self, /", "Removes every override.").c_str()));
}

}  // namespace rudivir::python
