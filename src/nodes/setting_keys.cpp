// The settings each library node type reads from its configuration when it is created.
// A node's configuration is merged into its inputs; on a wired node the runtime refuses an
// input key that is neither declared nor wired, so these keys must be known to it or no
// wired node could carry its settings. Keep each list in step with the type's create().
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "nodes/library_node.h"

namespace rudivir::nodes {

namespace {

using Keys = std::span<const std::string_view>;

struct TypeSettings {
  std::string_view type;
  Keys keys;
};

constexpr std::string_view kCsv[] = {"delimiter", "field_mapping", "has_headers", "max_size_bytes"};
constexpr std::string_view kFileReader[] = {"format", "max_size_bytes"};
constexpr std::string_view kFileWriter[] = {"atomic", "create_dirs", "format", "mode"};
constexpr std::string_view kDirectoryReader[] = {"extensions", "glob_patterns", "max_depth", "recursive"};
constexpr std::string_view kExcel[] = {"has_header",       "max_cells", "max_file_size_bytes", "max_output_bytes",
                                       "range",            "sheet_index", "sheet_name"};
constexpr std::string_view kPdf[] = {"extract_metadata", "max_file_size_bytes", "max_pages",
                                     "max_text_bytes",   "pages",               "timeout_seconds"};
constexpr std::string_view kCollection[] = {"collection"};
constexpr std::string_view kVectorSearch[] = {"collection", "top_k"};
constexpr std::string_view kRagPipeline[] = {"collection", "max_context_tokens", "top_k"};
constexpr std::string_view kTextSplitter[] = {"chunk_size", "overlap", "strategy"};
constexpr std::string_view kContextAssembler[] = {"max_tokens", "separator"};
constexpr std::string_view kDocumentLoader[] = {"source_type"};
constexpr std::string_view kPython[] = {"allowed_imports", "timeout_seconds"};
constexpr std::string_view kJavaScript[] = {"console_capture", "timeout_ms"};
constexpr std::string_view kSubprocess[] = {"allowed_commands", "capture_stderr", "timeout_seconds"};
constexpr std::string_view kHttpRequest[] = {"allow_private_targets", "auth_credentials", "auth_header_name",
                                             "auth_type",             "default_headers",  "follow_redirects",
                                             "max_retries",           "method",           "retry_backoff_ms",
                                             "timeout_ms"};
constexpr std::string_view kSqlQuery[] = {"max_rows", "param_style", "query", "timeout_ms"};
constexpr std::string_view kJwt[] = {"allow_asymmetric_signing", "max_asymmetric_signs_per_minute",
                                     "max_process_asymmetric_signs_per_minute"};
constexpr std::string_view kEmbedding[] = {"timeout_ms"};
constexpr std::string_view kLlm[] = {"max_retries", "retry_backoff_ms", "timeout_ms"};
constexpr std::string_view kTimeout[] = {"timeout_seconds"};

// Sorted by type name.
constexpr std::array kTable = {
    TypeSettings{"CSVProcessorNode", kCsv},
    TypeSettings{"ContextAssemblerNode", kContextAssembler},
    TypeSettings{"DirectoryReaderNode", kDirectoryReader},
    TypeSettings{"DistributedTransactionManagerNode", kTimeout},
    TypeSettings{"DocumentLoaderNode", kDocumentLoader},
    TypeSettings{"EmbeddedJSNode", kJavaScript},
    TypeSettings{"EmbeddedPythonNode", kPython},
    TypeSettings{"EmbeddingNode", kEmbedding},
    TypeSettings{"EmbeddingStoreNode", kCollection},
    TypeSettings{"ExcelReaderNode", kExcel},
    TypeSettings{"FileReaderNode", kFileReader},
    TypeSettings{"FileWriterNode", kFileWriter},
    TypeSettings{"HTTPRequestNode", kHttpRequest},
    TypeSettings{"JWTAuthNode", kJwt},
    TypeSettings{"LLMNode", kLlm},
    TypeSettings{"PDFReaderNode", kPdf},
    TypeSettings{"RAGPipelineNode", kRagPipeline},
    TypeSettings{"SQLQueryNode", kSqlQuery},
    TypeSettings{"SagaStepNode", kTimeout},
    TypeSettings{"SubprocessNode", kSubprocess},
    TypeSettings{"TextSplitterNode", kTextSplitter},
    TypeSettings{"TransactionContextNode", kTimeout},
    TypeSettings{"TwoPhaseCommitCoordinatorNode", kTimeout},
    TypeSettings{"VectorSearchNode", kVectorSearch},
};

constexpr bool sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (!(kTable[i - 1].type < kTable[i].type)) return false;
  }
  return true;
}
static_assert(sorted(), "keep the table sorted by type name");

}  // namespace

std::span<const std::string_view> library_setting_keys(std::string_view type_name) noexcept {
  const auto* it = std::lower_bound(kTable.begin(), kTable.end(), type_name,
                                    [](const TypeSettings& t, std::string_view name) { return t.type < name; });
  if (it == kTable.end() || it->type != type_name) return {};
  return it->keys;
}

}  // namespace rudivir::nodes
