#include "tracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "class_shape.h"
#include "core/json_writer.h"
#include "core/timestamp.h"
#include "enum_classes.h"
#include "toolkit/fast_method.h"
#include "key_pair.h"
#include "limits.h"
#include "shared_runtime.h"
#include "trust_errors.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct TrackerObject {
  std::shared_ptr<qorv::TrackerState> tracker;
  BorrowFlag borrow;
};

ClassType tracker_class{"QorvTracker"};

// The engine work runs on the shared runtime with the interpreter lock released.
template <typename T>
T run_tracker_call(boost::asio::awaitable<std::expected<T, qorv::QorvError>> op) {
  return run_qorv_call(std::move(op), &raise_qorv_value_error);
}

// One JSON scalar per value: None, bool, 64-bit int, finite float (else null), str, or
// the str() text of anything else (containers included).
void write_detail(core::JsonWriter& w, py::handle value) {
  if (value.is_none()) return w.null();
  // An exact str has neither __index__ nor __float__: it needs none of the probes below.
  if (PyUnicode_CheckExact(value.ptr())) return w.string(extract_str(value));
  if (PyBool_Check(value.ptr())) return w.boolean(value.ptr() == Py_True);
  if (PyIndex_Check(value.ptr())) {
    int overflow = 0;
    py::object index = py::reinterpret_steal<py::object>(checked(PyNumber_Index(value.ptr())));
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw_current();
    if (!overflow) return w.i64(n);
  }
  if (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || PyObject_HasAttrString(value.ptr(), "__float__")) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      // Too large for a float: recorded as its text below.
      PyErr_Clear();
    } else {
      if (std::isfinite(d)) return w.f64(d);
      return w.null();
    }
  }
  if (PyUnicode_Check(value.ptr())) return w.string(extract_str(value));
  py::str text = py::reinterpret_steal<py::str>(checked(PyObject_Str(value.ptr())));
  w.string(extract_str(text));
}

core::JsonText details_object(py::handle details) {
  // Members in key-byte order, as a std::map of the keys would give them; the keys and
  // values are held so that a value's conversion running Python code cannot free them.
  struct Member {
    std::string_view key;
    py::object key_object;
    py::object value;
  };
  std::vector<Member> members;
  members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(details.ptr())));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(details.ptr(), &position, &key, &value)) {
    members.push_back(Member{{}, py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value)});
  }
  for (Member& member : members) member.key = extract_str(member.key_object);
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  for (const Member& member : members) {
    w.key(member.key);
    write_detail(w, member.value);
  }
  w.end_object();
  return core::JsonText::from_normalised(std::move(out));
}

py::dict record_action(TrackerObject& self, py::handle action_type, py::handle details, py::handle outcome,
                       py::handle resources) {
  SharedBorrow borrow(self.borrow);
  const auto type = argument("action_type", [&] { return qorv_action_type_of(action_type); });
  argument("details", [&] { (void)extract_dict(details); });
  const auto result = argument("outcome", [&] { return qorv_action_outcome_of(outcome); });
  const auto consumed = qorv_resource_consumption_argument(resources, "resources");
  std::shared_ptr<qorv::TrackerState> tracker = self.tracker;
  return record_tracker_action(*tracker, type, details, result, consumed);
}

// Recording from many threads queues for the interpreter lock around each call, so the
// common call (four arguments by position) skips pybind11's dispatch; every other call
// takes the bound method, which converts and reports errors as before.
SlowMethod slow_record_action;

PyObject* fast_record_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  TrackerObject* tracker = cpp_self<TrackerObject>(self);
  if (tracker == nullptr || nargs != 4 || kwnames != nullptr) {
    return call_slow(slow_record_action, self, args, nargs, kwnames);
  }
  return fast_result([&] { return record_action(*tracker, args[0], args[1], args[2], args[3]); });
}

}  // namespace

py::dict record_action_on_tracker(py::handle tracker, std::string_view name, py::handle action_type,
                                  py::handle details, py::handle outcome, py::handle resources) {
  TrackerObject& self = argument(name, [&]() -> TrackerObject& {
    check_instance(tracker, tracker_class.get(), "QorvTracker");
    return tracker.cast<TrackerObject&>();
  });
  return record_action(self, action_type, details, outcome, resources);
}

