/*
 * Builds the header list for each kind of request as a fresh copy that keeps the configured order
 * and repeated names.
 */
#include "a2a/request_headers.h"

namespace rudivir::a2a {

bool keep_on_bodiless_request(std::string_view header_name) noexcept {
  constexpr std::string_view kContentType = "content-type";
  // Equal lengths are settled first, so the loop can index header_name by kContentType's
  // positions.
  if (header_name.size() != kContentType.size()) return true;
  for (std::size_t i = 0; i < kContentType.size(); ++i) {
    char c = header_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kContentType[i]) return true;
  }
  return false;
}

HeaderList json_rpc_request_headers(const HeaderList& configured) { return configured; }

HeaderList agent_card_request_headers(const HeaderList& configured) {
  HeaderList out;
  // The extra slot is for the Accept entry.
  out.reserve(configured.size() + 1);
  for (const auto& header : configured)
    if (keep_on_bodiless_request(header.first)) out.push_back(header);
  out.emplace_back("Accept", "application/json");
  return out;
}

}  // namespace rudivir::a2a
