/*
 * Converts agent specs to and from JSON through one field table, and defines the two value codecs
 * that table names for counts and for lifetimes. The text functions and the JsonCodec members
 * share the table, so a new member of the struct needs an entry there to be read or written. A
 * codec failure travels back as a JsonError value.
 */
#include "morvel/agent_spec.h"

#include "core/float_format.h"
#include "core/record_codecs.h"
#include "trust_directory/envelope_json.h"

template <>
struct rudivir::core::RecordTraits<rudivir::morvel::AgentSpec> {
  using S = rudivir::morvel::AgentSpec;
  using Usize = rudivir::morvel::UsizeCodec;
  using Seconds = rudivir::morvel::SecondsCodec;
  static constexpr std::string_view name = "AgentSpec";
  // Entry order is also the slot order of the array form, so moving an entry changes the meaning
  // of existing array texts.
  static constexpr auto fields = std::make_tuple(
      field("spec_id", &S::spec_id), field("name", &S::name), field("description", &S::description),
      field("capabilities", &S::capabilities), field("tool_ids", &S::tool_ids), field("envelope", &S::envelope),
      field_default_with<NullOr<Seconds>>("max_lifetime", &S::max_lifetime),
      field_default_with<NullOr<Usize>>("max_children", &S::max_children),
      field_default_with<NullOr<Usize>>("max_depth", &S::max_depth),
      field_default_omit_empty("required_context_keys", &S::required_context_keys),
      field_default_omit_empty("produced_context_keys", &S::produced_context_keys),
      field_default_omit_empty("metadata", &S::metadata));
};

rudivir::core::JsonResult rudivir::core::JsonCodec<rudivir::morvel::AgentSpec>::read(JsonReader& r,
                                                                                    rudivir::morvel::AgentSpec& out) {
  return read_record(r, out);
}

void rudivir::core::JsonCodec<rudivir::morvel::AgentSpec>::write(JsonWriter& w, const rudivir::morvel::AgentSpec& v) {
  write_record(w, v);
}

namespace rudivir::morvel {

// `out` is assigned after the number has been accepted, so a failed read leaves it unchanged.
core::JsonResult UsizeCodec::read(core::JsonReader& r, std::uint64_t& out) {
  auto v = core::internal::read_unsigned(r, UINT64_MAX, "usize");
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// Reads a double, then converts: 1.5 becomes 1 s and 500,000,000 ns. A value of the wrong kind
// fails in read_double, while a number such as -1 gets past it and fails in the conversion, with
// the number quoted in the error.
core::JsonResult SecondsCodec::read(core::JsonReader& r, core::Duration& out) {
  auto seconds = core::internal::read_double(r, "f64");
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  auto d = core::duration_from_secs_f64(*seconds);
  if (!d)
    return std::unexpected(
        r.data_error("duration seconds must be finite, non-negative and representable as a Duration (got " +
                     core::display_float(*seconds) + ")"));
  out = *d;
  return {};
}

// The value passes through a double, so a very long lifetime may lose its last nanoseconds on the
// way out.
void SecondsCodec::write(core::JsonWriter& w, const core::Duration& d) { w.f64(d.as_secs_f64()); }

std::string to_json(const AgentSpec& spec) { return core::record_to_json(spec); }

std::expected<AgentSpec, core::JsonError> agent_spec_from_json(std::string_view text) {
  return core::record_from_json<AgentSpec>(text);
}

}  // namespace rudivir::morvel
