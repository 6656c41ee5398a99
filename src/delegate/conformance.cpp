/*
 * Builds, checks and serialises conformance vectors, and holds the built-in set. JSON input is
 * read into a plain wire struct, its anchor is parsed, and the creation step then refuses blank
 * text, so a vector from either route has passed the same checks. Output goes back through the
 * same wire struct, which keeps one field table for both directions. The built-in rows take the
 * creation route too, and their JSON array is joined from each vector's own text.
 */
#include "delegate/conformance.h"

#include <set>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "utf8/utf8.h"

namespace rudivir::delegate {

std::string ConformanceError::message() const {
  switch (kind) {
    case Kind::InvalidAnchor: return fmt::format("invalid section anchor: {}", text);
    case Kind::EmptyField: {
      // Any field name other than "id" or "given" gets the behaviour wording, so a newly checked
      // field would need its own branch here.
      std::string_view what =
          field == "id"      ? "a vector id (e.g. `DV-7.3-001`) so a cross-impl receipt can address the vector"
          : field == "given" ? "the scenario the vector sets up, in plain words"
                             : "the section-numbered behaviour the runtime MUST exhibit, in plain words";
      return fmt::format("conformance vector field `{}` is empty -- {}", field, what);
    }
    case Kind::DuplicateId: break;
  }
  return fmt::format("duplicate conformance vector id `{}` -- vector ids MUST be unique within a set", text);
}

// Checks run from general to specific: empty, then foreign characters, then dot placement. "7.3"
// and "10" pass, "7a" fails on its character, and ".7", "7." and "7..3" fail on their dots.
// Leading zeros are accepted, so "07" and "7" are different anchors.
std::expected<SpecAnchor, ConformanceError> SpecAnchor::parse(std::string_view text) {
  auto invalid = [](std::string message) {
    return std::unexpected(ConformanceError{ConformanceError::Kind::InvalidAnchor, std::move(message), {}});
  };
  // Must come before the dot test, because front() and back() need a non-empty view.
  if (text.empty())
    return invalid("the section anchor is empty -- every conformance vector MUST anchor to a Delegate protocol section number");
  for (char c : text)
    if (!(c == '.' || (c >= '0' && c <= '9')))
      return invalid(fmt::format("section `{}` is not a dotted-decimal number -- a section anchor is ASCII digits "
                                 "with interior dots only (e.g. `7.3`), never a prose label or an engine symbol",
                                 text));
  if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
    return invalid(fmt::format(
        "section `{}` has a leading, trailing, or doubled dot -- a section anchor is a well-formed dotted-decimal number",
        text));
  return SpecAnchor(std::string(text));
}

namespace {

// Trimming the start is enough: text made only of white space becomes empty, and any other text
// does not.
bool blank(std::string_view text) { return utf8::trim_white_space_start(text).empty(); }

std::expected<void, ConformanceError> check_fields(std::string_view id, std::string_view given,
                                                   std::string_view behaviour) {
  // Stops at the first blank field, so when both given and behaviour are blank the error names
  // given.
  for (auto [name, value] : {std::pair{"id", id}, std::pair{"given", given}, std::pair{"behaviour", behaviour}})
    if (blank(value)) return std::unexpected(ConformanceError{ConformanceError::Kind::EmptyField, {}, name});
  return {};
}

// Checks the anchor while the record is being read, so the failure is raised through the reader as
// a data error. The text is already in out by then, so out must not be used after a failure.
struct AnchorCodec {
  static core::JsonResult read(core::JsonReader& r, std::string& out) {
    if (auto res = core::JsonCodec<std::string>::read(r, out); !res) return res;
    if (auto a = SpecAnchor::parse(out); !a) return std::unexpected(r.data_error(a.error().message()));
    return {};
  }
  static void write(core::JsonWriter& w, const std::string& v) { w.string(v); }
};

// Holds the anchor as a plain string because SpecAnchor has no default constructor, while a record
// being read starts out default-constructed.
struct ConformanceVectorWire {
  std::string id;
  std::string spec_anchor;
  std::string given;
  std::string behaviour;
  BehaviouralOutcome expected = BehaviouralOutcome::Reject;
};

}  // namespace

}  // namespace rudivir::delegate

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::ConformanceVectorWire> {
  using T = rudivir::delegate::ConformanceVectorWire;
  static constexpr std::string_view name = "ConformanceVectorWire";
  // The field names here are the JSON keys, for reading and writing alike. The anchor gets its own
  // codec so that a malformed section is refused during the read.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field_with<rudivir::delegate::AnchorCodec>("spec_anchor", &T::spec_anchor),
      field("given", &T::given), field("behaviour", &T::behaviour), field("expected", &T::expected));
};

