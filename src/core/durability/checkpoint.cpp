/*
 * Converts checkpoints to and from JSON and tests whether the written text can be read again.
 * Field tables drive the generic record reader and writer for the plain structs, while the two
 * variant types have hand-written codecs because their JSON shape depends on the variant. The
 * storable calls first measure how deeply the record's values nest and parse the text back only
 * when that comes near the reader's limit. Debug text takes a separate path through DebugWriter.
 */
#include "core/durability/checkpoint.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/debug_text.h"
#include "core/durability/utc_text.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record.h"
#include "core/uuid.h"

namespace rudivir::core {

namespace {

// The field records of the two struct-shaped enum variants; their names make the
// reader's expectations read "struct variant SkipReason::TransitivelyGated".
struct TransitivelyGatedFields {
  std::string via;
};
struct IncompleteBelowResumeFields {
  std::vector<std::string> incomplete_below_resume;
};

}  // namespace

// Serves the reading side. SkipReason's write() spells out the same key by hand, so a renamed
// field must change in both places.
template <>
struct RecordTraits<TransitivelyGatedFields> {
  static constexpr std::string_view name = "variant SkipReason::TransitivelyGated";
  static constexpr auto fields = std::make_tuple(field("via", &TransitivelyGatedFields::via));
};

template <>
struct RecordTraits<IncompleteBelowResumeFields> {
  static constexpr std::string_view name = "variant InertGates::IncompleteBelowResume";
  static constexpr auto fields = std::make_tuple(
      field("incomplete_below_resume", &IncompleteBelowResumeFields::incomplete_below_resume));
};

template <>
struct JsonCodec<SkipReason> {
  // The order counts: read() treats index 0 as the variant without fields and index 1 as the one
  // with `via`.
  static constexpr std::array<std::string_view, 2> kNames{"GateClosed", "TransitivelyGated"};

  // Accepts "GateClosed", {"GateClosed":null} and {"TransitivelyGated":{"via":"g1"}}. An error can
  // still arise at the closing brace after `out` was assigned, so its value counts only on
  // success.
  static JsonResult read(JsonReader& r, SkipReason& out) {
    std::string scratch;
    int c = r.peek();
    if (c == '"') {
      auto s = r.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s == kNames[0]) {
        out = SkipReason::gate_closed();
        return {};
      }
      // A bare string has no room for `via`, so this known name is refused too, with a message of
      // its own instead of the unknown-variant one.
      if (*s == kNames[1])
        return std::unexpected(
            r.data_error("invalid type: unit variant, expected struct variant SkipReason::TransitivelyGated"));
      return std::unexpected(r.data_error(unknown_variant_message(*s, kNames)));
    }
    if (c == '{') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      int k = r.peek();
      if (k != '"') {
        // A negative peek is the end of the input, reported as truncation and not as a wrong type.
        if (k < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
        return std::unexpected(r.invalid_type("variant identifier"));
      }
      auto s = r.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      int idx = internal::find_name(kNames, *s);
      if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, kNames)));
      if (auto colon = r.parse_colon(); !colon) return colon;
      if (idx == 0) {
        auto is_null = internal::read_null(r);
        if (!is_null) return std::unexpected(std::move(is_null.error()));
        if (!*is_null) return std::unexpected(r.invalid_type("unit variant"));
        out = SkipReason::gate_closed();
      } else {
        TransitivelyGatedFields fields;
        if (auto res = JsonCodec<TransitivelyGatedFields>::read(r, fields); !res) return res;
        out = SkipReason::transitively_gated(std::move(fields.via));
      }
      r.leave();
      // There is no loop over keys: the object names one variant, so its end is expected straight
      // after the value.
      return r.end_map();
    }
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("enum SkipReason"));
  }

  // Of the two forms read() takes for GateClosed, the bare string is the one written.
  static void write(JsonWriter& w, const SkipReason& v) {
    if (v.kind == SkipReason::Kind::GateClosed) {
      w.string("GateClosed");
      return;
    }
    w.begin_object();
    w.key("TransitivelyGated");
    w.begin_object();
    w.key("via");
    w.string(v.via);
    w.end_object();
    w.end_object();
  }
};

