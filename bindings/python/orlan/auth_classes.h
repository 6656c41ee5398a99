// The Python authentication settings of the platform (JwtConfig, JwtClaims, RbacConfig,
// ApiKeyConfig, AuthRateLimitConfig), the plugin that bundles them (OrlanAuthPlugin) and
// the stand-alone MCP request authenticator (McpAuthenticator). The settings classes are
// immutable; whoever takes one copies its record.
#pragma once

#include <pybind11/pybind11.h>

#include "orlan/pipeline/auth.h"

namespace rudivir::python {

pybind11::handle jwt_config_type(pybind11::module_ module);
pybind11::handle jwt_claims_type(pybind11::module_ module);
// A JwtClaims object holding `claims`.
pybind11::object jwt_claims_object(auth::JwtClaims claims);
pybind11::handle api_key_config_type(pybind11::module_ module);
pybind11::handle rbac_config_type(pybind11::module_ module);
pybind11::handle auth_rate_limit_config_type(pybind11::module_ module);
pybind11::handle orlan_auth_plugin_type(pybind11::module_ module);
pybind11::handle mcp_authenticator_type(pybind11::module_ module);

// A copy of an OrlanAuthPlugin argument's record; TypeError naming OrlanAuthPlugin otherwise.
orlan::pipeline::OrlanAuthPlugin auth_plugin_of(pybind11::handle object);

}  // namespace rudivir::python
