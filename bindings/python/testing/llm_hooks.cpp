// Test hooks of the language-model client: a governance class that allows or denies model
// calls by target (recorded into _rudivir's governance slot through its capsule), and the
// keep-alive loopback server the embedding benchmark sends to.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/tests/keep_alive_server.h"
#include "morvel/llm_area.h"

namespace rudivir::python {

namespace py = pybind11;

namespace {

// Shared by a TargetGovernance object and the interceptors made from it.
struct TargetPolicy {
  std::set<std::string> denied;
  std::mutex mutex;
  std::vector<std::string> roles;    // the role address each interceptor was made for
  std::vector<std::string> targets;  // every target asked about, in order
};

class TargetInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  explicit TargetInterceptor(std::shared_ptr<TargetPolicy> policy) : policy_(std::move(policy)) {}
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect& effect) const override {
    std::string target = effect.target();
    std::lock_guard lock(policy_->mutex);
    policy_->targets.push_back(target);
    if (policy_->denied.contains(target)) return morvel::OutboundVerdict::denied("target denied by the test policy");
    return morvel::OutboundVerdict::allowed();
  }
  std::string_view name() const noexcept override { return "target_policy"; }

 private:
  std::shared_ptr<TargetPolicy> policy_;
};

struct TargetGovernance {
  std::shared_ptr<TargetPolicy> policy = std::make_shared<TargetPolicy>();
};

std::shared_ptr<const morvel::OutboundEffectInterceptor> make_interceptor(py::handle engine, std::string role) {
  auto policy = engine.cast<TargetGovernance&>().policy;
  {
    std::lock_guard lock(policy->mutex);
    policy->roles.push_back(std::move(role));
  }
  return std::make_shared<TargetInterceptor>(std::move(policy));
}

}  // namespace

void add_llm_hooks(py::module_& m) {
  py::class_<TargetGovernance>(m, "TargetGovernance")
      .def(py::init([](std::vector<std::string> denied) {
             TargetGovernance g;
             g.policy->denied.insert(denied.begin(), denied.end());
             return g;
           }),
           py::arg("denied") = std::vector<std::string>{})
      .def_property_readonly("roles",
                             [](TargetGovernance& g) {
                               std::lock_guard lock(g.policy->mutex);
                               return g.policy->roles;
                             })
      .def_property_readonly("targets", [](TargetGovernance& g) {
        std::lock_guard lock(g.policy->mutex);
        return g.policy->targets;
      });
  // Makes _rudivir's governance slot accept TargetGovernance for the rest of the process.
  m.def("record_target_governance", [m]() {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_governance_record_capi");
    auto* api = static_cast<llm_area::GovernanceRecordApi*>(
        PyCapsule_GetPointer(capsule.ptr(), llm_area::kGovernanceRecordCapsule));
    if (api == nullptr) throw py::error_already_set();
    api->record(m.attr("TargetGovernance").ptr(), &make_interceptor);
  });
  py::class_<http::testing::KeepAliveServer>(m, "KeepAliveServer")
      .def(py::init<std::string>(), py::arg("body"))
      .def(py::init<std::vector<std::string>, std::string>(), py::arg("bodies"), py::arg("marker"))
      .def_property_readonly("base", &http::testing::KeepAliveServer::base)
      .def_property_readonly("accepted", &http::testing::KeepAliveServer::accepted);
}

}  // namespace rudivir::python
