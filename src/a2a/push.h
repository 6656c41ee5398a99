// Push-notification configurations: webhook URL, optional token and authentication
// per task, kept per owner and answered back without their secrets. They are stored
// only; nothing here contacts a webhook.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "a2a/error.h"
#include "a2a/executor.h"
#include "a2a/internal/poison_lock.h"
#include "core/json_text.h"

namespace rudivir::a2a {

struct WebhookAuthentication {
  std::string scheme;
  std::optional<std::string> credentials;
  friend bool operator==(const WebhookAuthentication&, const WebhookAuthentication&) = default;
};

struct TaskPushNotificationConfig {
  std::string id;
  std::string task_id;
  std::string url;  // as the client sent it
  std::optional<std::string> token;
  std::optional<WebhookAuthentication> authentication;
  friend bool operator==(const TaskPushNotificationConfig&, const TaskPushNotificationConfig&) = default;
};

struct PushOwnerAnonymous {
  friend bool operator==(const PushOwnerAnonymous&, const PushOwnerAnonymous&) = default;
};
struct PushOwnerSubject {
  std::string subject;
  friend bool operator==(const PushOwnerSubject&, const PushOwnerSubject&) = default;
};
struct PushOwnerSubjectInTenant {
  std::string subject;
  std::string tenant;
  friend bool operator==(const PushOwnerSubjectInTenant&, const PushOwnerSubjectInTenant&) = default;
};
using PushOwner = std::variant<PushOwnerAnonymous, PushOwnerSubject, PushOwnerSubjectInTenant>;

PushOwner push_owner_for(const std::optional<A2aPrincipal>& caller);
// Whether `caller` may use an entry stored for `stored`.
bool push_owner_allows(const PushOwner& stored, const PushOwner& caller) noexcept;

struct PushConfigRequest {
  std::string task_id;
  std::string url;
  std::optional<std::string> id;
  std::optional<std::string> token;
  std::optional<WebhookAuthentication> authentication;
};

// Bounds on what one client may make the registry hold.
inline constexpr std::size_t kMaxPushConfigsPerTask = 100;
inline constexpr std::size_t kMaxPushUrlBytes = 2048;
inline constexpr std::size_t kMaxPushTokenBytes = 4096;

// The configuration of CreateTaskPushNotificationConfig: params' "config" member, or params.
std::expected<PushConfigRequest, A2aError> parse_push_config_params(const core::JsonText& params);

// The JSON view a configuration is answered in: never its token or credentials.
std::string push_config_view(const TaskPushNotificationConfig& config);

class PushRegistry {
 public:
  // Checks the URL (http(s), no credentials, no internal host), names the
  // configuration ("push-{n}" when no id is given) and stores or replaces it.
  std::expected<TaskPushNotificationConfig, A2aError> set(PushConfigRequest request, const PushOwner& owner);
  std::expected<TaskPushNotificationConfig, A2aError> get(const std::string& task_id, const std::string& id,
                                                          const PushOwner& owner);
  std::vector<TaskPushNotificationConfig> list(const std::string& task_id, const PushOwner& owner);
  bool remove(const std::string& task_id, const std::string& id, const PushOwner& owner);

 private:
  struct Entry {
    TaskPushNotificationConfig config;
    PushOwner owner;
  };
  internal::PoisonLock lock_{"push registry lock poisoned by a panic in another thread"};
  std::unordered_map<std::string, std::vector<Entry>> configs_;
  std::atomic<std::uint64_t> next_id_{0};
};

// The URL refusals of a push configuration, or nothing when the URL is acceptable.
std::optional<A2aError> check_push_url(std::string_view url);

}  // namespace rudivir::a2a