py::dict record_tracker_action(qorv::TrackerState& tracker, qorv::TrackedActionType type,
                               py::handle details, const qorv::ActionOutcome& outcome,
                               const qorv::ResourceConsumption& resources) {
  core::JsonText object = details_object(details);
  // Recording keeps to its own executor, so it is driven on the calling thread. The
  // record's id and time are formatted while the interpreter lock is still released.
  std::expected<std::expected<qorv::EvidenceStamp, qorv::QorvError>, BridgeError> outcome_of_call;
  std::string record_id, timestamp;
  {
    GilRelease release;
    outcome_of_call = bridge_drive_here(
        qorv_shared_runtime(), tracker.tracker->record_action_stamped(type, std::move(object), outcome, resources));
    if (outcome_of_call && *outcome_of_call) {
      record_id = (**outcome_of_call).record_id.hyphenated();
      timestamp = core::format_rfc3339((**outcome_of_call).timestamp, core::Rfc3339Fraction::Auto,
                                       core::Rfc3339Zone::PlusZero);
    }
  }
  if (!outcome_of_call) throw_python(PyExc_RuntimeError, outcome_of_call.error().message);
  if (!*outcome_of_call) raise_qorv_value_error(outcome_of_call->error());
  // The keys are made once: every call runs with the interpreter lock held here, and
  // the threads recording at once queue for it.
  static PyObject* const keys[] = {
      checked(PyUnicode_InternFromString("record_id")), checked(PyUnicode_InternFromString("agent_id")),
      checked(PyUnicode_InternFromString("action_type")), checked(PyUnicode_InternFromString("outcome")),
      checked(PyUnicode_InternFromString("timestamp")), checked(PyUnicode_InternFromString("tokens_used"))};
  const py::object values[] = {to_py_str(record_id),
                               to_py_str(tracker.tracker->agent_id()),
                               to_py_str(qorv::tracked_action_type_text(type)),
                               to_py_str(outcome.to_string()),
                               to_py_str(timestamp),
                               py::int_(resources.tokens_used)};
  py::dict out;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (PyDict_SetItem(out.ptr(), keys[i], values[i].ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

py::handle qorv_tracker_type(py::module_ module) {
  return tracker_class.get_or_create([&] {
    DocOptions options;
    py::class_<TrackerObject> cls(
        module, "QorvTracker",
        signature_doc("QorvTracker", "agent_id, keypair",
                      "Evidence tracker for a single agent.\n"
                      "\n"
                      "Every recorded action becomes a signed evidence record (the newest 10000\n"
                      "are kept) and adds to running totals that check_resource_limits compares.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle agent_id, py::handle keypair) {
              std::string agent = argument("agent_id", [&] { return extract_string(agent_id); });
              auto key = extract_trust_chain_argument(keypair, "keypair");
              if (agent.empty()) throw_python(PyExc_ValueError, "agent ID must not be empty");
              // Every record also goes to the tracker's own knowledge ledger; nothing reads it
              // back from Python.
              auto ledger_store =
                  std::make_shared<qorv::LedgerEvidenceStore>(std::make_shared<qorv::InMemoryLedger>());
              auto tracker = qorv::ActionTracker::create(std::move(agent), *key, std::move(ledger_store));
              if (!tracker) raise_qorv_value_error(tracker.error());
              auto object = std::make_unique<TrackerObject>();
              object->tracker = std::make_shared<qorv::TrackerState>();
              object->tracker->tracker = std::move(*tracker);
              return object;
            }),
            py::arg("agent_id"), py::arg("keypair"), signature_doc("__init__", "self, agent_id, keypair").c_str());
    const std::string record_doc = signature_doc("record_action", "$self, action_type, details, outcome, resources",
                                                 "Records one signed action; returns its summary dict.");
    cls.def(
        "record_action",
        [](TrackerObject& self, py::handle action_type, py::handle details, py::handle outcome, py::handle resources) {
          return record_action(self, action_type, details, outcome, resources);
        },
        py::arg("action_type"), py::arg("details"), py::arg("outcome"), py::arg("resources"), record_doc.c_str());
    install_fast_method(cls, "record_action", fast_record_action, slow_record_action, record_doc);
    cls.def(
        "check_resource_limits",
        [](TrackerObject& self, py::handle limits) {
          SharedBorrow borrow(self.borrow);
          const qorv::ResourceLimits wanted = qorv_resource_limits_argument(limits, "limits");
          std::shared_ptr<qorv::TrackerState> tracker = self.tracker;
          run_tracker_call(tracker->tracker->check_resource_limits(wanted));
        },
        py::arg("limits"),
        signature_doc("check_resource_limits", "$self, limits",
                      "Raises ValueError when a consumption total is above its limit.")
            .c_str());
    cls.def(
        "record_count",
        [](TrackerObject& self) {
          SharedBorrow borrow(self.borrow);
          std::shared_ptr<qorv::TrackerState> tracker = self.tracker;
          return run_tracker_call(tracker->tracker->record_count());
        },
        signature_doc("record_count", "$self", "The number of records held (at most 10000).").c_str());
    cls.def(
        "__repr__",
        [](TrackerObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str("QorvTracker(agent='" + self.tracker->tracker->agent_id() + "')");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