namespace rudivir::delegate {

std::expected<ConformanceVector, ConformanceError> ConformanceVector::create(std::string id, SpecAnchor anchor,
                                                                             std::string given, std::string behaviour,
                                                                             BehaviouralOutcome expected) {
  // Must run before the moves below, since it looks at the strings through views and a moved-from
  // string may be empty.
  if (auto ok = check_fields(id, given, behaviour); !ok) return std::unexpected(std::move(ok.error()));
  return ConformanceVector(std::move(id), std::move(anchor), std::move(given), std::move(behaviour), expected);
}

std::expected<ConformanceVector, std::string> ConformanceVector::from_json(std::string_view json) {
  auto wire = core::record_from_json<ConformanceVectorWire>(json);
  if (!wire) return std::unexpected(wire.error().to_string());
  // The wire struct carries only text, so it is parsed again to obtain a SpecAnchor. The codec has
  // already accepted the same text by this point.
  auto anchor = SpecAnchor::parse(wire->spec_anchor);
  if (!anchor) return std::unexpected(anchor.error().message());
  auto v = create(std::move(wire->id), std::move(*anchor), std::move(wire->given), std::move(wire->behaviour),
                  wire->expected);
  // Errors of different types are flattened to their message text, so callers of this route cannot
  // branch on the error kind.
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

std::string ConformanceVector::to_json() const {
  return core::record_to_json(ConformanceVectorWire{id_, anchor_.text(), given_, behaviour_, expected_});
}

std::string debug_text(const ConformanceVector& vector) {
  std::string out;
  core::DebugWriter w(out, false);
  w.begin_struct("ConformanceVector");
  w.field_str("id", vector.id());
  w.field("spec_anchor");
  // The anchor prints as a nested struct here, though in JSON it is a plain string.
  w.begin_struct("SpecAnchor");
  w.field_str("section", vector.spec_anchor().text());
  w.end();
  w.field_str("given", vector.given());
  w.field_str("behaviour", vector.behaviour());
  w.field_raw("expected", core::enum_name(vector.expected()));
  w.end();
  return out;
}

// Returns the first problem in vector order, with blank fields tested before duplicates. Ids are
// compared byte for byte, so "DV-5-001" and "dv-5-001" count as different. An empty set passes.
std::expected<void, ConformanceError> validate_vector_set(const std::vector<ConformanceVector>& vectors) {
  std::set<std::string, std::less<>> seen;
  for (const auto& v : vectors) {
    if (auto ok = check_fields(v.id(), v.given(), v.behaviour()); !ok) return ok;
    // insert reports false in second when the id was already present, so one call both tests and
    // records it.
    if (!seen.insert(v.id()).second)
      return std::unexpected(ConformanceError{ConformanceError::Kind::DuplicateId, v.id(), {}});
  }
  return {};
}

const std::vector<ConformanceVector>& spec_vectors() {
  // Built once, on the first call, with initialisation that C++ makes thread-safe. Later calls
  // return the same vector, so the reference stays valid until static destruction.
  static const std::vector<ConformanceVector> vectors = [] {
    struct Row {
      const char* id;
      const char* anchor;
      const char* given;
      const char* behaviour;
      BehaviouralOutcome expected;
    };
    // Row order becomes the order of the JSON array, and the wording goes into it too. Since that
    // JSON is shared with other engines, even a small edit to the text changes the shared form.
    const Row rows[] = {
        {"DV-5-001", "5",
         "Genesis Record G authorizes a Delegate, and a Delegation D from that Delegate widens the Financial dimension "
         "of its constraint envelope relative to G",
         "the runtime MUST reject Delegation D -- a delegated constraint envelope may only tighten, never widen, a ZELK "
         "dimension within a single lifecycle; widening requires a new Genesis Record",
         BehaviouralOutcome::Reject},
        {"DV-5-002", "5",
         "a Delegation D carries a multi-signature approval quorum, and its quorum is weakened relative to issuance -- "
         "the approval threshold is lowered (fewer signers required) or an authorized signer is swapped for a "
         "different key",
         "the runtime MUST reject Delegation D -- a lowered threshold or an altered signer set widens who may act, and "
         "a delegated authority may only tighten, never widen, within a single lifecycle; the signed approval quorum "
         "is part of the delegation's integrity",
         BehaviouralOutcome::Reject},
        {"DV-10-001", "10",
         "a Connector provisions a service account whose principal is identical to the sovereign (human) principal "
         "the Delegate acts for",
         "the runtime MUST reject the Connector binding -- a Delegate acts through a scoped service-account principal "
         "distinct from the sovereign principal; an identical principal is impersonation, which collapses the "
         "Genesis-to-Delegation attribution chain",
         BehaviouralOutcome::Reject},
        {"DV-12-001", "12",
         "two Delegates disagree on an action and their constraint envelopes are incomparable -- each envelope widens "
         "a ZELK dimension that the other envelope restricts, so neither envelope is a subset of the other",
         "the runtime MUST escalate the disagreement to a human -- the conflict-resolution model defers to the "
         "stricter envelope only when the two envelopes are comparable; an incomparable pair has no stricter envelope "
         "to defer to, so the runtime MUST route the conflict to a human rather than silently pick a winner",
         BehaviouralOutcome::EscalateToHuman},
    };
    std::vector<ConformanceVector> out;
    // Both results are dereferenced without a test, so each row must have a well-formed anchor and
    // non-blank id, given and behaviour.
    for (const auto& row : rows)
      out.push_back(*ConformanceVector::create(row.id, *SpecAnchor::parse(row.anchor), row.given, row.behaviour,
                                               row.expected));
    return out;
  }();
  return vectors;
}

std::string conformance_vectors_json() {
  std::string out = "[";
  bool first = true;
  for (const auto& v : spec_vectors()) {
    // The comma goes before each element except the first, so the array has no trailing comma.
    if (!first) out += ',';
    first = false;
    out += v.to_json();
  }
  out += ']';
  return out;
}

}  // namespace rudivir::delegate
