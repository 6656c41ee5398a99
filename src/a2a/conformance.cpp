/*
 * Reads two JSON texts into typed records: a registry of requirements, and a catalogue of test
 * cases that must agree with it. The trait tables in rudivir::core tell the record reader which
 * JSON key fills which member, and core::record_from_json uses them for both texts. The registry
 * loader indexes the rows by id, recounts them and compares the counts with the totals the text
 * declares about itself. Catalogue validation then looks each case up in that registry and
 * rebuilds the coverage lists from it. Both stop at the first rule that fails, so the order of the
 * checks decides which error a caller sees. No state is kept between calls.
 */
#include "a2a/conformance.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/record.h"
#include "crypto/sha.h"

namespace rudivir::a2a {
namespace {

// The registry document as the program reads it; every other key is skipped.
struct RegistryTarget {
  // Kept as a list rather than a map, so a repeated id survives parsing and reaches the duplicate
  // check in load_requirement_registry_from.
  std::vector<Requirement> requirements;
  DeclaredTotals totals;
  // Counts the text claims for the JSON-RPC subset. They are compared with the rows and never used
  // to produce a count.
  DeclaredScope jsonrpc_scope;
};
// Mirrors the outermost JSON object. The built-in text has other keys beside "target", which are
// skipped because RecordTraits<RegistryDocument> does not deny unknown fields.
struct RegistryDocument {
  RegistryTarget target;
};

}  // namespace
}  // namespace rudivir::a2a

