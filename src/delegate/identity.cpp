/*
 * Gives the identity records their JSON and debug forms. For JSON, a RecordTraits table pairs each
 * field name with a member pointer, and the codec functions at the end hand the reader or writer
 * to the generic record functions, which work from that table. The debug functions do not use the
 * tables but name their fields by hand, so a field added to a struct has to be added in both
 * places.
 */
#include "delegate/identity.h"

#include <tuple>

#include "core/debug_text.h"

// The traits specializations stand above the codec functions because a specialization must be
// declared before the first use that would instantiate it.
template <>
struct rudivir::core::RecordTraits<rudivir::delegate::Principal> {
  using R = rudivir::delegate::Principal;
  static constexpr std::string_view name = "Principal";
  static constexpr auto fields = std::make_tuple(field("agent_id", &R::agent_id));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::DelegateIdentity> {
  using R = rudivir::delegate::DelegateIdentity;
  static constexpr std::string_view name = "DelegateIdentity";
  // The name string is separate from the member pointer, so renaming a C++ member leaves the
  // external field name as it was.
  static constexpr auto fields = std::make_tuple(
      field("delegate_id", &R::delegate_id), field("sovereign_ref", &R::sovereign_ref),
      field("role_binding_ref", &R::role_binding_ref), field("genesis_ref", &R::genesis_ref));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::DelegateIdentityMetadata> {
  using R = rudivir::delegate::DelegateIdentityMetadata;
  static constexpr std::string_view name = "DelegateIdentityMetadata";
  static constexpr auto fields = std::make_tuple(field("organization_id", &R::organization_id),
                                                 field("role_id", &R::role_id),
                                                 field("spec_version", &R::spec_version));
};

namespace rudivir::delegate {

// The struct holds agent_id as a plain string, yet the debug text wraps it in an AgentId tuple.
// That is why there are two ends: the first closes the tuple, the second the struct.
void write_debug(core::DebugWriter& w, const Principal& v) {
  w.begin_struct("Principal");
  w.field("agent_id");
  w.begin_tuple("AgentId");
  w.entry();
  w.str(v.agent_id);
  w.end();
  w.end();
}

void write_debug(core::DebugWriter& w, const DelegateIdentity& v) {
  w.begin_struct("DelegateIdentity");
  w.field("delegate_id");
  // Calls the DelegateId overload, which writes only the value, so the field name has to be
  // written first.
  write_debug(w, v.delegate_id);
  w.field_str("sovereign_ref", v.sovereign_ref);
  w.field_str("role_binding_ref", v.role_binding_ref);
  w.field_str("genesis_ref", v.genesis_ref);
  w.end();
}

void write_debug(core::DebugWriter& w, const DelegateIdentityMetadata& v) {
  w.begin_struct("DelegateIdentityMetadata");
  w.field_str("organization_id", v.organization_id);
  w.field("role_id");
  write_debug(w, v.role_id);
  w.field_str("spec_version", v.spec_version);
  w.end();
}

}  // namespace rudivir::delegate

namespace rudivir::core {

// Keeping these bodies out of the header leaves the field tables private to this source file.
JsonResult JsonCodec<delegate::Principal>::read(JsonReader& r, delegate::Principal& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::Principal>::write(JsonWriter& w, const delegate::Principal& v) { write_record(w, v); }

JsonResult JsonCodec<delegate::DelegateIdentity>::read(JsonReader& r, delegate::DelegateIdentity& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::DelegateIdentity>::write(JsonWriter& w, const delegate::DelegateIdentity& v) {
  write_record(w, v);
}

JsonResult JsonCodec<delegate::DelegateIdentityMetadata>::read(JsonReader& r,
                                                              delegate::DelegateIdentityMetadata& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::DelegateIdentityMetadata>::write(JsonWriter& w,
                                                         const delegate::DelegateIdentityMetadata& v) {
  write_record(w, v);
}

}  // namespace rudivir::core
