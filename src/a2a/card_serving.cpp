/*
 * Turns a service description into the agent card it publishes and answers conditional HTTP
 * requests for that card. Building computes the body, its ETag and the build time together; the
 * cache keeps that result with the inputs it came from and rebuilds once they differ from the
 * service's. Requests go through a per-thread copy first and a mutex-guarded shared entry second.
 * The response functions only read a built card, so they need no lock.
 */
#include "a2a/card_serving.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "crypto/sha.h"
#include "url/url.h"

namespace rudivir::a2a {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the card says the service can do, read from the methods its routes answer.
AgentCapabilities served_capabilities(const A2aServiceCore& service) {
  auto answers = [&](A2aMethod m) { return answers_method(service, m); };
  AgentCapabilities caps;
  // A capability is claimed only if all the methods behind it are answered: a service that can
  // send a streaming message but not subscribe to a task reports false. The three flags are always
  // set, never left absent.
  caps.streaming = answers(A2aMethod::SendStreamingMessage) && answers(A2aMethod::SubscribeToTask);
  caps.push_notifications =
      answers(A2aMethod::CreateTaskPushNotificationConfig) && answers(A2aMethod::GetTaskPushNotificationConfig) &&
      answers(A2aMethod::ListTaskPushNotificationConfigs) && answers(A2aMethod::DeleteTaskPushNotificationConfig);
  caps.extended_agent_card = answers(A2aMethod::GetExtendedAgentCard);
  return caps;
}

}  // namespace

// Capabilities and the interface list are computed from the service instead of being taken from
// its base card. The order matters at the end: the body needs the finished card, and the ETag is a
// hash of the body.
ServedAgentCard build_served_card(const A2aServiceCore& service) {
  ServedAgentCard served;
  AgentCard& card = served.card;
  const AgentCard& base = service.card;
  card.name = base.name;
  card.description = base.description;
  card.version = base.version;
  card.default_input_modes = base.default_input_modes;
  card.default_output_modes = base.default_output_modes;
  card.skills = base.skills;
  card.capabilities = served_capabilities(service);
  card.supported_interfaces.push_back(
      AgentInterface{service.endpoint_url, "JSONRPC", service.protocol_version.display(), std::nullopt});
  served.body = canonical_text(card);
  // 64 hex digits of a SHA-256 plus the two quotes that are part of an ETag's syntax.
  served.etag.reserve(66);
  served.etag += '"';
  served.etag += crypto::sha256_hex(served.body);
  served.etag += '"';
  served.built_at = core::Timestamp::now();
  return served;
}

// The inputs a cached card was built from, compared with the service's on every use.
struct ServedCardCache::Entry {
  AgentCard base;
  std::string endpoint_url;
  ProtocolVersion version;
  AgentCapabilities capabilities;
  ServedAgentCard served;

  // Small fields are compared first and the whole base card last, so many differences are found
  // before the deep comparison. Each input of build_served_card must be covered here, or a change
  // to it would keep serving the old card.
  bool matches(const A2aServiceCore& service) const {
    return version == service.protocol_version && capabilities == served_capabilities(service) &&
           endpoint_url == service.endpoint_url && base == service.card;
  }
};

namespace {
std::atomic<std::uint64_t> g_cache_ids{0};
}  // namespace

// Ids start at 1, leaving 0 for a thread that holds nothing yet. An id is not reused as an address
// can be, so a new cache is not mistaken for a destroyed one. Relaxed order is enough, since only
// uniqueness counts.
ServedCardCache::ServedCardCache() : id_(g_cache_ids.fetch_add(1, std::memory_order_relaxed) + 1) {}

// The mutex covers only copying or replacing the pointer; comparing and building run outside it.
// Two threads may therefore build the same card at once: the later store stays in the cache, and
// each caller still gets an entry built from the service it passed.
std::shared_ptr<const ServedCardCache::Entry> ServedCardCache::entry_for(const A2aServiceCore& service) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entry_;
  }
  if (!entry || !entry->matches(service)) {
    auto fresh = std::make_shared<Entry>(
        Entry{service.card, service.endpoint_url, service.protocol_version, served_capabilities(service),
              build_served_card(service)});
    entry = fresh;
    std::lock_guard lock(mu_);
    entry_ = std::move(fresh);
  }
  return entry;
}

