// Test hooks of the trust classes that Python cannot fill: they reach the engine objects
// behind a QorvInMemoryLedger, a QorvHoldQueue or a QorvStrictEnforcer (through the shared
// type registry) to append entries, break a link, queue holds or poison the decision log.
#include <pybind11/pybind11.h>

#include <deque>
#include <memory>
#include <string>

#include "core/async/block_on.h"
#include "core/json_text.h"
#include "core/timestamp.h"
#include "qorv/keys.h"
#include "qorv/hook_handles.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

template <class T>
T drive(boost::asio::awaitable<std::expected<T, qorv::QorvError>> op) {
  auto outcome = core::async::drive_here(std::move(op));
  if (!outcome) throw_python(PyExc_RuntimeError, std::string(outcome.error().message()));
  if (!*outcome) throw_python(PyExc_RuntimeError, outcome->error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

// `count` evidence entries appended to the ledger behind `ledger`.
void qorv_ledger_append(py::handle ledger, std::size_t count) {
  auto& object = ledger.cast<InMemoryLedgerObject&>();
  for (std::size_t i = 0; i < count; ++i) {
    auto content = core::JsonText::parse(R"({"agent_id":"agent-1","n":)" + std::to_string(i) + "}");
    qorv::LedgerEntryContent entry = qorv::EvidenceContent{std::move(*content)};
    (void)drive(object.ledger->append(std::move(entry)));
  }
}

// Replaces the ledger by a copy whose second entry no longer links to the first.
void qorv_ledger_break_link(py::handle ledger) {
  auto& object = ledger.cast<InMemoryLedgerObject&>();
  auto entries = drive(object.ledger->entries_between(core::Timestamp{0, 0}, core::Timestamp{253402300799, 0}));
  if (entries.size() < 2) throw_python(PyExc_ValueError, "the ledger needs two entries");
  std::deque<qorv::LedgerEntry> copy(entries.begin(), entries.end());
  copy[1].prev_entry_hash->at(0) ^= 1;
  object.ledger = std::make_shared<qorv::InMemoryLedger>(std::move(copy), std::nullopt);
}

// A pending hold for `agent_id` on the queue behind `queue`; its id.
std::string qorv_hold_queue_add(py::handle queue, const std::string& agent_id, const std::string& reason) {
  auto& object = queue.cast<HoldQueueObject&>();
  qorv::PendingHold hold;
  hold.agent_id = agent_id;
  hold.reason = reason;
  hold.hold_id = *qorv::new_record_id();
  hold.created_at = core::Timestamp{1767225600, 250000000};
  const std::string id = hold.hold_id.hyphenated();
  drive(object.queue->add(std::move(hold)));
  return id;
}

// Marks the enforcer's decision log as left by a holder that failed inside it.
void qorv_poison_enforcer_log(py::handle enforcer) {
  auto& object = enforcer.cast<StrictEnforcerObject&>();
  std::lock_guard guard(object.log->lock);
  object.log->poisoned = true;
}

}  // namespace

void add_qorv_state_hooks(py::module_& m) {
  m.def("qorv_ledger_append", &qorv_ledger_append, py::arg("ledger"), py::arg("count"));
  m.def("qorv_ledger_break_link", &qorv_ledger_break_link, py::arg("ledger"));
  m.def("qorv_hold_queue_add", &qorv_hold_queue_add, py::arg("queue"), py::arg("agent_id"), py::arg("reason"));
  m.def("qorv_poison_enforcer_log", &qorv_poison_enforcer_log, py::arg("enforcer"));
}

}  // namespace rudivir::python
