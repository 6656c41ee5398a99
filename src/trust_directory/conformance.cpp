/*
 * Runs a fixed list of self-checks against a live trust project and grades it by which ones pass.
 * The suite walks kConformanceTests in order, skips what the target level does not ask for, and
 * passes each remaining id to a replaceable step function. Thrown exceptions become failures, so
 * later steps still run, and achieved_level then reads the collected results. Steps share the one
 * project and several write to it, so earlier steps supply data that later ones inspect, and a run
 * leaves records behind.
 */
#include "trust_directory/conformance.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <set>

#include "core/uuid.h"
#include "trust_directory/anchor_chain.h"
#include "trust_directory/canonical.h"
#include "trust_directory/delegates.h"
#include "trust_directory/envelope_compare.h"
#include "trust_directory/mirror.h"
#include "trust_directory/project.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {

// The suite runs these in the order listed, and the ids tie the table to kSteps: an id with no
// step there is reported as failed. There are 12 Must, 10 Should and 4 May entries. The order
// carries meaning: POST-MUST-001 makes sure a posture is set before POST-SHOULD-001 tries to
// change it, and the ATT-MUST steps record anchors before ANC-MUST-002 walks them.
const std::array<ConformanceTest, 26> kConformanceTests = {{
    {"GENESIS-MUST-001", "genesis.json exists in project", RequirementLevel::Must},
    {"GENESIS-MUST-002", "genesis block has required fields", RequirementLevel::Must},
    {"DEL-MUST-001", "DelegationManager loads successfully", RequirementLevel::Must},
    {"DEL-MUST-002", "add/revoke delegation cycle works", RequirementLevel::Must},
    {"CONST-MUST-001", "constraint envelope validates reflexive tightening", RequirementLevel::Must},
    {"ATT-MUST-001", "record_decision creates files", RequirementLevel::Must},
    {"ATT-MUST-002", "decision content hash matches expected", RequirementLevel::Must},
    {"ANC-MUST-001", "anchors directory exists", RequirementLevel::Must},
    {"ANC-MUST-002", "anchor parent chain continuity", RequirementLevel::Must},
    {"VER-MUST-001", "verify() returns is_valid=true for clean project", RequirementLevel::Must},
    {"POST-MUST-001", "posture returns Some after transition", RequirementLevel::Must},
    {"MIR-MUST-001", "MirrorManager stores and retrieves execution record", RequirementLevel::Must},
    {"DEL-SHOULD-001", "delegation constraint tightening enforced", RequirementLevel::Should},
    {"DEL-SHOULD-002", "revoked delegate cannot be loaded as active", RequirementLevel::Should},
    {"CONST-SHOULD-001", "constraint envelope hash determinism", RequirementLevel::Should},
    {"ATT-SHOULD-001", "milestone record creates anchor", RequirementLevel::Should},
    {"ANC-SHOULD-001", "anchor records have valid signatures", RequirementLevel::Should},
    {"VER-SHOULD-001", "verify detects content hash mismatch", RequirementLevel::Should},
    {"POST-SHOULD-001", "invalid posture transition rejected", RequirementLevel::Should},
    {"MIR-SHOULD-001", "MirrorManager stores escalation and intervention", RequirementLevel::Should},
    {"MIR-SHOULD-002", "competency map reflects recorded executions", RequirementLevel::Should},
    {"HOLD-SHOULD-001", "hold creation and resolution works", RequirementLevel::Should},
    {"GENESIS-MAY-001", "genesis block has org_id matching project name", RequirementLevel::May},
    {"ANC-MAY-001", "last_anchor_id in manifest matches actual last anchor", RequirementLevel::May},
    {"ATT-MAY-001", "decision confidentiality levels are preserved", RequirementLevel::May},
    {"VER-MAY-001", "verification report counts are accurate", RequirementLevel::May},
}};

