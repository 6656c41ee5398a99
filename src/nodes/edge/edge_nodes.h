// The edge and infrastructure node family: Kubernetes, Docker and cloud instance APIs
// driven over the guarded HTTP client, facts about this host, resource analysis,
// optimisation and scaling figures, and the edge state machine, coordination, data,
// warming, monitoring and migration nodes. The state machine, coordination, data and
// migration nodes keep their books in process-wide registries, shared by every node of
// their type in every workflow of the process and lost when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/node_registry.h"
#include "http/address.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::edge {

// Registers the thirteen types in their fixed order; a name already taken keeps its
// first factory and the others are still registered.
void register_edge_nodes(core::NodeRegistry& registry);

#define RUDIVIR_EDGE_NODE_COMMON(Name)                                                             \
 public:                                                                                           \
  static constexpr std::string_view kTypeName = #Name;                                             \
  static core::NodeMetadata metadata();                                                            \
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config); \
  std::string_view type_name() const noexcept override { return kTypeName; }                       \
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,        \
                                                         core::ValueMap inputs) const override;

// One Kubernetes API request per run: list_pods, get_pod, get_logs, deploy, scale, delete.
class KubernetesNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(KubernetesNode)
  struct Settings {
    std::string api_server = "http://127.0.0.1:8001";
    std::optional<std::string> bearer_token;
    std::string default_namespace = "default";
  };
  explicit KubernetesNode(Settings settings);

 private:
  Settings settings_;
};

// Docker Engine API: list_containers, inspect, logs, stop, remove, run (create then start).
class DockerNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(DockerNode)
  struct Settings {
    std::string api_url = "http://127.0.0.1:2375";
  };
  explicit DockerNode(Settings settings);

 private:
  Settings settings_;
};

// A generic instance API under "/instances" at a configured base URL.
class CloudNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(CloudNode)
  struct Settings {
    std::string base_url = "http://127.0.0.1:8080";
    std::string provider = "generic";
    std::optional<std::string> api_key;
  };
  explicit CloudNode(Settings settings);

 private:
  Settings settings_;
};

// The operating system, architecture and suffixes this module was built for, the
// processor count and one environment variable.
class PlatformNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(PlatformNode)
  PlatformNode();
};

class ResourceAnalyzerNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(ResourceAnalyzerNode)
  explicit ResourceAnalyzerNode(double trend_threshold);

 private:
  double trend_threshold_;
};

class ResourceOptimizerNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(ResourceOptimizerNode)
  struct Settings {
    double high_cpu = 80.0;
    double low_cpu = 20.0;
    double high_memory = 85.0;
    double low_memory = 15.0;
  };
  explicit ResourceOptimizerNode(Settings settings);

 private:
  Settings settings_;
};

class ResourceScalerNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(ResourceScalerNode)
  struct Settings {
    std::int64_t min_instances = 1;
    std::int64_t max_instances = 100;
    double target_cpu_percent = 60.0;
    std::int64_t cooldown_seconds = 300;
  };
  explicit ResourceScalerNode(Settings settings);

 private:
  Settings settings_;
};

class EdgeStateMachineNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeStateMachineNode)
  EdgeStateMachineNode();
};

class EdgeDataNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeDataNode)
  EdgeDataNode();
};

class EdgeCoordinationNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeCoordinationNode)
  explicit EdgeCoordinationNode(double quorum_fraction);

 private:
  double quorum_fraction_;
};

// GET requests to warm services, `concurrency` at a time per URL. A URL's first hop
// must pass the egress check; redirects are guarded whatever the setting.
class EdgeWarmingNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeWarmingNode)
  struct Settings {
    std::int64_t concurrency = 5;
    std::int64_t timeout_seconds = 10;
    bool allow_private_targets = true;
    // Replaces the system resolver (tests).
    http::Resolver lookup;
  };
  explicit EdgeWarmingNode(Settings settings);

 private:
  core::Value warm_endpoint(std::string_view url, std::int64_t count,
                            const core::CancellationToken& cancellation) const;
  Settings settings_;
};

class EdgeMonitoringNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeMonitoringNode)
  struct Settings {
    double cpu_degraded = 70.0;
    double cpu_unhealthy = 90.0;
    double memory_degraded = 75.0;
    double memory_unhealthy = 95.0;
  };
  explicit EdgeMonitoringNode(Settings settings);

 private:
  std::expected<core::ValueMap, core::NodeError> aggregate(const core::ValueMap& inputs) const;
  Settings settings_;
};

class EdgeMigrationNode final : public LibraryNode {
  RUDIVIR_EDGE_NODE_COMMON(EdgeMigrationNode)
  EdgeMigrationNode();
};

#undef RUDIVIR_EDGE_NODE_COMMON

}  // namespace rudivir::nodes::edge
