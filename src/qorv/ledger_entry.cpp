/*
 * Reads and writes the content of a ledger entry as a JSON object whose single key names the kind
 * held. Reading maps the key to an index that selects the type to build; writing goes from the
 * variant's index back to the key, so both directions hang on one tag table.
 */
#include "qorv/ledger_entry.h"

#include "core/record_variant.h"

#include <array>
#include <string_view>

namespace rudivir::core {

namespace {
// The order must match the alternatives of LedgerEntryContent: write indexes this table with
// v.index(), and read treats 1 as the trust block.
constexpr std::array<std::string_view, 3> kContentTags{"Evidence", "TrustBlock", "PolicyDecision"};
}

JsonResult JsonCodec<qorv::LedgerEntryContent>::read(JsonReader& r, qorv::LedgerEntryContent& out) {
  int c = r.peek();
  std::string scratch;
  // A bare string is refused either way; a known tag gets a different message from an unknown one.
  if (c == '"') {
    auto tag = r.parse_string(scratch);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (internal::find_name(kContentTags, *tag) < 0)
      return std::unexpected(r.data_error(unknown_variant_message(*tag, kContentTags)));
    return std::unexpected(r.data_error("invalid type: unit variant, expected newtype variant"));
  }
  auto opened = open_tagged_variant(r, kContentTags, "enum LedgerEntryContent");
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::size_t index = *opened;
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
  // By now out has been replaced, so a failure while closing leaves the new value in it.
  return close_tagged_variant(r);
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
