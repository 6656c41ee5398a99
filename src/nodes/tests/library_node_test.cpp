#include "nodes/library_node.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "core/node_registry.h"
#include "nodes/registration.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;

// A backend family in miniature: each execution bumps the shared counter.
struct CounterBackend {
  std::atomic<std::int64_t> count{0};
};

class CounterNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata() {
    return library_metadata("CounterNode", "Counts executions", "cache", {},
                            {make_param("count", core::ParamType::Kind::Integer, "Executions so far")},
                            {"test"});
  }
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      ValueMap /*config*/, std::shared_ptr<CounterBackend> backend) {
    return std::make_unique<CounterNode>(std::move(backend));
  }
  explicit CounterNode(std::shared_ptr<CounterBackend> backend)
      : LibraryNode({}, {}), backend_(std::move(backend)) {}

  std::string_view type_name() const noexcept override { return "CounterNode"; }
  std::expected<ValueMap, core::NodeError> execute(const core::ExecutionContext& /*ctx*/,
                                                   ValueMap /*inputs*/) const override {
    return ValueMap{{"count", Value(++backend_->count)}};
  }

 private:
  std::shared_ptr<CounterBackend> backend_;
};

std::int64_t run(const core::NodeRegistry& registry) {
  const core::ExecutionContext ctx{"run", "counter", {}, std::nullopt};
  auto node = registry.create("CounterNode", ValueMap{});
  EXPECT_TRUE(node.has_value());
  return *(*(*node)->execute(ctx, ValueMap{})).get("count")->as_integer();
}

TEST(LibraryNode, BackendSharedWithinRegistryNotAcross) {
  core::NodeRegistry first;
  core::NodeRegistry second;
  register_backend_node<CounterNode>(first, std::make_shared<CounterBackend>());
  register_backend_node<CounterNode>(second, std::make_shared<CounterBackend>());
  EXPECT_EQ(run(first), 1);
  EXPECT_EQ(run(first), 2);  // a new node, the same backend
  EXPECT_EQ(run(second), 1);

  // A duplicate registration keeps the first factory and its backend.
  register_backend_node<CounterNode>(first, std::make_shared<CounterBackend>());
  EXPECT_EQ(run(first), 3);
}

TEST(LibraryNode, EveryRegisteredTypeCarriesLibraryVersionAndAuthor) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  ASSERT_FALSE(registry.empty());
  for (std::string_view name : registry.list_types()) {
    const core::NodeMetadata* m = registry.get(name);
    EXPECT_EQ(m->type_name, name);
    EXPECT_EQ(m->version, "0.1.0") << name;
    EXPECT_EQ(m->author, "Rudivir Authors") << name;
    EXPECT_FALSE(m->category.empty()) << name;
  }
}

