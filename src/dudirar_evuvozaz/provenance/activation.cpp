/*
 * Reads a tenant's activation events, counts the distinct agents per key and renders the counts as
 * buckets, sentences and JSON. aggregate_activation_overlap does the counting for one model.
 * render_activation_report joins that result with the declared index entries, the judgements on
 * the events and the artifact events, then classifies each key and composes its annotation. Rows
 * are read and validated before the report is filled, so an error returns no partial report.
 * Nothing is cached between calls: the working maps are local to each one.
 */
#include "dudirar_evuvozaz/provenance/activation.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "dudirar_evuvozaz/provenance/store.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

using Bucket = ActivationBucket;
using Incorporation = IncorporationState;

VuzuvozuError build_error(std::string text) { return VuzuvozuError::query_build(std::move(text)); }

// The key must be a present string, because it becomes the grouping key of the aggregation. The
// error names the model and the column, so one reader serves both index and artifact events.
std::expected<std::string, VuzuvozuError> read_activation_key(const RawRow& row, std::string_view model,
                                                              std::string_view column) {
  const core::Value* v = row.get(column);
  if (!v || !v->is_string()) {
    return std::unexpected(build_error(fmt::format(
        "{}: activation-overlap key column `{}` expected a non-null string, got {}", model, column, found_text(v))));
  }
  return std::string(*v->as_str());
}

// Names the kind of a value without its content, so that read_agent_id can report a wrong type and
// keep the agent identity out of the message. The default branch also takes in null, but
// read_agent_id has returned before that for null and for strings.
std::string_view kind_word(const core::Value& v) noexcept {
  switch (v.kind()) {
    case core::ValueKind::Bool: return "<bool>";
    case core::ValueKind::Integer: return "<integer>";
    case core::ValueKind::Float: return "<float>";
    case core::ValueKind::Bytes: return "<bytes>";
    case core::ValueKind::Array: return "<array>";
    case core::ValueKind::Object: return "<object>";
    default: return "<string>";
  }
}

// The match is exact and case-sensitive, so "Skill" is refused. A new artifact type has to be
// added here before the report accepts its events.
bool known_artifact_type(std::string_view text) noexcept {
  return text == "agent" || text == "skill" || text == "rule" || text == "hook";
}

// The count n appears only in the Some and Many sentences; the other buckets already fix it at
// zero or one. The switch has no default, and the empty string after it serves only a value
// outside the enumerators.
std::string index_sentence(Bucket bucket, std::uint64_t n) {
  switch (bucket) {
    case Bucket::NotActivated: return "This cluster is in the index but no agent has ever retrieved it.";
    case Bucket::ActivatedUnattributed:
      return "This cluster was retrieved, but no individual agent could be attributed (session-level activity only).";
    case Bucket::OneAgent: return "One agent has retrieved this cluster.";
    case Bucket::Some: return fmt::format("{} agents have retrieved this cluster — shared attention.", n);
    case Bucket::Many: return fmt::format("{} agents have retrieved this cluster — dense attention.", n);
  }
  return {};
}

// NotActivated shares the unattributed wording because an undeclared key is known only through its
// events, so saying that nobody retrieved it would contradict its presence in the report.
std::string undeclared_sentence(Bucket bucket, std::uint64_t n) {
  switch (bucket) {
    case Bucket::NotActivated:
    case Bucket::ActivatedUnattributed:
      return "This cluster is not declared in the index; it was retrieved, but no individual agent could be "
             "attributed (session-level activity only).";
    case Bucket::OneAgent: return "This cluster is not declared in the index, but one agent has retrieved it.";
    case Bucket::Some:
      return fmt::format("This cluster is not declared in the index, but {} agents have retrieved it — shared attention.",
                         n);
    case Bucket::Many:
      return fmt::format("This cluster is not declared in the index, but {} agents have retrieved it — dense attention.",
                         n);
  }
  return {};
}

