/*
 * Fills a node registry with the library's node types, so that they are available from one call to
 * register_all_nodes(). Types are added in two ways: one at a time through register_plain_node, or
 * as a family through a function declared in that family's header. No state is kept here, so
 * several registries can be filled one after another, each through the reference passed in.
 */
#include "nodes/registration.h"

#include "nodes/ai/ai_nodes.h"
#include "nodes/code/code_nodes.h"
#include "nodes/data/cache_nodes.h"
#include "nodes/data/document_store.h"
#include "nodes/data/graph_node.h"
#include "nodes/data/kafka_nodes.h"
#include "nodes/data/kv_nodes.h"
#include "nodes/data/sql_nodes.h"
#include "nodes/data/stream_nodes.h"
#include "nodes/data/vector_nodes.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/enterprise/enterprise_nodes.h"
#include "nodes/file/csv_processor_node.h"
#include "nodes/file/directory_reader_node.h"
#include "nodes/file/excel_reader_node.h"
#include "nodes/file/file_reader_node.h"
#include "nodes/file/file_writer_node.h"
#include "nodes/file/pdf_reader_node.h"
#include "nodes/file/xml_parser_node.h"
#include "nodes/http/graphql_node.h"
#include "nodes/http/http_batch_node.h"
#include "nodes/http/http_request_node.h"
#include "nodes/http/rate_limited_node.h"
#include "nodes/http/web_scraping_node.h"
#include "nodes/http/webhook_node.h"
#include "nodes/http/websocket_node.h"
#include "nodes/library_node.h"
#include "nodes/monitoring/alert_nodes.h"
#include "nodes/monitoring/monitoring_nodes.h"
#include "nodes/rag/context_assembler_node.h"
#include "nodes/rag/document_loader_node.h"
#include "nodes/rag/embedding_store_node.h"
#include "nodes/rag/rag_pipeline_node.h"
#include "nodes/rag/rerank_node.h"
#include "nodes/rag/text_splitter_node.h"
#include "nodes/rag/vector_search_node.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_event_node.h"
#include "nodes/security/security_nodes.h"
#include "nodes/transaction/transaction_nodes.h"
#include "nodes/transform/filter_node.h"

namespace rudivir::nodes {

// Can also be called alone for a registry with just the HTTP nodes. register_all_nodes() calls it
// too, so using both on one registry offers each of these names twice.
void register_http_nodes(core::NodeRegistry& registry) {
  register_plain_node<HTTPRequestNode>(registry);
  register_plain_node<GraphQLNode>(registry);
  register_plain_node<WebSocketNode>(registry);
  register_plain_node<WebhookNode>(registry);
  register_plain_node<HTTPBatchNode>(registry);
  register_plain_node<RateLimitedAPINode>(registry);
  register_plain_node<WebScrapingNode>(registry);
}

// The order is fixed: it decides which factory a duplicate name keeps. Families not
// built yet keep their place in the sequence as comments.
void register_all_nodes(core::NodeRegistry& registry) {
  // Comes first, so the HTTP names reach the registry ahead of the other families. A new HTTP node
  // belongs in that function, otherwise a registry filled by it alone would lack the type.
  register_http_nodes(registry);
  // Kafka-style stream family (shared in-process topic backend)
  data::register_kafka_nodes(registry);
  // file nodes
  register_plain_node<FileReaderNode>(registry);
  register_plain_node<FileWriterNode>(registry);
  register_plain_node<CSVProcessorNode>(registry);
  register_plain_node<DirectoryReaderNode>(registry);
  register_plain_node<XMLParserNode>(registry);
  register_plain_node<ExcelReaderNode>(registry);
  register_plain_node<PDFReaderNode>(registry);
  // AI family
  ai::register_ai_nodes(registry);
  // SQL nodes
  register_plain_node<data::DatabaseConnectionNode>(registry);
  register_plain_node<data::SQLQueryNode>(registry);
  register_plain_node<data::SQLTransactionNode>(registry);
  // administration nodes
  register_plain_node<security::UserManagementNode>(registry);
  // This type and UserManagementNode live in the security namespace but are registered here, ahead
  // of register_security_nodes(). Moving them down to that call would change their place in the
  // fixed order.
  register_plain_node<security::SecurityEventNode>(registry);
  register_alert_nodes(registry);
  security::register_auth_nodes(registry);
  register_monitoring_nodes(registry);
  // transaction family
  transaction::register_transaction_nodes(registry);
  // security family
  security::register_security_nodes(registry);
  // edge and infrastructure family
  edge::register_edge_nodes(registry);
  // enterprise nodes
  enterprise::register_enterprise_nodes(registry);
  // code nodes
  register_plain_node<code::EmbeddedPythonNode>(registry);
  // These types are listed singly, so a node added to the code header also needs a line here to be
  // registered.
  register_plain_node<code::EmbeddedJSNode>(registry);
  register_plain_node<code::SubprocessNode>(registry);
  register_plain_node<code::CodeValidationNode>(registry);
  // cache nodes
  register_plain_node<data::CacheGetNode>(registry);
  register_plain_node<data::CacheSetNode>(registry);
  register_plain_node<data::CacheInvalidateNode>(registry);
  // retrieval nodes
  register_plain_node<rag::TextSplitterNode>(registry);
  register_plain_node<rag::EmbeddingStoreNode>(registry);
  // Searches the same process-wide store that the embedding-store node fills, whichever registry
  // either node came from. The store is created on first use, so the order of these lines has no
  // bearing on it.
  register_plain_node<rag::VectorSearchNode>(registry);
  register_plain_node<rag::DocumentLoaderNode>(registry);
  register_plain_node<rag::ContextAssemblerNode>(registry);
  // Its `results` input has the name and the array-of-objects type of VectorSearchNode's output,
  // and it reads the `content` and `score` fields those hits carry. Registering both does not
  // connect them.
  register_plain_node<rag::RerankNode>(registry);
  register_plain_node<rag::RAGPipelineNode>(registry);
  // Redis-style family (shared in-process key/stream backend)
  data::register_redis_nodes(registry);
  // streaming nodes
  register_plain_node<data::StreamProducerNode>(registry);
  register_plain_node<data::StreamConsumerNode>(registry);
  register_plain_node<data::StreamTransformNode>(registry);
  // Registered among the streaming nodes although its header is under transform; its place here is
  // part of the fixed order.
  register_plain_node<FilterNode>(registry);
  // vector upsert, query and delete (one store shared by the three)
  data::register_vector_nodes(registry);
  // graph database node
  data::register_graph_database_node(registry);
  // document store node
  data::register_document_store_node(registry);
}

}  // namespace rudivir::nodes
