// The governance layer over the governance engine: a request's verdict is the engine's
// verify_action with an empty context, no risk factors and the request path as the
// declared data source.
//
//   auto engine = zelk::ZelkGovernanceEngine::create(definition).value();
//   router.layer(pipeline::governance_layer(pipeline::zelk_verifier(engine), std::nullopt));
#pragma once

#include "orlan/pipeline/governance.h"

#include <memory>

namespace rudivir::zelk {
class ZelkGovernanceEngine;
}

namespace rudivir::orlan::pipeline {

std::shared_ptr<GovernanceVerifier> zelk_verifier(std::shared_ptr<zelk::ZelkGovernanceEngine> engine);

}  // namespace rudivir::orlan::pipeline
