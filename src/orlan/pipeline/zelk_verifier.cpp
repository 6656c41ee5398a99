/*
 * Adapts the governance engine to the verifier interface the governance layer calls. Each call
 * goes straight to the shared engine and its answer is translated into the interface's own types;
 * the adapter keeps no state besides the engine pointer.
 */
#include "orlan/pipeline/zelk_verifier.h"

#include "zelk/engine.h"

namespace rudivir::orlan::pipeline {

namespace {

class ZelkVerifier final : public GovernanceVerifier {
 public:
  explicit ZelkVerifier(std::shared_ptr<zelk::ZelkGovernanceEngine> engine) : engine_(std::move(engine)) {}

  std::string org_id() const override { return engine_->org_id(); }

  std::expected<GovernanceVerdict, std::string> verify_action(std::string_view role_address, std::string_view action,
                                                              std::string_view resource) override {
    // Built once and const, so concurrent calls can share it.
    static const zelk::VerdictContext kEmpty;
    auto verdict = engine_->verify_action(role_address, action, kEmpty, nullptr, resource);
    // A failed check stays an error carrying the engine's message; it is not turned into a
    // verdict.
    if (!verdict) return std::unexpected(verdict.error().message());
    GovernanceVerdict out;
    // The zones are mapped by name rather than cast, so the two enums need not agree in order or
    // values.
    switch (verdict->zone) {
      case zelk::GradientZone::AutoApproved: out.zone = GovernanceVerdict::Zone::AutoApproved; break;
      case zelk::GradientZone::Flagged: out.zone = GovernanceVerdict::Zone::Flagged; break;
      case zelk::GradientZone::Held: out.zone = GovernanceVerdict::Zone::Held; break;
      case zelk::GradientZone::Blocked: out.zone = GovernanceVerdict::Zone::Blocked; break;
    }
    out.reason = std::move(verdict->reason);
    return out;
  }

 private:
  std::shared_ptr<zelk::ZelkGovernanceEngine> engine_;
};

}  // namespace

std::shared_ptr<GovernanceVerifier> zelk_verifier(std::shared_ptr<zelk::ZelkGovernanceEngine> engine) {
  return std::make_shared<ZelkVerifier>(std::move(engine));
}

}  // namespace rudivir::orlan::pipeline
