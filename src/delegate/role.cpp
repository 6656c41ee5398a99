/*
 * Turns the four role records into JSON and into debug text. For JSON, a RecordTraits table pairs
 * keys with members, and the codecs at the end pass the record to read_record or write_record,
 * which rely on that table. VoiceAttrs is the exception: it is read through its table but written
 * by hand. The debug writers do not use the tables, so a new member has to be added to both its
 * table and its write_debug. Nested records are handled by their own codec or write_debug
 * overload.
 */
#include "delegate/role.h"

#include <tuple>

#include "core/debug_text.h"
#include "governance/address_json.h"

// The specialisation has to be declared before the codecs below cause it to be instantiated, so
// the tables stand ahead of them.
template <>
struct rudivir::core::RecordTraits<rudivir::delegate::RoleScope> {
  using R = rudivir::delegate::RoleScope;
  static constexpr std::string_view name = "RoleScope";
  // The tuple order is part of the format: it sets the order of the written keys and the meaning
  // of each position in the array form.
  static constexpr auto fields = std::make_tuple(field("domain", &R::domain), field("capabilities", &R::capabilities));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::Role> {
  using R = rudivir::delegate::Role;
  static constexpr std::string_view name = "Role";
  // With this order a role in array form is [role_id, display_name, scope, lifecycle]; swapping
  // two entries would change how such arrays are read.
  static constexpr auto fields = std::make_tuple(field("role_id", &R::role_id),
                                                 field("display_name", &R::display_name),
                                                 field("scope", &R::scope), field("lifecycle", &R::lifecycle));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::VoiceAttrs> {
  using R = rudivir::delegate::VoiceAttrs;
  static constexpr std::string_view name = "VoiceAttrs";
  static constexpr auto fields =
      std::make_tuple(field("display_name", &R::display_name), field("attribution", &R::attribution));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::RoleBinding> {
  using R = rudivir::delegate::RoleBinding;
  static constexpr std::string_view name = "RoleBinding";
  // The voice member is not optional, so a binding without that key is refused, although an empty
  // object is a valid voice.
  static constexpr auto fields = std::make_tuple(field("role_ref", &R::role_ref), field("voice", &R::voice));
};

namespace rudivir::delegate {

void write_debug(core::DebugWriter& w, const RoleScope& v) {
  w.begin_struct("RoleScope");
  w.field("domain");
  v.domain.write_debug(w);
  w.field("capabilities");
  write_debug(w, v.capabilities);
  w.end();
}

void write_debug(core::DebugWriter& w, const Role& v) {
  w.begin_struct("Role");
  w.field("role_id");
  write_debug(w, v.role_id);
  w.field_str("display_name", v.display_name);
  w.field("scope");
  write_debug(w, v.scope);
  // The variant name goes out raw, giving lifecycle: Active without the quotes that field_str puts
  // round display_name.
  w.field_raw("lifecycle", core::enum_name(v.lifecycle));
  w.end();
}

void write_debug(core::DebugWriter& w, const VoiceAttrs& v) {
  w.begin_struct("VoiceAttrs");
  // An absent value prints as None.
  w.field_optional_str("display_name", v.display_name);
  w.field_optional_str("attribution", v.attribution);
  w.end();
}

void write_debug(core::DebugWriter& w, const RoleBinding& v) {
  w.begin_struct("RoleBinding");
  w.field("role_ref");
  write_debug(w, v.role_ref);
  w.field("voice");
  write_debug(w, v.voice);
  w.end();
}

}  // namespace rudivir::delegate

namespace rudivir::core {

JsonResult JsonCodec<delegate::RoleScope>::read(JsonReader& r, delegate::RoleScope& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::RoleScope>::write(JsonWriter& w, const delegate::RoleScope& v) { write_record(w, v); }

JsonResult JsonCodec<delegate::Role>::read(JsonReader& r, delegate::Role& out) { return read_record(r, out); }
void JsonCodec<delegate::Role>::write(JsonWriter& w, const delegate::Role& v) { write_record(w, v); }

JsonResult JsonCodec<delegate::VoiceAttrs>::read(JsonReader& r, delegate::VoiceAttrs& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::VoiceAttrs>::write(JsonWriter& w, const delegate::VoiceAttrs& v) {
  // Both keys always, absent values as null.
  w.begin_object();
  // The key order here repeats the VoiceAttrs table by hand, so the two have to be changed
  // together.
  w.key("display_name");
  JsonCodec<std::optional<std::string>>::write(w, v.display_name);
  w.key("attribution");
  JsonCodec<std::optional<std::string>>::write(w, v.attribution);
  w.end_object();
}

JsonResult JsonCodec<delegate::RoleBinding>::read(JsonReader& r, delegate::RoleBinding& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::RoleBinding>::write(JsonWriter& w, const delegate::RoleBinding& v) { write_record(w, v); }

}  // namespace rudivir::core
