/*
 * Turns alert inputs into the JSON bodies that Slack, Teams, Discord, PagerDuty and a plain
 * webhook expect, posts them, and reports the result as node outputs. Payload builders in the
 * unnamed namespace are shared by several nodes, as are the parameter lists, which serve both the
 * static metadata and the live instances. A node's create step reads its settings once; each
 * execution then checks inputs, takes an id and a timestamp, builds the payload, obtains a client
 * and calls deliver_alert. Bad input, a refused URL or a client that can't be built ends the run
 * with a NodeError, whereas the delivery result comes back as output values.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/http/http_support.h"
#include "nodes/monitoring/alert_nodes.h"
#include "nodes/monitoring/monitoring_nodes.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

// One severity's look on each service. Discord takes its colour as an integer, Slack as a hex
// string and Teams as a named Adaptive Card colour, so a new severity needs all three.
struct Style {
  std::string_view slack_colour;
  std::string_view slack_emoji;
  std::int64_t discord_colour;
  std::string_view teams_emoji;
  std::string_view teams_colour;
};

// Matches the severity exactly, including case, and gives anything unknown the green info style,
// so "Critical" would be shown as info. In each row the Discord number is the Slack hex colour in
// decimal: #E74C3C is 231*65536 + 76*256 + 60 = 15158332. Change the two together.
Style style_of(std::string_view severity) {
  if (severity == "critical") return {"#FF0000", ":rotating_light:", 16711680, "\U0001F6A8", "attention"};
  if (severity == "error") return {"#E74C3C", ":x:", 15158332, "\u274C", "attention"};
  if (severity == "warning") return {"#F39C12", ":warning:", 15965202, "\u26A0\uFE0F", "warning"};
  return {"#2ECC71", ":information_source:", 3066993, "\u2139\uFE0F", "good"};
}

// Lets nested JSON objects be written as brace lists in the builders below. Elements of an
// initializer_list are const, so a Value moved into the list can't be moved out of it again.
Value object(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(ValueMap(entries)); }

// Treats a missing entry and one of the wrong type alike, returning nullptr for both. The pointer
// refers into the given map, so the map must outlive its use.
const ValueMap* object_input(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  return v != nullptr && v->is_object() ? &v->object_unchecked() : nullptr;
}

// The alert node's forms keep only integer and string metadata in their fields.
std::vector<std::pair<std::string_view, std::string>> texts_of(const ValueMap* metadata, bool strings_and_integers_only) {
  // A null map means that no metadata object was supplied; the empty list then makes the Slack and
  // Teams builders leave out their metadata section.
  if (metadata == nullptr) return {};
  if (!strings_and_integers_only) return metadata_texts(*metadata);
  ValueMap kept;
  for (const auto& [key, value] : *metadata) {
    if (value.is_integer() || value.is_string()) kept.insert(key, value);
  }
  return metadata_texts(kept);
}

// Builds one attachment holding a header block, a message section and, if there is metadata, a
// section of fields. Severity is used twice: as written to pick the style, and in upper case for
// the heading, so "error" gives ":x: Alert: ERROR".
ValueMap slack_payload(std::string_view severity, std::string_view message,
                       const std::vector<std::pair<std::string_view, std::string>>& fields) {
  const Style style = style_of(severity);
  core::ValueArray blocks;
  // Slack header blocks accept plain_text, not mrkdwn; the emoji code is still rendered there. The
  // message section below uses mrkdwn, so Slack formatting in the message takes effect.
  blocks.push_back(object({{"type", Value("header")},
                           {"text", object({{"type", Value("plain_text")},
                                            {"text", Value(fmt::format("{} Alert: {}", style.slack_emoji, upper(severity)))}})}}));
  blocks.push_back(object({{"type", Value("section")},
                           {"text", object({{"type", Value("mrkdwn")}, {"text", Value(message)}})}}));
  // Skipping the block when there is no metadata keeps an empty fields array out of the message.
  if (!fields.empty()) {
    core::ValueArray items;
    for (const auto& [key, text] : fields) {
      // A pair such as host and web1 becomes "*host:* web1", which Slack shows with the key in
      // bold.
      items.push_back(object({{"type", Value("mrkdwn")}, {"text", Value(fmt::format("*{}:* {}", key, text))}}));
    }
    blocks.push_back(object({{"type", Value("section")}, {"fields", Value(std::move(items))}}));
  }
  core::ValueArray attachments;
  // The colour bar belongs to an attachment rather than to a block, which is why the blocks are
  // wrapped in one instead of sitting at the top level.
  attachments.push_back(object({{"color", Value(style.slack_colour)}, {"blocks", Value(std::move(blocks))}}));
  ValueMap payload;
  payload.insert("attachments", Value(std::move(attachments)));
  return payload;
}

// Builds a message with a single embed. The title comes from the caller, because the Discord chat
// node lets the user replace it while the general alert node always uses the default heading. The
// fields array is sent even when it is empty, unlike in the Slack and Teams builders.
ValueMap discord_payload(std::string_view severity, std::string_view message, std::string title,
                         const std::vector<std::pair<std::string_view, std::string>>& fields) {
  core::ValueArray items;
  for (const auto& [key, text] : fields) {
    items.push_back(object({{"inline", Value(true)}, {"name", Value(key)}, {"value", Value(text)}}));
  }
  core::ValueArray embeds;
  // Discord embeds want the time as an ISO 8601 string, so it is formatted here instead of reusing
  // the epoch seconds that the nodes return.
  embeds.push_back(object({{"title", Value(std::move(title))},
                           {"description", Value(message)},
                           {"color", Value(style_of(severity).discord_colour)},
                           {"fields", Value(std::move(items))},
                           {"timestamp", Value(rfc3339_now())}}));
  ValueMap payload;
  payload.insert("embeds", Value(std::move(embeds)));
  return payload;
}

// Builds an Adaptive Card and wraps it as the only attachment of a "message", the envelope a Teams
// webhook takes. The card body holds a large coloured heading, the message, and a fact table if
// there is metadata.
ValueMap teams_payload(std::string_view severity, std::string_view message,
                       const std::vector<std::pair<std::string_view, std::string>>& fields) {
  const Style style = style_of(severity);
  core::ValueArray body;
  body.push_back(object({{"type", Value("TextBlock")},
                         {"size", Value("Large")},
                         {"weight", Value("Bolder")},
                         {"text", Value(fmt::format("{} Alert: {}", style.teams_emoji, upper(severity)))},
                         {"color", Value(style.teams_colour)}}));
  // Without wrap, a TextBlock is cut to a single line, so long messages would lose their end.
  body.push_back(object({{"type", Value("TextBlock")}, {"text", Value(message)}, {"wrap", Value(true)}}));
  if (!fields.empty()) {
    core::ValueArray facts;
    for (const auto& [key, text] : fields) facts.push_back(object({{"title", Value(key)}, {"value", Value(text)}}));
    body.push_back(object({{"type", Value("FactSet")}, {"facts", Value(std::move(facts))}}));
  }
  Value card = object({{"$schema", Value(kAdaptiveCardSchema)},
                       {"type", Value("AdaptiveCard")},
                       {"version", Value("1.4")},
                       {"body", Value(std::move(body))}});
  core::ValueArray attachments;
  attachments.push_back(
      object({{"contentType", Value("application/vnd.microsoft.card.adaptive")}, {"content", std::move(card)}}));
  ValueMap payload;
  payload.insert("type", Value("message"));
  payload.insert("attachments", Value(std::move(attachments)));
  return payload;
}

// Maps a delivery result to the four outputs that every node here shares. An unsuccessful delivery
// therefore shows up as the sent and response_status values, not as an error, and callers have to
// look at sent.
ValueMap delivery_outputs(const AlertDelivery& delivery, std::string alert_id, std::int64_t timestamp) {
  ValueMap outputs;
  outputs.insert("sent", Value(delivery.sent));
  outputs.insert("response_status", Value(delivery.response_status));
  outputs.insert("alert_id", Value(std::move(alert_id)));
  outputs.insert("timestamp", Value(timestamp));
  return outputs;
}

// With own set, the list carries descriptions and is used by the constructors; without it, the
// descriptions are empty and the list goes into the static metadata. Keeping both forms in one
// function holds names, types and order in step. pagerduty_outputs relies on this order.
std::vector<core::ParamDef> delivery_output_params(bool own) {
  return {make_param("sent", ParamType::Kind::Boolean, own ? "Whether the alert was sent successfully" : ""),
          make_param("response_status", ParamType::Kind::Integer, own ? "HTTP response status code" : ""),
          make_param("alert_id", ParamType::Kind::String, own ? "Generated alert identifier" : ""),
          make_param("timestamp", ParamType::Kind::Integer, own ? "Alert timestamp (Unix epoch seconds)" : "")};
}

// Shared by the chat nodes and the general alert node, which fall back to info. PagerDuty has its
// own text because its fallback is warning.
constexpr std::string_view kSeverityDescription = "Severity: info, warning, error, critical (default: info)";

// Common input list of the chat nodes. They differ in the fourth entry, whose name and description
// the caller supplies: "title" for Discord, "channel" for the others. The trailing true marks
// webhook_url and message, the two inputs that execute refuses to run without.
std::vector<core::ParamDef> chat_inputs(bool own, std::string_view url_description, std::string_view fourth,
                                        std::string_view fourth_description, std::string_view metadata_description) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("webhook_url", ParamType::Kind::String, own ? url_description : "", true));
  params.push_back(make_param("message", ParamType::Kind::String, own ? "Alert message content" : "", true));
  params.push_back(make_param("severity", ParamType::Kind::String, own ? kSeverityDescription : ""));
  params.push_back(make_param(fourth, ParamType::Kind::String, own ? fourth_description : ""));
  params.push_back(make_param("metadata", ParamType::Kind::Object, own ? metadata_description : ""));
  // The form for the static metadata leaves this entry out altogether, so the two lists differ in
  // length as well as in descriptions.
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> slack_inputs(bool own) {
  return chat_inputs(own, "Slack Incoming Webhook URL", "channel", "Channel override (if webhook supports it)",
                     "Additional context fields");
}
std::vector<core::ParamDef> teams_inputs(bool own) {
  return chat_inputs(own, "Teams Incoming Webhook URL", "channel", "Channel override (if webhook supports it)",
                     "Additional context fields");
}
std::vector<core::ParamDef> discord_inputs(bool own) {
  return chat_inputs(own, "Discord webhook URL", "title", "Embed title (default: 'Alert: {SEVERITY}')",
                     "Additional embed fields");
}

// Shared create step of the three chat nodes. Unreadable settings are returned as the error before
// a node exists; otherwise NodeT must be constructible from the settings alone, since the channel
// is not passed here.
template <class NodeT>
std::expected<std::unique_ptr<core::Node>, NodeError> create_chat(const ValueMap& config) {
  auto settings = read_alert_settings(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_unique<NodeT>(*settings);
}

// Here webhook_url is not marked as required, unlike in chat_inputs, because this node can also
// run just to format a payload. The form without descriptions drops both metadata and the
// private-targets entry.
std::vector<core::ParamDef> alert_node_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("alert_type", ParamType::Kind::String,
                              own ? "Alert channel: webhook, slack, discord (default: webhook)" : ""));
  params.push_back(make_param("message", ParamType::Kind::String, own ? "Alert message content" : "", true));
  params.push_back(make_param("severity", ParamType::Kind::String, own ? kSeverityDescription : ""));
  if (own) params.push_back(make_param("metadata", ParamType::Kind::Object, "Additional alert metadata"));
  params.push_back(make_param("webhook_url", ParamType::Kind::String, own ? "Webhook URL for delivery" : ""));
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> alert_node_outputs(bool own) {
  std::vector<core::ParamDef> params = delivery_output_params(own);
  params.push_back(make_param("payload", ParamType::Kind::Object, own ? "The formatted alert payload" : ""));
  return params;
}

// There is no URL among these inputs: the events address comes from the node's config and is fixed
// when the node is created.
std::vector<core::ParamDef> pagerduty_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("routing_key", ParamType::Kind::String, own ? "`PagerDuty` Events API v2 routing key" : "", true));
  params.push_back(make_param("summary", ParamType::Kind::String, own ? "Alert summary message" : "", true));
  params.push_back(make_param("severity", ParamType::Kind::String,
                              own ? "Severity: info, warning, error, critical (default: warning)" : ""));
  params.push_back(make_param("source", ParamType::Kind::String, own ? "Source of the alert" : ""));
  params.push_back(make_param("component", ParamType::Kind::String, own ? "Component that generated the alert" : ""));
  params.push_back(make_param("dedup_key", ParamType::Kind::String, own ? "Deduplication key for alert grouping" : ""));
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> pagerduty_outputs(bool own) {
  std::vector<core::ParamDef> params = delivery_output_params(own);
  // Places dedup_key third, giving sent, response_status, dedup_key, alert_id, timestamp. The
  // offset counts on the first two entries of delivery_output_params, so reordering that list
  // moves this one too.
  params.insert(params.begin() + 2, make_param("dedup_key", ParamType::Kind::String, own ? "Deduplication key used" : ""));
  return params;
}

}  // namespace

// ---------------------------------------------------------------------------------

ChatAlertNode::ChatAlertNode(Channel channel, AlertSettings settings)
    : LibraryNode(channel == Channel::Slack   ? slack_inputs(true)
                  : channel == Channel::Teams ? teams_inputs(true)
                                              : discord_inputs(true),
                  delivery_output_params(true)),
      channel_(channel),
      settings_(settings) {}

// Runs the checks in a fixed order, URL before message, so when both are missing the error names
// webhook_url. The string views taken below point into inputs, which this call owns, and must not
// be used after it returns.
std::expected<ValueMap, NodeError> ChatAlertNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* url = inputs.get("webhook_url");
  if (url == nullptr || !url->is_string()) return std::unexpected(NodeError::missing_input("webhook_url"));
  const std::string_view webhook_url = url->string_unchecked().view();
  // The URL is checked before an id is made or a client is fetched. The same private-target
  // setting is passed on to the client later, so both steps follow one policy.
  if (auto ok = validate_egress_url(webhook_url, "webhook_url", settings_.allow_private_targets); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const Value* message = inputs.get("message");
  if (message == nullptr || !message->is_string()) return std::unexpected(NodeError::missing_input("message"));
  const std::string_view severity = string_field(inputs, "severity", "info");
  const auto fields = texts_of(object_input(inputs, "metadata"), false);

  auto alert_id = new_alert_id();
  if (!alert_id) return std::unexpected(std::move(alert_id.error()));
  // Taken before delivery, so time spent on retries does not shift the reported timestamp.
  const std::int64_t timestamp = unix_seconds_now();
  ValueMap payload;
  AlertWarnings warnings;
  switch (channel_) {
    case Channel::Slack:
      payload = slack_payload(severity, message->string_unchecked().view(), fields);
      // The override is added only when it is a string; any other type is ignored without an
      // error.
      if (const Value* channel = inputs.get("channel"); channel != nullptr && channel->is_string()) {
        payload.insert("channel", *channel);
      }
      warnings = {"rudivir_nodes::alerts::slack", "slack alert webhook redirect REFUSED; not retrying",
                  "slack alert webhook delivery failed"};
      break;
    case Channel::Teams:
      payload = teams_payload(severity, message->string_unchecked().view(), fields);
      warnings = {"rudivir_nodes::alerts::teams", "teams alert webhook redirect REFUSED; not retrying",
                  "teams alert webhook delivery failed"};
      break;
    case Channel::Discord: {
      const Value* title = inputs.get("title");
      // Only the type is tested, so an empty string title is kept as given. Without a string
      // title, severity "warning" gives "Alert: WARNING".
      std::string heading = title != nullptr && title->is_string() ? std::string(title->string_unchecked().view())
                                                                   : fmt::format("Alert: {}", upper(severity));
      payload = discord_payload(severity, message->string_unchecked().view(), std::move(heading), fields);
      warnings = {"rudivir_nodes::alerts::discord", "discord alert webhook redirect REFUSED; not retrying",
                  "discord alert webhook delivery failed"};
      break;
    }
  }
  auto client = alert_delivery_client(settings_.allow_private_targets);
  if (!client) return std::unexpected(std::move(client.error()));
  // The first dereference opens the expected, the second follows the handle inside it to the
  // client. AlertNode needs just one, because build_node_client yields the client itself.
  const AlertDelivery delivery =
      deliver_alert(**client, webhook_url, core::to_json(payload), settings_.max_retries, warnings);
  return delivery_outputs(delivery, std::move(*alert_id), timestamp);
}

// Uses the parameter lists without descriptions; a constructed node carries the described ones.
// The Teams and Discord versions below work the same way.
core::NodeMetadata SlackAlertNode::metadata() {
  return library_metadata(kTypeName, "Send alert notifications via Slack Incoming Webhook", "alerts",
                          metadata_params(slack_inputs(false)), metadata_params(delivery_output_params(false)),
                          {"alerts", "slack", "webhook", "notifications"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> SlackAlertNode::create(ValueMap config) {
  return create_chat<SlackAlertNode>(config);
}

core::NodeMetadata TeamsAlertNode::metadata() {
  return library_metadata(kTypeName, "Send alert notifications via Microsoft Teams Incoming Webhook", "alerts",
                          metadata_params(teams_inputs(false)), metadata_params(delivery_output_params(false)),
                          {"alerts", "teams", "webhook", "notifications", "microsoft"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> TeamsAlertNode::create(ValueMap config) {
  return create_chat<TeamsAlertNode>(config);
}

core::NodeMetadata DiscordAlertNode::metadata() {
  return library_metadata(kTypeName, "Send alert notifications via Discord webhook", "alerts",
                          metadata_params(discord_inputs(false)), metadata_params(delivery_output_params(false)),
                          {"alerts", "discord", "webhook", "notifications"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> DiscordAlertNode::create(ValueMap config) {
  return create_chat<DiscordAlertNode>(config);
}

// ---------------------------------------------------------------------------------

core::NodeMetadata PagerDutyAlertNode::metadata() {
  return library_metadata(kTypeName, "Send alert notifications via PagerDuty Events API v2", "alerts",
                          metadata_params(pagerduty_inputs(false)), metadata_params(pagerduty_outputs(false)),
                          {"alerts", "pagerduty", "incidents", "notifications"});
}

// Settles the events address once: a string events_url in the config replaces the default, and any
// other type leaves the default in place.
std::expected<std::unique_ptr<core::Node>, NodeError> PagerDutyAlertNode::create(ValueMap config) {
  auto settings = read_alert_settings(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::string events_url(kDefaultEventsUrl);
  if (const Value* v = config.get("events_url"); v != nullptr && v->is_string()) {
    events_url = std::string(v->string_unchecked().view());
  }
  // Whichever address was chosen, default included, is checked here with the node's own
  // private-target setting. execute does not repeat the check, so code that constructs the node
  // directly has to validate the address first.
  if (auto ok = validate_egress_url(events_url, "events_url", settings->allow_private_targets); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::make_unique<PagerDutyAlertNode>(*settings, std::move(events_url));
}

PagerDutyAlertNode::PagerDutyAlertNode(AlertSettings settings, std::string events_url)
    : LibraryNode(pagerduty_inputs(true), pagerduty_outputs(true)),
      settings_(settings),
      events_url_(std::move(events_url)) {}

// Builds a trigger event with an inner payload object and posts it to the address stored at
// creation. Both required inputs are checked first, then the optional ones get their fallbacks.
std::expected<ValueMap, NodeError> PagerDutyAlertNode::execute(const core::ExecutionContext& /*ctx*/,
                                                               ValueMap inputs) const {
  const Value* routing_key = inputs.get("routing_key");
  if (routing_key == nullptr || !routing_key->is_string()) return std::unexpected(NodeError::missing_input("routing_key"));
  const Value* summary = inputs.get("summary");
  if (summary == nullptr || !summary->is_string()) return std::unexpected(NodeError::missing_input("summary"));
  std::string_view severity = string_field(inputs, "severity", "warning");
  // The Events API accepts just these four values, so anything else, such as "Critical" or "high",
  // is sent as warning. The chat nodes instead put an unknown severity into their heading as it
  // is.
  if (severity != "info" && severity != "error" && severity != "warning" && severity != "critical") severity = "warning";
  const std::string_view source = string_field(inputs, "source", "rudivir");
  std::string dedup_key;
  // PagerDuty groups events with the same key into one alert. A supplied key, even an empty
  // string, is used unchanged; otherwise a new id is generated for this run, so separate runs are
  // not grouped by a fixed key.
  if (const Value* given = inputs.get("dedup_key"); given != nullptr && given->is_string()) {
    dedup_key = std::string(given->string_unchecked().view());
  } else {
    auto generated = new_alert_id();
    if (!generated) return std::unexpected(std::move(generated.error()));
    dedup_key = std::move(*generated);
  }
  // A separate id from any generated dedup_key: it identifies this run in the outputs and is not
  // part of the event sent.
  auto alert_id = new_alert_id();
  if (!alert_id) return std::unexpected(std::move(alert_id.error()));
  const std::int64_t timestamp = unix_seconds_now();

  ValueMap event_payload;
  event_payload.insert("summary", *summary);
  event_payload.insert("severity", Value(severity));
  event_payload.insert("source", Value(source));
  if (const Value* component = inputs.get("component"); component != nullptr && component->is_string()) {
    event_payload.insert("component", *component);
  }
  event_payload.insert("timestamp", Value(rfc3339_now()));
  ValueMap event;
  event.insert("routing_key", *routing_key);
  // Copied rather than moved, because dedup_key is still needed for the outputs after delivery.
  event.insert("dedup_key", Value(dedup_key));
  // This node sends only trigger events; it does not acknowledge or resolve alerts.
  event.insert("event_action", Value("trigger"));
  event.insert("payload", Value(std::move(event_payload)));

  auto client = alert_delivery_client(settings_.allow_private_targets);
  if (!client) return std::unexpected(std::move(client.error()));
  const AlertDelivery delivery = deliver_alert(
      **client, events_url_, core::to_json(event), settings_.max_retries,
      {"rudivir_nodes::alerts::pagerduty", "pagerduty alert redirect REFUSED; not retrying", "pagerduty alert delivery failed"});
  ValueMap outputs = delivery_outputs(delivery, std::move(*alert_id), timestamp);
  // Returning the key lets a later step refer to the same PagerDuty alert, which matters most when
  // the key was generated here.
  outputs.insert("dedup_key", Value(std::move(dedup_key)));
  return outputs;
}