template <>
struct JsonCodec<InertGates> {
  static JsonResult read(JsonReader& r, InertGates& out) {
    // Untagged: told apart by shape. The value is buffered and tried each way.
    if (r.peek() < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    // The sub-readers start at this offset in the full text instead of on a copy, and they inherit
    // the remaining depth, so buffering the value does not reset the nesting limit.
    const auto offset = static_cast<std::size_t>(raw->data() - r.text().data());
    {
      JsonReader sub(r.text(), offset, r.remaining_depth());
      std::vector<std::string> ids;
      if (JsonCodec<std::vector<std::string>>::read(sub, ids)) {
        // The set sorts the ids and drops repeats: ["b","a","b"] is kept as a, b and written back
        // as ["a","b"].
        out = InertGates::complete(std::set<std::string>(ids.begin(), ids.end()));
        return {};
      }
    }
    {
      // A second reader starts again at the same offset, because the failed attempt may have moved
      // the first one. The errors of both attempts are dropped in favour of the general message
      // below.
      JsonReader sub(r.text(), offset, r.remaining_depth());
      IncompleteBelowResumeFields fields;
      if (JsonCodec<IncompleteBelowResumeFields>::read(sub, fields)) {
        out = InertGates::incomplete_below_resume(
            std::set<std::string>(fields.incomplete_below_resume.begin(), fields.incomplete_below_resume.end()));
        return {};
      }
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum InertGates"));
  }

  // Shape alone tells the variants apart on reading, so a bare array has to mean Complete and
  // nothing else.
  static void write(JsonWriter& w, const InertGates& v) {
    auto ids = [&] {
      w.begin_array();
      for (const auto& id : v.gates) w.string(id);
      w.end_array();
    };
    if (v.kind == InertGates::Kind::Complete) {
      ids();
      return;
    }
    w.begin_object();
    w.key("incomplete_below_resume");
    ids();
    w.end_object();
  }
};

template <>
struct RecordTraits<CheckpointGateRecord> {
  static constexpr std::string_view name = "CheckpointGateRecord";
  static constexpr auto fields = std::make_tuple(field("skipped", &CheckpointGateRecord::skipped),
                                                 field("inert_gates", &CheckpointGateRecord::inert_gates));
};

template <>
struct RecordTraits<CheckpointCyclePosition> {
  static constexpr std::string_view name = "CheckpointCyclePosition";
  static constexpr auto fields = std::make_tuple(field("cycle_id", &CheckpointCyclePosition::cycle_id),
                                                 field("next_iteration", &CheckpointCyclePosition::next_iteration));
};

// Order matters here: the array form carries no keys, so a value's place among the eleven decides
// which member it fills.
template <>
struct RecordTraits<WorkflowCheckpoint> {
  static constexpr std::string_view name = "WorkflowCheckpoint";
  static constexpr auto fields = std::make_tuple(
      field("checkpoint_id", &WorkflowCheckpoint::checkpoint_id), field("run_id", &WorkflowCheckpoint::run_id),
      field("workflow_hash", &WorkflowCheckpoint::workflow_hash),
      field("completed_nodes", &WorkflowCheckpoint::completed_nodes),
      field("pending_node_ids", &WorkflowCheckpoint::pending_node_ids),
      field("workflow_inputs", &WorkflowCheckpoint::workflow_inputs),
      field("current_level", &WorkflowCheckpoint::current_level),
      field("created_at", &WorkflowCheckpoint::created_at), field("version", &WorkflowCheckpoint::version),
      field("gate_record", &WorkflowCheckpoint::gate_record),
      field("cycle_position", &WorkflowCheckpoint::cycle_position));
};

// ---- SkipReason debug text ---------------------------------------------------

namespace {
// Takes an open writer instead of a string, so that a reason inside skip_map_debug() is indented
// at the map's depth.
void write_skip_debug(DebugWriter& w, const SkipReason& v) {
  if (v.kind == SkipReason::Kind::GateClosed) {
    w.raw("GateClosed");
    return;
  }
  w.begin_struct("TransitivelyGated");
  w.field_str("via", v.via);
  w.end();
}
}  // namespace

void SkipReason::append_debug(std::string& out, bool alternate) const {
  DebugWriter w(out, alternate);
  write_skip_debug(w, *this);
}

std::string SkipReason::debug(bool alternate) const {
  std::string out;
  append_debug(out, alternate);
  return out;
}

std::string skip_map_debug(const SkipMap& skipped, bool alternate) {
  std::string out;
  DebugWriter w(out, alternate);
  w.begin_map();
  for (const auto& [id, reason] : skipped) {
    // entry() puts the separator before the key, and map_value() puts the colon after it. With no
    // entries the result is {}.
    w.entry();
    w.str(id);
    w.map_value();
    write_skip_debug(w, reason);
  }
  w.end();
  return out;
}

// ---- WorkflowCheckpoint ------------------------------------------------------

WorkflowCheckpoint WorkflowCheckpoint::create(std::string run_id, std::string workflow_hash) {
  WorkflowCheckpoint cp;
  auto id = Uuid::new_v4();
  if (!id) {
    // Without entropy no identifier can be trusted to be unique, and a repeated
    // one would let one run's checkpoint overwrite another's.
    std::fprintf(stderr, "rudivir: cannot create a checkpoint id: %s\n", id.error().c_str());
    std::abort();
  }
  cp.checkpoint_id = id->hyphenated();
  cp.run_id = std::move(run_id);
  cp.workflow_hash = std::move(workflow_hash);
  cp.created_at = utc_now_text();
  cp.version = kCurrentVersion;
  // The member is an optional that starts out absent; an empty record is a different value and is
  // written as an object, not left out.
  cp.gate_record = CheckpointGateRecord{};
  return cp;
}

void WorkflowCheckpoint::write_json(std::string& out) const { record_to_json(out, *this); }

std::string WorkflowCheckpoint::to_json() const { return record_to_json(*this); }

std::expected<WorkflowCheckpoint, JsonError> WorkflowCheckpoint::from_json(std::string_view json) {
  return record_from_json<WorkflowCheckpoint>(json);
}

namespace {

// Deepest array/object nesting below `v` (a scalar is 0), walked without recursion.
std::size_t nesting(const Value& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  std::size_t deepest = 0;
  // The explicit stack keeps deeply nested values from exhausting the call stack. Its pointers
  // refer into `v`, and each carries its own depth: for [1,[2]] the outer array is visited at 1
  // and the inner at 2, giving 2.
  std::vector<std::pair<const Value*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [cur, depth] = stack.back();
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    if (const auto* a = cur->as_array()) {
      for (const auto& e : *a)
        if (e.is_array() || e.is_object()) stack.emplace_back(&e, depth + 1);
    } else if (const auto* o = cur->as_object()) {
      for (const auto& [k, e] : *o)
        if (e.is_array() || e.is_object()) stack.emplace_back(&e, depth + 1);
    }
  }
  return deepest;
}

// The map's own braces count as one level even when it is empty: {} gives 1, and {"a":[[1]]} gives
// 2 + 1 = 3.
std::size_t map_nesting(const ValueMap& m) {
  std::size_t deepest = 0;
  for (const auto& [k, v] : m) deepest = std::max(deepest, nesting(v));
  return deepest + 1;
}

}  // namespace

namespace {

// The deepest bracket nesting of the record's JSON. Its own brackets nest at most
// four deep; values add theirs (a node output sits at checkpoint > completed_nodes
// > output map).
std::size_t record_nesting(const WorkflowCheckpoint& cp) {
  std::size_t deepest = 4;
  // The 2 stands for the braces of the checkpoint and of completed_nodes. An output map {"x":[1]}
  // nests 2 deep, so it reaches 4. The inputs below sit directly in the checkpoint and add only 1.
  for (const auto& [id, outputs] : cp.completed_nodes) deepest = std::max(deepest, 2 + map_nesting(outputs));
  return std::max(deepest, 1 + map_nesting(cp.workflow_inputs));
}

// Well inside the reader's limit nothing can fail; near it the reader decides.
bool near_depth_limit(const WorkflowCheckpoint& cp) { return record_nesting(cp) + 8 >= kJsonMaxDepth; }

// Runs the complete parse and discards the record; only a failure matters, and its text is passed
// on in the serialization error.
std::expected<void, DurabilityError> check_reads_back(std::string_view text) {
  if (auto back = WorkflowCheckpoint::from_json(text); !back)
    return std::unexpected(DurabilityError::serialization(back.error().to_string()));
  return {};
}

}  // namespace

// Far from the limit this costs only the nesting walk; the JSON is built just for records close to
// it.
std::expected<void, DurabilityError> WorkflowCheckpoint::check_storable() const {
  if (!near_depth_limit(*this)) return {};
  return check_reads_back(to_json());
}

// Makes the same test as check_storable() but does not call it, since that would serialise a
// deeply nested record twice. Here the text is needed anyway and is reused for the check.
std::expected<std::string, DurabilityError> WorkflowCheckpoint::to_storable_json() const {
  std::string text = to_json();
  if (near_depth_limit(*this)) {
    if (auto ok = check_reads_back(text); !ok) return std::unexpected(std::move(ok.error()));
  }
  return text;
}

}  // namespace rudivir::core
