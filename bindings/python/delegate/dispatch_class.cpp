// The action runs on the calling thread with the interpreter lock held; a
// dispatch waiting for another thread's flight of the same key gives the lock up
// while it waits. The cache holds JSON values only.
#include "dispatch_class.h"

#include <expected>
#include <memory>

#include "core/json.h"
#include "delegate/dispatch.h"
#include "errors.h"
#include "record_class.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

// The engine sits behind a shared pointer so that a running dispatch can hold its own reference to
// it beside this object's.
struct EngineObject {
  std::shared_ptr<delegate::DispatchEngine> engine = std::make_shared<delegate::DispatchEngine>();
  BorrowFlag borrow;
};

// Starts out with a default outcome, which make_outcome replaces before Python gets to see the
// object.
struct OutcomeObject {
  delegate::DispatchOutcome value;
  BorrowFlag borrow;
};

ClassType engine_class{"DelegateDispatchEngine"};
ClassType outcome_class{"DelegateDispatchOutcome"};

// Never produced: a Python failure travels as the set error (error_already_set).
struct NoError {};

// Wraps an engine outcome for Python. The outcome type must already have been created, since
// py::cast can only convert a registered class; the get() call comes first for that reason. The
// cast then takes ownership from the unique_ptr.
py::object make_outcome(delegate::DispatchOutcome outcome) {
  (void)outcome_class.get();
  auto object = std::make_unique<OutcomeObject>();
  object->value = std::move(outcome);
  return py::cast(std::move(object));
}

}  // namespace

py::handle delegate_dispatch_outcome_type(py::module_ module) {
  return outcome_class.get_or_create([&] {
    DocOptions options;
    py::class_<OutcomeObject> cls(module, "DelegateDispatchOutcome",
                                  "The outcome of a dispatch: the action's result and whether it executed or "
                                  "replayed a cached outcome.",
                                  py::is_final());
    cls.def_property_readonly(
        "value",
        [](OutcomeObject& self) {
          SharedBorrow borrow(self.borrow);
          // Decodes the JSON value anew on each read, so a caller who changes a returned list or
          // dict leaves the stored outcome as it was, and two reads give two separate objects.
          return json_value_to_py(self.value.value);
        },
        "The action's result (fresh on first dispatch, cached on replay).");
    cls.def_property_readonly(
        "disposition",
        [](OutcomeObject& self) {
          SharedBorrow borrow(self.borrow);
          return std::string(self.value.disposition());
        },
        "`\"executed\"` if the action ran, `\"replayed_cached\"` if a cached\n"
        "outcome was replayed (the action did NOT run again).");
    cls.def_property_readonly(
        "executed",
        [](OutcomeObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.executed;
        },
        "`True` iff the action executed (first dispatch for the key); `False`\non a cached replay.");
    cls.def(
        "__repr__",
        [](OutcomeObject& self) {
          SharedBorrow borrow(self.borrow);
          return std::string("DelegateDispatchOutcome(disposition=\"") + self.value.disposition() + "\")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Outcomes reach Python through make_outcome alone, whereas the engine class below has an
    // ordinary constructor.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

py::handle delegate_dispatch_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    DocOptions options;
    py::class_<EngineObject> cls(
        module, "DelegateDispatchEngine",
        signature_doc("DelegateDispatchEngine", "",
                      "The exactly-once idempotent dispatch engine (the dispatch factor).")
            .c_str(),
        py::is_final());
    cls.def(py::init<>(), signature_doc("__init__", "self").c_str());
    cls.def(
        "dispatch",
        [](EngineObject& self, py::handle key, py::handle action) {
          // Shared, because two threads can be inside dispatch on one engine object at once: one
          // running the action, the other waiting with the lock given up.
          SharedBorrow borrow(self.borrow);
          // The key is read into a string of its own before the engine is entered, so a bad key
          // raises without the action having run.
          std::string key_text = argument("key", [&] { return extract_string(key); });
          // The engine handle stays alive for the call even if the object goes.
          std::shared_ptr<delegate::DispatchEngine> engine = self.engine;
          // The conversion to JSON is part of the action as the engine sees it, so a return value
          // that json.dumps rejects fails the dispatch just as an exception in the action does.
          // The first caller also gets the converted value, not the object the action returned: an
          // action returning (1, 2) yields [1, 2] on the first dispatch and on a replay alike.
          auto outcome = engine->dispatch(
              key_text,
              [&]() -> std::expected<core::Value, NoError> { return py_to_json_value(action()); },
              [](auto wait) {
                // The thread running the action needs the interpreter lock to finish. Waiting for
                // it with the lock held would deadlock both threads. The lock is taken back when
                // this scope ends, before the engine goes on.
                py::gil_scoped_release released;
                wait();
              });
          // Dereferenced without a check because the callback above either returns a value or
          // throws, and so builds no NoError.
          return make_outcome(std::move(*outcome));
        },
        py::arg("key"), py::arg("action"),
        signature_doc("dispatch", "$self, key, action",
                      "Dispatch `action` (a zero-argument Python callable) under `key` with\n"
                      "exactly-once semantics.\n\n"
                      "- First dispatch for `key`: runs `action`, converts + caches its\n"
                      "  return, returns a `PyDelegateDispatchOutcome` with\n"
                      "  `disposition == \"executed\"`.\n"
                      "- Subsequent dispatch with the same `key`: returns the cached value\n"
                      "  WITHOUT calling `action`, `disposition == \"replayed_cached\"`.\n"
                      "- If `action` raises, the original exception is re-raised verbatim and\n"
                      "  the key is NOT poisoned (a later dispatch re-runs the action).")
            .c_str());
    // Takes no borrow, as the text is fixed and nothing of the object is read.
    cls.def("__repr__", [](EngineObject&) { return std::string("DelegateDispatchEngine()"); },
            signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::delegate_area