namespace {

using R = StepResult;

std::string err(const TrustDirError& e) { return e.to_string(); }

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// 32 lowercase hex digits of a fresh random UUID; a failing random source throws,
// which the runner reports as that step's PANIC.
std::string uuid_hex() {
  auto id = core::Uuid::new_v4();
  if (!id) throw std::runtime_error("random source failed: " + id.error());
  std::string hex = id->hyphenated();
  std::erase(hex, '-');
  return hex;
}
// The random part gives repeated runs on the same project different delegate ids, so a new
// delegate does not clash with an earlier one.
std::string random_tag() { return uuid_hex().substr(0, 8); }

Delegate conformance_delegate(std::string id, std::string name, std::optional<ConstraintEnvelope> subset) {
  Delegate d;
  d.delegate_id = std::move(id);
  d.name = std::move(name);
  d.dimensions = {"operational"};
  d.constraint_subset = std::move(subset);
  d.created_at = core::Timestamp::now();
  return d;
}

DecisionRecord conformance_decision(std::string text, std::string rationale, std::string type,
                                    std::optional<double> confidence, ConfidentialityLevel level) {
  DecisionRecord d;
  d.decision = std::move(text);
  d.rationale = std::move(rationale);
  d.decision_type = std::move(type);
  d.confidence = confidence;
  d.review_requirement = ReviewRequirement::Quick;
  d.confidentiality = level;
  d.created_at = core::Timestamp::now();
  return DecisionRecord::create(std::move(d));
}

// The anchor files of a directory by name; a listing failure is the OS text.
struct Listing {
  std::vector<fs::path> files;
  std::optional<std::string> list_error;
  std::optional<std::string> entry_error;
};
Listing list_json(const fs::path& dir) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.list_error = TrustDirError::io(ec).message;
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.entry_error = TrustDirError::io(ec).message;
      return out;
    }
    if (has_json_extension(it->path().filename().string())) out.files.push_back(it->path());
  }
  // Directory iteration has no fixed order. Sorting makes the file named in a failure message the
  // same from run to run.
  std::sort(out.files.begin(), out.files.end());
  return out;
}

