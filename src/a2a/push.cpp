/*
 * Takes a push configuration from request parameters to the registry and back out as a view
 * without secrets. parse_push_config_params checks shapes and the token's length, while the URL is
 * judged by check_push_url, which PushRegistry::set runs before it stores anything. Each entry
 * keeps the PushOwner it was created with, and every later access compares that owner with the
 * caller's through push_owner_allows. The map of entries is touched only under the poison lock,
 * and callers get copies.
 */
#include "a2a/push.h"

#include <algorithm>
#include <utility>

#include "a2a/internal/json_members.h"
#include "a2a/records_json.h"
#include "core/json_writer.h"
#include "netguard/address_guard.h"
#include "redact/url_mask.h"
#include "url/url.h"

namespace rudivir::core {
// Lets from_value read the authentication object; it has to stand before that use in
// parse_push_config_params. Credentials may be absent, the scheme may not.
template <>
struct RecordTraits<a2a::WebhookAuthentication> {
  static constexpr std::string_view name = "WebhookAuthentication";
  static constexpr auto fields = std::make_tuple(field("scheme", &a2a::WebhookAuthentication::scheme),
                                                 field_default("credentials", &a2a::WebhookAuthentication::credentials));
};
}  // namespace rudivir::core

namespace rudivir::a2a {
namespace {

A2aError invalid(std::string message) { return A2aError::make(A2aErrorKind::InvalidParams, std::move(message)); }

// The reason texts clients see for a URL the parser refuses.
std::string_view url_reason(url::ErrorKind kind) {
  using K = url::ErrorKind;
  // Several parser kinds share one text, and any kind not listed is reported as an invalid IPv6
  // address, so a kind with another meaning needs its own case here.
  switch (kind) {
    case K::MissingSchemeNonRelativeUrl: return "relative URL without a base";
    case K::InvalidCredentials:
    case K::HostMissing: return "empty host";
    case K::PortOutOfRange:
    case K::PortInvalid: return "invalid port number";
    case K::DomainToAscii: return "invalid international domain name";
    case K::DomainInvalidCodePoint:
    case K::HostInvalidCodePoint: return "invalid domain character";
    case K::IPv4TooManyParts:
    case K::IPv4NonNumericPart:
    case K::IPv4OutOfRangePart: return "invalid IPv4 address";
    default: return "invalid IPv6 address";
  }
}

// An optional string member: absent or null gives none; another type is refused.
std::expected<std::optional<std::string>, A2aError> optional_string(const internal::Members& m, std::string_view name) {
  const core::JsonText* v = internal::find(m, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto s = internal::string_of(*v)) return std::move(*s);
  const std::string field = "config." + std::string(name);
  // The same text serves as message and as field detail, for example "config.token must be a
  // string; got number".
  const std::string text = field + " must be a string; got " + std::string(internal::kind_of(*v));
  return std::unexpected(A2aError::invalid_params(text, field, text));
}

}  // namespace

PushOwner push_owner_for(const std::optional<A2aPrincipal>& caller) {
  if (!caller) return PushOwnerAnonymous{};
  if (!caller->tenant) return PushOwnerSubject{caller->subject};
  return PushOwnerSubjectInTenant{caller->subject, *caller->tenant};
}

// The arguments are not interchangeable. An entry stored anonymously is open to anonymous callers
// and to subjects without a tenant, but not to a subject in a tenant; the other way round, an
// anonymous caller reaches no entry that has a subject. The same subject with and without a tenant
// counts as two different owners.
bool push_owner_allows(const PushOwner& stored, const PushOwner& caller) noexcept {
  if (std::holds_alternative<PushOwnerAnonymous>(stored)) return !std::holds_alternative<PushOwnerSubjectInTenant>(caller);
  if (const auto* s = std::get_if<PushOwnerSubject>(&stored)) {
    const auto* c = std::get_if<PushOwnerSubject>(&caller);
    return c != nullptr && c->subject == s->subject;
  }
  const auto& s = std::get<PushOwnerSubjectInTenant>(stored);
  const auto* c = std::get_if<PushOwnerSubjectInTenant>(&caller);
  return c != nullptr && c->subject == s.subject && c->tenant == s.tenant;
}

std::expected<PushConfigRequest, A2aError> parse_push_config_params(const core::JsonText& params) {
  std::optional<internal::Members> m = internal::members_of(params);
  if (m) {
    // Once "config" is present it alone is read: if it is null or not an object, m becomes empty
    // and the answer is that config.taskId is required, with no return to the outer params.
    if (const core::JsonText* config = internal::find(*m, "config")) m = internal::members_of(*config);
  }
  PushConfigRequest out;
  std::optional<std::string> task_id, url;
  if (m) {
    if (const core::JsonText* v = internal::find(*m, "taskId")) task_id = internal::string_of(*v);
  }
  if (!task_id) return std::unexpected(invalid("config.taskId is required"));
  // m holds a value from here on, since task_id can only have come from it; the dereferences below
  // rely on that.
  if (const core::JsonText* v = internal::find(*m, "url")) url = internal::string_of(*v);
  if (!url) return std::unexpected(invalid("config.url is required"));
  out.task_id = std::move(*task_id);
  out.url = std::move(*url);
  auto id = optional_string(*m, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  auto token = optional_string(*m, "token");
  if (!token) return std::unexpected(std::move(token.error()));
  out.token = std::move(*token);
  if (const core::JsonText* auth = internal::find(*m, "authentication"); auth && !auth->is_null()) {
    if (!auth->is_object()) {
      const std::string text = "config.authentication must be an object; got " + std::string(internal::kind_of(*auth));
      return std::unexpected(A2aError::invalid_params(text, "config.authentication", text));
    }
    auto read = from_value<WebhookAuthentication>(*auth);
    if (!read) {
      const std::string text = "config.authentication is malformed: " + read.error();
      return std::unexpected(A2aError::invalid_params(text, "config.authentication", text));
    }
    out.authentication = std::move(*read);
  }
  // The bound is inclusive and counts bytes: 4096 pass, 4097 are refused.
  if (out.token && out.token->size() > kMaxPushTokenBytes) {
    const std::string text = "config.token exceeds the maximum length of " + std::to_string(kMaxPushTokenBytes) + " bytes";
    return std::unexpected(A2aError::invalid_params(text, "config.token", text));
  }
  return out;
}

std::string push_config_view(const TaskPushNotificationConfig& config) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("authenticationConfigured");
  w.boolean(config.authentication.has_value());
  w.key("id");
  w.string(config.id);
  w.key("taskId");
  w.string(config.task_id);
  w.key("url");
  w.string(config.url);
  w.end_object();
  return out;
}

std::optional<A2aError> check_push_url(std::string_view text) {
  if (text.empty()) return invalid("push config url must not be empty");
  // The length is checked before masking and parsing, so neither runs on an oversized text.
  if (text.size() > kMaxPushUrlBytes) {
    return invalid("push config url exceeds the maximum length of " + std::to_string(kMaxPushUrlBytes) + " bytes");
  }
  // The URL is shown without its user-info, query and fragment.
  const std::string shown = redact::mask_url_credentials(text);
  auto parsed = url::parse(text);
  if (!parsed) {
    return invalid("push config url '" + shown + "' is not a valid URL: " + std::string(url_reason(parsed.error().kind)));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return invalid("push config url '" + shown + "' is not an http(s) URL");
  }
  // This message leaves the URL out altogether, unlike the ones around it.
  if (parsed->has_credentials()) return invalid("push config url must not carry embedded credentials");
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty) {
    return invalid("push config url '" + shown + "' has no host");
  }
  // The host is tested in the form the parser gives it, not as the client typed it, and the
  // message shows that same form.
  const std::string host = parsed->host->serialize();
  if (netguard::is_private_host(host)) {
    return invalid("push config url host '" + host + "' is a private, loopback, link-local or metadata address");
  }
  return std::nullopt;
}