namespace rudivir::core {

// The trait specialisations must sit in rudivir::core, where the primary templates live, and must
// come before the record_from_json calls below that use them.
template <>
struct EnumTraits<a2a::RequirementLevel> {
  static constexpr std::string_view name = "RequirementLevel";
  // Spellings are the upper-case words used in the registry rows. A new level needs a pair here
  // and also a branch in LevelCounts::add, which otherwise counts it as MAY.
  static constexpr std::array variants{std::pair{a2a::RequirementLevel::Must, std::string_view("MUST")},
                                       std::pair{a2a::RequirementLevel::Should, std::string_view("SHOULD")},
                                       std::pair{a2a::RequirementLevel::May, std::string_view("MAY")}};
};
template <>
struct RecordTraits<a2a::Requirement> {
  static constexpr std::string_view name = "Requirement";
  // The tags decide whether a row belongs to the JSON-RPC scope. A row whose list is empty counts
  // as in scope, because in_jsonrpc_scope only looks for excluding tags.
  static constexpr auto fields = std::make_tuple(
      field("module", &a2a::Requirement::module), field("id", &a2a::Requirement::id),
      field("level", &a2a::Requirement::level), field("section", &a2a::Requirement::section),
      field("title", &a2a::Requirement::title), field_default("tags", &a2a::Requirement::tags));
};
template <>
struct RecordTraits<a2a::DeclaredTotals> {
  static constexpr std::string_view name = "DeclaredTotals";
  // The overall count is stored under the key "registry" here, while DeclaredScope stores its own
  // under "total". This is why the two shapes have separate types although both hold four
  // counters.
  static constexpr auto fields =
      std::make_tuple(field("registry", &a2a::DeclaredTotals::registry), field("MUST", &a2a::DeclaredTotals::must),
                      field("SHOULD", &a2a::DeclaredTotals::should), field("MAY", &a2a::DeclaredTotals::may));
};
template <>
struct RecordTraits<a2a::DeclaredScope> {
  // Unknown keys must stay allowed for this record: the built-in jsonrpc_scope object also carries
  // a "derivation" text that has no member here.
  static constexpr std::string_view name = "DeclaredScope";
  static constexpr auto fields =
      std::make_tuple(field("total", &a2a::DeclaredScope::total), field("MUST", &a2a::DeclaredScope::must),
                      field("SHOULD", &a2a::DeclaredScope::should), field("MAY", &a2a::DeclaredScope::may));
};
template <>
struct RecordTraits<a2a::RegistryTarget> {
  static constexpr std::string_view name = "RegistryTarget";
  // The built-in target object holds further keys, such as "spec_version" and "tck", that are
  // passed over. Only these three feed the loader.
  static constexpr auto fields = std::make_tuple(field("requirements", &a2a::RegistryTarget::requirements),
                                                 field("totals", &a2a::RegistryTarget::totals),
                                                 field("jsonrpc_scope", &a2a::RegistryTarget::jsonrpc_scope));
};
template <>
struct RecordTraits<a2a::RegistryDocument> {
  static constexpr std::string_view name = "RegistryDocument";
  static constexpr auto fields = std::make_tuple(field("target", &a2a::RegistryDocument::target));
};

// The catalogue is read strictly: no key beyond those listed.
template <>
struct EnumTraits<a2a::ActionOperation> {
  static constexpr std::string_view name = "ActionOperation";
  // The strings are the exact values of "operation" in the catalogue's actions, so renaming one
  // here also means changing the catalogue text.
  static constexpr std::array variants{
      std::pair{a2a::ActionOperation::ValidateMessage, std::string_view("validate_message")},
      std::pair{a2a::ActionOperation::ValidateArtifact, std::string_view("validate_artifact")}};
};
template <>
struct EnumTraits<a2a::ExpectedOutcome> {
  static constexpr std::string_view name = "ExpectedOutcome";
  // Tells what the operation should make of the input. Validation here only parses it and never
  // runs the action to compare the result.
  static constexpr std::array variants{std::pair{a2a::ExpectedOutcome::Accepted, std::string_view("accepted")},
                                       std::pair{a2a::ExpectedOutcome::Rejected, std::string_view("rejected")}};
};
template <>
struct RecordTraits<a2a::VectorAction> {
  static constexpr std::string_view name = "Action";
  static constexpr bool deny_unknown_fields = true;
  // The input is held as JSON text instead of a typed message or artifact, so a deliberately
  // invalid one such as {} can still be carried. The check that it is an object comes later, in
  // validate_conformance_vectors.
  static constexpr auto fields =
      std::make_tuple(field("operation", &a2a::VectorAction::operation), field("input", &a2a::VectorAction::input),
                      field("expected", &a2a::VectorAction::expected));
};
template <>
struct RecordTraits<a2a::VectorCase> {
  static constexpr std::string_view name = "Case";
  static constexpr bool deny_unknown_fields = true;
  // The preconditions and setup lists are parsed although validation accepts them only when empty.
  // A case that fills them in is therefore refused with a Schema error instead of having its steps
  // silently ignored.
  static constexpr auto fields = std::make_tuple(
      field("case_id", &a2a::VectorCase::case_id), field("requirement_id", &a2a::VectorCase::requirement_id),
      field("section", &a2a::VectorCase::section), field("family", &a2a::VectorCase::family),
      field("preconditions", &a2a::VectorCase::preconditions), field("setup", &a2a::VectorCase::setup),
      field("actions", &a2a::VectorCase::actions));
};
template <>
struct RecordTraits<a2a::VectorSpec> {
  static constexpr std::string_view name = "Spec";
  static constexpr bool deny_unknown_fields = true;
  // All three values are compared with fixed ones in validate_conformance_vectors, and a
  // difference in any of them gives a Version error.
  static constexpr auto fields = std::make_tuple(field("document_version", &a2a::VectorSpec::document_version),
                                                 field("wire_version", &a2a::VectorSpec::wire_version),
                                                 field("schema_commit", &a2a::VectorSpec::schema_commit));
};
template <>
struct RecordTraits<a2a::VectorProvenance> {
  static constexpr std::string_view name = "Provenance";
  static constexpr bool deny_unknown_fields = true;
  // These are compared with the constants kProbeSourcePath, kProbeSourceSha256 and
  // kProbeRequirement. The source file itself is not opened or hashed here.
  static constexpr auto fields = std::make_tuple(field("source_path", &a2a::VectorProvenance::source_path),
                                                 field("source_sha256", &a2a::VectorProvenance::source_sha256),
                                                 field("probe", &a2a::VectorProvenance::probe));
};
template <>
struct RecordTraits<a2a::VectorCoverage> {
  static constexpr std::string_view name = "Coverage";
  static constexpr bool deny_unknown_fields = true;
  // The three id lists repeat what can be derived from the registry and the cases. Validation
  // derives them again and requires equality, so they must be updated whenever a row or a covered
  // requirement changes.
  static constexpr auto fields = std::make_tuple(
      field("registry_requirement_ids", &a2a::VectorCoverage::registry_requirement_ids),
      field("jsonrpc_requirement_ids", &a2a::VectorCoverage::jsonrpc_requirement_ids),
      field("not_exported_requirement_ids", &a2a::VectorCoverage::not_exported_requirement_ids),
      field("observation", &a2a::VectorCoverage::observation));
};
template <>
struct RecordTraits<a2a::VectorEnvelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr bool deny_unknown_fields = true;
  // Since unknown keys are denied at this level and in the nested records, adding a key to the
  // catalogue needs a matching member and field entry first; until then the text fails with a
  // Schema error.
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &a2a::VectorEnvelope::schema_version),
      field("catalogue_revision", &a2a::VectorEnvelope::catalogue_revision),
      field("spec", &a2a::VectorEnvelope::spec), field("provenance", &a2a::VectorEnvelope::provenance),
      field("coverage", &a2a::VectorEnvelope::coverage), field("cases", &a2a::VectorEnvelope::cases));
};

}  // namespace rudivir::core

