// The JSON form of an address, {"segments":[{"node_type":"Department","sequence":1},
// ...]}, as every governance and delegate record embeds it. Reading takes the
// object (or the record's array form), then refuses more than 100 segments, none,
// or a D or T not followed by its head role; sequence numbers are taken as they
// are (0 included). These refusals are reader errors with the position after the
// address.
//
// StrictAddressCodec is the form the role and task envelope records take (use
// with core::field_with): a segment numbered 0 is refused as
// soon as that segment is read ("invalid sequence number '0': must be >= 1"),
// and the over-length refusal keeps its malformed-segment wording. The bridge,
// knowledge and delegate records keep the lenient form above.
#pragma once

#include "core/record.h"
#include "governance/address.h"

namespace rudivir::core {

template <>
struct JsonCodec<governance::Address> {
  static JsonResult read(JsonReader& r, governance::Address& out);
  static void write(JsonWriter& w, const governance::Address& v);
};

}  // namespace rudivir::core

namespace rudivir::governance {

struct StrictAddressCodec {
  static core::JsonResult read(core::JsonReader& r, Address& out);
  static void write(core::JsonWriter& w, const Address& v) { core::JsonCodec<Address>::write(w, v); }
};

}  // namespace rudivir::governance