// Each sentence begins with a space because the caller appends it directly to the index or
// undeclared sentence. RetrievedUnjudged is worded apart from RetrievedNotIncorporated so that a
// missing judgement does not read as a negative one.
std::string_view incorporation_sentence(Incorporation state) {
  switch (state) {
    case Incorporation::Incorporated: return " At least one retrieval was judged to have actually been used.";
    case Incorporation::RetrievedNotIncorporated: return " Every retrieval was judged, and none was actually used.";
    case Incorporation::RetrievedUnjudged:
      return " Whether it was actually used has not been judged yet — this is 'not yet known', not 'not used'.";
    case Incorporation::NotRetrieved: return " There was nothing to judge.";
  }
  return {};
}

// Chooses the wording by tier first and by bucket second, so that availability is not presented as
// use and self-reports stay marked as such. For example, Observed with type "skill", 4 agents and
// threshold 3 falls in Many and gives "4 agents were observed using this skill — dense attention."
// The availability sentences do not separate Some from Many, since attention describes use.
std::string artifact_sentence(ObservationTier tier, Bucket bucket, std::string_view type, std::uint64_t n) {
  const bool unattributed = bucket == Bucket::ActivatedUnattributed || bucket == Bucket::NotActivated;
  switch (tier) {
    case ObservationTier::Observed:
      if (unattributed) {
        return fmt::format(
            "This {} was observed in use, but no individual agent could be attributed (session-level activity only).",
            type);
      }
      if (bucket == Bucket::OneAgent) return fmt::format("One agent was observed using this {}.", type);
      return fmt::format("{} agents were observed using this {} — {} attention.", n, type,
                         bucket == Bucket::Some ? "shared" : "dense");
    case ObservationTier::Availability:
      if (unattributed) {
        return fmt::format(
            "This {} was available, but was not observed in use and no individual agent could be attributed "
            "(session-level activity only).",
            type);
      }
      if (bucket == Bucket::OneAgent) return fmt::format("This {} was available to one agent, but was not observed in use.", type);
      return fmt::format("This {} was available to {} agents, but was not observed in use.", type, n);
    case ObservationTier::SelfReported:
      if (unattributed) {
        return fmt::format(
            "Use of this {} was self-reported, but no individual agent could be attributed (session-level activity "
            "only).",
            type);
      }
      if (bucket == Bucket::OneAgent) {
        return fmt::format("One agent self-reported using this {} — self-reported, not directly observed.", type);
      }
      return fmt::format("{} agents self-reported using this {} — {} attention (self-reported, not directly observed).",
                         n, type, bucket == Bucket::Some ? "shared" : "dense");
  }
  return {};
}

// Folds the judgements of one key's events into two flags, independent of row order. One true
// outweighs everything else, and one unjudged event outweighs any number of false ones: {false,
// null} gives RetrievedUnjudged, {true, null} gives Incorporated. Both flags unset means that
// every event was judged false, which holds only because the render creates an entry when it has
// an event for the key.
struct JudgedKey {
  bool any_true = false;
  bool any_unjudged = false;
  Incorporation state() const noexcept {
    if (any_true) return Incorporation::Incorporated;
    return any_unjudged ? Incorporation::RetrievedUnjudged : Incorporation::RetrievedNotIncorporated;
  }
};

// The defaults are themselves a result: they describe a declared key for which no event was found.
struct Classified {
  std::uint64_t count = 0;
  Bucket bucket = Bucket::NotActivated;
  Incorporation incorporation = Incorporation::NotRetrieved;
};

// Combines the agent count and the judgement of one key. The two maps come from separate
// list_tenant_rows calls, so either lookup may miss on its own. A key found only among the
// judgements was still retrieved and therefore becomes ActivatedUnattributed with count 0; a key
// in neither map keeps the NotActivated defaults.
Classified classify_index_key(const std::string& key, const std::map<std::string, const ActivationOverlap*>& overlap,
                              const std::map<std::string, JudgedKey>& judged) {
  const auto j = judged.find(key);
  if (const auto o = overlap.find(key); o != overlap.end()) {
    return {o->second->distinct_agent_count, o->second->bucket,
            j == judged.end() ? Incorporation::NotRetrieved : j->second.state()};
  }
  if (j != judged.end()) return {0, Bucket::ActivatedUnattributed, j->second.state()};
  return {};
}

}  // namespace

