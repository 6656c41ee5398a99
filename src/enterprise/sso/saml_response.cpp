#include "enterprise/sso/saml_handler.h"

namespace rudivir::enterprise::sso {

std::expected<SamlAssertion, SsoError> SamlHandler::process_response(std::string_view) const {
  return std::unexpected(SsoError::configuration("SAML response verification is not available"));
}

}  // namespace rudivir::enterprise::sso
