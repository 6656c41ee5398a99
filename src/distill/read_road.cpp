// The distiller's read road: retrieval and hydration under its own tenant, owning level and
// embedding client.
#include "distill/distiller.h"
#include "distill/internal/credentials.h"
#include "utf8/utf8.h"

// Every awaited operation is built in its own statement: a temporary inside a co_await
// expression is not reliably destroyed once.

namespace rudivir::distill {

boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> GovernedDistiller::retrieve_ranked(
    morvel::QueryEmbedding query, std::size_t top_k, bool rerank) const {
  auto self = shared_from_this();
  auto pending = distill::retrieve_ranked(read_scope(), std::move(query), top_k, rerank);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> GovernedDistiller::retrieve(std::string text,
                                                                                                std::size_t top_k,
                                                                                                bool rerank) const {
  auto self = shared_from_this();
  if (utf8::is_blank(tenant_)) co_return std::unexpected(DistillError::tenant_scope_required());
  auto embedding = morvel::embed_query(*read_.client, read_.embed, std::move(text));
  auto vector = co_await std::move(embedding);
  if (!vector) {
    // The client's text with the credentials it was given taken out.
    const std::string reason =
        vector.error().kind == morvel::RetrievalError::Kind::EmbeddingCallFailed
            ? "embedding call failed: " + internal::client_error_text(*read_.client, vector.error().client_error,
                                                                      read_.embed.api_key)
            : vector.error().message();
    co_return std::unexpected(DistillError::retrieval("query embedding failed: " + reason));
  }
  morvel::QueryEmbedding query{std::move(*vector), write_.space};
  auto pending = distill::retrieve_ranked(read_scope(), std::move(query), top_k, rerank);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::expected<std::vector<HydratedChunk>, DistillError>> GovernedDistiller::hydrate_content(
    std::vector<std::string> chunk_ids) const {
  auto self = shared_from_this();
  auto pending = distill::hydrate_content(read_scope(), std::move(chunk_ids));
  co_return co_await std::move(pending);
}

}  // namespace rudivir::distill
