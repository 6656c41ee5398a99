// Derives-from edges: "artifact X derives from source E", both ends grep-stable anchors (a
// "§section" heading, or a path followed by a named symbol). Mesh-tuple handles and bare
// line-number citations are refused before anything is stored. Edges are stored and queried
// per tenant; each query reports itself as a zero-length "retrieve" span.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/anchor_error.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz::provenance {

// The same kinds and texts as the engine's AnchorError, except the wording of a mesh tuple.
struct AnchorError {
  using Kind = dudirar_evuvozaz::AnchorError::Kind;
  Kind kind = Kind::Empty;
  std::string anchor;  // trimmed; empty for Empty
  std::string display() const;
};

// Trims, then refuses an empty text, a "kp://" mesh tuple (ASCII case ignored), a bare
// line-number citation ("#L12", "#L12-L20", "file:42", "file:42-57" after a path that is
// not itself grep-stable) and anything that is not grep-stable.
std::expected<void, AnchorError> validate_provenance_anchor(std::string_view anchor);
// A "§", a "::", a named "#fragment", or a call-like "name(".
bool is_grep_stable(std::string_view text) noexcept;

struct DerivesFromEdge {
  std::string id;
  std::string artifact;
  std::string endpoint;
  std::optional<std::string> emitted_by;
  friend bool operator==(const DerivesFromEdge&, const DerivesFromEdge&) = default;
};

struct DerivesFromError {
  enum class Kind : std::uint8_t { InvalidAnchor, Store };
  Kind kind = Kind::Store;
  std::string field;  // "artifact" or "endpoint" (InvalidAnchor)
  AnchorError anchor;
  std::optional<VuzuvozuError> store;
  std::string display() const;
};

// Lenient: a missing or non-text id, artifact or endpoint reads as empty text, emitted_by
// as absent.
DerivesFromEdge decode_derives_from_edge(const RawRow& row);

// Checks both anchors (artifact first), then inserts the edge for the tenant as given
// (untrimmed). A repeated id is a Store error.
std::expected<void, DerivesFromError> persist_derives_from_edge(Vuzuvozu& engine, const DerivesFromEdge& edge,
                                                                std::string_view tenant);
// Edges whose artifact is exactly `artifact` (forward).
std::expected<std::vector<DerivesFromEdge>, DerivesFromError> provenance_of(Vuzuvozu& engine,
                                                                            std::string_view artifact,
                                                                            std::string_view tenant);
// Edges whose endpoint is exactly `endpoint` (reverse).
std::expected<std::vector<DerivesFromEdge>, DerivesFromError> derived_from_endpoint(Vuzuvozu& engine,
                                                                                    std::string_view endpoint,
                                                                                    std::string_view tenant);
// The shared body; the direction is forward exactly when the column is "artifact".
std::expected<std::vector<DerivesFromEdge>, DerivesFromError> query_derives_from_edges(Vuzuvozu& engine,
                                                                                       std::string_view column,
                                                                                       std::string_view value,
                                                                                       std::string_view tenant);

}  // namespace rudivir::dudirar_evuvozaz::provenance
