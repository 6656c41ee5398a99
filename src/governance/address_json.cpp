#include "governance/address_json.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace rudivir::governance {
namespace {

struct AddressSegmentWire {
  NodeType node_type = NodeType::Role;
  std::uint32_t sequence = 0;
};

struct AddressWire {
  std::vector<AddressSegmentWire> segments;
};

}  // namespace
}  // namespace rudivir::governance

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

namespace rudivir::core {

JsonResult JsonCodec<governance::Address>::read(JsonReader& r, governance::Address& out) {
  governance::AddressWire wire;
  if (auto res = read_record(r, wire); !res) return res;
  std::vector<governance::AddressSegment> segments;
  segments.reserve(wire.segments.size());
  for (const auto& s : wire.segments) segments.push_back({s.node_type, s.sequence});
  auto address = governance::Address::from_segments(std::move(segments));
  if (!address) {
    // The over-length refusal carries its note alone, without the segment wording.
    const auto& e = address.error();
    if (e.kind() == governance::GrammarError::Kind::MalformedSegment) return std::unexpected(r.data_error(e.text()));
    return std::unexpected(r.data_error(e.message()));
  }
  out = std::move(*address);
  return {};
}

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
