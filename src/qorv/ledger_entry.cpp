#include "qorv/ledger_entry.h"

#include <array>
#include <string_view>

namespace rudivir::core {

namespace {
constexpr std::array<std::string_view, 3> kContentTags{"Evidence", "TrustBlock", "PolicyDecision"};
}

JsonResult JsonCodec<qorv::LedgerEntryContent>::read(JsonReader& r, qorv::LedgerEntryContent& out) {
  int c = r.peek();
  std::string scratch;
  if (c == '"') {
    auto tag = r.parse_string(scratch);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (internal::find_name(kContentTags, *tag) < 0)
      return std::unexpected(r.data_error(unknown_variant_message(*tag, kContentTags)));
    return std::unexpected(r.data_error("invalid type: unit variant, expected newtype variant"));
  }
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("enum LedgerEntryContent"));
  }
  if (auto d = r.enter(); !d) return d;
  r.bump();
  bool first = true;
  auto more = r.next_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.data_error("invalid value: map, expected map with a single key"));
  auto tag = r.parse_string(scratch);
  if (!tag) return std::unexpected(std::move(tag.error()));
  int index = internal::find_name(kContentTags, *tag);
  if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*tag, kContentTags)));
  if (auto colon = r.parse_colon(); !colon) return colon;
  if (index == 1) {
    qorv::TrustBlock block;
    if (auto res = JsonCodec<qorv::TrustBlock>::read(r, block); !res) return res;
    out = std::move(block);
  } else {
    auto value = JsonText::read(r);
    if (!value) return std::unexpected(std::move(value.error()));
    if (index == 0) {
      out = qorv::EvidenceContent{std::move(*value)};
    } else {
      out = qorv::PolicyDecisionContent{std::move(*value)};
    }
  }
  r.leave();
  return r.end_map();
}

void JsonCodec<qorv::LedgerEntryContent>::write(JsonWriter& w, const qorv::LedgerEntryContent& v) {
  w.begin_object();
  w.key(kContentTags[v.index()]);
  std::visit(
      [&](const auto& content) {
        using C = std::remove_cvref_t<decltype(content)>;
        if constexpr (std::is_same_v<C, qorv::TrustBlock>) {
          JsonCodec<qorv::TrustBlock>::write(w, content);
        } else {
          w.raw(content.value.text());
        }
      },
      v);
  w.end_object();
}

}  // namespace rudivir::core
