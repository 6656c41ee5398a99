/*
 * Checks JSON messages, artifacts and parts member by member, then turns accepted input into
 * records. The validators append to a local list of violations, share check_part for the elements
 * of a parts array, and let result_of turn the list into success or a single error. The two
 * readers run the matching validator first, rename media_type to mediaType in a copy, and only
 * then call from_value. A "failed to deserialize" error therefore means that the input passed
 * these checks but was refused by the record reader.
 */
#include "a2a/validation.h"

#include <map>
#include <optional>
#include <utility>

#include "a2a/internal/json_members.h"
#include "a2a/records_json.h"

namespace rudivir::a2a {
namespace {

using internal::elements_of;
using internal::find;
using internal::kind_of;
using internal::members_of;
using internal::Members;

std::expected<void, A2aError> result_of(const std::vector<FieldViolation>& violations) {
  if (violations.empty()) return {};
  return std::unexpected(field_violations_error(violations));
}

std::string indexed(std::string_view prefix, std::size_t i) {
  return std::string(prefix) + "[" + std::to_string(i) + "]";
}

// An absent member passes, so callers test for required ones themselves. With prefix
// "message.parts[2]" and name "filename", a value that is not a string is reported at
// "message.parts[2].filename".
void check_string_member(const Members& m, std::string_view name, std::string_view prefix,
                         std::vector<FieldViolation>& out) {
  const core::JsonText* v = find(m, name);
  if (!v || v->is_string()) return;
  out.push_back({std::string(prefix) + "." + std::string(name),
                 std::string(name) + " must be a string; got " + std::string(kind_of(*v))});
}

// Serializes the members and parses the result back into a JsonText. If that parse fails, the
// caller gets a default-constructed JsonText and no error.
core::JsonText to_text(const Members& m) {
  auto parsed = core::JsonText::parse(core::record_to_json(m));
  return parsed ? std::move(*parsed) : core::JsonText();
}

}  // namespace

void check_part(const core::JsonText& value, std::string_view prefix, std::vector<FieldViolation>& out) {
  auto m = members_of(value);
  if (!m) {
    out.push_back({std::string(prefix), "part must be a JSON object"});
    return;
  }
  // Names are gathered in this fixed order, whatever their order in the input, so a part holding
  // url and text is reported as "found text, url".
  std::vector<std::string_view> present;
  for (std::string_view name : {"text", "raw", "url", "data"})
    if (find(*m, name)) present.push_back(name);
  if (present.size() != 1) {
    std::string found;
    for (std::string_view name : present) found += (found.empty() ? "" : ", ") + std::string(name);
    out.push_back({std::string(prefix), "part must contain exactly one of text, raw, url, data; found " +
                                            (present.empty() ? std::string("none") : found)});
  } else if (present[0] != "data" && !find(*m, present[0])->is_string()) {
    // Only text, raw and url can reach this branch, because data may hold a JSON value of another
    // type. The lookups need no null test, since present contains only names that find has already
    // located.
    const std::string name(present[0]);
    out.push_back({std::string(prefix) + "." + name,
                   name + " must be a string; got " + std::string(kind_of(*find(*m, name))) +
                       ". A wrong-typed content field is not a different kind of part"});
  }
  // Both spellings together must be refused here, because rename_media_type would otherwise
  // overwrite the mediaType value with the media_type one.
  if (find(*m, "mediaType") && find(*m, "media_type")) {
    out.push_back(
        {std::string(prefix) + ".mediaType", "both mediaType and media_type are present; send exactly one"});
  }
  // Each spelling gets its own type check, as either may be the one sent. A part with both,
  // neither of them a string, yields three violations: the clash above and one for each type.
  check_string_member(*m, "mediaType", prefix, out);
  check_string_member(*m, "media_type", prefix, out);
  check_string_member(*m, "filename", prefix, out);
  if (const core::JsonText* md = find(*m, "metadata"); md && !md->is_object()) {
    out.push_back({std::string(prefix) + ".metadata", "metadata must be an object; got " + std::string(kind_of(*md))});
  }
}

// Checks continue after a violation, so one call reports all it can find. For an object with a
// valid role, an empty parts array and no messageId, the result is two violations:
// message.messageId missing, then message.parts empty.
std::expected<void, A2aError> validate_message(const core::JsonText& value) {
  std::vector<FieldViolation> out;
  auto m = members_of(value);
  // Without an object there are no members to look up, so this is the one violation that ends the
  // check early.
  if (!m) return result_of({{"message", "message must be a JSON object"}});
  for (std::string_view name : {"messageId", "role", "parts"})
    if (!find(*m, name)) out.push_back({"message." + std::string(name), "required field is missing"});
  if (const core::JsonText* id = find(*m, "messageId"); id && !id->is_string())
    out.push_back({"message.messageId", "messageId must be a string"});
  if (const core::JsonText* parts = find(*m, "parts")) {
    if (auto elements = elements_of(*parts)) {
      if (elements->empty()) out.push_back({"message.parts", "at least one part is required"});
      for (std::size_t i = 0; i < elements->size(); ++i) check_part((*elements)[i], indexed("message.parts", i), out);
    } else {
      out.push_back({"message.parts", "parts must be an array"});
    }
  }
  if (const core::JsonText* role = find(*m, "role")) {
    // The comparison is with the JSON text, quotes included. A role that is not a string, such as
    // the number 1, thus fails the same test and needs no separate type check.
    const std::string_view t = role->text();
    if (t != R"("ROLE_UNSPECIFIED")" && t != R"("ROLE_USER")" && t != R"("ROLE_AGENT")") {
      out.push_back({"message.role", "role must be one of ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got " + std::string(t)});
    }
  }
  return result_of(out);
}

std::expected<void, A2aError> validate_artifact(const core::JsonText& value) {
  std::vector<FieldViolation> out;
  auto m = members_of(value);
  if (!m) return result_of({{"artifact", "artifact must be a JSON object"}});
  for (std::string_view name : {"artifactId", "parts"})
    if (!find(*m, name)) out.push_back({"artifact." + std::string(name), "required field is missing"});
  // Unlike in a message, an empty parts array adds no violation here.
  if (const core::JsonText* parts = find(*m, "parts")) {
    if (auto elements = elements_of(*parts)) {
      for (std::size_t i = 0; i < elements->size(); ++i) check_part((*elements)[i], indexed("artifact.parts", i), out);
    }
  }
  return result_of(out);
}

std::expected<void, A2aError> validate_part(const core::JsonText& value, std::string_view prefix) {
  std::vector<FieldViolation> out;
  check_part(value, prefix, out);
  return result_of(out);
}

// Expects at least one violation, which result_of ensures by returning early on an empty list. One
// entry gives "1 field violation", three give "3 field violations"; the individual paths are
// carried only in the appended detail.
A2aError field_violations_error(const std::vector<FieldViolation>& violations) {
  const std::size_t n = violations.size();
  A2aError error = A2aError::make(A2aErrorKind::InvalidParams,
                                  std::to_string(n) + (n == 1 ? " field violation" : " field violations"));
  error.details.push_back(bad_request_detail(violations));
  return error;
}

core::JsonText rename_media_type(const core::JsonText& part) {
  auto m = members_of(part);
  if (!m) return part;
  auto it = m->find("media_type");
  if (it == m->end()) return part;
  // The value is moved out before erase invalidates the iterator. A mediaType member that already
  // exists is replaced by the insertion below.
  core::JsonText media_type = std::move(it->second);
  m->erase(it);
  m->insert_or_assign("mediaType", std::move(media_type));
  return to_text(*m);
}

std::expected<Message, A2aError> read_validated_message(const core::JsonText& value) {
  // Validation has to see the original value: after the renaming, a part that had both spellings
  // would look like one with a single mediaType.
  if (auto valid = validate_message(value); !valid) return std::unexpected(std::move(valid.error()));
  core::JsonText copy = value;
  if (auto m = members_of(value)) {
    if (auto it = m->find("parts"); it != m->end()) {
      if (auto elements = elements_of(it->second); elements && !elements->empty()) {
        // The elements are a separate list, so the renamed parts reach the message only once they
        // are serialized, parsed and stored back under "parts"; the other members stay as they
        // were.
        for (core::JsonText& p : *elements) p = rename_media_type(p);
        auto parts = core::JsonText::parse(core::record_to_json(*elements));
        if (parts) it->second = std::move(*parts);
        copy = to_text(*m);
      }
    }
  }
  auto message = from_value<Message>(copy);
  if (!message) {
    return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidParams, "message failed to deserialize: " + message.error()));
  }
  return std::move(*message);
}

std::expected<Part, A2aError> read_validated_part(const core::JsonText& value) {
  if (auto valid = validate_part(value, "part"); !valid) return std::unexpected(std::move(valid.error()));
  auto part = from_value<Part>(rename_media_type(value));
  if (!part) {
    return std::unexpected(A2aError::make(A2aErrorKind::InvalidParams, "part failed to deserialize: " + part.error()));
  }
  return std::move(*part);
}

}  // namespace rudivir::a2a
