// The alert nodes: the monitoring family's AlertNode (generic webhook, Slack or Discord
// form, optional delivery) and the alerts family (Slack, Teams, Discord, PagerDuty
// and e-mail). Chat and paging nodes deliver through the process-wide client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/library_node.h"
#include "nodes/monitoring/alert_delivery.h"

namespace rudivir::nodes {

// Registers the alerts family in its fixed order; a refused name is skipped.
void register_alert_nodes(core::NodeRegistry& registry);

class AlertNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "AlertNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit AlertNode(AlertSettings settings);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  AlertSettings settings_;
};

// Slack, Teams and Discord: a webhook URL input checked against the egress permission.
class ChatAlertNode : public LibraryNode {
 public:
  enum class Channel : std::uint8_t { Slack, Teams, Discord };
  ChatAlertNode(Channel channel, AlertSettings settings);
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Channel channel_;
  AlertSettings settings_;
};

class SlackAlertNode final : public ChatAlertNode {
 public:
  static constexpr std::string_view kTypeName = "SlackAlertNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit SlackAlertNode(AlertSettings settings) : ChatAlertNode(Channel::Slack, settings) {}
  std::string_view type_name() const noexcept override { return kTypeName; }
};

class TeamsAlertNode final : public ChatAlertNode {
 public:
  static constexpr std::string_view kTypeName = "TeamsAlertNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit TeamsAlertNode(AlertSettings settings) : ChatAlertNode(Channel::Teams, settings) {}
  std::string_view type_name() const noexcept override { return kTypeName; }
};

class DiscordAlertNode final : public ChatAlertNode {
 public:
  static constexpr std::string_view kTypeName = "DiscordAlertNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit DiscordAlertNode(AlertSettings settings) : ChatAlertNode(Channel::Discord, settings) {}
  std::string_view type_name() const noexcept override { return kTypeName; }
};

class PagerDutyAlertNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "PagerDutyAlertNode";
  static constexpr std::string_view kDefaultEventsUrl = "https://events.pagerduty.com/v2/enqueue";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  PagerDutyAlertNode(AlertSettings settings, std::string events_url);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  AlertSettings settings_;
  std::string events_url_;
};

class EmailAlertNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EmailAlertNode";
  // A CA bundle file for verifying SMTP servers, read at creation (private CAs).
  static constexpr std::string_view kCaFileEnv = "RUDIVIR_SMTP_CA_FILE";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  EmailAlertNode(std::uint32_t max_retries, std::string ca_file);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::uint32_t max_retries_;
  std::string ca_file_;
};

struct Mailbox {
  std::string name;  // display name, possibly empty
  std::string address;
};

// "user@domain" or "Name <user@domain>". Errors: "Missing domain or user",
// "Unbalanced angle bracket", "Invalid email user", "Invalid email domain",
// "Invalid input" (control characters, CR and LF included).
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// A header-safe form: plain printable ASCII as it is, anything else as RFC 2047
// base64 encoded words, so CR and LF can never start a new header line.
std::string encode_header_text(std::string_view text);

}  // namespace rudivir::nodes
