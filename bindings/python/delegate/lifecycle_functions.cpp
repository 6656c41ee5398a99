/*
 * Answers two questions about the lifecycle chain for Python by unwrapping state objects, asking
 * the engine and converting its answer. Both functions rely on lifecycle_state_class, whose type
 * must have been created first.
 */
#include "lifecycle_functions.h"

#include "delegate/lifecycle.h"
#include "record_classes.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

// Slots that add_cached_function is given for the two functions.
PyObject* legal_next_fn = nullptr;
PyObject* is_legal_fn = nullptr;

// Returns a copy, so the borrow ends here and the engine works on plain values.
delegate::LifecycleState state_of(py::handle object, const char* parameter) {
  auto& held = lifecycle_state_class.unwrap(object, parameter);
  SharedBorrow borrow(held.borrow);
  return held.value;
}

}  // namespace

void add_legal_next(py::module_ module) {
  DocOptions options;
  add_cached_function(
      legal_next_fn, module, "delegate_legal_next",
      [](py::handle state) -> py::object {
        auto next = delegate::legal_next(state_of(state, "state"));
        // No successor is an ordinary answer, not an error.
        if (!next) return py::none();
        return lifecycle_state_class.make(*next);
      },
      py::arg("state"),
      signature_doc("delegate_legal_next", "state",
                    "The legal linear successor of `state`, or `None` if `state` is terminal\n"
                    "(`Archived`) or unrecognised (fail-closed).")
          .c_str());
}

void add_is_legal_transition(py::module_ module) {
  DocOptions options;
  add_cached_function(
      is_legal_fn, module, "delegate_is_legal_transition",
      [](py::handle from, py::handle to) {
        // An illegal edge gives False; an argument of another class raises, naming its parameter.
        return delegate::is_legal_transition(state_of(from, "from"), state_of(to, "to"));
      },
      py::arg("from"), py::arg("to"),
      signature_doc("delegate_is_legal_transition", "from, to",
                    "Whether `from \xe2\x86\x92 to` is the single legal forward edge in the D3 chain.")
          .c_str());
}

}  // namespace rudivir::python::delegate_area