std::expected<TaskPushNotificationConfig, A2aError> PushRegistry::set(PushConfigRequest request, const PushOwner& owner) {
  if (auto refused = check_push_url(request.url)) return std::unexpected(std::move(*refused));
  TaskPushNotificationConfig config;
  // The counter is shared by all tasks and starts at 0, so the first unnamed configuration is
  // "push-0" and the next "push-1", even for another task. It is atomic because it is advanced
  // before the lock is taken, and a number is used up even if the request is then refused.
  config.id = request.id ? std::move(*request.id) : "push-" + std::to_string(next_id_.fetch_add(1));
  config.task_id = std::move(request.task_id);
  config.url = std::move(request.url);
  config.token = std::move(request.token);
  config.authentication = std::move(request.authentication);
  // config is moved into the entry on the next line, so the lookups, messages and return values
  // below use this copy.
  TaskPushNotificationConfig copy = config;
  Entry entry{std::move(config), owner};

  // An exception thrown from here on poisons the registry for every later call; returning an error
  // does not.
  auto guard = lock_.lock();
  auto it = configs_.find(copy.task_id);
  if (it != configs_.end()) {
    auto same = std::find_if(it->second.begin(), it->second.end(), [&](const Entry& e) { return e.config.id == copy.id; });
    if (same != it->second.end()) {
      if (!push_owner_allows(same->owner, owner)) {
        return std::unexpected(A2aError::make(A2aErrorKind::TaskNotFound,
                                              "no push config '" + copy.id + "' for task '" + copy.task_id + "'"));
      }
      // Only the configuration is replaced: the entry keeps its first owner, so an anonymous entry
      // updated by a subject stays anonymous. This comes before the limit below, so a full task
      // can still have its entries updated.
      same->config = std::move(entry.config);
      return copy;
    }
    // The limit counts the entries of all owners of the task: with 100 held, a new id is refused.
    if (it->second.size() >= kMaxPushConfigsPerTask) {
      return std::unexpected(invalid("task '" + copy.task_id + "' already has the maximum of " +
                                     std::to_string(kMaxPushConfigsPerTask) + " push configs"));
    }
    it->second.push_back(std::move(entry));
    return copy;
  }
  std::vector<Entry> list;
  list.push_back(std::move(entry));
  configs_.emplace(copy.task_id, std::move(list));
  return copy;
}