// Inverse of observation_tier_text: the strings in both functions must stay the same for a tier to
// survive being read from a row and written to JSON. An unmatched text gives nullopt, which the
// render turns into an error.
std::optional<ObservationTier> parse_observation_tier(std::string_view text) noexcept {
  if (text == "observed") return ObservationTier::Observed;
  if (text == "availability") return ObservationTier::Availability;
  if (text == "self-reported") return ObservationTier::SelfReported;
  return std::nullopt;
}

// These strings are the bucket values in the JSON output, so changing one changes what its
// consumers see.
std::string_view activation_bucket_text(ActivationBucket bucket) noexcept {
  switch (bucket) {
    case Bucket::NotActivated: return "not-activated";
    case Bucket::ActivatedUnattributed: return "activated-unattributed";
    case Bucket::OneAgent: return "1-agent";
    case Bucket::Some: return "some";
    case Bucket::Many: return "many";
  }
  return {};
}

std::string_view incorporation_text(IncorporationState state) noexcept {
  switch (state) {
    case Incorporation::Incorporated: return "incorporated";
    case Incorporation::RetrievedNotIncorporated: return "retrieved-not-incorporated";
    case Incorporation::RetrievedUnjudged: return "retrieved-unjudged";
    case Incorporation::NotRetrieved: return "not-retrieved";
  }
  return {};
}

std::string_view observation_tier_text(ObservationTier tier) noexcept {
  switch (tier) {
    case ObservationTier::Observed: return "observed";
    case ObservationTier::Availability: return "availability";
    case ObservationTier::SelfReported: return "self-reported";
  }
  return {};
}

// The threshold itself still counts as Some: with threshold 3, 3 agents give Some and 4 give Many.
// With a threshold of 0 or 1 the Some bucket cannot occur, as 2 agents already exceed it. Zero
// maps to ActivatedUnattributed, not NotActivated, because callers ask only about keys that have
// at least one event.
ActivationBucket bucket_for(std::uint64_t distinct_agents, std::uint64_t threshold) noexcept {
  if (distinct_agents == 0) return Bucket::ActivatedUnattributed;
  if (distinct_agents == 1) return Bucket::OneAgent;
  return distinct_agents > threshold ? Bucket::Many : Bucket::Some;
}

// A missing column and a null both give an empty optional, which is a success: the event counts as
// activity but adds no distinct agent. Callers must therefore test the outer result for an error
// and then the inner one for an agent.
std::expected<std::optional<std::string>, VuzuvozuError> read_agent_id(const RawRow& row, std::string_view model) {
  const core::Value* v = row.get("agent_id");
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    return std::unexpected(build_error(
        fmt::format("{}: agent_id expected a string or null (null = main agent / session-grain, not a distinct agent), "
                    "got {} (value elided — agent identity)",
                    model, kind_word(*v))));
  }
  return std::optional<std::string>(std::string(*v->as_str()));
}

// The three outcomes must stay apart: an empty optional is unjudged, a contained false is a
// negative judgement, and an error is an unusable value. The test for 0 or 1 keeps an integer such
// as 2 from being taken as true.
std::expected<std::optional<bool>, VuzuvozuError> read_incorporated(const RawRow& row, std::string_view index_key) {
  const core::Value* v = row.get("incorporated");
  if (!v || v->is_null()) return std::optional<bool>();
  if (const auto b = v->as_bool()) return std::optional<bool>(*b);
  if (const auto i = v->as_integer(); i && (*i == 0 || *i == 1)) return std::optional<bool>(*i == 1);
  return std::unexpected(build_error(
      fmt::format("RagIndexActivationEvent `{}`: incorporated expected a boolean or null (null = not-yet-judged), got "
                  "{} (fail-closed: never coerced to a judgement)",
                  index_key, v->debug())));
}

