// Why a derives-from anchor was refused: an endpoint must be a grep-stable section heading
// or a path with a named symbol, never empty, a mesh tuple or a bare line number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::dudirar_evuvozaz {

struct AnchorError {
  enum class Kind : std::uint8_t { Empty, MeshTuple, BareLineNumber, NotGrepStable };
  Kind kind = Kind::Empty;
  std::string anchor;  // empty for Empty
  std::string display() const;
};

// The refusal text for `kind`, shared by every anchor check. The two callers word the mesh
// tuple differently: `mesh_wording` is what follows "is a " for MeshTuple.
std::string anchor_refusal_text(AnchorError::Kind kind, std::string_view anchor, std::string_view mesh_wording);

}  // namespace rudivir::dudirar_evuvozaz