std::string debug_option(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// ---- genesis and envelope ----

R genesis_must_001(TrustProject& p) {
  if (!exists_following(p.trust_dir() / "genesis.json")) return R::fail("genesis.json does not exist in project directory");
  return R::pass();
}

R genesis_must_002(TrustProject& p) {
  auto value = read_json_value(p.trust_dir() / "genesis.json");
  if (!value) return R::fail("cannot read genesis.json: " + err(value.error()));
  const core::ValueMap* object = value->as_object();
  if (!object) return R::fail("genesis.json is not a JSON object");
  for (const char* key : {"org_id", "public_key_hex", "created_at"}) {
    if (!object->get(key)) return R::fail(std::string("genesis.json missing required field: ") + key);
  }
  return R::pass();
}

R genesis_may_001(TrustProject& p) {
  auto value = read_json_value(p.trust_dir() / "genesis.json");
  if (!value) return R::fail("read: " + err(value.error()));
  std::string org;
  if (const core::ValueMap* object = value->as_object()) {
    if (const core::Value* v = object->get("org_id"); v && v->is_string()) org = std::string(*v->as_str());
  }
  const std::string& name = p.manifest().project_name;
  // Either text may contain the other, so a project named "north" matches the org id "north-lab",
  // and the reverse holds too.
  if (name.find(org) != std::string::npos || org.find(name) != std::string::npos) return R::pass();
  return R::fail("genesis org_id '" + org + "' does not match project name '" + name + "'");
}

R const_must_001(TrustProject& p) {
  // Without an envelope nothing was tested, so the outcome is Undetermined and not Passed. The
  // difference matters to achieved_level, which accepts only Passed: as this is a Must test, a
  // project with no envelope reaches no level at all.
  if (!p.envelope()) return R::undetermined("project has no constraint envelope; reflexive tightening was not exercised");
  if (is_tighter_or_equal(*p.envelope(), *p.envelope())) return R::pass();
  return R::fail("constraint envelope fails reflexive tightening");
}

R const_should_001(TrustProject& p) {
  if (!p.envelope()) return R::undetermined("project has no constraint envelope; hash determinism was not exercised");
  const std::string a = p.envelope()->envelope_hash();
  const std::string b = p.envelope()->envelope_hash();
  if (a == b) return R::pass();
  return R::fail("hash not deterministic: " + a + " != " + b);
}

// ---- delegates and holds ----

R del_must_001(TrustProject& p) {
  auto m = DelegationManager::load(p.trust_dir());
  if (!m) return R::fail("DelegationManager::load failed: " + err(m.error()));
  return R::pass();
}

// Adds a delegate, revokes it and reads it back through the same manager, on behalf of both a Must
// and a Should step. The callers differ only in the id prefix and the texts, which are passed in
// so that each step keeps its own wording. A change to the logic here therefore affects two test
// results.
R revoke_cycle(TrustProject& p, const std::string& prefix, const std::string& name, const std::string& reason,
               const std::string& load_p, const std::string& add_p, const std::string& revoke_p,
               const std::string& missing, const std::string& expected_p) {
  auto m = DelegationManager::load(p.trust_dir());
  if (!m) return R::fail(load_p + err(m.error()));
  Delegate d = conformance_delegate(prefix + random_tag(), name, ConstraintEnvelope{});
  // Copied before the delegate is moved into the manager, because the moved-from object can no
  // longer be relied on for its id.
  const std::string id = d.delegate_id;
  if (auto ok = m->add_delegate(std::move(d)); !ok) return R::fail(add_p + err(ok.error()));
  if (auto ok = m->revoke(id, reason); !ok) return R::fail(revoke_p + err(ok.error()));
  const Delegate* back = m->get(id);
  if (!back) return R::fail(missing);
  if (back->status == DelegateStatus::Revoked) return R::pass();
  return R::fail(expected_p + std::string(delegate_status_name(back->status)));
}

R del_must_002(TrustProject& p) {
  return revoke_cycle(p, "del-conf-must002-", "conformance-test-delegate", "conformance test cleanup", "load failed: ",
                      "add failed: ", "revoke failed: ", "delegate not found after revoke", "expected Revoked status, got ");
}

R del_should_002(TrustProject& p) {
  return revoke_cycle(p, "del-revtest-should002-", "revoke-test", "test", "load: ", "add: ", "revoke: ",
                      "delegate not found", "expected Revoked, got ");
}

// Builds a parent that blocks "deploy" and a child that blocks both "deploy" and "delete".
// Blocking more actions is stricter, so sub_delegate has to accept the child, and an error from it
// fails the step.
R del_should_001(TrustProject& p) {
  auto m = DelegationManager::load(p.trust_dir());
  if (!m) return R::fail("load: " + err(m.error()));
  ConstraintEnvelope parent_subset;
  parent_subset.operational.blocked_actions = {"deploy"};
  Delegate parent = conformance_delegate("del-parent-should001-" + random_tag(), "parent-del", parent_subset);
  const std::string parent_id = parent.delegate_id;
  if (auto ok = m->add_delegate(std::move(parent)); !ok) return R::fail("add parent: " + err(ok.error()));
  // Starting from a copy of the parent's subset keeps each of the parent's restrictions, so the
  // action added next can only tighten it.
  ConstraintEnvelope child_subset = parent_subset;
  child_subset.operational.blocked_actions.push_back("delete");
  Delegate child = conformance_delegate("del-child-should001-" + random_tag(), "child-del", child_subset);
  child.depth = 1;
  if (auto ok = m->sub_delegate(parent_id, std::move(child)); !ok) {
    return R::fail("tighter child delegation should succeed: " + err(ok.error()));
  }
  return R::pass();
}

// Creates a hold, adds a delegate to act as resolver, and approves the hold in that delegate's
// name. resolve is handed the delegation manager along with the resolver's id, so the delegate has
// to be added to that same manager object beforehand.
R hold_should_001(TrustProject& p) {
  auto holds = HoldManager::load(p.trust_dir());
  if (!holds) return R::fail("load: " + err(holds.error()));
  HoldRecord hold;
  hold.hold_id = "hold-conf-" + uuid_hex();
  hold.action = "test_action";
  hold.reason = "test reason";
  hold.dimension = "operational";
  hold.created_at = core::Timestamp::now();
  const std::string hold_id = hold.hold_id;
  if (auto ok = holds->create(std::move(hold)); !ok) return R::fail("create: " + err(ok.error()));
  auto delegates = DelegationManager::load(p.trust_dir());
  if (!delegates) return R::fail("load delegation: " + err(delegates.error()));
  Delegate resolver = conformance_delegate("del-holdres-" + random_tag(), "hold-resolver", std::nullopt);
  const std::string resolver_id = resolver.delegate_id;
  if (auto ok = delegates->add_delegate(std::move(resolver)); !ok) return R::fail("add delegate: " + err(ok.error()));
  if (auto ok = holds->resolve(hold_id, resolver_id, true, "approved by test", *delegates); !ok) {
    return R::fail("resolve: " + err(ok.error()));
  }
  const HoldRecord* back = holds->get(hold_id);
  if (!back) return R::fail("hold not found after resolve");
  if (back->status == HoldStatus::Approved) return R::pass();
  return R::fail("expected Approved, got " + std::string(hold_status_name(back->status)));
}

// ---- attestation and anchors ----

R att_must_001(TrustProject& p) {
  DecisionRecord d = conformance_decision("conformance-att-001", "attestation test", "testing", std::nullopt,
                                          ConfidentialityLevel::Public);
  auto anchor = p.record_decision(d);
  if (!anchor) return R::fail("record_decision failed: " + err(anchor.error()));
  if (!exists_following(p.trust_dir() / "decisions" / (d.id + ".json"))) return R::fail("decision file not created");
  if (!exists_following(p.trust_dir() / "anchors" / (*anchor + ".json"))) return R::fail("anchor file not created");
  return R::pass();
}

// Reads a stored decision back by id, so the steps using it test what was written and not the
// record still in memory. A parse failure is turned into a serialization error, which lets callers
// handle read and parse failures alike.
std::expected<DecisionRecord, TrustDirError> read_decision(const TrustProject& p, const std::string& id) {
  auto bytes = read_file_nofollow(p.trust_dir() / "decisions" / (id + ".json"));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = DecisionRecord::from_json(*bytes);
  if (!parsed) return std::unexpected(TrustDirError::serialization(parsed.error()));
  return std::move(*parsed);
}

R att_must_002(TrustProject& p) {
  DecisionRecord d = conformance_decision("conformance-att-002", "hash verification test", "testing", 0.99,
                                          ConfidentialityLevel::Public);
  if (auto anchor = p.record_decision(d); !anchor) return R::fail("record_decision failed: " + err(anchor.error()));
  auto back = read_decision(p, d.id);
  if (!back) return R::fail("cannot read decision: " + err(back.error()));
  // The expected id is the prefix plus the first 12 characters of the content hash, computed again
  // from the record as read back. A hashed field that changed on its way through the file would
  // give a different id here.
  const std::string expected = derived_id(kDecisionPrefix, back->content_hash());
  if (back->id == expected) return R::pass();
  return R::fail("content hash mismatch: id=" + back->id + ", expected=" + expected);
}

R att_should_001(TrustProject& p) {
  const std::uint64_t before = p.manifest().anchor_count;
  if (auto ok = p.record_milestone("0.0.1-conformance", "conformance milestone", std::nullopt); !ok) {
    return R::fail("record_milestone: " + err(ok.error()));
  }
  if (p.manifest().anchor_count > before) return R::pass();
  return R::fail("milestone did not create an anchor");
}

// Uses Secret, unlike the Public records of the other attestation steps, so a stored level that
// fell back to Public would show up.
R att_may_001(TrustProject& p) {
  DecisionRecord d =
      conformance_decision("confidentiality test", "test", "security", std::nullopt, ConfidentialityLevel::Secret);
  if (auto anchor = p.record_decision(d); !anchor) return R::fail("record: " + err(anchor.error()));
  auto back = read_decision(p, d.id);
  if (!back) return R::fail("read: " + err(back.error()));
  if (back->confidentiality == ConfidentialityLevel::Secret) return R::pass();
  return R::fail("confidentiality level not preserved: expected Secret, got " +
                 std::string(core::enum_name(back->confidentiality)));
}

R anc_must_001(TrustProject& p) {
  if (is_dir(p.trust_dir() / "anchors")) return R::pass();
  return R::fail("anchors/ directory does not exist");
}

// Two passes are needed because files are visited in name order, not chain order, and a child may
// come before its parent. The first pass gathers all anchor ids; the second checks each parent
// against the full set.
R anc_must_002(TrustProject& p) {
  const fs::path dir = p.trust_dir() / "anchors";
  if (!is_dir(dir)) return R::undetermined("anchors/ directory does not exist; no parent chain to verify");
  auto first = list_json(dir);
  if (first.list_error) return R::fail("read anchors: " + *first.list_error);
  if (first.entry_error) return R::fail("dir entry: " + *first.entry_error);
  std::set<std::string> ids;
  for (const auto& file : first.files) {
    auto a = read_json_file<AnchorRecord>(file);
    if (!a) return R::fail("parse anchor " + file.string() + ": " + err(a.error()));
    ids.insert(a->anchor_id);
  }
  // An empty directory proves nothing about continuity, so it does not count as a pass. In a suite
  // run the attestation steps have normally written anchors by this point.
  if (first.files.empty()) return R::undetermined("anchors/ contains no anchor records; no parent chain to verify");
  auto second = list_json(dir);
  if (second.list_error) return R::fail("read anchors: " + *second.list_error);
  if (second.entry_error) return R::fail("dir entry: " + *second.entry_error);
  for (const auto& file : second.files) {
    auto a = read_json_file<AnchorRecord>(file);
    if (!a) return R::fail("parse anchor: " + err(a.error()));
    // An anchor without a parent is accepted. With the ids a1 and a2 collected, an anchor naming
    // a1 as its parent passes and one naming a9 fails.
    if (a->parent_anchor_id && !ids.contains(*a->parent_anchor_id)) {
      return R::fail("anchor " + a->anchor_id + " references non-existent parent " + *a->parent_anchor_id);
    }
  }
  return R::pass();
}

R anc_should_001(TrustProject& p) {
  const fs::path dir = p.trust_dir() / "anchors";
  if (!is_dir(dir)) return R::undetermined("anchors/ directory does not exist; no signature was verified");
  auto listing = list_json(dir);
  if (listing.list_error) return R::fail("read: " + *listing.list_error);
  if (listing.entry_error) return R::fail("entry: " + *listing.entry_error);
  for (const auto& file : listing.files) {
    auto a = read_json_file<AnchorRecord>(file);
    if (!a) return R::fail("parse: " + err(a.error()));
    if (a->signature.empty()) return R::fail("anchor " + a->anchor_id + " has empty signature");
    // A signature of 64 bytes written in hex has 128 characters. The cast to unsigned char is
    // needed because isxdigit is undefined for negative values, which a plain char can hold.
    const bool hex = a->signature.size() == 128 &&
                     std::all_of(a->signature.begin(), a->signature.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) return R::fail("anchor " + a->anchor_id + " has invalid signature hex");
  }
  if (listing.files.empty()) return R::undetermined("anchors/ contains no anchor records; no signature was verified");
  return R::pass();
}

// Compares the tip recorded in the manifest with one worked out afresh from the anchor files and
// the project's public key. Both are optional, and two empty ones compare equal.
R anc_may_001(TrustProject& p) {
  auto chain = AnchorChain::derive(p.trust_dir() / "anchors", p.operational_public_key());
  if (!chain) return R::fail("cannot derive the tip from the signed anchor set: " + err(chain.error()));
  if (p.manifest().last_anchor_id == chain->tip) return R::pass();
  return R::fail("manifest last_anchor_id (" + debug_option(p.manifest().last_anchor_id) +
                 ") != the tip derived from the signed anchor set (" + debug_option(chain->tip) + ")");
}

// ---- verification, posture, mirror ----

R ver_must_001(TrustProject& p) {
  auto report = p.verify();
  if (!report) return R::fail("verify() failed: " + err(report.error()));
  if (report->is_valid) return R::pass();
  return R::fail("verify() returned is_valid=false with " + std::to_string(report->issues.size()) + " issues");
}

// Puts the earlier bytes back when it goes out of scope, also when verify throws.
// A process killed with SIGKILL between the tamper and this restore leaves the
// tampered decision on disk; the next verify reports it as a content hash mismatch.
struct RestoreOnExit {
  // This reference and the next point at locals of ver_should_001, which must be declared before
  // the guard so that they outlive it.
  const fs::path& path;
  const std::string& bytes;
  // A destructor cannot return a value, so the outcome of the write leaves through this pointer.
  // The step reads it once the guard's scope has closed.
  Status* result;
  ~RestoreOnExit() { *result = atomic_write(path, bytes); }
};

// Alters one stored decision, runs verify, puts the original bytes back and only then looks for
// the expected issue. The altered text no longer agrees with the content hash from which the
// record's id was derived, and that disagreement is what verify has to notice.
R ver_should_001(TrustProject& p) {
  const fs::path dir = p.trust_dir() / "decisions";
  if (!is_dir(dir)) return R::undetermined("decisions/ directory does not exist; no record was tampered and no verify ran");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return R::fail("read: " + TrustDirError::io(ec).message);
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
  }
  if (files.empty()) return R::undetermined("decisions/ contains no records; no record was tampered and no verify ran");
  std::sort(files.begin(), files.end());
  const fs::path target = files.front();
  // The untouched bytes are kept for the restore, since rendering the parsed record again might
  // not reproduce the file exactly.
  auto earlier = read_file_nofollow(target);
  if (!earlier) return R::fail("read: " + earlier.error().message);
  auto record = DecisionRecord::from_json(*earlier);
  if (!record) return R::fail("parse: " + record.error().to_string());
  record->decision += "-TAMPERED";
  // This handle's writers stay out from the tamper to the restore.
  auto in_process = p.lock_in_process();
  if (auto w = atomic_write(target, render_record(*record)); !w) return R::fail("write tampered: " + err(w.error()));
  Status restored;
  std::expected<VerificationReport, TrustDirError> report = std::unexpected(TrustDirError{});
  {
    // The block closes before any result is inspected, so the file is written back whether verify
    // returns a report, returns an error or throws.
    RestoreOnExit guard{target, *earlier, &restored};
    report = p.verify();
  }
  // A failed restore is reported ahead of the verify result, because it means the altered decision
  // may still be on disk.
  if (!restored) return R::fail("restore: " + err(restored.error()));
  if (!report) return R::fail("verify: " + err(report.error()));
  for (const auto& issue : report->issues) {
    if (issue.issue_type == "content_hash_mismatch") return R::pass();
  }
  return R::fail("verify did not detect content hash mismatch after tampering");
}