// Groups the tenant's rows of one model by key_column and counts distinct agents through a set, so
// repeated events of an agent count once. Rows (k1, a), (k1, a), (k1, null) and (k2, null) give k1
// a count of 1 in OneAgent and k2 a count of 0 in ActivatedUnattributed. The result is sorted by
// key, from the map's order.
std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::string_view model, std::string_view key_column,
    std::uint64_t threshold) {
  // Refused before any row is read, so a blank tenant cannot turn into a query.
  if (tenant_is_blank(tenant)) return std::unexpected(VuzuvozuError::tenant_required(std::string(model)));
  auto rows = list_tenant_rows(engine, model, tenant);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, std::set<std::string>> agents;
  for (const auto& row : *rows) {
    auto key = read_activation_key(row, model, key_column);
    if (!key) return std::unexpected(std::move(key.error()));
    // The entry is created before the agent is looked at. Without that, a key whose events all
    // lack an agent would drop out of the result and look as if it had never been activated.
    auto& set = agents[std::move(*key)];
    auto agent = read_agent_id(row, model);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (*agent) set.insert(std::move(**agent));
  }
  std::vector<ActivationOverlap> out;
  out.reserve(agents.size());
  for (auto& [key, set] : agents) out.push_back({key, set.size(), bucket_for(set.size(), threshold)});
  return out;
}

std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_index_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::uint64_t threshold) {
  return aggregate_activation_overlap(engine, tenant, "RagIndexActivationEvent", "index_key", threshold);
}

std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_artifact_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::uint64_t threshold) {
  return aggregate_activation_overlap(engine, tenant, "ArtifactActivationEvent", "artifact_id", threshold);
}

