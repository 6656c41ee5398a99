// The headers of the client's two kinds of request to a remote agent: JSON-RPC calls
// (with a body) keep every configured header; the agent-card fetch (no body) drops a
// configured Content-Type and ends with Accept: application/json.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::a2a {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// False only for "content-type", compared without regard to ASCII case.
bool keep_on_bodiless_request(std::string_view header_name) noexcept;

HeaderList json_rpc_request_headers(const HeaderList& configured);
HeaderList agent_card_request_headers(const HeaderList& configured);

}  // namespace rudivir::a2a
