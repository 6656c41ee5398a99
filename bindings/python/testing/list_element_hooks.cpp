// Test hooks of the list element steps: each builds the engine records from plain
// Python values and returns what the element step makes of them.
#include <pybind11/pybind11.h>

#include <vector>

#include "crypto/hex.h"
#include "qorv/list_elements.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

py::dict batch_hook(std::uint64_t batch, std::uint64_t epoch, double loss, double lr) {
  return batch_element(BatchRecord{batch, epoch, loss, lr});
}

py::dict event_hook(int type, std::string run_id, std::string agent_id, py::object payload_json) {
  TraceEvent event{static_cast<TraceEventType>(type), std::move(run_id), std::move(agent_id), std::nullopt};
  if (!payload_json.is_none()) event.payload = unwrap(core::JsonText::parse(extract_str(payload_json)));
  return event_element(event);
}

// The keys of a signer list as lower-case hex, or the first element's error.
py::list signers_hook(py::list texts) {
  std::vector<qorv::Hash32> keys;
  for (py::handle text : texts) keys.push_back(signer_element(text));
  py::list out;
  for (const auto& key : keys) out.append(to_py_str(crypto::hex_encode(crypto::ByteView(key))));
  return out;
}

py::tuple verdicts_hook(py::list results) {
  std::vector<ProbeVerdict> verdicts;
  for (py::handle item : results) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    verdicts.push_back(ProbeVerdict{std::string(extract_str(t[0])), static_cast<ExpectationVerdict>(t[1].cast<int>())});
  }
  auto [unmet, undetermined] = verdict_filters(verdicts);
  return py::make_tuple(unmet, undetermined);
}

}  // namespace

void add_list_element_hooks(py::module_& m) {
  m.def("batch_element", &batch_hook);
  m.def("event_element", &event_hook);
  m.def("signer_elements", &signers_hook);
  m.def("verdict_filters", &verdicts_hook);
}

}  // namespace rudivir::python