R ver_may_001(TrustProject& p) {
  auto report = p.verify();
  if (!report) return R::fail("verify: " + err(report.error()));
  const auto& m = p.manifest();
  // Checking more records than the manifest counts is accepted, checking fewer is not: with a
  // manifest count of 5, a report of 7 passes and one of 4 fails.
  if (report->decisions_checked < m.decision_count || report->milestones_checked < m.milestone_count) {
    return R::fail("verification counts off: decisions checked=" + std::to_string(report->decisions_checked) +
                   " (manifest=" + std::to_string(m.decision_count) +
                   "), milestones checked=" + std::to_string(report->milestones_checked) +
                   " (manifest=" + std::to_string(m.milestone_count) + ")");
  }
  return R::pass();
}

R post_must_001(TrustProject& p) {
  // A project that already has a posture is left as it is, so a repeated run does not attempt a
  // second transition. After a transition the posture is read again to confirm that it took
  // effect.
  if (!p.current_posture()) {
    if (auto ok = p.transition_posture(TrustLevel::Autonomous, "conformance test: set initial posture"); !ok) {
      return R::fail("transition_posture failed: " + err(ok.error()));
    }
  }
  if (p.current_posture()) return R::pass();
  return R::fail("posture() returned None after transition");
}

R post_should_001(TrustProject& p) {
  auto ok = p.transition_posture(TrustLevel::Untrusted, "attempt invalid skip from Autonomous to Untrusted");
  if (ok) return R::fail("invalid posture transition was not rejected");
  // Only this error kind shows that the level-skip rule itself did the refusing. With another
  // error the call was stopped for a different reason, so the rule was not exercised and the step
  // is Undetermined.
  if (ok.error().kind == TrustDirError::Kind::InvalidPostureTransition) return R::pass();
  return R::undetermined("posture transition was refused before the level-skip guard was reached: " + err(ok.error()));
}

