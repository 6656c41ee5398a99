// The settings each library node type reads from its configuration when it is created.
// A node's configuration is merged into its inputs; on a wired node the runtime refuses an
// input key that is neither declared nor wired, so these keys must be known to it or no
// wired node could carry its settings. Each list holds the keys the type's create() reads
// that are not declared inputs; nodes/tests/setting_keys_test.cpp checks every registered type
// against its creation code, both ways.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "nodes/library_node.h"

namespace rudivir::nodes {

namespace {

using Keys = std::span<const std::string_view>;

// One row of kTable. Both members are views that own nothing: the names are string literals and
// the lists are constexpr arrays at namespace scope, so what a row points at lives as long as the
// program and a row can be copied or handed out freely.
struct TypeSettings {
  std::string_view type;
  // A span lets rows of one type refer to arrays of different lengths, from the single key of
  // kAlertNode to the ten of kHTTPRequestNode, without copying them.
  Keys keys;
};

// The length of each list is deduced from its initializer, so a key can be added without changing
// a count. Keys are written in alphabetical order for the reader only: the lookup below searches
// the rows by type name and hands a list out whole, so no code here depends on the order inside a
// list.
constexpr std::string_view kAlertNode[] = {"max_retries"};
constexpr std::string_view kBatchProcessorNode[] = {"batch_size", "concurrency", "on_error", "retry_attempts"};
constexpr std::string_view kBehaviorAnalysisNode[] = {"anomaly_threshold"};
constexpr std::string_view kCSVProcessorNode[] = {"delimiter", "field_mapping", "has_headers", "max_size_bytes"};
constexpr std::string_view kCacheSetNode[] = {"default_ttl_secs"};
// The labels can also arrive with a run, and then they win: in ai_nodes_test.cpp a node configured
// with [spam, ham] and run with [promo, 1, news] offers the model promo and news.
constexpr std::string_view kClassificationNode[] = {"examples", "labels", "multi_label", "temperature", "timeout_ms"};
constexpr std::string_view kCloudNode[] = {"api_key", "base_url", "provider"};
constexpr std::string_view kContextAssemblerNode[] = {"max_tokens", "separator"};
constexpr std::string_view kDatabaseConnectionNode[] = {"connect_timeout_ms", "connection_string", "connection_string_env", "idle_timeout_ms", "max_connections", "max_lifetime_ms", "min_connections", "pool_key"};
constexpr std::string_view kDirectoryReaderNode[] = {"extensions", "glob_patterns", "max_depth", "recursive"};
// Several alert types hold the same single key, but each has an array of its own, so one type can
// gain a setting without changing what the runtime accepts for the others.
constexpr std::string_view kDiscordAlertNode[] = {"max_retries"};
constexpr std::string_view kDistributedTransactionManagerNode[] = {"timeout_seconds"};
constexpr std::string_view kDockerNode[] = {"api_url"};
constexpr std::string_view kDocumentLoaderNode[] = {"source_type"};
constexpr std::string_view kEdgeCoordinationNode[] = {"quorum_fraction"};
constexpr std::string_view kEdgeMonitoringNode[] = {"cpu_degraded_threshold", "cpu_unhealthy_threshold", "memory_degraded_threshold", "memory_unhealthy_threshold"};
constexpr std::string_view kEdgeWarmingNode[] = {"concurrency", "timeout_seconds"};
constexpr std::string_view kEmailAlertNode[] = {"max_retries"};
constexpr std::string_view kEmbeddedJSNode[] = {"console_capture", "timeout_ms"};
// The unit of a timeout is part of its key and differs between types: this one reads
// timeout_seconds while kEmbeddedJSNode above reads timeout_ms. Check the create() of the type
// before copying a key from a similar list.
constexpr std::string_view kEmbeddedPythonNode[] = {"allowed_imports", "timeout_seconds"};
constexpr std::string_view kEmbeddingNode[] = {"timeout_ms"};
constexpr std::string_view kEmbeddingStoreNode[] = {"collection"};
constexpr std::string_view kEnterpriseAuditLoggerNode[] = {"signing_key"};
constexpr std::string_view kEnterpriseMCPExecutorNode[] = {"retry_on_failure", "timeout_seconds"};
// The key is has_header here and has_headers in kCSVProcessorNode. Keys have to match what
// create() reads letter for letter, so the two must not be unified in this table alone.
constexpr std::string_view kExcelReaderNode[] = {"has_header", "max_cells", "max_file_size_bytes", "max_output_bytes", "range", "sheet_index", "sheet_name"};
constexpr std::string_view kFileReaderNode[] = {"format", "max_size_bytes"};
constexpr std::string_view kFileWriterNode[] = {"atomic", "create_dirs", "format", "mode"};
constexpr std::string_view kGraphQLNode[] = {"allow_private_targets", "auth_credentials", "auth_header_name", "auth_type", "endpoint", "timeout_ms"};
constexpr std::string_view kHTTPBatchNode[] = {"error_mode", "max_concurrent", "timeout_ms"};
constexpr std::string_view kHTTPRequestNode[] = {"allow_private_targets", "auth_credentials", "auth_header_name", "auth_type", "default_headers", "follow_redirects", "max_retries", "method", "retry_backoff_ms", "timeout_ms"};
constexpr std::string_view kHealthCheckNode[] = {"default_timeout_ms"};
constexpr std::string_view kJWTAuthNode[] = {"allow_asymmetric_signing", "max_asymmetric_signs_per_minute", "max_process_asymmetric_signs_per_minute"};
constexpr std::string_view kKubernetesNode[] = {"api_server", "bearer_token", "default_namespace"};
// The retry tests in ai_nodes_test.cpp set the first two keys: with no max_retries configured, a
// lasting 500 answer leads to four requests, the first one and three retries.
constexpr std::string_view kLLMNode[] = {"max_retries", "retry_backoff_ms", "timeout_ms"};
constexpr std::string_view kPDFReaderNode[] = {"extract_metadata", "max_file_size_bytes", "max_pages", "max_text_bytes", "pages", "timeout_seconds"};
constexpr std::string_view kPagerDutyAlertNode[] = {"events_url", "max_retries"};
constexpr std::string_view kRAGPipelineNode[] = {"collection", "max_context_tokens", "top_k"};
constexpr std::string_view kRateLimitedAPINode[] = {"allow_private_targets", "burst_size", "max_wait_ms", "requests_per_second"};
constexpr std::string_view kRedisCommandNode[] = {"args", "command"};
constexpr std::string_view kRedisPubSubNode[] = {"channel", "mode"};
constexpr std::string_view kRedisStreamNode[] = {"operation", "stream"};
constexpr std::string_view kResourceAnalyzerNode[] = {"trend_threshold"};
constexpr std::string_view kResourceOptimizerNode[] = {"high_cpu_threshold", "high_memory_threshold", "low_cpu_threshold", "low_memory_threshold"};
constexpr std::string_view kResourceScalerNode[] = {"cooldown_seconds", "max_instances", "min_instances", "target_cpu_percent"};
constexpr std::string_view kSQLQueryNode[] = {"max_rows", "param_style", "query", "timeout_ms"};
constexpr std::string_view kSQLTransactionNode[] = {"isolation_level", "savepoint_name"};
constexpr std::string_view kSagaStepNode[] = {"timeout_seconds"};
constexpr std::string_view kSecurityEventNode[] = {"alert_threshold"};
constexpr std::string_view kSentimentNode[] = {"aspects", "include_reasoning", "temperature", "timeout_ms"};
constexpr std::string_view kSlackAlertNode[] = {"max_retries"};
constexpr std::string_view kStreamProducerNode[] = {"batch_size"};
constexpr std::string_view kStreamTransformNode[] = {"ascending", "count", "expression", "field", "value"};
constexpr std::string_view kSubprocessNode[] = {"allowed_commands", "capture_stderr", "timeout_seconds"};
// The values of mode and length are matched without regard to case, and an unknown word makes
// create() fail. The token budget used with a max_tokens length is not listed because it comes
// with the inputs of a run.
constexpr std::string_view kSummarizationNode[] = {"focus_topics", "language", "length", "mode", "temperature", "timeout_ms"};
constexpr std::string_view kTeamsAlertNode[] = {"max_retries"};
constexpr std::string_view kTextSplitterNode[] = {"chunk_size", "overlap", "strategy"};
constexpr std::string_view kThreatDetectionNode[] = {"rate_threshold"};
constexpr std::string_view kTransactionContextNode[] = {"timeout_seconds"};
constexpr std::string_view kTwoPhaseCommitCoordinatorNode[] = {"timeout_seconds"};
constexpr std::string_view kVectorDeleteNode[] = {"collection"};
constexpr std::string_view kVectorQueryNode[] = {"collection", "metric"};
constexpr std::string_view kVectorSearchNode[] = {"collection", "top_k"};
constexpr std::string_view kVectorUpsertNode[] = {"collection", "dimension"};
constexpr std::string_view kWebSocketNode[] = {"message_timeout_ms", "url"};
constexpr std::string_view kWebhookNode[] = {"allowed_methods", "path", "secret", "timeout_ms"};

// Sorted by type name.
constexpr std::array kTable = {
    TypeSettings{"AlertNode", kAlertNode},
    TypeSettings{"BatchProcessorNode", kBatchProcessorNode},
    TypeSettings{"BehaviorAnalysisNode", kBehaviorAnalysisNode},
    TypeSettings{"CSVProcessorNode", kCSVProcessorNode},
    TypeSettings{"CacheSetNode", kCacheSetNode},
    TypeSettings{"ClassificationNode", kClassificationNode},
    TypeSettings{"CloudNode", kCloudNode},
    TypeSettings{"ContextAssemblerNode", kContextAssemblerNode},
    TypeSettings{"DatabaseConnectionNode", kDatabaseConnectionNode},
    TypeSettings{"DirectoryReaderNode", kDirectoryReaderNode},
    TypeSettings{"DiscordAlertNode", kDiscordAlertNode},
    TypeSettings{"DistributedTransactionManagerNode", kDistributedTransactionManagerNode},
    TypeSettings{"DockerNode", kDockerNode},
    TypeSettings{"DocumentLoaderNode", kDocumentLoaderNode},
    TypeSettings{"EdgeCoordinationNode", kEdgeCoordinationNode},
    TypeSettings{"EdgeMonitoringNode", kEdgeMonitoringNode},
    TypeSettings{"EdgeWarmingNode", kEdgeWarmingNode},
    TypeSettings{"EmailAlertNode", kEmailAlertNode},
    TypeSettings{"EmbeddedJSNode", kEmbeddedJSNode},
    TypeSettings{"EmbeddedPythonNode", kEmbeddedPythonNode},
    TypeSettings{"EmbeddingNode", kEmbeddingNode},
    TypeSettings{"EmbeddingStoreNode", kEmbeddingStoreNode},
    TypeSettings{"EnterpriseAuditLoggerNode", kEnterpriseAuditLoggerNode},
    TypeSettings{"EnterpriseMCPExecutorNode", kEnterpriseMCPExecutorNode},
    TypeSettings{"ExcelReaderNode", kExcelReaderNode},
    TypeSettings{"FileReaderNode", kFileReaderNode},
    TypeSettings{"FileWriterNode", kFileWriterNode},
    TypeSettings{"GraphQLNode", kGraphQLNode},
    TypeSettings{"HTTPBatchNode", kHTTPBatchNode},
    TypeSettings{"HTTPRequestNode", kHTTPRequestNode},
    TypeSettings{"HealthCheckNode", kHealthCheckNode},
    TypeSettings{"JWTAuthNode", kJWTAuthNode},
    TypeSettings{"KubernetesNode", kKubernetesNode},
    TypeSettings{"LLMNode", kLLMNode},
    TypeSettings{"PDFReaderNode", kPDFReaderNode},
    TypeSettings{"PagerDutyAlertNode", kPagerDutyAlertNode},
    TypeSettings{"RAGPipelineNode", kRAGPipelineNode},
    TypeSettings{"RateLimitedAPINode", kRateLimitedAPINode},
    TypeSettings{"RedisCommandNode", kRedisCommandNode},
    TypeSettings{"RedisPubSubNode", kRedisPubSubNode},
    TypeSettings{"RedisStreamNode", kRedisStreamNode},
    TypeSettings{"ResourceAnalyzerNode", kResourceAnalyzerNode},
    TypeSettings{"ResourceOptimizerNode", kResourceOptimizerNode},
    TypeSettings{"ResourceScalerNode", kResourceScalerNode},
    TypeSettings{"SQLQueryNode", kSQLQueryNode},
    TypeSettings{"SQLTransactionNode", kSQLTransactionNode},
    TypeSettings{"SagaStepNode", kSagaStepNode},
    TypeSettings{"SecurityEventNode", kSecurityEventNode},
    TypeSettings{"SentimentNode", kSentimentNode},
    TypeSettings{"SlackAlertNode", kSlackAlertNode},
    TypeSettings{"StreamProducerNode", kStreamProducerNode},
    TypeSettings{"StreamTransformNode", kStreamTransformNode},
    TypeSettings{"SubprocessNode", kSubprocessNode},
    TypeSettings{"SummarizationNode", kSummarizationNode},
    TypeSettings{"TeamsAlertNode", kTeamsAlertNode},
    TypeSettings{"TextSplitterNode", kTextSplitterNode},
    TypeSettings{"ThreatDetectionNode", kThreatDetectionNode},
    TypeSettings{"TransactionContextNode", kTransactionContextNode},
    TypeSettings{"TwoPhaseCommitCoordinatorNode", kTwoPhaseCommitCoordinatorNode},
    TypeSettings{"VectorDeleteNode", kVectorDeleteNode},
    TypeSettings{"VectorQueryNode", kVectorQueryNode},
    TypeSettings{"VectorSearchNode", kVectorSearchNode},
    TypeSettings{"VectorUpsertNode", kVectorUpsertNode},
    TypeSettings{"WebSocketNode", kWebSocketNode},
    TypeSettings{"WebhookNode", kWebhookNode},
};

// Checks the order of kTable during compilation, comparing each row with the one before it.
// string_view compares character codes, so capitals come before small letters: CSVProcessorNode
// stands ahead of CacheSetNode because 'S' is less than 'a', and HTTPRequestNode ahead of
// HealthCheckNode. A new row has to follow this order, not that of a dictionary that ignores case.
constexpr bool sorted() {
  // Starting at 1 gives every row visited a predecessor; a table of one row would pass without a
  // comparison.
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    // Asking for strictly less, rather than not greater, also rejects duplicates: two rows named
    // AlertNode would compare equal and fail, where otherwise the lookup would only ever find the
    // first of them.
    if (!(kTable[i - 1].type < kTable[i].type)) return false;
  }
  return true;
}
// The binary search below is only correct on sorted rows. A row out of place could be skipped, and
// its type would then look as if it had no settings, so the build stops instead.
static_assert(sorted(), "keep the table sorted by type name");

}  // namespace

// Finds the row for a type by binary search, at most seven name comparisons for the 65 rows. The
// answer is a view of static data, so callers may keep it and need not free it. A type without a
// row gets an empty span, which means that no extra keys are listed for it; a misspelled name
// gives the same answer, so the result cannot tell whether a type exists.
std::span<const std::string_view> library_setting_keys(std::string_view type_name) noexcept {
  // lower_bound calls the comparison with a row on the left and the searched name on the right,
  // which is why the lambda takes two different types. It must use the same ordering as sorted(),
  // or the compile-time check would no longer vouch for this search.
  const auto* it = std::lower_bound(kTable.begin(), kTable.end(), type_name,
                                    [](const TypeSettings& t, std::string_view name) { return t.type < name; });
  // The search yields the first row not less than the name, which need not be a match:
  // "CacheGetNode" would land on the CacheSetNode row and is turned away by the name test. A name
  // after WebhookNode yields end(), so that test has to come first, before the row is read.
  if (it == kTable.end() || it->type != type_name) return {};
  return it->keys;
}

}  // namespace rudivir::nodes
