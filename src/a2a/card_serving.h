// The card a service serves at "/.well-known/agent-card.json": its base card with
// the one JSON-RPC interface and the capabilities its routes imply, an entity tag
// over the canonical text, and the conditional answer with cache headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/card.h"
#include "a2a/service.h"
#include "core/timestamp.h"

namespace rudivir::a2a {

struct ServedAgentCard {
  AgentCard card;
  std::string etag;  // a quoted SHA-256 of the canonical card text, in lower-case hex
  core::Timestamp built_at;
  std::string body;  // the card's canonical JSON text (also what the tag covers)
};

ServedAgentCard build_served_card(const A2aServiceCore& service);

// The served card kept between requests of a route: built again only when what it is
// made of changes (the base card, the endpoint URL, the protocol version or the methods
// the service answers). Its built_at is when that happened. Safe from several threads.
class ServedCardCache {
 public:
  ServedCardCache();

  std::shared_ptr<const ServedAgentCard> get(const A2aServiceCore& service);
  // The same card, held by the calling thread until its next call of current() on any
  // cache; the reference is valid until then. Once the thread holds the card, a call takes
  // no lock and touches no count shared with other threads, which get() does on every call.
  const ServedAgentCard& current(const A2aServiceCore& service);

 private:
  struct Entry;
  // The shared entry when it matches the service, else a fresh one that replaces it.
  std::shared_ptr<const Entry> entry_for(const A2aServiceCore& service);

  const std::uint64_t id_;  // names the cache in what threads hold (an address can be reused)
  std::mutex mu_;
  std::shared_ptr<const Entry> entry_;
};

struct CardResponse {
  std::uint16_t status = 200;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // JSON text; none for 304
};

// 304 when `if_none_match` lists the tag (or "*"), else 200 with the card.
// "Last-Modified" is the card's built_at, or `last_modified` when given.
CardResponse card_response(const ServedAgentCard& served, const std::optional<std::string>& if_none_match);
CardResponse card_response(const ServedAgentCard& served, const std::optional<std::string>& if_none_match,
                           core::Timestamp last_modified);

// Whether an If-None-Match value lists the served tag (or "*").
bool etag_listed(const ServedAgentCard& served, std::string_view if_none_match);

// The card as a JSON value (members sorted, no white space).
std::string card_to_json(const ServedAgentCard& served);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(core::Timestamp t);
// The same text, kept on the calling thread: valid until its next call there.
const std::string& http_date_text(core::Timestamp t);

// The path of the served card's JSONRPC interface URL; none when it has no path.
std::optional<std::string> jsonrpc_path(const A2aServiceCore& service);

}  // namespace rudivir::a2a
