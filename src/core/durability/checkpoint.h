// WorkflowCheckpoint: the resumable state of one workflow run, and its one JSON
// form, which every checkpoint store keeps (as text or as a UTF-8 blob).
//
//   {"checkpoint_id":"…","run_id":"r","workflow_hash":"h","completed_nodes":{},
//    "pending_node_ids":[],"workflow_inputs":{},"current_level":0,
//    "created_at":"2026-03-07T09:05:00Z","version":2,
//    "gate_record":{"skipped":{},"inert_gates":[]}}
//
// Reading takes the object (any key order, unknown keys skipped, a repeated key
// refused, the first nine fields required) or an array of the eleven values. The
// gate record and cycle position may be absent or null. No meaning is checked
// while reading; resume decides whether a record may be used.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/durability/durability_error.h"
#include "core/json.h"
#include "core/value.h"

namespace rudivir::core {

// Why a node was not executed.
struct SkipReason {
  enum class Kind : std::uint8_t { GateClosed, TransitivelyGated };
  Kind kind = Kind::GateClosed;
  // TransitivelyGated: the gated node through which this node was skipped.
  std::string via;

  static SkipReason gate_closed() { return {}; }
  static SkipReason transitively_gated(std::string via) { return {Kind::TransitivelyGated, std::move(via)}; }

  // GateClosed, TransitivelyGated { via: "g1" } (alternate: multi-line).
  std::string debug(bool alternate = false) const;
  void append_debug(std::string& out, bool alternate = false) const;

  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

using SkipMap = std::map<std::string, SkipReason>;  // ordered by node id bytes

// {"fetch": GateClosed, "notify": TransitivelyGated { via: "g1" }}
std::string skip_map_debug(const SkipMap& skipped, bool alternate = false);

// Gate nodes that ran without a `when` condition and so decided nothing.
struct InertGates {
  enum class Kind : std::uint8_t {
    Complete,               // `gates` holds every inert gate of the run
    IncompleteBelowResume,  // `gates` holds the known ones; those below the resume level are unknown
  };
  Kind kind = Kind::Complete;
  std::set<std::string> gates;

  static InertGates complete(std::set<std::string> gates = {}) { return {Kind::Complete, std::move(gates)}; }
  static InertGates incomplete_below_resume(std::set<std::string> known) {
    return {Kind::IncompleteBelowResume, std::move(known)};
  }

  friend bool operator==(const InertGates&, const InertGates&) = default;
};

struct CheckpointGateRecord {
  SkipMap skipped;
  InertGates inert_gates;

  friend bool operator==(const CheckpointGateRecord&, const CheckpointGateRecord&) = default;
};

struct CheckpointCyclePosition {
  std::uint32_t cycle_id = 0;
  std::uint32_t next_iteration = 0;

  friend bool operator==(const CheckpointCyclePosition&, const CheckpointCyclePosition&) = default;
};

struct WorkflowCheckpoint {
  // The format version of records created by this system.
  static constexpr std::uint32_t kCurrentVersion = 2;

  std::string checkpoint_id;
  std::string run_id;
  std::string workflow_hash;
  // Outputs of the completed nodes by node id (written in key order; readers must
  // not rely on any order).
  std::map<std::string, ValueMap> completed_nodes;
  std::vector<std::string> pending_node_ids;
  ValueMap workflow_inputs;
  std::uint64_t current_level = 0;
  std::string created_at;  // utc_now_text form
  std::uint32_t version = kCurrentVersion;
  std::optional<CheckpointGateRecord> gate_record;
  std::optional<CheckpointCyclePosition> cycle_position;

  // A fresh record: random checkpoint id, created now, version 2, an empty gate
  // record, no cycle position.
  static WorkflowCheckpoint create(std::string run_id, std::string workflow_hash);

  // Incomplete while some node is still pending.
  bool is_incomplete() const noexcept { return !pending_node_ids.empty(); }

  // Single-line JSON; cannot fail for a record in memory.
  std::string to_json() const;
  void write_json(std::string& out) const;
  // One JSON value (object or array form) from the whole text or blob.
  static std::expected<WorkflowCheckpoint, JsonError> from_json(std::string_view json);

  // Whether the written JSON can be read back: values nested past the reader's
  // limit can be written but not read. Stores refuse such a record on save, so one
  // bad record cannot break every later listing.
  std::expected<void, DurabilityError> check_storable() const;
  // to_json() after check_storable(): the text a store keeps, or the
  // serialisation error (the reader's message and position).
  std::expected<std::string, DurabilityError> to_storable_json() const;

  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;
};

}  // namespace rudivir::core
