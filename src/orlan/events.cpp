/*
 * Builds platform events and turns them into two shapes: a JSON text nested under the variant's
 * name, and a flat object for subscribers. One class holds the fields of all kinds, so the kind
 * decides which fields carry meaning and which are written out. The factories build on one
 * another, each overwriting the kind set by the one it calls. The filters compare the same type
 * name that both output shapes carry.
 */
#include "orlan/events.h"

#include <stdexcept>

#include "core/json.h"

namespace rudivir::orlan {

namespace {

// Writes the comma, key and colon; the caller must append exactly one JSON value next. The
// caller's `first` flag is cleared here, so one flag has to serve all members of an object.
void member(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  core::write_json_string(out, key);
  out.push_back(':');
}

void text_member(std::string& out, std::string_view key, std::string_view value, bool& first) {
  member(out, key, first);
  core::write_json_string(out, value);
}

}  // namespace

OrlanEvent OrlanEvent::handler_registered(std::string name) {
  OrlanEvent e;
  e.kind_ = Kind::HandlerRegistered;
  e.name_ = std::move(name);
  // The clock is read here for the other handler events and health checks too, since their
  // factories start from this one.
  e.timestamp_ = core::Timestamp::now();
  return e;
}

OrlanEvent OrlanEvent::handler_called(std::string name, std::string request_id) {
  OrlanEvent e = handler_registered(std::move(name));
  e.kind_ = Kind::HandlerCalled;
  e.request_id_ = std::move(request_id);
  return e;
}

OrlanEvent OrlanEvent::handler_completed(std::string name, std::string request_id, std::uint64_t duration_ms) {
  OrlanEvent e = handler_called(std::move(name), std::move(request_id));
  e.kind_ = Kind::HandlerCompleted;
  e.duration_ms_ = duration_ms;
  return e;
}

OrlanEvent OrlanEvent::handler_error(std::string name, std::string request_id, std::string error) {
  OrlanEvent e = handler_called(std::move(name), std::move(request_id));
  e.kind_ = Kind::HandlerError;
  e.text_ = std::move(error);
  return e;
}

OrlanEvent OrlanEvent::health_check(std::string status) {
  // The status travels in name_, so name() returns it for a health check.
  OrlanEvent e = handler_registered(std::move(status));
  e.kind_ = Kind::HealthCheck;
  return e;
}

// Leaves the timestamp at its default; neither output shape writes one for a Custom event.
OrlanEvent OrlanEvent::custom(std::string event_type, core::Value data) {
  OrlanEvent e;
  e.kind_ = Kind::Custom;
  e.text_ = std::move(event_type);
  e.data_ = std::move(data);
  return e;
}

OrlanEvent OrlanEvent::vuzuvozu(std::string event_type, std::string model_name, core::Value data) {
  OrlanEvent e = custom(std::move(event_type), std::move(data));
  e.kind_ = Kind::VuzuvozuEvent;
  e.model_name_ = std::move(model_name);
  // Needed because custom() sets no time, while to_json() writes a timestamp for this kind.
  e.timestamp_ = core::Timestamp::now();
  return e;
}

std::string_view OrlanEvent::event_type() const noexcept {
  switch (kind_) {
    case Kind::HandlerRegistered: return "handler_registered";
    case Kind::HandlerCalled: return "handler_called";
    case Kind::HandlerCompleted: return "handler_completed";
    case Kind::HandlerError: return "handler_error";
    case Kind::HealthCheck: return "health_check";
    // Custom and VuzuvozuEvent return a view into text_, which is valid only while the event lives
    // unchanged; the other names are literals.
    default: return text_;
  }
}

std::expected<std::string, std::string> OrlanEvent::to_json() const {
  // Indexed by the numeric value of Kind, so both lists must keep the same order.
  static constexpr std::string_view kVariant[] = {"HandlerRegistered", "HandlerCalled", "HandlerCompleted",
                                                  "HandlerError",      "HealthCheck",   "Custom",
                                                  "VuzuvozuEvent"};
  std::string out = "{";
  core::write_json_string(out, kVariant[static_cast<std::size_t>(kind_)]);
  out += ":{";
  bool first = true;
  // Members in byte order: data < duration_ms < error < event_type < model_name < name <
  // request_id < status < timestamp.
  if (kind_ == Kind::Custom || kind_ == Kind::VuzuvozuEvent) {
    std::string data = core::to_json(data_);
    // The data ends up inside two objects, the outer one and the variant's, hence the + 2. The
    // check comes before the data is appended, and a failure discards the partial text.
    if (core::json_text_nesting(data) + 2 > core::kJsonMaxDepth)
      return std::unexpected("event data nests too deep to serialize");
    member(out, "data", first);
    // Already JSON text, so it goes in as it is; text_member would quote it as a string.
    out += data;
  }
  if (kind_ == Kind::HandlerCompleted) {
    member(out, "duration_ms", first);
    out += std::to_string(duration_ms_);
  }
  if (kind_ == Kind::HandlerError) text_member(out, "error", text_, first);
  if (kind_ == Kind::Custom || kind_ == Kind::VuzuvozuEvent) text_member(out, "event_type", text_, first);
  if (kind_ == Kind::VuzuvozuEvent) text_member(out, "model_name", model_name_, first);
  // Relies on the four handler kinds coming first in the enum. A completed call "a" with request
  // "r" and 5 ms gives duration_ms, name, request_id, then timestamp.
  if (kind_ <= Kind::HandlerError) text_member(out, "name", name_, first);
  if (kind_ == Kind::HandlerCalled || kind_ == Kind::HandlerCompleted || kind_ == Kind::HandlerError)
    text_member(out, "request_id", request_id_, first);
  if (kind_ == Kind::HealthCheck) text_member(out, "status", name_, first);
  if (kind_ != Kind::Custom) text_member(out, "timestamp", core::format_rfc3339(timestamp_), first);
  out += "},";
  core::write_json_string(out, "type");
  out.push_back(':');
  core::write_json_string(out, event_type());
  out.push_back('}');
  return out;
}

core::ValueMap OrlanEvent::to_subscriber_object() const {
  core::ValueMap out;
  out.insert("type", core::Value(std::string(event_type())));
  auto stamp = [&] {
    out.insert("timestamp",
               core::Value(core::format_rfc3339(timestamp_, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero)));
  };
  switch (kind_) {
    case Kind::Custom:
      out.insert("payload", data_);
      return out;
    // Only "type" is exposed; the model name and data stay out of the subscriber's view.
    case Kind::VuzuvozuEvent:
      return out;
    case Kind::HealthCheck:
      out.insert("status", core::Value(name_));
      stamp();
      return out;
    default:
      break;
  }
  // Only the four handler kinds get here, as the other three have returned.
  out.insert("name", core::Value(name_));
  if (kind_ != Kind::HandlerRegistered) out.insert("request_id", core::Value(request_id_));
  if (kind_ == Kind::HandlerCompleted) out.insert("duration_ms", core::Value(static_cast<std::int64_t>(duration_ms_)));
  if (kind_ == Kind::HandlerError) out.insert("error", core::Value(text_));
  stamp();
  return out;
}

EventFilter all_events_filter() {
  return [](const OrlanEvent&) { return true; };
}

EventFilter event_type_filter(std::string type) {
  // The filter owns its copy of the type, so it can outlive the caller's string. A Custom event
  // whose own type is "health_check" matches that filter as well, because only the name is
  // compared.
  return [type = std::move(type)](const OrlanEvent& e) { return e.event_type() == type; };
}

EventBus::EventBus(std::size_t capacity) : channel_(capacity) {
  // The channel is already built by now and would have accepted 0 as a ring of one, so the refusal
  // has to happen here.
  if (capacity == 0) throw std::invalid_argument("EventBus capacity must be at least 1");
}

}  // namespace rudivir::orlan
