/*
 * Turns a refused provenance anchor into a readable message chosen by the kind of refusal. The
 * shared function holds the texts, and the error's own display method calls it with its wording
 * for the mesh tuple case.
 */
#include "dudirar_evuvozaz/anchor_error.h"

#include <fmt/format.h>

namespace rudivir::dudirar_evuvozaz {

// The mesh wording is used for the mesh tuple kind alone and follows `is a `, so it must read on
// as a noun phrase.
std::string anchor_refusal_text(AnchorError::Kind kind, std::string_view anchor, std::string_view mesh_wording) {
  using Kind = AnchorError::Kind;
  switch (kind) {
    case Kind::Empty: return "derives_from anchor is empty";
    case Kind::MeshTuple: return fmt::format("derives_from anchor `{}` is a {}", anchor, mesh_wording);
    case Kind::BareLineNumber:
      return fmt::format(
          "derives_from anchor `{}` is a bare line number \u2014 endpoints MUST be a grep-stable \u00a7section OR "
          "<path> + named-symbol anchor",
          anchor);
    case Kind::NotGrepStable:
      return fmt::format(
          "derives_from anchor `{}` is not grep-stable \u2014 it is neither a \u00a7section heading nor a <path> + "
          "named-symbol anchor",
          anchor);
  }
  // Reached only when the kind holds a value outside the cases above. With no default label,
  // compilers can warn when a new kind is left unhandled.
  return {};
}

std::string AnchorError::display() const {
  return anchor_refusal_text(kind, anchor,
                             "mesh tuple \u2014 an address in the mesh's own URI scheme, which the readable plane "
                             "must not store as a name-blind handle");
}

}  // namespace rudivir::dudirar_evuvozaz