namespace rudivir::a2a {
namespace {

// One excluding tag is enough to take a requirement out. Whole tags are compared, case included:
// GRPC-SVC-001 is excluded by its tag "grpc", not by "binding-grpc", which alone would leave it in
// scope. The loader's self-check and requirements_in_scope share this rule, so changing it alters
// both the declared counts that pass and the coverage lists that the catalogue must carry.
bool in_jsonrpc_scope(const Requirement& r) {
  for (const auto& tag : r.tags)
    if (tag == "grpc" || tag == "rest" || tag == "not-automatable") return false;
  return true;
}

// Tally of rows by level. Each add raises the total and exactly one level counter, so total equals
// must + should + may.
struct LevelCounts {
  std::uint64_t total = 0, must = 0, should = 0, may = 0;
  // The conditional picks a counter by reference and then increments it. Any level that is neither
  // Must nor Should lands in may.
  void add(RequirementLevel level) {
    ++total;
    (level == RequirementLevel::Must ? must : level == RequirementLevel::Should ? should : may) += 1;
  }
};

// Compares one recounted figure with its declared one. Equality yields nullopt, meaning no error;
// a mismatch in either direction yields a SelfCheck error naming both numbers, for example derived
// 128 where 129 is declared.
std::optional<RegistryError> self_check(std::string_view label, std::uint64_t derived, std::uint64_t declared) {
  if (derived == declared) return std::nullopt;
  return RegistryError{RegistryError::Kind::SelfCheck,
                       fmt::format("registry self-check failed for {}: derived {} from the rows but the registry "
                                   "declares {} \u2014 the denominator is not trustworthy, refusing to report",
                                   label, derived, declared)};
}

// Accepts one or more lower-case ASCII letters, digits or hyphens. "empty-message" passes, while
// an empty string, "Empty" and "a_b" fail. Hyphens may stand anywhere, even first or last.
bool is_slug(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Shortens the failure returns below. The text stays empty for Version, Empty and Metadata, whose
// messages are fixed sentences.
VectorCatalogueError error(VectorErrorKind kind, std::string text = {}) { return VectorCatalogueError{kind, std::move(text)}; }

}  // namespace

// Repeats the parse and the self-check on every call, so a caller with several lookups does better
// to keep the result. Pointers from find_requirement refer into that result and need it to stay
// alive.
std::expected<RequirementRegistry, RegistryError> load_requirement_registry() {
  return load_requirement_registry_from(REQUIREMENT_REGISTRY_JSON);
}

// Works in four steps: parse the text, move the rows into a map keyed by id, recount them, and
// compare eight counts with the declared ones. The error kinds follow that order: Parse,
// DuplicateId, SelfCheck. A registry is returned only when every count agrees.
std::expected<RequirementRegistry, RegistryError> load_requirement_registry_from(std::string_view text) {
  auto document = core::record_from_json<RegistryDocument>(text);
  if (!document) {
    return std::unexpected(RegistryError{RegistryError::Kind::Parse,
                                         "vendored requirement registry failed to parse: " + document.error().to_string()});
  }
  RequirementRegistry registry;
  // The declared figures are stored as read. After the self-check below they are known to equal
  // the recounted ones, so callers can use them as true totals.
  registry.totals = document->target.totals;
  registry.jsonrpc_scope = document->target.jsonrpc_scope;
  for (auto& r : document->target.requirements) {
    // The id is copied before the row is moved. It serves as the map key, and the error message
    // needs it even when emplace fails, at which point r may already have been moved from.
    std::string id = r.id;
    // The second member of the result is false when the id is already present. Rejecting this here
    // matters because the map would otherwise quietly drop the later row and the counts would be
    // taken from fewer rows than the text holds.
    if (!registry.requirements.emplace(id, std::move(r)).second) {
      return std::unexpected(RegistryError{RegistryError::Kind::DuplicateId, "duplicate requirement id in registry: " + id});
    }
  }
  // Counting runs over the map, so each id is counted once. The built-in rows give 129 in all (114
  // MUST, 11 SHOULD, 4 MAY) and 106 in scope (93, 9 and 4).
  LevelCounts all, scope;
  for (const auto& [id, r] : registry.requirements) {
    all.add(r.level);
    if (in_jsonrpc_scope(r)) scope.add(r.level);
  }
  const auto& t = registry.totals;
  const auto& s = registry.jsonrpc_scope;
  // The order of the rows decides which mismatch is reported: totals come before levels, and the
  // whole registry before the JSON-RPC scope. If one MUST row were missing from the built-in text,
  // the report would name "registry total" with 128 against 129, although the MUST count is off as
  // well.
  const std::array<std::tuple<std::string_view, std::uint64_t, std::uint64_t>, 8> checks = {{
      {"registry total", all.total, t.registry},
      {"registry MUST", all.must, t.must},
      {"registry SHOULD", all.should, t.should},
      {"registry MAY", all.may, t.may},
      {"JSON-RPC scope total", scope.total, s.total},
      {"JSON-RPC scope MUST", scope.must, s.must},
      {"JSON-RPC scope SHOULD", scope.should, s.should},
      {"JSON-RPC scope MAY", scope.may, s.may},
  }};
  // The level checks catch what the totals cannot. Changing one built-in row from SHOULD to MUST
  // leaves the total at 129, but the MUST count becomes 115 against 114 and fails.
  for (const auto& [label, derived, declared] : checks)
    if (auto failed = self_check(label, derived, declared)) return std::unexpected(std::move(*failed));
  return registry;
}

// The match is exact and case-sensitive, and an absent id gives nullptr. The result points into
// the registry's map, so it must not outlive that registry; calling this on a temporary leaves a
// dangling pointer.
const Requirement* find_requirement(const RequirementRegistry& registry, std::string_view id) {
  // The map compares with the default std::less<std::string>, which cannot search by string_view,
  // so a temporary string is built for the lookup.
  auto it = registry.requirements.find(std::string(id));
  return it == registry.requirements.end() ? nullptr : &it->second;
}

// The pointers refer to entries of the given registry, which must outlive the returned vector. For
// the built-in registry the result has 129 entries, or 106 with jsonrpc_only. Validation relies on
// the map's order here when it compares the coverage lists.
std::vector<const Requirement*> requirements_in_scope(const RequirementRegistry& registry, bool jsonrpc_only) {
  std::vector<const Requirement*> out;
  for (const auto& [id, r] : registry.requirements)
    if (!jsonrpc_only || in_jsonrpc_scope(r)) out.push_back(&r);
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added without a code.
std::string_view vector_error_code(VectorErrorKind kind) noexcept {
  switch (kind) {
    case VectorErrorKind::Schema: return "SCHEMA";
    case VectorErrorKind::Version: return "VERSION";
    case VectorErrorKind::Empty: return "EMPTY";
    case VectorErrorKind::DuplicateCase: return "DUPLICATE_CASE";
    case VectorErrorKind::UnknownRequirement: return "UNKNOWN_REQUIREMENT";
    case VectorErrorKind::RegistryUnavailable: return "REGISTRY_UNAVAILABLE";
    case VectorErrorKind::Metadata: return "METADATA";
  }
  // Reached only by a value outside the listed enumerators, for instance one produced by a cast.
  return "SCHEMA";
}

// Version, Empty and Metadata give fixed sentences and ignore the text. The other kinds append it,
// so they read properly only when the error was built with a detail.
std::string VectorCatalogueError::message() const {
  switch (kind) {
    case VectorErrorKind::Schema: return "invalid vector schema: " + text;
    case VectorErrorKind::Version: return "unsupported vector schema or specification version";
    case VectorErrorKind::Empty: return "empty vector catalogue";
    case VectorErrorKind::DuplicateCase: return "duplicate case id: " + text;
    case VectorErrorKind::UnknownRequirement: return "unknown requirement: " + text;
    case VectorErrorKind::RegistryUnavailable: return "requirement registry unavailable: " + text;
    case VectorErrorKind::Metadata: return "inconsistent vector metadata";
  }
  // As in vector_error_code, only a value outside the enumerators gets here; the bare text is then
  // the only thing left to show.
  return text;
}

// The registry is loaded before the text is even parsed, so its cost is paid for malformed text
// too. The temporary result lives until the inner call returns, and the returned envelope keeps no
// pointer into it.
std::expected<VectorEnvelope, VectorCatalogueError> validate_conformance_vectors(std::string_view text) {
  // A registry failure is reported only where its rule comes, after the version and empty checks.
  return validate_conformance_vectors(text, load_requirement_registry());
}

// The rules run in a fixed order: parse, versions, non-empty cases, registry available, each case
// in turn, and last the coverage and provenance. A text that breaks several rules reports only the
// first. For example, a wrong version together with a failed registry gives Version, not
// RegistryUnavailable.
std::expected<VectorEnvelope, VectorCatalogueError> validate_conformance_vectors(
    std::string_view text, const std::expected<RequirementRegistry, RegistryError>& loaded) {
  auto envelope = core::record_from_json<VectorEnvelope>(text);
  if (!envelope) return std::unexpected(error(VectorErrorKind::Schema, envelope.error().to_string()));
  // This reference is valid until the envelope is moved out at the end, so nothing may read
  // through it after that.
  const VectorEnvelope& e = *envelope;
  // All five values must match exactly. The strings are compared as text and not as version
  // numbers, so a document_version of "1.0" fails where "1.0.0" passes.
  if (e.schema_version != "1.0" || e.catalogue_revision != 1 || e.spec.document_version != "1.0.0" ||
      e.spec.wire_version != "1.0" || e.spec.schema_commit != kSchemaCommit) {
    return std::unexpected(error(VectorErrorKind::Version));
  }
  // Without this check an empty list would skip the loop below and be judged by its metadata
  // alone.
  if (e.cases.empty()) return std::unexpected(error(VectorErrorKind::Empty));
  // Must come before the dereference that follows, since reading the value of an expected that
  // holds an error is undefined behaviour.
  if (!loaded) return std::unexpected(error(VectorErrorKind::RegistryUnavailable, loaded.error().message));
  const RequirementRegistry& registry = *loaded;

  // The first set holds case ids and the second requirement ids. The three built-in cases leave
  // three entries in seen but one in covered, because they all belong to DM-SERIAL-004.
  std::set<std::string> seen, covered;
  for (const auto& c : e.cases) {
    // Tested before anything else about the case, so a repeated id is reported as a duplicate even
    // if its requirement is unknown as well.
    if (!seen.insert(c.case_id).second) return std::unexpected(error(VectorErrorKind::DuplicateCase, c.case_id));
    const Requirement* r = find_requirement(registry, c.requirement_id);
    // Every later use of r depends on this return, because find_requirement gives a null pointer
    // for an unknown id.
    if (r == nullptr) return std::unexpected(error(VectorErrorKind::UnknownRequirement, c.requirement_id));
    // A case id is the requirement id, a slash and a slug. For "DM-SERIAL-004/empty-message" the
    // prefix is the first 14 characters, leaving "empty-message" for is_slug.
    const std::string prefix = r->id + "/";
    // The order of the conditions matters. The starts_with test guarantees that substr starts
    // within the id, where a position past the end would throw, and the size test guarantees that
    // actions[0] exists. The section and family must repeat the registry's section and module, so
    // moving a requirement in the registry also means editing its cases.
    const bool sound = c.case_id.starts_with(prefix) && is_slug(std::string_view(c.case_id).substr(prefix.size())) &&
                       c.section == r->section && c.family == r->module && c.preconditions.empty() &&
                       c.setup.empty() && c.actions.size() == 1 && c.actions[0].input.is_object();
    // Uses the Schema kind although the text has parsed, and one message for all the conditions
    // above, so the caller does not learn which of them failed.
    if (!sound) return std::unexpected(error(VectorErrorKind::Schema, "unsupported case structure or semantics"));
    // Recorded only after the case has passed, and a set, so several cases for one requirement
    // count as a single coverage entry.
    covered.insert(r->id);
  }
  // The expected coverage lists, rebuilt from the registry in ascending id order. For the built-in
  // texts they hold 129, 106 and 128 ids, the last being all but DM-SERIAL-004.
  std::vector<std::string> all, scope, not_exported;
  for (const Requirement* r : requirements_in_scope(registry, false)) {
    all.push_back(r->id);
    if (!covered.contains(r->id)) not_exported.push_back(r->id);
  }
  for (const Requirement* r : requirements_in_scope(registry, true)) scope.push_back(r->id);
  // The vectors are compared element by element, so a missing, extra, repeated or misplaced id is
  // an error even if the set of ids is right. The observation must be "NOT_RUN": the catalogue may
  // list cases but not claim results for them.
  if (e.coverage.registry_requirement_ids != all || e.coverage.jsonrpc_requirement_ids != scope ||
      e.coverage.not_exported_requirement_ids != not_exported || e.coverage.observation != "NOT_RUN" ||
      e.provenance.source_path != kProbeSourcePath || e.provenance.source_sha256 != kProbeSourceSha256 ||
      e.provenance.probe != kProbeRequirement) {
    return std::unexpected(error(VectorErrorKind::Metadata));
  }
  // Moves the value out instead of copying the lists and cases. The explicit std::move is needed
  // because *envelope is not a plain local variable that the return would move by itself.
  return std::move(*envelope);
}

// A digest is given only for a catalogue that passes validation, so a registry failure also
// surfaces here as an error. The hash covers the raw text and not the parsed values: a change of
// white space alone still validates but yields a different digest.
std::expected<std::string, VectorCatalogueError> conformance_vectors_sha256() {
  if (auto valid = validate_conformance_vectors(CONFORMANCE_VECTORS_JSON); !valid) return std::unexpected(valid.error());
  return crypto::sha256_hex(CONFORMANCE_VECTORS_JSON);
}

}  // namespace rudivir::a2a
