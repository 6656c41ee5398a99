// The security headers enterprise deployments add to every response, and the layer that adds
// them.
#pragma once

#include "orlan/router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rudivir::orlan {

struct EnterpriseSecurityHeadersConfig {
  std::optional<std::string> csp = "default-src 'self'";
  bool hsts = true;
  std::uint64_t hsts_max_age = 31536000;
  bool hsts_include_subdomains = true;
  bool hsts_preload = false;
  bool x_content_type_options = true;
  std::optional<std::string> x_frame_options = "DENY";
  std::optional<std::string> referrer_policy;
  std::optional<std::string> permissions_policy;

  // Ordered (name, value) pairs; values copied as given.
  std::vector<std::pair<std::string, std::string>> to_header_pairs() const;
};

// Sets each pair on every response; a value that is no valid header value is skipped with a
// warning on "rudivir_orlan::middleware::enterprise".
http::Layer security_headers_layer(const EnterpriseSecurityHeadersConfig& config);

}  // namespace rudivir::orlan