// ---------------------------------------------------------------------------------

core::NodeMetadata AlertNode::metadata() {
  return library_metadata(kTypeName, "Threshold-based alerting with webhook/Slack/Discord channels", "monitoring",
                          metadata_params(alert_node_inputs(false)), metadata_params(alert_node_outputs(false)),
                          {"monitoring", "alerting", "webhook", "slack", "discord"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> AlertNode::create(ValueMap config) {
  auto settings = read_alert_settings(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_unique<AlertNode>(*settings);
}

AlertNode::AlertNode(AlertSettings settings)
    : LibraryNode(alert_node_inputs(true), alert_node_outputs(true)), settings_(settings) {}

// Formats an alert for the chosen type and posts it if a webhook URL was given. The payload is an
// output in both cases, so the node can serve purely as a formatter.
std::expected<ValueMap, NodeError> AlertNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* message_value = inputs.get("message");
  if (message_value == nullptr || !message_value->is_string()) return std::unexpected(NodeError::missing_input("message"));
  const std::string_view message = message_value->string_unchecked().view();
  const std::string_view alert_type = string_field(inputs, "alert_type", "webhook");
  const std::string_view severity = string_field(inputs, "severity", "info");
  const ValueMap* metadata = object_input(inputs, "metadata");
  // Stays empty when the URL is missing or not a string, and delivery is then skipped without an
  // error. A string that is present must pass the check, or the run fails before the payload is
  // built.
  std::optional<std::string_view> webhook_url;
  if (const Value* url = inputs.get("webhook_url"); url != nullptr && url->is_string()) {
    webhook_url = url->string_unchecked().view();
    if (auto ok = validate_egress_url(*webhook_url, "webhook_url", settings_.allow_private_targets); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  auto alert_id = new_alert_id();
  if (!alert_id) return std::unexpected(std::move(alert_id.error()));
  const std::int64_t timestamp = unix_seconds_now();
  ValueMap payload;
  if (alert_type == "slack") {
    payload = slack_payload(severity, message, texts_of(metadata, true));
  } else if (alert_type == "discord") {
    // There is no title input on this node, so the heading is always derived from the severity,
    // for example "Alert: INFO" by default.
    payload = discord_payload(severity, message, fmt::format("Alert: {}", upper(severity)), texts_of(metadata, true));
  } else {
    // Any alert_type other than exactly "slack" or "discord" ends up here, including "teams" or a
    // misspelling. Metadata stays as typed JSON values, so booleans are kept as well as integers
    // and strings; other kinds are dropped. Without metadata, an empty object is sent.
    ValueMap kept;
    if (metadata != nullptr) {
      for (const auto& [key, value] : *metadata) {
        if (value.is_bool() || value.is_integer() || value.is_string()) kept.insert(key, value);
      }
    }
    // Copies the id, because the original is moved into the outputs at the end.
    payload.insert("alert_id", Value(*alert_id));
    payload.insert("message", Value(message));
    payload.insert("metadata", Value(std::move(kept)));
    payload.insert("severity", Value(severity));
    payload.insert("timestamp", Value(unix_seconds_now()));
  }

  // Keeps its initial state when there is no URL, and the sent and response_status outputs are
  // then filled from that.
  AlertDelivery delivery;
  if (webhook_url) {
    // Built per execution, with the request time-out and the guarded redirects.
    auto client = build_node_client(ClientVariant::Guarded, static_cast<std::uint64_t>(kAlertRequestTimeout.count()),
                                    settings_.allow_private_targets);
    if (!client) return std::unexpected(std::move(client.error()));
    // Serialises the payload without consuming it, since the same map is returned below. The last
    // argument switches off the retry on "too many requests" answers for this node; the other
    // nodes leave that argument at its default.
    delivery = deliver_alert(*client, *webhook_url, core::to_json(payload), settings_.max_retries,
                             {"rudivir_nodes::monitoring::alert", "alert webhook redirect REFUSED; not retrying",
                              "alert webhook delivery failed"},
                             /*retry_too_many=*/false);
  }
  ValueMap outputs = delivery_outputs(delivery, std::move(*alert_id), timestamp);
  // The move has to come after delivery, which still reads the payload to build the request body.
  outputs.insert("payload", Value(std::move(payload)));
  return outputs;
}

}  // namespace rudivir::nodes
