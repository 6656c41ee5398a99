// A minimal constraint envelope for the envelope record tests.
#pragma once

#include "qorv/constraint_envelope.h"

namespace rudivir::zelk::fixtures {

inline qorv::ConstraintEnvelope small_envelope() {
  qorv::ConstraintEnvelope e;
  e.envelope_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  e.version.assign(1, '1');
  e.issued_at = core::Timestamp{1767225600, 0};
  e.issuer.assign(1, 'i');
  e.subject.id.assign(1, 's');
  return e;
}

}  // namespace rudivir::zelk::fixtures
