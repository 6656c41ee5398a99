// The Python ConstraintEnvelope class of the trust directory: one engine envelope
// per object, behind the object's borrow flag. Other areas take envelopes as
// arguments and hand new ones back through these helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "toolkit/borrow.h"
#include "trust_directory/envelope.h"

namespace rudivir::python {

struct ConstraintEnvelopeObject {
  trust_directory::ConstraintEnvelope value;
  BorrowFlag borrow;
};

pybind11::handle constraint_envelope_type(pybind11::module_ module);

// A new Python ConstraintEnvelope holding `envelope` (after registration).
pybind11::object make_constraint_envelope(trust_directory::ConstraintEnvelope envelope);
// The same for an object already made (which saves moving a large envelope once more).
pybind11::object make_constraint_envelope(std::unique_ptr<ConstraintEnvelopeObject> object);

// The envelope object behind an argument named `name`: TypeError "'<type>' object
// is not an instance of 'ConstraintEnvelope'" with the note "while processing
// '<name>'" otherwise. The caller takes the borrow it needs.
ConstraintEnvelopeObject& envelope_argument(std::string_view name, pybind11::handle object);

}  // namespace rudivir::python
