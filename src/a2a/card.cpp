/*
 * Produces the canonical JSON of an agent card and the starting card of a service. Text is written
 * first and the JSON value is parsed back from it, so both forms come from one writer. Interface
 * URLs pass through the same normalisation here as when a card is read.
 */
#include "a2a/card.h"

#include <cctype>
#include <utility>

namespace rudivir::a2a {

std::string normalise_interface_url(std::string_view url, std::string_view protocol_binding) {
  // Compares without regard to case; the size test keeps the loop within both strings.
  auto is_grpc = [&] {
    if (protocol_binding.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
      if (std::tolower(static_cast<unsigned char>(protocol_binding[i])) != "grpc"[i]) return false;
    return true;
  };
  if (url.starts_with("http://") && is_grpc()) url.remove_prefix(7);
  return std::string(url);
}

std::string canonical_text(const AgentCard& card) {
  // Every record of the card writes its members sorted; maps are sorted by key and
  // held JSON values are normalised already.
  return core::record_to_json(card);
}

core::JsonText serialize(const AgentCard& card) {
  auto parsed = core::JsonText::parse(canonical_text(card));
  // Should the text fail to parse, the result is a default JsonText, not an error.
  return parsed ? std::move(*parsed) : core::JsonText();
}

AgentCard base_agent_card(std::string_view name, std::string_view description,
                          const std::vector<std::string>& skill_tags) {
  AgentCard card;
  card.name = name;
  card.description = description;
  card.version = "0.1.0";
  card.default_input_modes = {"text/plain"};
  card.default_output_modes = {"text/plain"};
  AgentSkill skill;
  skill.id = name;
  skill.name = name;
  skill.description = description;
  if (skill_tags.empty()) {
    // Only the tag is trimmed; the skill's id and name keep the name as given.
    std::string_view trimmed = name;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    skill.tags = {std::string(trimmed)};
  } else {
    skill.tags = skill_tags;
  }
  card.skills.push_back(std::move(skill));
  return card;
}

}  // namespace rudivir::a2a

namespace rudivir::core {

// Written by hand because the URL is normalised on the way out. The keys must stay in ascending
// order, so a new member belongs at its sorted place.
void JsonCodec<a2a::AgentInterface>::write(JsonWriter& w, const a2a::AgentInterface& v) {
  w.begin_object();
  w.key("protocolBinding");
  w.string(v.protocol_binding);
  w.key("protocolVersion");
  w.string(v.protocol_version);
  if (v.tenant) {
    w.key("tenant");
    w.string(*v.tenant);
  }
  w.key("url");
  w.string(a2a::normalise_interface_url(v.url, v.protocol_binding));
  w.end_object();
}

}  // namespace rudivir::core