TEST(LibraryNode, FamiliesRegisterTheirTypesWithCategories) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  struct Expected {
    std::string_view name;
    std::string_view category;
  };
  const Expected expected[] = {
      {"HTTPRequestNode", "http"},  {"GraphQLNode", "http"},        {"WebSocketNode", "http"},
      {"WebhookNode", "http"},      {"HTTPBatchNode", "http"},      {"RateLimitedAPINode", "http"},
      {"WebScrapingNode", "http"},  {"FileReaderNode", "file"},     {"FileWriterNode", "file"},
      {"CSVProcessorNode", "file"}, {"DirectoryReaderNode", "file"}, {"XMLParserNode", "file"},
      {"ExcelReaderNode", "file"},  {"PDFReaderNode", "file"},      {"FilterNode", "transform"},
      {"DiscordAlertNode", "alerts"}, {"SlackAlertNode", "alerts"}, {"TeamsAlertNode", "alerts"},
      {"EmailAlertNode", "alerts"}, {"PagerDutyAlertNode", "alerts"}, {"HealthCheckNode", "monitoring"},
      {"MetricsCollectorNode", "monitoring"}, {"LogProcessorNode", "monitoring"},
      {"PerformanceBenchmarkNode", "monitoring"}, {"TransactionMonitorNode", "monitoring"},
      {"DeadlockDetectorNode", "monitoring"}, {"RaceConditionDetectorNode", "monitoring"},
      {"PerformanceAnomalyNode", "monitoring"}, {"ConnectionDashboardNode", "monitoring"},
      {"AlertNode", "monitoring"},
      {"JWTAuthNode", "auth"}, {"OAuth2Node", "auth"}, {"MFANode", "auth"}, {"APIKeyAuthNode", "auth"}, {"TokenGenerationNode", "auth"},
      {"SessionManagerNode", "auth"}, {"CredentialValidatorNode", "auth"},
      {"DirectoryIntegrationNode", "auth"}, {"SSONode", "auth"},
      {"AuthFlowNode", "auth"},
      {"SecurityEventNode", "admin"}, {"UserManagementNode", "admin"}, {"EncryptionNode", "security"}, {"HashingNode", "security"},
      {"InputSanitizationNode", "security"}, {"OutputEncodingNode", "security"},
      {"SignatureVerificationNode", "security"}, {"DataMaskingNode", "security"},
      {"SecretRotationNode", "security"}, {"CertificateNode", "security"},
      {"ComplianceCheckNode", "security"}, {"ThreatDetectionNode", "security"},
      {"BehaviorAnalysisNode", "security"},
      {"KubernetesNode", "edge"}, {"DockerNode", "edge"}, {"CloudNode", "edge"}, {"PlatformNode", "edge"},
      {"ResourceAnalyzerNode", "edge"}, {"ResourceOptimizerNode", "edge"}, {"ResourceScalerNode", "edge"},
      {"EdgeStateMachineNode", "edge"}, {"EdgeDataNode", "edge"}, {"EdgeCoordinationNode", "edge"},
      {"EdgeWarmingNode", "edge"}, {"EdgeMonitoringNode", "edge"}, {"EdgeMigrationNode", "edge"},
      {"BatchProcessorNode", "enterprise"}, {"DataLineageNode", "enterprise"},
      {"EnterpriseAuditLoggerNode", "enterprise"}, {"DataRetentionPolicyNode", "enterprise"},
      {"GDPRComplianceNode", "enterprise"}, {"TenantAssignmentNode", "enterprise"},
      {"MCPServiceDiscoveryNode", "enterprise"}, {"EnterpriseMCPExecutorNode", "enterprise"},
      {"DatabaseConnectionNode", "sql"}, {"SQLQueryNode", "sql"}, {"SQLTransactionNode", "sql"},
      {"CacheGetNode", "cache"}, {"CacheSetNode", "cache"}, {"CacheInvalidateNode", "cache"},
      {"RedisCommandNode", "redis"}, {"RedisPubSubNode", "redis"}, {"RedisStreamNode", "redis"},
      {"StreamProducerNode", "streaming"}, {"StreamConsumerNode", "streaming"}, {"StreamTransformNode", "streaming"},
      {"GraphDatabaseNode", "graph_db"},
      {"DocumentStoreNode", "document_store"},
      {"KafkaProducerNode", "kafka"}, {"KafkaConsumerNode", "kafka"}, {"KafkaStreamNode", "kafka"},
      {"VectorUpsertNode", "vector"}, {"VectorQueryNode", "vector"}, {"VectorDeleteNode", "vector"},
      {"TransactionContextNode", "transaction"}, {"SagaStepNode", "transaction"},
      {"SagaCoordinatorNode", "transaction"}, {"TwoPhaseCommitCoordinatorNode", "transaction"},
      {"DistributedTransactionManagerNode", "transaction"},
      {"EmbeddedPythonNode", "code"}, {"EmbeddedJSNode", "code"}, {"SubprocessNode", "code"},
      {"CodeValidationNode", "code"},
      {"LLMNode", "ai"}, {"EmbeddingNode", "ai"}, {"ClassificationNode", "ai"}, {"SentimentNode", "ai"},
      {"SummarizationNode", "ai"}, {"VisionNode", "ai"}, {"AudioNode", "ai"}, {"ImageGenerationNode", "ai"},
      {"TextToSpeechNode", "ai"},
      {"TextSplitterNode", "rag"}, {"EmbeddingStoreNode", "rag"}, {"VectorSearchNode", "rag"},
      {"DocumentLoaderNode", "rag"}, {"ContextAssemblerNode", "rag"}, {"RerankNode", "rag"},
      {"RAGPipelineNode", "rag"},
  };
  EXPECT_EQ(registry.size(), std::size(expected));
  for (const Expected& e : expected) {
    const core::NodeMetadata* m = registry.get(e.name);
    ASSERT_NE(m, nullptr) << e.name;
    EXPECT_EQ(m->category, e.category) << e.name;
  }

  // The webhook's `start` input is the one parameter with a declared default.
  const core::NodeMetadata* webhook = registry.get("WebhookNode");
  ASSERT_EQ(webhook->inputs.size(), 1u);
  ASSERT_TRUE(webhook->inputs[0].default_value.has_value());
  EXPECT_EQ(*webhook->inputs[0].default_value, Value(true));

  // The nodes that take the private-target permission list it in their own inputs only.
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  for (std::string_view name : {"HTTPRequestNode", "HTTPBatchNode", "WebScrapingNode"}) {
    auto node = registry.create(name, ValueMap{});
    ASSERT_TRUE(node) << name;
    EXPECT_EQ((*node)->input_params().back().name, "allow_private_targets") << name;
    EXPECT_NE(registry.get(name)->inputs.back().name, "allow_private_targets") << name;
  }
}

}  // namespace
}  // namespace rudivir::nodes