std::expected<TaskPushNotificationConfig, A2aError> PushRegistry::get(const std::string& task_id, const std::string& id,
                                                                      const PushOwner& owner) {
  {
    // The inner block ends the lock before the error text is built; a found configuration is
    // copied while the lock is still held.
    auto guard = lock_.read();
    if (auto it = configs_.find(task_id); it != configs_.end()) {
      for (const Entry& e : it->second) {
        if (e.config.id != id) continue;
        if (push_owner_allows(e.owner, owner)) return e.config;
        // set keeps ids unique within a task, so no later entry can match. A foreign entry and a
        // missing one end in the same error.
        break;
      }
    }
  }
  return std::unexpected(A2aError::make(A2aErrorKind::TaskNotFound, "no push config '" + id + "' for task '" + task_id + "'"));
}

std::vector<TaskPushNotificationConfig> PushRegistry::list(const std::string& task_id, const PushOwner& owner) {
  std::vector<TaskPushNotificationConfig> out;
  auto guard = lock_.read();
  if (auto it = configs_.find(task_id); it != configs_.end()) {
    for (const Entry& e : it->second)
      if (push_owner_allows(e.owner, owner)) out.push_back(e.config);
  }
  return out;
}

bool PushRegistry::remove(const std::string& task_id, const std::string& id, const PushOwner& owner) {
  auto guard = lock_.lock();
  auto it = configs_.find(task_id);
  if (it == configs_.end()) return false;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [&](const Entry& e) { return e.config.id == id && push_owner_allows(e.owner, owner); });
  // Must be worked out before the erase below, which destroys the vector that list refers to.
  // Dropping an emptied vector keeps tasks without configurations out of the map.
  const bool removed = list.size() != before;
  if (list.empty()) configs_.erase(it);
  return removed;
}

}  // namespace rudivir::a2a
