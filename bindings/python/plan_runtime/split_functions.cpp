// The module functions split_envelope and validate_split: a parent
// ConstraintEnvelope divided among AllocationRequests by the engine's split.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvel/envelope_split.h"
#include "plan_runtime/allocation_request.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "trust_directory/envelope_class.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

struct SplitArguments {
  const trust_directory::ConstraintEnvelope* parent = nullptr;  // `copy`, or the envelope itself
  trust_directory::ConstraintEnvelope copy;
  std::optional<SharedBorrow> borrow;  // held while the envelope itself is read
  std::vector<morvel::AllocationRequest> copies;  // the requests when they are not read in place
  std::vector<const morvel::AllocationRequest*> requests;
  double reserve_pct = 0.0;
};

// Converted in signature order. The split works on a copy of the parent, held shared only
// while it is copied, since converting the other arguments may run Python code. When no
// Python code can run (an exact list of exact requests, an exact float), the parent is
// read in place under its borrow instead.
void split_arguments(SplitArguments& args, py::handle parent, py::handle requests, py::handle reserve_pct) {
  ConstraintEnvelopeObject& envelope = envelope_argument("parent", parent);
  py::handle request_type = allocation_request_type_object();
  bool in_place = PyList_CheckExact(requests.ptr()) && PyFloat_CheckExact(reserve_pct.ptr());
  for (Py_ssize_t i = 0; in_place && i < PyList_GET_SIZE(requests.ptr()); ++i)
    in_place = exact_cpp_value<void>(PyList_GET_ITEM(requests.ptr(), i), request_type) != nullptr;
  if (in_place) {
    args.borrow.emplace(envelope.borrow);
    args.parent = &envelope.value;
    // Requests never change once made, and the list holds them through the call.
    const Py_ssize_t size = PyList_GET_SIZE(requests.ptr());
    args.requests.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i)
      args.requests.push_back(allocation_request_in_place(PyList_GET_ITEM(requests.ptr(), i)));
    args.reserve_pct = PyFloat_AS_DOUBLE(reserve_pct.ptr());
    return;
  }
  {
    SharedBorrow borrow(envelope.borrow);
    args.copy = envelope.value;
  }
  args.parent = &args.copy;
  args.copies = argument("requests", [&] {
    std::vector<py::object> items = sequence_items(requests);
    std::vector<morvel::AllocationRequest> values;
    values.reserve(items.size());
    for (const py::object& item : items) values.push_back(allocation_request_value(item));
    return values;
  });
  args.requests.reserve(args.copies.size());
  for (const morvel::AllocationRequest& request : args.copies) args.requests.push_back(&request);
  args.reserve_pct = argument("reserve_pct", [&] { return extract_f64(reserve_pct); });
}

[[noreturn]] void raise_split_error(const morvel::EnvelopeSplitError& error) {
  throw_python(PyExc_ValueError, error.to_string());
}

PyObject* split_envelope_function = nullptr;
PyObject* validate_split_function = nullptr;

}  // namespace

void register_envelope_split_functions(py::module_& module) {
  DocOptions options;
  add_cached_function(
      split_envelope_function, module, "split_envelope",
      [](py::handle parent, py::handle requests, py::handle reserve_pct) {
        SplitArguments args;
        split_arguments(args, parent, requests, reserve_pct);
        if (auto checked = morvel::check_split(*args.parent, args.requests, args.reserve_pct); !checked) {
          args.borrow.reset();
          raise_split_error(checked.error());
        }
        // Each child is built in its object's storage; the Python objects are made once
        // the parent is no longer read, since making them may run Python code.
        std::vector<std::unique_ptr<ConstraintEnvelopeObject>> children;
        children.reserve(args.requests.size());
        for (const morvel::AllocationRequest* request : args.requests) {
          children.emplace_back(new ConstraintEnvelopeObject{morvel::split_child(*args.parent, *request), {}});
        }
        args.borrow.reset();
        py::list out(static_cast<Py_ssize_t>(children.size()));
        for (std::size_t i = 0; i < children.size(); ++i) {
          PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make_constraint_envelope(std::move(children[i])).release().ptr());
        }
        return out;
      },
      py::arg("parent"), py::arg("requests"), py::arg("reserve_pct"),
      signature_doc("split_envelope", "parent, requests, reserve_pct",
                    "Splits a parent envelope into child envelopes according to allocation requests.\n\n"
                    "Each child is a copy of `parent` whose per-session cost limit and session-hours\n"
                    "limit are scaled by its request's ratios; children are unsigned and returned in\n"
                    "request order. `reserve_pct` is the fraction of budget reserved for the parent\n"
                    "(0.0-1.0): the ratios plus the reserve may not exceed 1.0 in either dimension.\n"
                    "Raises ValueError when the split is refused.")
          .c_str());
  add_cached_function(
      validate_split_function, module, "validate_split",
      [](py::handle parent, py::handle requests, py::handle reserve_pct) {
        SplitArguments args;
        split_arguments(args, parent, requests, reserve_pct);
        if (auto checked = morvel::check_split(*args.parent, args.requests, args.reserve_pct); !checked) {
          raise_split_error(checked.error());
        }
      },
      py::arg("parent"), py::arg("requests"), py::arg("reserve_pct"),
      signature_doc("validate_split", "parent, requests, reserve_pct",
                    "Validates a split without applying it. Returns None if valid, or raises ValueError.")
          .c_str());
}

}  // namespace rudivir::python
