// The constraint envelope as a field of other records: the same JSON form as
// ConstraintEnvelope::to_json / from_json, compact or pretty as the enclosing
// record is written.
#pragma once

#include "core/record.h"
#include "trust_directory/envelope.h"

template <>
struct rudivir::core::JsonCodec<rudivir::trust_directory::ConstraintEnvelope> {
  static JsonResult read(JsonReader& r, rudivir::trust_directory::ConstraintEnvelope& out);
  static void write(JsonWriter& w, const rudivir::trust_directory::ConstraintEnvelope& v);
};
