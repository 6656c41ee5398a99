#include "events/domain_event.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace rudivir::events {

namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole UTF-8 character that starts at `at` (the text is valid UTF-8).
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.substr(at, length);
}

// What is wrong with a text that is no UUID. Braced and "urn:uuid:" texts are judged
// by their inner 36 characters, positions counted in the whole text.
std::string uuid_fault(std::string_view text) {
  std::string_view inner = text;
  std::size_t base = 0;
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    inner = text.substr(9);
    base = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, 36);
    base = 1;
  }
  if (inner.empty() || inner.size() > 45) return "invalid length: found " + std::to_string(inner.size());
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '-') {
      ++hyphens;
    } else if (!is_hex(inner[i])) {
      std::string out = "invalid character: found `";
      out += character_at(inner, i);
      out += "` at ";
      out += std::to_string(base + i);
      return out;
    }
  }
  if (hyphens == 0) {
    if (inner.size() == 36) return "invalid group count: expected 5, found 1";
    return "invalid length: found " + std::to_string(inner.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == '-') {
      const std::size_t length = i - start;
      if (length != kGroupLengths[group]) {
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(length);
      }
      ++group;
      start = i + 1;
    }
  }
  return "invalid length: found " + std::to_string(inner.size());
}

}  // namespace

std::expected<core::Uuid, std::string> parse_event_uuid(std::string_view text) {
  if (auto id = core::Uuid::parse(text)) return *id;
  return std::unexpected(uuid_fault(text));
}

core::Uuid fresh_event_uuid() {
  auto id = core::Uuid::new_v4();
  if (!id) {
    std::fprintf(stderr, "rudivir: cannot create an event id: %s\n", id.error().c_str());
    std::abort();
  }
  return *id;
}

DomainEvent::DomainEvent(std::string event_type, std::string topic, std::string actor,
                         core::Value payload)
    : id(fresh_event_uuid()),
      correlation_id(id),
      timestamp(core::Timestamp::now()),
      actor(std::move(actor)),
      event_type(std::move(event_type)),
      topic(std::move(topic)),
      payload(std::move(payload)) {}

DomainEvent DomainEvent::with_correlation(core::Uuid correlation) const& {
  return DomainEvent(*this).with_correlation(correlation);
}
DomainEvent DomainEvent::with_correlation(core::Uuid correlation) && {
  correlation_id = correlation;
  return std::move(*this);
}
DomainEvent DomainEvent::with_causation(core::Uuid causation) const& {
  return DomainEvent(*this).with_causation(causation);
}
DomainEvent DomainEvent::with_causation(core::Uuid causation) && {
  causation_id = causation;
  return std::move(*this);
}
DomainEvent DomainEvent::with_metadata(std::string key, std::string value) const& {
  return DomainEvent(*this).with_metadata(std::move(key), std::move(value));
}
DomainEvent DomainEvent::with_metadata(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string DomainEvent::tenant_topic(std::string_view tenant_id, std::string_view event_type) {
  std::string out;
  out.reserve(tenant_id.size() + event_type.size() + 8);
  // One pass does both replacements: "%" and ":" are escaped independently, which
  // is what escaping "%" first and ":" second amounts to.
  for (char c : tenant_id) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  out += ':';
  out += event_type;
  return out;
}

std::string DomainEvent::to_string() const {
  std::string out = "DomainEvent(id=";
  id.append_hyphenated(out);
  out += ", type=";
  out += event_type;
  out += ", topic=";
  out += topic;
  out += ", actor=";
  out += actor;
  out += ')';
  return out;
}

}  // namespace rudivir::events
