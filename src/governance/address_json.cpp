/*
 * Converts addresses to and from JSON, with a lenient and a strict form of reading. Each read
 * first fills a plain wire record through the generic record reader, which settles shape and
 * types, then hands the segment list to to_address, where the count and grammar checks run. The
 * two forms differ in their wire types, since only the strict segment has a finish check, and in
 * the wording of the over-length refusal. Writing skips the wire records and walks the address's
 * own segments.
 */
#include "governance/address_json.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace rudivir::governance {
namespace {

// Can hold a list that Address would refuse, such as a lone Department, until to_address has
// checked it.
struct AddressSegmentWire {
  NodeType node_type = NodeType::Role;
  std::uint32_t sequence = 0;
};

struct AddressWire {
  std::vector<AddressSegmentWire> segments;
};

// The same wire records whose segments refuse sequence 0 when read.
struct StrictSegmentWire {
  NodeType node_type = NodeType::Role;
  std::uint32_t sequence = 0;
};

struct StrictAddressWire {
  std::vector<StrictSegmentWire> segments;
};

// Grammar and length checks of a read segment list; the over-length refusal in
// its bare note (lenient form) or its full malformed-segment wording.
template <class Segments>
core::JsonResult to_address(core::JsonReader& r, const Segments& wire, Address& out, bool full_wording) {
  std::vector<AddressSegment> segments;
  segments.reserve(wire.size());
  for (const auto& s : wire) segments.push_back({s.node_type, s.sequence});
  auto address = Address::from_segments(std::move(segments));
  if (!address) {
    const auto& e = address.error();
    // A list of typed segments meets this kind only by being too long, so text() is the bare note,
    // such as "address has 101 segments, maximum is 100", which message() would wrap in the
    // malformed-segment wording.
    if (!full_wording && e.kind() == GrammarError::Kind::MalformedSegment)
      return std::unexpected(r.data_error(e.text()));
    return std::unexpected(r.data_error(e.message()));
  }
  // Assigned only on success, so a refused list leaves the caller's address as it was.
  out = std::move(*address);
  return {};
}

}  // namespace
}  // namespace rudivir::governance

// The traits stand ahead of the read functions because a specialisation must be declared before
// the first use that would instantiate it.
template <>
struct rudivir::core::EnumTraits<rudivir::governance::NodeType> {
  using N = rudivir::governance::NodeType;
  static constexpr std::string_view name = "NodeType";
  static constexpr std::array variants{std::pair{N::Department, std::string_view("Department")},
                                       std::pair{N::Team, std::string_view("Team")},
                                       std::pair{N::Role, std::string_view("Role")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::governance::AddressSegmentWire> {
  using R = rudivir::governance::AddressSegmentWire;
  static constexpr std::string_view name = "AddressSegmentWire";
  static constexpr auto fields = std::make_tuple(field("node_type", &R::node_type), field("sequence", &R::sequence));
};

template <>
struct rudivir::core::RecordTraits<rudivir::governance::AddressWire> {
  using R = rudivir::governance::AddressWire;
  static constexpr std::string_view name = "AddressWire";
  static constexpr auto fields = std::make_tuple(field("segments", &R::segments));
};

template <>
struct rudivir::core::RecordTraits<rudivir::governance::StrictSegmentWire> {
  using R = rudivir::governance::StrictSegmentWire;
  static constexpr std::string_view name = "AddressSegmentWire";
  static constexpr auto fields = std::make_tuple(field("node_type", &R::node_type), field("sequence", &R::sequence));
  // Runs per segment, so a 0 in the first segment is reported before a later segment is read or
  // the grammar is checked.
  static JsonResult finish(JsonReader& r, R& v) {
    if (v.sequence == 0)
      return std::unexpected(
          r.data_error(rudivir::governance::GrammarError(rudivir::governance::GrammarError::Kind::InvalidSequenceNumber,
                                                         "0")
                           .message()));
    return {};
  }
};

template <>
struct rudivir::core::RecordTraits<rudivir::governance::StrictAddressWire> {
  using R = rudivir::governance::StrictAddressWire;
  static constexpr std::string_view name = "AddressWire";
  static constexpr auto fields = std::make_tuple(field("segments", &R::segments));
};

namespace rudivir::governance {

core::JsonResult StrictAddressCodec::read(core::JsonReader& r, Address& out) {
  StrictAddressWire wire;
  if (auto res = core::read_record(r, wire); !res) return res;
  return to_address(r, wire.segments, out, true);
}

}  // namespace rudivir::governance

namespace rudivir::core {

JsonResult JsonCodec<governance::Address>::read(JsonReader& r, governance::Address& out) {
  governance::AddressWire wire;
  if (auto res = read_record(r, wire); !res) return res;
  return governance::to_address(r, wire.segments, out, false);
}

// A segment numbered 0 is written as it stands; the lenient reader takes it back, the strict one
// refuses it.
void JsonCodec<governance::Address>::write(JsonWriter& w, const governance::Address& v) {
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const auto& s : v.segments()) {
    w.begin_object();
    w.key("node_type");
    w.string(governance::node_type_name(s.node_type));
    w.key("sequence");
    w.u64(s.sequence);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace rudivir::core