// Builds the report in a fixed sequence: overlap, declared entries, judgements, artifact events,
// then the rows. The first failing read or malformed row decides the returned error. The scope
// label is only copied into the report and the log; it does not filter the rows, which are
// selected by tenant.
std::expected<ActivationRenderReport, VuzuvozuError> render_activation_report(Vuzuvozu& engine,
                                                                              std::string_view tenant,
                                                                              std::string_view scope_label,
                                                                              std::uint64_t threshold) {
  if (tenant_is_blank(tenant)) return std::unexpected(VuzuvozuError::tenant_required("IndexEntry"));
  auto overlap = aggregate_index_activation_overlap(engine, tenant, threshold);
  if (!overlap) return std::unexpected(std::move(overlap.error()));
  // The map holds pointers into the overlap vector, which must not be resized or moved from while
  // the map is in use.
  std::map<std::string, const ActivationOverlap*> overlap_by_key;
  for (const auto& o : *overlap) overlap_by_key.emplace(o.key, &o);

  struct Declared {
    std::string id, description;
    std::optional<std::string> framework_tag;
  };
  auto entry_rows = list_tenant_rows(engine, "IndexEntry", tenant);
  if (!entry_rows) return std::unexpected(std::move(entry_rows.error()));
  std::vector<Declared> declared;
  declared.reserve(entry_rows->size());
  for (const auto& row : *entry_rows) {
    auto id = read_required_text(row, "IndexEntry", "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto description = read_required_text(row, "IndexEntry", "description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto tag = read_optional_text(row, "IndexEntry", "framework_tag");
    if (!tag) return std::unexpected(std::move(tag.error()));
    declared.push_back({std::move(*id), std::move(*description), std::move(*tag)});
  }

  auto event_rows = list_tenant_rows(engine, "RagIndexActivationEvent", tenant);
  if (!event_rows) return std::unexpected(std::move(event_rows.error()));
  std::map<std::string, JudgedKey> judged;
  for (const auto& row : *event_rows) {
    auto key = read_required_text(row, "RagIndexActivationEvent", "index_key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto incorporated = read_incorporated(row, *key);
    if (!incorporated) return std::unexpected(std::move(incorporated.error()));
    // The key is moved only here because read_incorporated needs it for its error text. A false
    // judgement sets neither flag, yet the entry created by this lookup still records that the key
    // was retrieved and judged.
    auto& j = judged[std::move(*key)];
    if (!*incorporated) {
      j.any_unjudged = true;
    } else if (**incorporated) {
      j.any_true = true;
    }
  }

  constexpr std::string_view kArtifact = "ArtifactActivationEvent";
  auto artifact_rows = list_tenant_rows(engine, kArtifact, tenant);
  if (!artifact_rows) return std::unexpected(std::move(artifact_rows.error()));
  std::map<std::string, std::string> artifact_types;
  std::map<std::pair<std::string, ObservationTier>, std::set<std::string>> artifact_agents;
  for (const auto& row : *artifact_rows) {
    auto id = read_required_text(row, kArtifact, "artifact_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto type = read_required_text(row, kArtifact, "artifact_type");
    if (!type) return std::unexpected(std::move(type.error()));
    if (!known_artifact_type(*type)) {
      return std::unexpected(build_error(fmt::format(
          "ArtifactActivationEvent `{}`: unrecognized artifact_type `{}` (fail-closed: the vocabulary is closed, "
          "unknown types are NOT coerced)",
          *id, *type)));
    }
    // The first row of an artifact fixes its type and later rows must agree with it, whatever
    // their tier. Copies are stored because the id and type are still needed for the messages
    // below.
    auto [known, fresh] = artifact_types.emplace(*id, *type);
    if (!fresh && known->second != *type) {
      return std::unexpected(build_error(fmt::format(
          "ArtifactActivationEvent `{}`: conflicting artifact_type `{}` vs `{}` (fail-closed: the render never picks a "
          "winner)",
          *id, known->second, *type)));
    }
    auto tier_text = read_required_text(row, kArtifact, "observation_tier");
    if (!tier_text) return std::unexpected(std::move(tier_text.error()));
    const auto tier = parse_observation_tier(*tier_text);
    if (!tier) {
      return std::unexpected(build_error(fmt::format(
          "ArtifactActivationEvent `{}`: unrecognized observation_tier `{}` (fail-closed: the tiers are three "
          "distinct honest signals, never inferred and never defaulted)",
          *id, *tier_text)));
    }
    auto agent = read_agent_id(row, kArtifact);
    if (!agent) return std::unexpected(std::move(agent.error()));
    // Agents are counted per artifact and tier, so one agent seen under two tiers counts once in
    // each and the artifact gets two rows. The entry is made even without an agent, which keeps
    // unattributed events in the report. This is the last use of the id, so it can be moved.
    auto& set = artifact_agents[{std::move(*id), *tier}];
    if (*agent) set.insert(std::move(**agent));
  }

  ActivationRenderReport report;
  report.scope_label = std::string(scope_label);
  report.threshold = threshold;
  std::set<std::string> declared_keys;
  report.indexes.reserve(declared.size());
  for (auto& d : declared) {
    // Classification and the declared_keys insert must come before the push_back, which moves the
    // id out of d.
    const Classified c = classify_index_key(d.id, overlap_by_key, judged);
    std::string annotation = index_sentence(c.bucket, c.count);
    annotation += incorporation_sentence(c.incorporation);
    declared_keys.insert(d.id);
    report.indexes.push_back({std::move(d.id), std::move(d.description), std::move(d.framework_tag), c.count, c.bucket,
                              c.incorporation, std::move(annotation)});
  }
  // Rows follow the index key whatever order the entries were read in; entries with equal ids all
  // stay and keep their relative order.
  std::stable_sort(report.indexes.begin(), report.indexes.end(),
                   [](const auto& a, const auto& b) { return a.index_key < b.index_key; });

  // Collects the keys that have events but no declared entry. The set merges both sources, so a
  // key present in each yields one row, and the rows come out sorted by key.
  std::set<std::string> undeclared;
  for (const auto& [key, _] : overlap_by_key) {
    if (!declared_keys.contains(key)) undeclared.insert(key);
  }
  for (const auto& [key, _] : judged) {
    if (!declared_keys.contains(key)) undeclared.insert(key);
  }
  for (const auto& key : undeclared) {
    const Classified c = classify_index_key(key, overlap_by_key, judged);
    std::string annotation = undeclared_sentence(c.bucket, c.count);
    annotation += incorporation_sentence(c.incorporation);
    report.undeclared_index_activations.push_back({key, c.count, c.bucket, c.incorporation, std::move(annotation)});
  }

  // The map orders pairs by artifact id, then tier in vocabulary order.
  for (const auto& [pair, agents] : artifact_agents) {
    // The lookup finds an existing entry, since the loop above stores the type of an artifact
    // before it adds the agent set.
    const std::string& type = artifact_types[pair.first];
    const Bucket bucket = bucket_for(agents.size(), threshold);
    report.artifacts.push_back({pair.first, type, pair.second, agents.size(), bucket,
                                artifact_sentence(pair.second, bucket, type, agents.size())});
  }
  // Both totals cover declared indexes only; undeclared activations have their own list and do not
  // raise them.
  for (const auto& row : report.indexes) {
    if (row.bucket == Bucket::NotActivated) ++report.indexes_not_activated;
    if (row.bucket == Bucket::ActivatedUnattributed) ++report.indexes_activated_unattributed;
  }
  core::log_event(core::LogLevel::Debug, "dudirar_evuvozaz::rag_provenance::activation_render",
                  "rendered activation report",
                  {{"scope_label", report.scope_label},
                   {"threshold", report.threshold},
                   {"indexes", report.indexes.size()},
                   {"artifacts", report.artifacts.size()},
                   {"not_activated", report.indexes_not_activated},
                   {"activated_unattributed", report.indexes_activated_unattributed},
                   {"undeclared", report.undeclared_index_activations.size()}});
  return report;
}

namespace {

// The fields every activation row shares, in the order each row writes them.
void write_count_and_bucket(core::JsonWriter& w, std::uint64_t distinct_agents, Bucket bucket) {
  w.key("distinct_agent_count");
  w.u64(distinct_agents);
  w.key("bucket");
  w.string(activation_bucket_text(bucket));
}

// Used by the declared and undeclared index rows. Artifact rows carry no incorporation state and
// write their annotation themselves.
void write_incorporation_and_annotation(core::JsonWriter& w, Incorporation incorporation,
                                        const std::string& annotation) {
  w.key("incorporation");
  w.string(incorporation_text(incorporation));
  w.key("annotation");
  w.string(annotation);
}

}  // namespace

// Keeps the order of the input and gives an empty array for an empty vector.
std::string overlaps_to_json(const std::vector<ActivationOverlap>& overlaps) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  for (const auto& o : overlaps) {
    w.begin_object();
    w.key("key");
    w.string(o.key);
    write_count_and_bucket(w, o.distinct_agent_count, o.bucket);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Writes the report as one object, with rows in the order the render left them. Buckets, states
// and tiers go out as their text forms, not as enum numbers, so reordering an enum does not alter
// these strings.
std::string ActivationRenderReport::to_json() const {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("scope_label");
  w.string(scope_label);
  w.key("threshold");
  w.u64(threshold);
  w.key("indexes");
  w.begin_array();
  for (const auto& r : indexes) {
    w.begin_object();
    w.key("index_key");
    w.string(r.index_key);
    w.key("description");
    w.string(r.description);
    w.key("framework_tag");
    // An absent tag is written as an explicit null, so each index row has the same set of keys.
    if (r.framework_tag) {
      w.string(*r.framework_tag);
    } else {
      w.null();
    }
    write_count_and_bucket(w, r.distinct_agent_count, r.bucket);
    write_incorporation_and_annotation(w, r.incorporation, r.annotation);
    w.end_object();
  }
  w.end_array();
  w.key("artifacts");
  w.begin_array();
  for (const auto& r : artifacts) {
    w.begin_object();
    w.key("artifact_id");
    w.string(r.artifact_id);
    w.key("artifact_type");
    w.string(r.artifact_type);
    w.key("observation_tier");
    w.string(observation_tier_text(r.observation_tier));
    write_count_and_bucket(w, r.distinct_agent_count, r.bucket);
    w.key("annotation");
    w.string(r.annotation);
    w.end_object();
  }
  w.end_array();
  w.key("indexes_not_activated");
  w.u64(indexes_not_activated);
  w.key("indexes_activated_unattributed");
  w.u64(indexes_activated_unattributed);
  w.key("undeclared_index_activations");
  w.begin_array();
  for (const auto& r : undeclared_index_activations) {
    w.begin_object();
    w.key("index_key");
    w.string(r.index_key);
    write_count_and_bucket(w, r.distinct_agent_count, r.bucket);
    write_incorporation_and_annotation(w, r.incorporation, r.annotation);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
