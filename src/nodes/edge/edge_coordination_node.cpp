#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kOperations =
    "create_cluster, join, leave, elect_leader, get_leader, get_members, check_quorum";

struct CoordinationCluster {
  std::string cluster_id;
  std::vector<std::string> members;
  std::optional<std::string> leader;
};

using CoordinationRegistry = core::ShardedMap<std::string, CoordinationCluster>;

CoordinationRegistry& registry() { return process_registry<CoordinationCluster>(); }

constexpr std::string_view kRecord = "cluster";

ValueMap membership_outputs(std::string_view cluster, std::string_view member, std::size_t count, std::string_view message) {
  ValueMap out;
  out.insert("cluster_id", Value(cluster));
  out.insert("member_id", Value(member));
  out.insert("member_count", Value(static_cast<std::int64_t>(count)));
  out.insert("success", Value(true));
  out.insert("message", Value(message));
  return out;
}

}  // namespace

core::NodeMetadata EdgeCoordinationNode::metadata() {
  return edge_metadata(kTypeName, "Leader election, cluster membership, and quorum consensus",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("cluster_id", ParamType::Kind::String),
                        summary_param("member_id", ParamType::Kind::String)},
                       {summary_param("leader", ParamType::Kind::String),
                        summary_param("has_quorum", ParamType::Kind::Boolean),
                        summary_param("success", ParamType::Kind::Boolean)},
                       {"coordination", "leader-election", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EdgeCoordinationNode::create(ValueMap config) {
  return std::make_unique<EdgeCoordinationNode>(float_or(config, "quorum_fraction", 0.5));
}

EdgeCoordinationNode::EdgeCoordinationNode(double quorum_fraction)
    : LibraryNode({make_param("operation", ParamType::Kind::String, "Operation to perform", true),
                   make_param("cluster_id", ParamType::Kind::String, "Cluster identifier"),
                   make_param("member_id", ParamType::Kind::String, "Member identifier"),
                   make_param("members", ParamType::array_of(ParamType::Kind::String), "Initial members for create_cluster")},
                  {make_param("cluster_id", ParamType::Kind::String, "Cluster identifier"),
                   make_param("leader", ParamType::Kind::String, "Current leader"),
                   make_param("members", ParamType::array_of(ParamType::Kind::String), "Cluster members"),
                   make_param("has_quorum", ParamType::Kind::Boolean, "Whether cluster has quorum"),
                   make_param("success", ParamType::Kind::Boolean, "Operation success"),
                   make_param("message", ParamType::Kind::String, "Result message")}),
      quorum_fraction_(quorum_fraction) {}

std::expected<ValueMap, NodeError> EdgeCoordinationNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  if (op != "create_cluster" && op != "join" && op != "leave" && op != "elect_leader" && op != "get_leader" &&
      op != "get_members" && op != "check_quorum") {
    return std::unexpected(unknown_operation(op, kOperations));
  }
  auto cluster_id = require_string_input(inputs, "cluster_id");
  if (!cluster_id) return std::unexpected(std::move(cluster_id.error()));
  const std::string_view id = *cluster_id;

  if (op == "create_cluster") {
    std::vector<std::string> members;
    if (const Value* given = inputs.get("members")) members = string_elements(*given);
    ValueMap out;
    out.insert("cluster_id", Value(id));
    out.insert("members", string_array(members));
    registry().insert_or_assign(std::string(id), CoordinationCluster{std::string(id), std::move(members), std::nullopt});
    out.insert("success", Value(true));
    out.insert("message", Value("Cluster created successfully"));
    return out;
  }
  if (op == "join" || op == "leave") {
    auto member = require_string_input(inputs, "member_id");
    if (!member) return std::unexpected(std::move(member.error()));
    return change_entry(registry(), kRecord, id, [&](CoordinationCluster& c) -> std::expected<ValueMap, NodeError> {
      if (op == "join") {
        if (std::find(c.members.begin(), c.members.end(), *member) == c.members.end()) c.members.emplace_back(*member);
        return membership_outputs(id, *member, c.members.size(), "Member joined cluster");
      }
      std::erase(c.members, *member);
      if (c.leader == *member) c.leader.reset();
      return membership_outputs(id, *member, c.members.size(), "Member left cluster");
    });
  }
  if (op == "elect_leader") {
    return change_entry(registry(), kRecord, id, [&](CoordinationCluster& c) -> std::expected<ValueMap, NodeError> {
      ValueMap out;
      out.insert("cluster_id", Value(id));
      if (c.members.empty()) {
        out.insert("success", Value(false));
        out.insert("message", Value("Cannot elect leader: no members in cluster"));
        return out;
      }
      // Deterministic: the byte-wise smallest id, the member order untouched.
      c.leader = *std::min_element(c.members.begin(), c.members.end());
      out.insert("leader", Value(*c.leader));
      out.insert("success", Value(true));
      out.insert("message", Value("Leader elected successfully"));
      return out;
    });
  }

  ValueMap out;
  out.insert("cluster_id", Value(id));
  const bool found = registry().find_shared(id, [&](const std::string&, const CoordinationCluster& c) {
    if (op == "get_leader") {
      out.insert("leader", c.leader ? Value(*c.leader) : Value());
      out.insert("message", Value("Leader retrieved"));
    } else if (op == "get_members") {
      out.insert("members", string_array(c.members));
      out.insert("message", Value("Members retrieved"));
    } else {
      const auto total = static_cast<std::int64_t>(c.members.size());
      const double product = quorum_fraction_ * static_cast<double>(total);
      // Negative or not-a-number products need nobody.
      const std::int64_t needed = product > 0 ? ceiling_count(product) : 0;
      const bool has_quorum = total > 0 && total >= needed;
      out.insert("has_quorum", Value(has_quorum));
      out.insert("total_members", Value(total));
      out.insert("quorum_needed", Value(needed));
      out.insert("message", Value(has_quorum ? "Cluster has quorum" : "Cluster does NOT have quorum"));
    }
  });
  if (!found) return std::unexpected(entry_not_found(kRecord, id));
  out.insert("success", Value(true));
  return out;
}

}  // namespace rudivir::nodes::edge