std::shared_ptr<const ServedAgentCard> ServedCardCache::get(const A2aServiceCore& service) {
  std::shared_ptr<const Entry> entry = entry_for(service);
  // Points at the card inside the entry but shares ownership of the entry, so the card stays valid
  // after the cache has moved on.
  return std::shared_ptr<const ServedAgentCard>(entry, &entry->served);
}

// The reference is good until this thread's next call, on any cache, replaces the held entry; use
// get() to keep a card longer. A hit takes no lock.
const ServedAgentCard& ServedCardCache::current(const A2aServiceCore& service) {
  // One card per thread: a thread serving several caches in turn goes to the shared entry
  // at each switch. What a thread holds outlives its cache until the thread's next call.
  struct Held {
    std::uint64_t cache = 0;
    std::shared_ptr<const Entry> entry;
  };
  thread_local Held held;
  if (held.cache != id_ || !held.entry || !held.entry->matches(service)) {
    held.entry = entry_for(service);
    held.cache = id_;
  }
  return held.entry->served;
}

namespace {

std::string format_http_date_uncached(core::Timestamp t) {
  static constexpr std::array<const char*, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = t.secs / 86400;
  std::int64_t rem = t.secs % 86400;
  // Division truncates towards zero, so times before 1970 need a step back. For secs = -1, days is
  // 0 and rem is -1; they become -1 and 86399, which gives "Wed, 31 Dec 1969 23:59:59 GMT".
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  core::civil_from_days(days, year, month, day);
  // The second addition and modulo keep the index in 0 to 6 for negative days: -1 gives 6, "Wed".
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[weekday], day, kMonths[month - 1],
                static_cast<long long>(year), static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace

// Every card answer carries the date of its request: the text of the last second formatted
// on this thread is kept, so a busy server formats it once a second, not once a request.
const std::string& http_date_text(core::Timestamp t) {
  thread_local std::int64_t last_secs = 0;
  thread_local std::string last_text;
  // The empty test covers a thread's first call, when t.secs may equal the initial 0. The returned
  // reference is overwritten by a later call on the same thread with another second;
  // format_http_date returns a copy.
  if (last_text.empty() || t.secs != last_secs) {
    last_text = format_http_date_uncached(t);
    last_secs = t.secs;
  }
  return last_text;
}

std::string format_http_date(core::Timestamp t) { return http_date_text(t); }

bool etag_listed(const ServedAgentCard& served, std::string_view if_none_match) {
  std::string_view rest = if_none_match;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // With no comma left, the npos count takes the whole remainder, so the last piece is checked
    // before the loop ends. The quotes belong to the comparison, as the stored ETag includes them.
    const std::string_view piece = trim(rest.substr(0, comma));
    if (piece == "*" || piece == served.etag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

CardResponse card_response(const ServedAgentCard& served, const std::optional<std::string>& if_none_match) {
  return card_response(served, if_none_match, served.built_at);
}

CardResponse card_response(const ServedAgentCard& served, const std::optional<std::string>& if_none_match,
                           core::Timestamp last_modified) {
  const bool matched = if_none_match && etag_listed(served, *if_none_match);
  CardResponse out;
  out.headers.emplace("Cache-Control", "public, max-age=300");
  out.headers.emplace("ETag", served.etag);
  out.headers.emplace("Last-Modified", format_http_date(last_modified));
  // A match sends the caching headers without Content-Type or body, so the client keeps its copy.
  if (matched) {
    out.status = 304;
    return out;
  }
  out.headers.emplace("Content-Type", "application/json");
  out.body = served.body;
  return out;
}

std::string card_to_json(const ServedAgentCard& served) { return served.body; }

// Builds a card on each call, outside the cache. The first JSONRPC interface decides: if its URL
// does not parse or has an opaque path, the result is empty; an endpoint whose path is "/rpc"
// gives "/rpc".
std::optional<std::string> jsonrpc_path(const A2aServiceCore& service) {
  const ServedAgentCard served = build_served_card(service);
  for (const AgentInterface& i : served.card.supported_interfaces) {
    if (i.protocol_binding != "JSONRPC") continue;
    auto parsed = url::parse(i.url);
    if (!parsed || parsed->has_opaque_path()) return std::nullopt;
    return parsed->pathname();
  }
  return std::nullopt;
}

}  // namespace rudivir::a2a