R mir_must_001(TrustProject& p) {
  MirrorManager mirror(p.trust_dir());
  auto id = mirror.record_execution(ExecutionRecord::create("conformance test action", "passed",
                                                            CompetencyCategory::ContextualWisdom, std::nullopt,
                                                            core::Timestamp::now()));
  if (!id) return R::fail("record_execution failed: " + err(id.error()));
  if (!exists_following(p.trust_dir() / "mirror/execution" / (*id + ".json"))) {
    return R::fail("execution record file not found");
  }
  return R::pass();
}

R mir_should_001(TrustProject& p) {
  MirrorManager mirror(p.trust_dir());
  if (auto id = mirror.record_escalation(
          EscalationRecord::create("test escalation", std::nullopt, "senior", core::Timestamp::now()));
      !id) {
    return R::fail("escalation: " + err(id.error()));
  }
  if (auto id = mirror.record_intervention(InterventionRecord::create(
          "test intervention", "test context", std::nullopt, CompetencyCategory::EthicalJudgment, core::Timestamp::now()));
      !id) {
    return R::fail("intervention: " + err(id.error()));
  }
  return R::pass();
}

R mir_should_002(TrustProject& p) {
  MirrorManager mirror(p.trust_dir());
  if (auto id = mirror.record_execution(ExecutionRecord::create(
          "competency map test", "success", CompetencyCategory::CreativeSynthesis, std::nullopt, core::Timestamp::now()));
      !id) {
    return R::fail("record: " + err(id.error()));
  }
  // The map is built from records loaded again from the trust directory, not from the mirror
  // object, so the new execution must have reached the disk to be counted.
  if (build_competency_map(MirrorManager::load_all(p.trust_dir())).counts.empty()) {
    return R::fail("competency map is empty after recording execution");
  }
  return R::pass();
}

