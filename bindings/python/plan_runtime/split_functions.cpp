// The module functions split_envelope and validate_split: a parent
// ConstraintEnvelope divided among AllocationRequests by the engine's split.
#include <string>
#include <utility>
#include <vector>

#include "morvel/envelope_split.h"
#include "plan_runtime/allocation_request.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "trust_directory/envelope_class.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

struct SplitArguments {
  trust_directory::ConstraintEnvelope parent;
  std::vector<morvel::AllocationRequest> requests;
  double reserve_pct = 0.0;
};

// Converted in signature order; the split works on copies, so the parent is held
// shared only while it is copied.
SplitArguments split_arguments(py::handle parent, py::handle requests, py::handle reserve_pct) {
  SplitArguments args;
  ConstraintEnvelopeObject& envelope = envelope_argument("parent", parent);
  {
    SharedBorrow borrow(envelope.borrow);
    args.parent = envelope.value;
  }
  args.requests = argument("requests", [&] {
    std::vector<py::object> items = sequence_items(requests);
    std::vector<morvel::AllocationRequest> values;
    values.reserve(items.size());
    for (const py::object& item : items) values.push_back(allocation_request_value(item));
    return values;
  });
  args.reserve_pct = argument("reserve_pct", [&] { return extract_f64(reserve_pct); });
  return args;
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
        SplitArguments args = split_arguments(parent, requests, reserve_pct);
        auto children = morvel::apply_split(args.parent, args.requests, args.reserve_pct);
        if (!children) raise_split_error(children.error());
        py::list out(children->size());
        for (std::size_t i = 0; i < children->size(); ++i) out[i] = make_constraint_envelope(std::move((*children)[i]));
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
        SplitArguments args = split_arguments(parent, requests, reserve_pct);
        if (auto checked = morvel::check_split(args.parent, args.requests, args.reserve_pct); !checked) {
          raise_split_error(checked.error());
        }
      },
      py::arg("parent"), py::arg("requests"), py::arg("reserve_pct"),
      signature_doc("validate_split", "parent, requests, reserve_pct",
                    "Validates a split without applying it. Returns None if valid, or raises ValueError.")
          .c_str());
}

}  // namespace rudivir::python
