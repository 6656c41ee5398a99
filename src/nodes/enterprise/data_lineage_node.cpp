/*
 * Records which data ids were derived from which others and answers questions about that graph in
 * both directions. Each record in the lineage store is keyed by its data id and names only its
 * direct parents, so edges point upwards. The record operations write one entry; get_lineage
 * follows the parent lists towards the origins, and get_impact searches the stored records for
 * children. Parents need not be recorded before their children, because ids are looked up only
 * when a walk is made.
 */
#include "nodes/enterprise/data_lineage_node.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/enterprise/enterprise_support.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

std::vector<core::ParamDef> input_list() {
  return {
      make_param("operation", PT::String, "Operation: record_transform, record_source, get_lineage, get_impact", true),
      make_param("data_id", PT::String, "Data entity identifier"),
      make_param("source_ids", core::ParamType::array_of(PT::String), "Parent data entity IDs"),
      make_param("transform_type", PT::String, "Type of transformation applied"),
      make_param("metadata", PT::Object, "Additional metadata"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("lineage_id", PT::String, "ID of the lineage record"),
      make_param("ancestry", core::ParamType::array_of(PT::String), "List of ancestor data IDs"),
      make_param("descendants", core::ParamType::array_of(PT::String), "List of descendant data IDs"),
      make_param("transform_chain", core::ParamType::array_of(PT::Object), "Ordered chain of transforms to this node"),
  };
}

// Result of one traversal. An upward walk fills ancestry and chain, a downward walk only
// descendants, and a record operation leaves all three empty.
struct Walk {
  std::vector<std::string> ancestry;
  std::vector<std::string> descendants;
  core::ValueArray chain;
};

// Depth-first walk with an explicit stack, so a long lineage does not deepen the call stack. The
// chain begins with the start's own link if it is recorded. The last listed parent is followed
// first: for X with sources [A, B], all recorded, B comes before A.
Walk walk_up(const std::string& start) {
  Walk walk;
  std::vector<std::string> stack{start};
  std::unordered_set<std::string> visited{start};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> sources;
    std::string transform;
    // The fields are copied out because the rest of the loop uses them after the lookup has
    // returned.
    bool found = lineage_store().find_shared(id, [&](const std::string&, const LineageRecord& record) {
      sources = record.source_ids;
      transform = record.transform_type;
    });
    // An id without a record adds no ancestry entry and no link; it shows only in the source_ids
    // of the link that named it.
    if (!found) continue;
    if (id != start) walk.ancestry.push_back(id);
    ValueMap link;
    link.insert("data_id", Value(id));
    // The link must be built before the loop below moves the strings out of sources.
    link.insert("source_ids", edge::string_array(sources));
    link.insert("transform_type", Value(transform));
    walk.chain.emplace_back(std::move(link));
    for (std::string& source : sources) {
      // Marking an id when it is pushed, not when it is popped, keeps a shared ancestor from being
      // queued twice and ends the walk on a cycle.
      if (visited.insert(source).second) stack.push_back(std::move(source));
    }
  }
  return walk;
}

// Records hold no child list, so each id reached is compared with the sources of every record. The
// cost grows with ids reached times edges stored.
Walk walk_down(const std::string& start) {
  struct Edge {
    std::string data_id;
    std::vector<std::string> source_ids;
  };
  // One copy of the edges serves the whole walk, so records written meanwhile do not change its
  // result.
  std::vector<Edge> snapshot;
  lineage_store().for_each_shared([&](const std::string& key, const LineageRecord& record) {
    snapshot.push_back({key, record.source_ids});
  });
  Walk walk;
  std::vector<std::string> stack{start};
  std::unordered_set<std::string> visited{start};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    for (const Edge& edge : snapshot) {
      bool child = false;
      for (const std::string& source : edge.source_ids) {
        if (source == id) {
          child = true;
          break;
        }
      }
      // With B from [A] and C from [A, B], a walk from A lists C once: it is found as a child of
      // A, and the later match through B fails the insert. The start is already in visited, so a
      // cycle cannot list it as its own descendant.
      if (child && visited.insert(edge.data_id).second) {
        walk.descendants.push_back(edge.data_id);
        stack.push_back(edge.data_id);
      }
    }
  }
  return walk;
}

}  // namespace

core::NodeMetadata DataLineageNode::metadata() {
  return enterprise_metadata(kTypeName, "DAG-based data lineage tracking with ancestry traversal and impact analysis",
                             input_list(), output_list(), {"enterprise", "lineage", "governance", "data"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DataLineageNode::create(ValueMap) {
  return std::make_unique<DataLineageNode>();
}

DataLineageNode::DataLineageNode() : LibraryNode(input_list(), output_list()) {}

std::expected<ValueMap, NodeError> DataLineageNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto operation = edge::require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::string data_id;
  if (auto given = edge::optional_string_input(inputs, "data_id")) {
    data_id = std::string(*given);
  } else {
    auto fresh = fresh_identifier();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    data_id = std::move(*fresh);
  }
  std::vector<std::string> source_ids = string_elements_of(inputs.get("source_ids"));
  std::string transform_type(edge::optional_string_input(inputs, "transform_type").value_or("unknown"));
  const Value* metadata_input = inputs.get("metadata");
  Value metadata = metadata_input != nullptr ? *metadata_input : Value();

  Walk walk;
  if (*operation == "record_transform" || *operation == "record_source") {
    bool source = *operation == "record_source";
    // A transform needs at least one parent, while record_source drops any source_ids given, so a
    // source ends the upward walk.
    if (!source && source_ids.empty()) {
      return std::unexpected(NodeError::invalid_input("source_ids", "non-empty array of source IDs", "empty array"));
    }
    LineageRecord record;
    record.data_id = data_id;
    if (!source) record.source_ids = std::move(source_ids);
    record.transform_type = source ? std::string("source") : std::move(transform_type);
    record.metadata = std::move(metadata);
    record.recorded_at = enterprise_now_secs();
    // Recording an id again replaces its earlier record, parents included, instead of merging
    // them. The key is passed without a move because data_id is returned below.
    lineage_store().insert_or_assign(data_id, std::move(record));
  } else if (*operation == "get_lineage") {
    walk = walk_up(data_id);
  } else if (*operation == "get_impact") {
    walk = walk_down(data_id);
  } else {
    return std::unexpected(
        edge::unknown_operation(*operation, "record_transform, record_source, get_lineage, or get_impact"));
  }

  // Every successful operation returns the same four keys, with empty lists where its walk filled
  // nothing. The lineage_id is the data id itself, which is how a caller learns a generated one.
  ValueMap out;
  out.insert("lineage_id", Value(data_id));
  out.insert("ancestry", edge::string_array(walk.ancestry));
  out.insert("descendants", edge::string_array(walk.descendants));
  out.insert("transform_chain", Value(std::move(walk.chain)));
  return out;
}

}  // namespace rudivir::nodes::enterprise