struct StepEntry {
  std::string_view id;
  R (*run)(TrustProject&);
};

// Entries are looked up by id, so their order has no effect on the run. A new test needs an entry
// here and one in kConformanceTests, with the array size there raised to match.
constexpr StepEntry kSteps[] = {
    {"GENESIS-MUST-001", genesis_must_001}, {"GENESIS-MUST-002", genesis_must_002},
    {"DEL-MUST-001", del_must_001},         {"DEL-MUST-002", del_must_002},
    {"CONST-MUST-001", const_must_001},     {"ATT-MUST-001", att_must_001},
    {"ATT-MUST-002", att_must_002},         {"ANC-MUST-001", anc_must_001},
    {"ANC-MUST-002", anc_must_002},         {"VER-MUST-001", ver_must_001},
    {"POST-MUST-001", post_must_001},       {"MIR-MUST-001", mir_must_001},
    {"DEL-SHOULD-001", del_should_001},     {"DEL-SHOULD-002", del_should_002},
    {"CONST-SHOULD-001", const_should_001}, {"ATT-SHOULD-001", att_should_001},
    {"ANC-SHOULD-001", anc_should_001},     {"VER-SHOULD-001", ver_should_001},
    {"POST-SHOULD-001", post_should_001},   {"MIR-SHOULD-001", mir_should_001},
    {"MIR-SHOULD-002", mir_should_002},     {"HOLD-SHOULD-001", hold_should_001},
    {"GENESIS-MAY-001", genesis_may_001},   {"ANC-MAY-001", anc_may_001},
    {"ATT-MAY-001", att_may_001},           {"VER-MAY-001", ver_may_001},
};

// Each target includes the ones before it: Compatible runs the 12 Must tests, Conformant adds the
// 10 Should tests to make 22, and Complete runs all 26.
bool runs_at(RequirementLevel requirement, ConformanceLevel target) {
  switch (target) {
    case ConformanceLevel::Compatible: return requirement == RequirementLevel::Must;
    case ConformanceLevel::Conformant: return requirement != RequirementLevel::May;
    case ConformanceLevel::Complete: return true;
  }
  return true;
}

}  // namespace

std::string_view conformance_level_name(ConformanceLevel level) {
  switch (level) {
    case ConformanceLevel::Compatible: return "Compatible";
    case ConformanceLevel::Conformant: return "Conformant";
    case ConformanceLevel::Complete: return "Complete";
  }
  return "Compatible";
}

std::string_view test_outcome_name(TestOutcome outcome) {
  switch (outcome) {
    case TestOutcome::Passed: return "passed";
    case TestOutcome::Failed: return "failed";
    // The text differs from the enumerator's name, so a reader of reports that matches on the
    // outcome has to look for "no_basis".
    case TestOutcome::Undetermined: return "no_basis";
  }
  return "failed";
}

StepResult run_conformance_step(std::string_view id, TrustProject& project) {
  for (const auto& step : kSteps) {
    if (step.id == id) return step.run(project);
  }
  // An unknown id becomes a failed result, not an exception, so a mismatch between the two tables
  // shows up in the report under that id.
  return R::fail("unknown test ID: " + std::string(id));
}

// Levels are cumulative and the checks stop at the first group with a gap. If all Must tests pass
// and one Should test is Undetermined, the result is Compatible, whatever the May tests did.
std::optional<ConformanceLevel> achieved_level(const std::vector<ConformanceTestResult>& results) {
  if (results.empty()) return std::nullopt;
  auto all_passed = [&](RequirementLevel requirement) {
    for (const auto& test : kConformanceTests) {
      if (test.requirement != requirement) continue;
      auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.name == test.id; });
      // A test with no result counts as not passed. A run with target Compatible holds no Should
      // results, so it cannot earn more than Compatible.
      if (it == results.end() || it->outcome != TestOutcome::Passed) return false;
    }
    return true;
  };
  if (!all_passed(RequirementLevel::Must)) return std::nullopt;
  if (!all_passed(RequirementLevel::Should)) return ConformanceLevel::Compatible;
  if (!all_passed(RequirementLevel::May)) return ConformanceLevel::Conformant;
  return ConformanceLevel::Complete;
}

// Taking the step function as a parameter lets a caller supply its own steps while the timing,
// exception handling and scoring stay the same.
ConformanceReport run_conformance_suite_with(TrustProject& project, ConformanceLevel target,
                                             const ConformanceStep& step) {
  ConformanceReport report;
  for (const auto& test : kConformanceTests) {
    if (!runs_at(test.requirement, target)) {
      // A skipped test is counted here but gets no result entry, so it is not part of total
      // either.
      ++report.skipped;
      continue;
    }
    ConformanceTestResult result;
    result.name = std::string(test.id);
    const auto started = std::chrono::steady_clock::now();
    try {
      StepResult r = step(test.id, project);
      result.outcome = r.outcome;
      result.message = r.outcome == TestOutcome::Passed       ? std::string("passed")
                       : r.outcome == TestOutcome::Undetermined ? "UNDETERMINED - nothing to check: " + r.text
                                                                : std::move(r.text);
    } catch (const std::exception& e) {
      // The exception ends this step alone. The loop goes on to the next test, with the project in
      // whatever state the step left it.
      result.outcome = TestOutcome::Failed;
      result.message = std::string("PANIC: ") + e.what();
    } catch (...) {
      result.outcome = TestOutcome::Failed;
      result.message = "PANIC: unknown panic payload";
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The conversion to milliseconds cuts off fractions, so a step of 1.9 ms is reported as 1 and
    // one below a millisecond as 0.
    result.duration_ms = elapsed.count() > 0
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                             : 0;
    report.results.push_back(std::move(result));
  }
  for (const auto& r : report.results) {
    if (r.outcome == TestOutcome::Passed) ++report.passed;
    if (r.outcome == TestOutcome::Failed) ++report.failed;
    if (r.outcome == TestOutcome::Undetermined) ++report.undetermined;
  }
  // Equals passed, failed and undetermined added together; with skipped added as well it comes to
  // 26.
  report.total = report.results.size();
  report.level = achieved_level(report.results);
  return report;
}

ConformanceReport run_conformance_suite(TrustProject& project, ConformanceLevel target) {
  return run_conformance_suite_with(project, target, run_conformance_step);
}

}  // namespace rudivir::trust_directory
