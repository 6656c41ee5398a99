// The budget and cost classes: BudgetTracker and BudgetSnapshot (the reservation ledger),
// BudgetWindow, WindowSnapshot and BudgetClock (windowed caps), CostTracker with its pricing
// and configuration values, and UnifiedBudgetTracker. They own no runtime and keep the
// interpreter lock for their whole (short) run.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "core/unicode_case.h"
#include "llm_area.h"
#include "morvel/budget_clock.h"
#include "morvel/budget_window.h"
#include "morvel/cost_tracker.h"
#include "toolkit/fast_method.h"

namespace rudivir::python::llm_area {
namespace {

using morvel::UtcTime;

// Ceiling for unsigned sums: the token totals and unified_over_budget stop at this value instead
// of wrapping round to a small number.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The ledger sits behind a shared_ptr, so returning this wrapper by value from a constructor or
// from_snapshot moves only a pointer and the tracker itself stays at one address.
struct BudgetTrackerObject {
  std::shared_ptr<morvel::BudgetTracker> tracker;
};
struct BudgetSnapshotObject {
  morvel::BudgetSnapshot value;
};
// The pointer is shared with every window built on this clock (clock_argument returns the same
// one). A window therefore keeps its clock alive after the Python BudgetClock is gone, and setting
// the clock is seen by the window at once.
struct BudgetClockObject {
  std::shared_ptr<morvel::ManualBudgetClock> clock;
};
struct BudgetWindowObject {
  std::shared_ptr<morvel::BudgetWindow> window;
};
struct WindowSnapshotObject {
  morvel::WindowSnapshot value;
};
struct ModelPricingObject {
  morvel::ModelPricing value;
};
// The mutable half of the configuration: setters fill it under an exclusive borrow, and build
// copies it under a shared one. The limit and the default pricing stay empty until set, and build
// passes that emptiness on.
struct CostConfigObject {
  std::optional<double> budget_limit;
  std::optional<morvel::ModelPricing> default_pricing;
  // Entries in call order. Setting the same model twice appends a second entry; build resolves the
  // duplicate.
  std::vector<std::pair<std::string, morvel::ModelPricing>> models;
  BorrowFlag borrow;
};
struct CostConfigBuiltObject {
  morvel::CostConfig value;
};
// Money is kept as whole microdollars and turned into USD only when total_cost_usd is read, so the
// stored figure has no floating-point rounding.
struct CostSnapshotObject {
  std::uint64_t total_cost_microdollars = 0;
  std::uint64_t total_prompt_tokens = 0;
  std::uint64_t total_completion_tokens = 0;
  std::uint64_t request_count = 0;
};
struct CostRecordObject {
  morvel::CostRecord value;
};
struct CostTrackerObject {
  std::shared_ptr<morvel::CostTracker> tracker;
};
struct UnifiedTrackerObject {
  std::shared_ptr<morvel::UnifiedBudgetTracker> tracker;
};
struct UnifiedSnapshotObject {
  // Positions are fixed by kUnifiedFieldNames: 0 to 3 are the cost half (cost, prompt tokens,
  // completion tokens, requests), 4 to 6 the budget half (allocated, reserved, committed). The
  // constructor, snapshot, from_snapshot and __repr__ all index by these numbers, so a reordering
  // must reach each of them.
  std::uint64_t fields[7] = {};
};
struct UnifiedRecordObject {
  morvel::UnifiedCostRecord value;
};

// One cell per Python class, shared by instance_of, make and register_budget_classes. Methods look
// a cell up when they are called, not when they are bound, so BudgetTracker can be registered
// before the BudgetSnapshot that its snapshot method returns.
ClassType budget_tracker_class{"BudgetTracker"};
ClassType budget_snapshot_class{"BudgetSnapshot"};
ClassType budget_clock_class{"BudgetClock"};
ClassType budget_window_class{"BudgetWindow"};
ClassType window_snapshot_class{"WindowSnapshot"};
ClassType model_pricing_class{"ModelPricing"};
ClassType cost_config_class{"CostConfig"};
ClassType cost_config_built_class{"CostConfigBuilt"};
ClassType cost_snapshot_class{"CostSnapshot"};
ClassType cost_record_class{"CostRecord"};
ClassType cost_tracker_class{"CostTracker"};
ClassType unified_tracker_class{"UnifiedBudgetTracker"};
ClassType unified_snapshot_class{"UnifiedBudgetSnapshot"};
ClassType unified_record_class{"UnifiedCostRecord"};

// The base is Exception itself, so an `except RuntimeError` that catches a refusal from
// BudgetTracker.reserve does not catch a refusal from a window.
ExceptionType budget_window_exceeded{
    "BudgetWindowExceeded",
    "Raised when a time-windowed budget reservation is DENIED (fail-closed).\n"
    "\n"
    "Carries the engine's `WindowReservationError`, which has two deny paths:\n"
    "`OutsideWindow` (now is outside the window's active span) and `OverWindowCap`\n"
    "(the reservation would exceed the per-window cap).",
    [] { return PyExc_Exception; }};

// The conversion runs inside argument() so that a failure is reported against the Python parameter
// `name`. Pass the exact name given in py::arg, or the message points at a parameter the caller
// does not know.
std::uint64_t amount(const char* name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

double real(const char* name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}

// None means "not given" and becomes nullopt. Other values go through real(), which does not look
// at sign or finiteness, so a caller with a range rule has to test the result.
std::optional<double> optional_real(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return real(name, value);
}

// The type is checked before the cast so that the error names the parameter and the expected
// class. The returned reference points into the Python object, so it is good only while the caller
// holds `value`; take a copy of anything kept longer.
template <typename Object>
Object& instance_of(ClassType& cell, const char* name, const char* class_name, py::handle value) {
  argument(name, [&] { check_instance(value, cell.get(), class_name); });
  return value.cast<Object&>();
}

// py::cast can wrap only a C++ type already bound to a Python class, which is why the cell is
// asked for its class first. Results of these types should be returned through here and not
// through a bare cast.
template <typename Object>
py::object make(ClassType& cell, Object object) {
  (void)cell.get();
  return py::cast(std::move(object));
}

std::string plain(double value) { return core::display_float(value); }

// CPython reads a docstring that starts with "Name(args)" followed by "\n--\n\n" as a text
// signature and shows the rest as the doc. Changing the separator would make the signature part of
// the visible text.
std::string class_doc(std::string_view signature, std::string_view doc) {
  return std::string(signature) + "\n--\n\n" + std::string(doc);
}

// The inner lambda gives pybind11 a concrete Object& signature whatever callable `get` is. The
// getter runs on each read, so properties over a tracker show its current state and not the state
// at construction.
template <typename Object, typename Get>
void u64_property(py::class_<Object>& cls, const char* name, Get get, const char* doc) {
  cls.def_property_readonly(name, [get](Object& self) { return get(self); }, doc);
}

// ---- Fast calls ----
//
// The ledger's hot methods (reserve, try_reserve, record) run in about the time of a
// Python lock acquisition when called through pybind11's generic dispatch; these methods
// take the interpreter's vectorcall road instead. Exact ints passed by position are read
// here; any other call (keywords, int subclasses, out-of-range values, wrong types) goes to
// the pybind11-bound method, which converts and reports errors as every other method does.

// Reads `n` exact, in-range ints given by position; false (no error set) otherwise.
bool fast_amounts(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t n, std::uint64_t* out) {
  // Keywords or a wrong count are not errors here; returning false sends the call to the bound
  // method, which can match keywords and raise the proper TypeError.
  if (kwnames != nullptr || nargs != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The exact check keeps out int subclasses, bool among them: reserve(True) takes the slow
    // road.
    if (!PyLong_CheckExact(args[i])) return false;
    // All ones is both the error mark and a legal amount. For 18446744073709551615 the call
    // returns that value with no error set, and it is accepted; for -1 or 2**64 it returns the
    // same bits with OverflowError set. Only PyErr_Occurred tells the two apart.
    const unsigned long long v = PyLong_AsUnsignedLongLong(args[i]);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // The error has to go before the slow method runs, since calling into Python with an
      // exception pending is not allowed. The slow method converts the value again and raises its
      // own error.
      PyErr_Clear();
      return false;
    }
    // On a later failure the earlier slots are already written, so callers must not use `out`
    // after a false return.
    out[i] = v;
  }
  return true;
}

// One slot per fast method, holding the pybind11 method it falls back to. The slots are handed to
// install_fast_method during registration, which has to happen before the fast functions can be
// reached from Python.
SlowMethod slow_reserve, slow_try_reserve, slow_record;

// Same outcome as the bound reserve, without pybind11's dispatch. The interpreter calls this
// function directly, so a refusal is reported by setting the error and returning null; nothing
// here would translate a thrown C++ exception into a Python one.
PyObject* fast_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t amount = 0;
  auto* object = cpp_self<BudgetTrackerObject>(self);
  // Nothing has been reserved yet when this branch is taken, so the slow method can start the call
  // afresh without counting the amount twice. Keep both tests ahead of the tracker call for that
  // reason.
  if (object == nullptr || !fast_amounts(args, nargs, kwnames, 1, &amount))
    return call_slow(slow_reserve, self, args, nargs, kwnames);
  auto ok = object->tracker->try_reserve(amount);
  if (!ok) {
    // The exception type and text must stay equal to those of the bound reserve, or reserve(5) and
    // reserve(microdollars=5) would fail in different ways.
    PyErr_SetString(PyExc_RuntimeError, ok.error().message().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* fast_try_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t amount = 0;
  auto* object = cpp_self<BudgetTrackerObject>(self);
  if (object == nullptr || !fast_amounts(args, nargs, kwnames, 1, &amount))
    return call_slow(slow_try_reserve, self, args, nargs, kwnames);
  // A refusal is an ordinary False here and its error text is dropped. Callers who need the reason
  // use reserve, which makes the same engine call.
  if (object->tracker->try_reserve(amount)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// The order is reserved first, then actual, as in the bound method. Both ints are read before the
// tracker is touched, so a bad second argument cannot release a reservation without committing the
// cost.
PyObject* fast_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t amounts[2] = {};
  auto* object = cpp_self<BudgetTrackerObject>(self);
  if (object == nullptr || !fast_amounts(args, nargs, kwnames, 2, amounts))
    return call_slow(slow_record, self, args, nargs, kwnames);
  object->tracker->record(amounts[0], amounts[1]);
  Py_RETURN_NONE;
}

// Kept apart from slow_record because the two `record` methods belong to different classes and
// take different arguments.
SlowMethod slow_cost_record;

// Fast road for CostTracker.record(model, prompt_tokens, completion_tokens). It is taken only for
// three positional arguments whose first passes fast_text and whose other two pass fast_amounts.
PyObject* fast_cost_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t tokens[2] = {};
  auto* object = cpp_self<CostTrackerObject>(self);
  std::string_view model;
  // The count is tested before args[0] is touched, since a shorter call has no such element.
  // Keywords are ruled out in the same condition, which is why fast_amounts is given null for them
  // and starts one argument further on.
  if (object == nullptr || nargs != 3 || kwnames != nullptr || !fast_text(args[0], model) ||
      !fast_amounts(args + 1, 2, nullptr, 2, tokens)) {
    return call_slow(slow_cost_record, self, args, nargs, kwnames);
  }
  // The total saturates: the test compares against kU64Max - tokens[1], which cannot wrap, before
  // adding. With 18446744073709551615 and 1 it gives kU64Max instead of 0. usage_arguments applies
  // the same rule for the slow road, so change both together.
  morvel::TokenUsage usage{tokens[0], tokens[1], tokens[0] > kU64Max - tokens[1] ? kU64Max : tokens[0] + tokens[1]};
  auto recorded = object->tracker->record(model, usage);
  if (!recorded) {
    // The prefix repeats the one in the bound record, so the message does not depend on which road
    // the call took.
    PyErr_SetString(PyExc_RuntimeError, ("cost recording failed: " + recorded.error().message()).c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- BudgetTracker ----

py::object make_budget_snapshot(const morvel::BudgetSnapshot& s) {
  return make(budget_snapshot_class, BudgetSnapshotObject{s});
}

// Calls the registered Python callable with a new BudgetSnapshot; a failure is logged and
// never reaches the reserving or recording caller.
class PyThresholdCallback {
 public:
  // The callable is held through a shared_ptr, so copying this functor copies a pointer and leaves
  // the Python reference count alone. That matters wherever a copy is made without the interpreter
  // lock.
  explicit PyThresholdCallback(py::handle callable) : callable_(std::make_shared<PyRef>(callable)) {}
  void operator()(const morvel::BudgetSnapshot& snapshot, double, double) const {
    // The lock object is declared first and so destroyed last: `argument` and any caught Python
    // error drop their references while the lock is still held. Moving it below `argument` would
    // break that.
    auto gil = GilAcquire::try_acquire();
    // Without the lock no Python object may be touched, not even to report a failure, so this
    // notification is dropped silently.
    if (!gil) return;
    // Declared outside the try so that building the snapshot and calling the user's function can
    // fail under separate log events, while the second block can still use the object.
    py::object argument;
    try {
      argument = make_budget_snapshot(snapshot);
    } catch (py::error_already_set& e) {
      log_failure("budget.threshold_callback.snapshot_alloc_failed", e);
      return;
    }
    try {
      // The callable's return value is discarded. An exception from it ends in the catch below, so
      // the reservation or recording that triggered the callback still returns its own result.
      callable_->object()(argument);
    } catch (py::error_already_set& e) {
      log_failure("budget.threshold_callback.python_raised", e);
    }
  }

 private:
  static void log_failure(std::string_view event, py::error_already_set& e) {
    // The text is copied out first, because restore() hands the exception back to the interpreter
    // and PyErr_Clear then drops it. No error may stay pending: CPython raises SystemError when a
    // function returns a value with an exception set, so a successful fast_reserve would appear to
    // fail.
    std::string text = e.what();
    e.restore();
    PyErr_Clear();
    core::log_event(core::LogLevel::Warn, "_rudivir::morvel", event, {{"error", text}});
  }
  std::shared_ptr<PyRef> callable_;
};

// Kept as a named string because it is used twice, for the bound method and for the fast method
// installed over it; help() then shows one text for both.
const std::string kReserveDoc = signature_doc(
    "reserve", "$self, microdollars",
    "Atomically reserve budget.\n\nRaises RuntimeError when the reservation would exceed the envelope.");
const std::string kTryReserveDoc = signature_doc(
    "try_reserve", "$self, microdollars", "Attempts to reserve budget. Returns True if successful, False if over-budget.");
const std::string kRecordDoc = signature_doc("record", "$self, reserved_microdollars, actual_microdollars",
                                             "Record actual cost after invocation completes.\n\nReleases the "
                                             "reservation (floored at 0) and commits the actual cost; never refused.");

// The first three figures come from one snapshot, while `remaining` is asked of the tracker in a
// second read and not worked out from them.
std::string tracker_repr(const morvel::BudgetTracker& t) {
  auto s = t.snapshot();
  return fmt::format("BudgetTracker(allocated={}, reserved={}, committed={}, remaining={})", s.allocated, s.reserved,
                     s.committed, t.remaining());
}

// Binds the full set of pybind11 methods, including the three that later get fast versions. Those
// must still be bound here, since keyword calls and all conversion errors are handled by these
// bodies.
void define_budget_tracker(py::class_<BudgetTrackerObject>& cls) {
  cls.def(py::init([](py::handle allocated) {
            return BudgetTrackerObject{std::make_shared<morvel::BudgetTracker>(amount("allocated_microdollars", allocated))};
          }),
          py::arg("allocated_microdollars"));
  cls.def(
      "reserve",
      [](BudgetTrackerObject& self, py::handle microdollars) {
        // The engine has one reserving call. This method turns its refusal into RuntimeError, and
        // try_reserve below turns the same refusal into False.
        auto ok = self.tracker->try_reserve(amount("microdollars", microdollars));
        if (!ok) throw_python(PyExc_RuntimeError, ok.error().message());
      },
      py::arg("microdollars"), kReserveDoc.c_str());
  cls.def(
      "try_reserve",
      [](BudgetTrackerObject& self, py::handle microdollars) {
        return self.tracker->try_reserve(amount("microdollars", microdollars)).has_value();
      },
      py::arg("microdollars"), kTryReserveDoc.c_str());
  cls.def(
      "record",
      [](BudgetTrackerObject& self, py::handle reserved, py::handle actual) {
        // Both amounts are converted before record runs, so a bad `actual_microdollars` raises
        // with the ledger unchanged and the reservation still in place.
        std::uint64_t r = amount("reserved_microdollars", reserved);
        std::uint64_t a = amount("actual_microdollars", actual);
        self.tracker->record(r, a);
      },
      py::arg("reserved_microdollars"), py::arg("actual_microdollars"), kRecordDoc.c_str());
  cls.def(
      "remaining_microdollars", [](BudgetTrackerObject& self) { return self.tracker->remaining(); },
      signature_doc("remaining_microdollars", "$self", "Thread-safe read of remaining budget in microdollars.").c_str());
  cls.def(
      "snapshot", [](BudgetTrackerObject& self) { return make_budget_snapshot(self.tracker->snapshot()); },
      signature_doc("snapshot", "$self", "Serialize current state for persistence.").c_str());
  cls.def_static(
      "from_snapshot",
      [](py::handle snapshot) {
        auto& s = instance_of<BudgetSnapshotObject>(budget_snapshot_class, "snapshot", "BudgetSnapshot", snapshot);
        // This makes a separate tracker that starts from the snapshot's amounts. It shares nothing
        // with the tracker the snapshot came from, and no threshold callback is passed to it, so
        // one has to be registered again.
        return make(budget_tracker_class, BudgetTrackerObject{std::make_shared<morvel::BudgetTracker>(s.value)});
      },
      py::arg("snapshot"),
      signature_doc("from_snapshot", "snapshot",
                    "Restore from a persisted snapshot.\n\nPending reservations stay reserved until recorded.")
          .c_str());
  cls.def(
      "set_threshold_callback",
      [](BudgetTrackerObject& self, py::handle threshold_pct, py::handle callback) {
        const double threshold = real("threshold_pct", threshold_pct);
        // The condition is written as "not inside the range", so NaN, 0.0 and 1.5 are refused and
        // 1.0 is accepted. The value is a fraction: 0.8 stands for 80 percent, and 80 is an error.
        if (!(std::isfinite(threshold) && threshold > 0.0 && threshold <= 1.0)) {
          throw_python(PyExc_ValueError,
                       "invalid threshold_pct " + plain(threshold) + ": must be finite and in (0.0, 1.0]");
        }
        // A tracker takes one callback, and a second registration raises instead of replacing the
        // first. The range check comes earlier so that a bad threshold does not use up that one
        // registration.
        if (!self.tracker->set_threshold_alert(threshold, PyThresholdCallback(callback))) {
          throw_python(PyExc_RuntimeError, "threshold callback already registered on this BudgetTracker");
        }
      },
      py::arg("threshold_pct"), py::arg("callback"),
      signature_doc("set_threshold_callback", "$self, threshold_pct, callback",
                    "Register a one-shot rising-edge threshold callback.\n\ncallback(snapshot) runs once, on the "
                    "thread whose reservation or recording first brings\n(reserved + committed) / allocated to "
                    "threshold_pct; an exception it raises is logged\nand suppressed.")
          .c_str());
  // Each of these properties takes a fresh snapshot and keeps one field. Reading three properties
  // in a row is three separate reads; call snapshot() when the figures have to belong together.
  u64_property(cls, "allocated_microdollars", [](BudgetTrackerObject& s) { return s.tracker->snapshot().allocated; },
               "The envelope in microdollars.");
  u64_property(cls, "reserved_microdollars", [](BudgetTrackerObject& s) { return s.tracker->snapshot().reserved; },
               "Amounts reserved for invocations in flight.");
  u64_property(cls, "committed_microdollars", [](BudgetTrackerObject& s) { return s.tracker->snapshot().committed; },
               "Amounts recorded as spent.");
  cls.def("__repr__", [](BudgetTrackerObject& self) { return to_py_str(tracker_repr(*self.tracker)); });
}

// The constructor lets Python code rebuild a snapshot from saved numbers and pass it to
// BudgetTracker.from_snapshot. Each field is converted by itself, and no relation between the
// three is checked here.
void define_budget_snapshot(py::class_<BudgetSnapshotObject>& cls) {
  cls.def(py::init([](py::handle allocated, py::handle reserved, py::handle committed) {
            morvel::BudgetSnapshot s;
            s.allocated = amount("allocated", allocated);
            s.reserved = amount("reserved", reserved);
            s.committed = amount("committed", committed);
            return BudgetSnapshotObject{s};
          }),
          py::arg("allocated"), py::arg("reserved"), py::arg("committed"));
  u64_property(cls, "allocated", [](BudgetSnapshotObject& s) { return s.value.allocated; }, "Allocated microdollars.");
  u64_property(cls, "reserved", [](BudgetSnapshotObject& s) { return s.value.reserved; }, "Reserved microdollars.");
  u64_property(cls, "committed", [](BudgetSnapshotObject& s) { return s.value.committed; }, "Committed microdollars.");
  cls.def("__repr__", [](BudgetSnapshotObject& self) {
    return to_py_str(fmt::format("BudgetSnapshot(allocated={}, reserved={}, committed={})", self.value.allocated,
                                 self.value.reserved, self.value.committed));
  });
}

// ---- BudgetClock, BudgetWindow, WindowSnapshot ----

// Instants are held on a 64-bit nanosecond clock: seconds beyond its range (about the
// years 1678 to 2262) have no instant.
constexpr std::int64_t kMaxClockSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// The range is symmetric, 9223372036 seconds either side of the epoch, so both ends still fit in
// 64 bits once multiplied by a billion.
bool clock_secs_in_range(std::int64_t secs) { return secs >= -kMaxClockSecs && secs <= kMaxClockSecs; }

std::int64_t epoch_secs_of(UtcTime t) {
  // floor rounds towards the past, where a plain cast would round towards zero. Half a second
  // before the epoch reads as -1 and not 0, so instants on both sides of the epoch are treated
  // alike.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Seconds past the epoch as an instant; out-of-range values read as the epoch itself.
UtcTime clock_instant(std::int64_t secs) {
  // The test must come before the conversion: outside this range the change from seconds to
  // nanoseconds would overflow a signed integer.
  if (!clock_secs_in_range(secs)) return UtcTime{};
  return UtcTime(std::chrono::seconds(secs));
}

// The proleptic calendar range the span bounds may name: years -262143 to 262142.
constexpr std::int64_t kMinSpanSecs = -8334601228800LL;  // -262143-01-01T00:00:00Z
constexpr std::int64_t kMaxSpanSecs = 8210266876799LL;   // 262142-12-31T23:59:59Z

// Reads one end of a window's active span. None leaves that end open, a value outside the calendar
// range raises ValueError, and a value inside the calendar range but beyond the clock's own is
// clamped. For example, 10000000000 exceeds 9223372036 and becomes UtcTime::max().
std::optional<UtcTime> span_bound(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  const std::int64_t secs = argument(name, [&] { return extract_i64(value); });
  // This check uses the wide calendar limits, not the clock's, so a far-future "never expires"
  // bound is accepted and only a value with no calendar date is refused. Clamping first would hide
  // such values.
  if (secs < kMinSpanSecs || secs > kMaxSpanSecs) {
    throw_python(PyExc_ValueError, fmt::format("{} {} is out of representable UTC range", name, secs));
  }
  // A bound past the clock's own range is as far as any clock can read.
  if (secs > kMaxClockSecs) return UtcTime::max();
  // The mirror case: a start earlier than the clock can express becomes its earliest instant, so
  // it excludes nothing the clock can show.
  if (secs < -kMaxClockSecs) return UtcTime::min();
  return UtcTime(std::chrono::seconds(secs));
}

// Chooses the time source of a new window. With None the window gets a system clock of its own;
// with a BudgetClock it gets that object's clock, so several windows given the same BudgetClock
// move together.
std::shared_ptr<const morvel::BudgetClockSource> clock_argument(py::handle clock) {
  if (clock.is_none()) return std::make_shared<morvel::SystemBudgetClock>();
  return instance_of<BudgetClockObject>(budget_clock_class, "clock", "BudgetClock", clock).clock;
}

void define_budget_clock(py::class_<BudgetClockObject>& cls) {
  cls.def(py::init([](py::handle epoch_secs) {
            const std::int64_t secs = argument("epoch_secs", [&] { return extract_i64(epoch_secs); });
            // The manual clock is set before the object is handed out, so Python does not see it
            // at any other time. A start value outside the clock's range becomes the epoch, by the
            // rule in clock_instant.
            auto clock = std::make_shared<morvel::ManualBudgetClock>();
            clock->set(clock_instant(secs));
            return BudgetClockObject{std::move(clock)};
          }),
          py::arg_v("epoch_secs", py::int_(0), "0"));
  cls.def(
      "advance_secs",
      [](BudgetClockObject& self, py::handle seconds) {
        const std::uint64_t by = amount("seconds", seconds);
        const std::int64_t now = epoch_secs_of(self.clock->now());
        // The room left is computed and compared as unsigned, so nothing can overflow. Since the
        // setters keep `now` within kMaxClockSecs either side of zero, the difference is not
        // negative. From 0, advancing by 9223372036 passes and 9223372037 raises OverflowError
        // with the clock unmoved.
        if (by > static_cast<std::uint64_t>(kMaxClockSecs - now)) {
          throw_python(PyExc_OverflowError, "advance_secs would move the clock past the representable UTC range");
        }
        // The cast to signed is sound only after the check above, which bounds `by` to less than
        // 2**35.
        self.clock->advance(std::chrono::seconds(static_cast<std::int64_t>(by)));
      },
      py::arg("seconds"), signature_doc("advance_secs", "$self, seconds", "Advances the clock by ``seconds``.").c_str());
  cls.def(
      "set_epoch_secs",
      [](BudgetClockObject& self, py::handle epoch_secs) {
        // Unlike advance_secs this can move the clock backwards, and it does not raise for a value
        // beyond the clock's range: clock_instant turns that value into 0.
        self.clock->set(clock_instant(argument("epoch_secs", [&] { return extract_i64(epoch_secs); })));
      },
      py::arg("epoch_secs"),
      signature_doc("set_epoch_secs", "$self, epoch_secs", "Sets the clock to ``epoch_secs`` past the Unix epoch (UTC).")
          .c_str());
  cls.def(
      "now_epoch_secs", [](BudgetClockObject& self) { return epoch_secs_of(self.clock->now()); },
      signature_doc("now_epoch_secs", "$self", "Current clock value as seconds past the Unix epoch (UTC).").c_str());
  cls.def("__repr__", [](BudgetClockObject& self) {
    return to_py_str(fmt::format("BudgetClock(now_epoch_secs={})", epoch_secs_of(self.clock->now())));
  });
}

// The engine's factories hand over sole ownership; it becomes shared ownership here because the
// Python wrapper holds a shared_ptr.
py::object make_window(std::unique_ptr<morvel::BudgetWindow> window) {
  return make(budget_window_class, BudgetWindowObject{std::shared_ptr<morvel::BudgetWindow>(std::move(window))});
}

// Shared by BudgetWindow and WindowSnapshot so that both print the same fields. The figures all
// come from one snapshot.
std::string window_text(std::string_view name, const morvel::WindowSnapshot& s) {
  return fmt::format("{}(cap={}, reserved={}, committed={}, remaining={})", name, s.cap, s.reserved, s.committed,
                     s.remaining);
}

constexpr const char* kWindowDoc =
    "FAIL-CLOSED time-windowed budget gate: at most a cap of microdollars per rolling span\n"
    "of seconds or per UTC calendar day, week or month.\n"
    "\n"
    "Made by BudgetWindow.rolling(...) or BudgetWindow.calendar(...). The window rolls over\n"
    "lazily at the start of every operation; a denied reservation raises\n"
    "BudgetWindowExceeded, never a silent False. An optional active span\n"
    "[active_from_epoch_secs, active_until_epoch_secs) denies every reservation outside it.";

// There is no constructor: a window comes from one of the two static factories, because rolling
// and calendar windows need different arguments. Both factories convert the cap, the clock and the
// span bounds through the same helpers.
void define_budget_window(py::class_<BudgetWindowObject>& cls) {
  cls.def_static(
      "rolling",
      [](py::handle cap, py::handle duration_secs, py::handle clock, py::handle active_from, py::handle active_until) {
        const std::uint64_t c = amount("cap_microdollars", cap);
        const std::uint64_t d = amount("duration_secs", duration_secs);
        auto source = clock_argument(clock);
        auto from = span_bound("active_from_epoch_secs", active_from);
        auto until = span_bound("active_until_epoch_secs", active_until);
        // The duration becomes a signed count of seconds, so 2**63 and above cannot be represented
        // and raise OverflowError. The test follows the other conversions, so a wrong type in a
        // later argument is reported before an oversized duration.
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw_python(PyExc_OverflowError, "duration_secs must be below 2**63 seconds");
        }
        return make_window(morvel::BudgetWindow::rolling(c, d, std::move(source), from, until));
      },
      py::arg("cap_microdollars"), py::arg("duration_secs"), py::arg_v("clock", py::none(), "None"),
      py::arg_v("active_from_epoch_secs", py::none(), "None"), py::arg_v("active_until_epoch_secs", py::none(), "None"),
      signature_doc("rolling",
                    "cap_microdollars, duration_secs, clock=None, active_from_epoch_secs=None, "
                    "active_until_epoch_secs=None",
                    "Creates a ROLLING-window budget gate.\n\nThe first window starts now; windows stay on the grid "
                    "start + k * duration_secs\n(a duration of 0 is taken as 1 second).")
          .c_str());
  cls.def_static(
      "calendar",
      [](py::handle cap, py::handle unit, py::handle clock, py::handle active_from, py::handle active_until) {
        const std::uint64_t c = amount("cap_microdollars", cap);
        // The view points into the Python string, which the caller's argument keeps alive for this
        // call; only the lowered copy is used afterwards.
        std::string_view text = argument("unit", [&] { return extract_str(unit); });
        auto source = clock_argument(clock);
        auto from = span_bound("active_from_epoch_secs", active_from);
        auto until = span_bound("active_until_epoch_secs", active_until);
        // Lowering makes "Day" and "WEEKLY" match the lists below. If the lowering yields no
        // value, the text is compared as given and then normally ends in the ValueError branch.
        std::string lowered = core::unicode_to_lower(text).value_or(std::string(text));
        morvel::CalendarUnit u;
        if (lowered == "day" || lowered == "daily") {
          u = morvel::CalendarUnit::Day;
        } else if (lowered == "week" || lowered == "weekly") {
          u = morvel::CalendarUnit::Week;
        } else if (lowered == "month" || lowered == "monthly") {
          u = morvel::CalendarUnit::Month;
        } else {
          std::string message = "unknown calendar unit ";
          // The unknown unit is added in quoted debug form, so blanks or control characters in it
          // can be seen. It is the lowered text that is shown: "Year" is reported as "year".
          core::append_debug_str(message, lowered);
          message += "; use \"day\", \"week\", or \"month\"";
          throw_python(PyExc_ValueError, message);
        }
        return make_window(morvel::BudgetWindow::calendar(c, u, std::move(source), from, until));
      },
      py::arg("cap_microdollars"), py::arg("unit"), py::arg_v("clock", py::none(), "None"),
      py::arg_v("active_from_epoch_secs", py::none(), "None"), py::arg_v("active_until_epoch_secs", py::none(), "None"),
      signature_doc("calendar",
                    "cap_microdollars, unit, clock=None, active_from_epoch_secs=None, active_until_epoch_secs=None",
                    "Creates a CALENDAR-aligned budget gate.\n\nunit: \"day\", \"week\" (from Monday 00:00 UTC) or "
                    "\"month\" (also \"daily\", \"weekly\",\n\"monthly\", any letter case).")
          .c_str());
  cls.def(
      "try_reserve",
      [](BudgetWindowObject& self, py::handle microdollars) {
        // Despite its name, which on BudgetTracker returns a bool, this method returns None on
        // success and raises on refusal. A caller that tests the result for truth would take every
        // success for a failure.
        auto ok = self.window->try_reserve(amount("microdollars", microdollars));
        if (!ok) budget_window_exceeded.raise(ok.error().message());
      },
      py::arg("microdollars"),
      signature_doc("try_reserve", "$self, microdollars",
                    "Attempts a windowed reservation, FAIL-CLOSED.\n\nRaises BudgetWindowExceeded outside the active "
                    "span or over the window's cap.")
          .c_str());
  cls.def(
      "record",
      [](BudgetWindowObject& self, py::handle reserved, py::handle actual) {
        // Both values are converted before the window is touched, as in BudgetTracker.record, so a
        // conversion error leaves the window unchanged.
        std::uint64_t r = amount("reserved_microdollars", reserved);
        std::uint64_t a = amount("actual_microdollars", actual);
        self.window->record(r, a);
      },
      py::arg("reserved_microdollars"), py::arg("actual_microdollars"),
      signature_doc("record", "$self, reserved_microdollars, actual_microdollars",
                    "Records actual cost after an invocation completes.")
          .c_str());
  cls.def(
      "remaining_microdollars", [](BudgetWindowObject& self) { return self.window->remaining_microdollars(); },
      signature_doc("remaining_microdollars", "$self", "Remaining cap in the current window (microdollars).").c_str());
  cls.def(
      "snapshot",
      [](BudgetWindowObject& self) { return make(window_snapshot_class, WindowSnapshotObject{self.window->snapshot()}); },
      signature_doc("snapshot", "$self", "Point-in-time snapshot of the current window's state.").c_str());
  u64_property(cls, "cap_microdollars", [](BudgetWindowObject& s) { return s.window->cap_microdollars(); },
               "The cap per window in microdollars.");
  // Printing takes a snapshot of the live window, so the figures are those of the moment of the
  // call.
  cls.def("__repr__",
          [](BudgetWindowObject& self) { return to_py_str(window_text("BudgetWindow", self.window->snapshot())); });
}

// Instances come from BudgetWindow.snapshot and have no Python constructor. They hold copied
// values, so they do not change when the window rolls over.
void define_window_snapshot(py::class_<WindowSnapshotObject>& cls) {
  u64_property(cls, "cap", [](WindowSnapshotObject& s) { return s.value.cap; }, "The window's cap.");
  u64_property(cls, "reserved", [](WindowSnapshotObject& s) { return s.value.reserved; }, "Reserved microdollars.");
  u64_property(cls, "committed", [](WindowSnapshotObject& s) { return s.value.committed; }, "Committed microdollars.");
  u64_property(cls, "remaining", [](WindowSnapshotObject& s) { return s.value.remaining; }, "Remaining microdollars.");
  cls.def_property_readonly(
      "window_start_unix_micros", [](WindowSnapshotObject& s) { return s.value.window_start_unix_micros; },
      "Start of the current window, microseconds since the Unix epoch (UTC).");
  cls.def("__repr__",
          [](WindowSnapshotObject& self) { return to_py_str(window_text("WindowSnapshot", self.value)); });
}

// ---- Cost classes ----

const morvel::ModelPricing kDefaultPricing{0.000005, 0.000015};

// The configuration used by CostTracker and UnifiedBudgetTracker. It adds no per-model prices, so
// the default pricing applies to every model: 1000 prompt and 500 completion tokens cost 0.005 +
// 0.0075 = 0.0125 USD, or 12500 microdollars. The limit is passed on without a range check.
morvel::CostConfig tracker_config(std::optional<double> budget_limit) {
  morvel::CostConfig config;
  config.default_pricing = kDefaultPricing;
  config.budget_limit = budget_limit;
  return config;
}

// The limit in microdollars: truncated, saturating, 0 for a limit that is not finite.
std::uint64_t limit_microdollars(double limit) {
  // NaN and infinity have to leave here, because converting them to an integer is undefined. A
  // tracker given such a limit is treated as having a limit of 0 by is_over_budget and
  // remaining_budget.
  if (!std::isfinite(limit)) return 0;
  // Truncation drops the part below one microdollar: 0.0000019 USD scales to 1.9 and becomes 1.
  const double scaled = std::trunc(limit * 1'000'000.0);
  if (scaled <= 0) return 0;
  // The bound is written as 2**64 because kU64Max has no exact double and would round up to this
  // same value. At or above it the cast is undefined, so the result saturates: a limit of 1e14 USD
  // scales to 1e20 and gives kU64Max.
  if (scaled >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(scaled);
}

void check_price(std::string_view which, double price) {
  // Finiteness is tested first because NaN fails every comparison and would slip past the negative
  // test below.
  if (!std::isfinite(price)) {
    throw_python(PyExc_ValueError,
                 fmt::format("invalid cost config: model pricing: {} price is not finite ({})", which, plain(price)));
  }
  if (price < 0) {
    throw_python(PyExc_ValueError,
                 fmt::format("invalid cost config: negative {} price for model pricing ({})", which, plain(price)));
  }
}

// Writes a set limit as Some(...) and an unset one as None, which keeps a limit of zero distinct
// from no limit in the reprs.
std::string optional_limit_text(const std::optional<double>& limit) {
  if (!limit) return "None";
  return "Some(" + core::debug_float(*limit) + ")";
}

void define_model_pricing(py::class_<ModelPricingObject>& cls) {
  cls.def(py::init([](py::handle prompt, py::handle completion) {
            // Both prices are converted before either is checked, so a wrong type in the
            // completion price is reported ahead of a negative prompt price. A price of zero is
            // accepted.
            const double p = real("prompt_price_per_token", prompt);
            const double c = real("completion_price_per_token", completion);
            check_price("prompt", p);
            check_price("completion", c);
            return ModelPricingObject{{p, c}};
          }),
          py::arg("prompt_price_per_token"), py::arg("completion_price_per_token"));
  cls.def_property_readonly(
      "prompt_price_per_token", [](ModelPricingObject& s) { return s.value.prompt_price_per_token; },
      "USD per prompt token.");
  cls.def_property_readonly(
      "completion_price_per_token", [](ModelPricingObject& s) { return s.value.completion_price_per_token; },
      "USD per completion token.");
  cls.def("__repr__", [](ModelPricingObject& self) {
    // Eight decimals are fixed because per-token prices are tiny: 0.000005 prints as 0.00000500,
    // where fewer places could print zero.
    return to_py_str(fmt::format("ModelPricing(prompt={:.8f}, completion={:.8f})", self.value.prompt_price_per_token,
                                 self.value.completion_price_per_token));
  });
}

// Returns a copy, so the configuration does not refer to the Python ModelPricing object after the
// call.
morvel::ModelPricing pricing_argument(py::handle pricing) {
  return instance_of<ModelPricingObject>(model_pricing_class, "pricing", "ModelPricing", pricing).value;
}

void define_cost_config(py::class_<CostConfigObject>& cls) {
  // Created on the heap and handed to pybind11 by pointer, so the object is neither copied nor
  // moved and its borrow flag stays where it was made.
  cls.def(py::init([] { return std::make_unique<CostConfigObject>(); }));
  cls.def(
      "set_model_pricing",
      [](CostConfigObject& self, py::handle model, py::handle pricing) {
        // Both arguments are converted before the borrow is taken. The exclusive hold then covers
        // only the append, and a failed conversion leaves the configuration as it was.
        std::string name = argument("model", [&] { return extract_string(model); });
        morvel::ModelPricing p = pricing_argument(pricing);
        ExclusiveBorrow borrow(self.borrow);
        self.models.emplace_back(std::move(name), p);
      },
      py::arg("model"), py::arg("pricing"),
      signature_doc("set_model_pricing", "$self, model, pricing", "Set pricing for a specific model.").c_str());
  cls.def(
      "set_default_pricing",
      [](CostConfigObject& self, py::handle pricing) {
        morvel::ModelPricing p = pricing_argument(pricing);
        ExclusiveBorrow borrow(self.borrow);
        self.default_pricing = p;
      },
      py::arg("pricing"),
      signature_doc("set_default_pricing", "$self, pricing",
                    "Set the default pricing used when a model is not explicitly configured.")
          .c_str());
  cls.def(
      "set_budget_limit",
      [](CostConfigObject& self, py::handle limit) {
        const double value = real("limit", limit);
        // NaN has to be caught here, since it would pass the negative test. Zero is a valid limit
        // and differs from leaving the limit unset.
        if (!std::isfinite(value)) {
          throw_python(PyExc_ValueError, "invalid cost config: budget_limit is not finite (" + plain(value) + ")");
        }
        if (value < 0) {
          throw_python(PyExc_ValueError, "invalid cost config: budget_limit cannot be negative (" + plain(value) + ")");
        }
        ExclusiveBorrow borrow(self.borrow);
        self.budget_limit = value;
      },
      py::arg("limit"), signature_doc("set_budget_limit", "$self, limit", "Set the budget limit in USD.").c_str());
  cls.def(
      "build",
      [](CostConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        morvel::CostConfig built;
        built.budget_limit = self.budget_limit;
        built.default_pricing = self.default_pricing;
        // Entries are applied in call order and the last one wins: prices 1 and then 2 for the
        // same model leave one entry with price 2. Using insert instead would keep the first.
        for (const auto& [model, pricing] : self.models) built.models.insert_or_assign(model, pricing);
        // The built object owns copies, so later calls to the setters do not alter it, and build
        // can be called again for another version.
        return make(cost_config_built_class, CostConfigBuiltObject{std::move(built)});
      },
      signature_doc("build", "$self", "Build the configuration. Returns a frozen config suitable for CostTracker.")
          .c_str());
  cls.def("__repr__", [](CostConfigObject& self) {
    // Reading needs the borrow too, as the vector and the limit are changed by the setters. The
    // figure printed for models is the number of stored entries, with repeated names counted each
    // time.
    SharedBorrow borrow(self.borrow);
    return to_py_str(
        fmt::format("CostConfig(models={}, budget_limit={})", self.models.size(), optional_limit_text(self.budget_limit)));
  });
}

void define_cost_config_built(py::class_<CostConfigBuiltObject>& cls) {
  cls.def_property_readonly(
      "budget_limit",
      [](CostConfigBuiltObject& s) -> py::object {
        // The return type is spelled out because the branches yield different types, py::none and
        // py::float_, which a lambda cannot deduce to one.
        if (!s.value.budget_limit) return py::none();
        return py::float_(*s.value.budget_limit);
      },
      "The budget limit in USD, or None.");
  cls.def("__repr__", [](CostConfigBuiltObject& self) {
    return to_py_str("CostConfigBuilt(budget_limit=" + optional_limit_text(self.value.budget_limit) + ")");
  });
}

void define_cost_snapshot(py::class_<CostSnapshotObject>& cls) {
  // Python code can rebuild a snapshot from four saved integers. They are converted in parameter
  // order, so the first bad one is the one reported.
  cls.def(py::init([](py::handle cost, py::handle prompt, py::handle completion, py::handle requests) {
            CostSnapshotObject s;
            s.total_cost_microdollars = amount("total_cost_microdollars", cost);
            s.total_prompt_tokens = amount("total_prompt_tokens", prompt);
            s.total_completion_tokens = amount("total_completion_tokens", completion);
            s.request_count = amount("request_count", requests);
            return s;
          }),
          py::arg("total_cost_microdollars"), py::arg("total_prompt_tokens"), py::arg("total_completion_tokens"),
          py::arg("request_count"));
  u64_property(cls, "total_cost_microdollars", [](CostSnapshotObject& s) { return s.total_cost_microdollars; },
               "Total cost in microdollars.");
  u64_property(cls, "total_prompt_tokens", [](CostSnapshotObject& s) { return s.total_prompt_tokens; },
               "Total prompt tokens.");
  u64_property(cls, "total_completion_tokens", [](CostSnapshotObject& s) { return s.total_completion_tokens; },
               "Total completion tokens.");
  u64_property(cls, "request_count", [](CostSnapshotObject& s) { return s.request_count; }, "Requests recorded.");
  // Worked out on each read: 12500 microdollars gives 0.0125. Totals above 2**53 microdollars lose
  // their last digits in the double, so compare the integer property when exactness matters.
  cls.def_property_readonly(
      "total_cost_usd", [](CostSnapshotObject& s) { return static_cast<double>(s.total_cost_microdollars) / 1e6; },
      "Total cost in USD.");
  cls.def("__repr__", [](CostSnapshotObject& s) {
    return to_py_str(fmt::format("CostSnapshot(cost_micro={}, tokens={}+{}, requests={})", s.total_cost_microdollars,
                                 s.total_prompt_tokens, s.total_completion_tokens, s.request_count));
  });
}

// Read-only view of an engine record, with no Python constructor. The timestamp is formatted on
// access, and `cost` is in USD, unlike the microdollar totals of CostSnapshot.
void define_cost_record(py::class_<CostRecordObject>& cls) {
  cls.def_property_readonly(
      "model", [](CostRecordObject& s) { return to_py_str(s.value.model); }, "The model.");
  u64_property(cls, "prompt_tokens", [](CostRecordObject& s) { return s.value.prompt_tokens; }, "Prompt tokens.");
  u64_property(cls, "completion_tokens", [](CostRecordObject& s) { return s.value.completion_tokens; },
               "Completion tokens.");
  cls.def_property_readonly(
      "cost", [](CostRecordObject& s) { return s.value.cost; }, "The cost in USD.");
  cls.def_property_readonly(
      "timestamp",
      [](CostRecordObject& s) {
        return to_py_str(core::format_rfc3339(core::Timestamp::from_sys(s.value.timestamp), core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
      },
      "When the request was recorded (ISO 8601, UTC).");
  cls.def("__repr__", [](CostRecordObject& s) {
    return to_py_str(fmt::format("CostRecord(model='{}', tokens={}+{}, cost=${:.6f})", s.value.model,
                                 s.value.prompt_tokens, s.value.completion_tokens, s.value.cost));
  });
}

// Builds the token counts for the bound CostTracker.record and for
// UnifiedBudgetTracker.record_usage. The total is derived here, so a caller cannot supply one that
// disagrees with its parts.
morvel::TokenUsage usage_arguments(py::handle prompt, py::handle completion) {
  morvel::TokenUsage usage;
  usage.prompt_tokens = amount("prompt_tokens", prompt);
  usage.completion_tokens = amount("completion_tokens", completion);
  // Compares before adding, so the sum cannot wrap; an overflowing total stays at the maximum.
  usage.total_tokens = usage.prompt_tokens > kU64Max - usage.completion_tokens
                           ? kU64Max
                           : usage.prompt_tokens + usage.completion_tokens;
  return usage;
}

const std::string kCostRecordDoc = signature_doc(
    "record", "$self, model, prompt_tokens, completion_tokens",
    "Record token usage for a model.\n\nRaises RuntimeError when the cost would pass the budget limit; nothing is "
    "counted then.");

// Binds the slow forms of the cost methods; registration then puts fast_cost_record over `record`.
// The rest read the engine's counters directly, in microdollars where the limit is involved.
void define_cost_tracker(py::class_<CostTrackerObject>& cls) {
  cls.def(py::init([](py::handle budget_limit) {
            return CostTrackerObject{
                std::make_shared<morvel::CostTracker>(tracker_config(optional_real("budget_limit", budget_limit)))};
          }),
          py::arg_v("budget_limit", py::none(), "None"));
  cls.def(
      "record",
      [](CostTrackerObject& self, py::handle model, py::handle prompt, py::handle completion) {
        // The name is a view into the Python string, which the argument keeps alive until record
        // returns.
        std::string_view name = argument("model", [&] { return extract_str(model); });
        auto usage = usage_arguments(prompt, completion);
        auto recorded = self.tracker->record(name, usage);
        if (!recorded) throw_python(PyExc_RuntimeError, "cost recording failed: " + recorded.error().message());
      },
      py::arg("model"), py::arg("prompt_tokens"), py::arg("completion_tokens"), kCostRecordDoc.c_str());
  cls.def(
      "total_cost", [](CostTrackerObject& self) { return self.tracker->total_cost_usd(); },
      signature_doc("total_cost", "$self", "Total accumulated cost in USD.").c_str());
  cls.def(
      "total_prompt_tokens", [](CostTrackerObject& self) { return self.tracker->total_prompt_tokens(); },
      signature_doc("total_prompt_tokens", "$self", "Total prompt tokens across all models.").c_str());
  cls.def(
      "total_completion_tokens", [](CostTrackerObject& self) { return self.tracker->total_completion_tokens(); },
      signature_doc("total_completion_tokens", "$self", "Total completion tokens across all models.").c_str());
  cls.def(
      "total_tokens",
      [](CostTrackerObject& self) { return self.tracker->total_prompt_tokens() + self.tracker->total_completion_tokens(); },
      signature_doc("total_tokens", "$self", "Total tokens across all models.").c_str());
  cls.def(
      "is_over_budget",
      [](CostTrackerObject& self) {
        // The limit is compared in whole microdollars, the unit of the counter, and not in USD
        // doubles. The test is strict: with a limit of 1.0 USD, 1000000 spent is not over and
        // 1000001 is. Without a limit the answer is False.
        const auto& limit = self.tracker->config().budget_limit;
        return limit && self.tracker->total_cost_microdollars() > limit_microdollars(*limit);
      },
      signature_doc("is_over_budget", "$self", "Whether the budget limit has been exceeded.").c_str());
  cls.def(
      "remaining_budget",
      [](CostTrackerObject& self) -> py::object {
        const auto& limit = self.tracker->config().budget_limit;
        if (!limit) return py::none();
        const std::uint64_t cap = limit_microdollars(*limit);
        const std::uint64_t spent = self.tracker->total_cost_microdollars();
        // The comparison guards the unsigned subtraction, which would wrap to a huge figure once
        // spending passes the cap. With a cap of 1000000 and 12500 spent it returns 0.9875; at or
        // past the cap it returns 0.0.
        return py::float_(cap > spent ? static_cast<double>(cap - spent) / 1e6 : 0.0);
      },
      signature_doc("remaining_budget", "$self", "Remaining budget in USD (None if no budget set).").c_str());
  cls.def(
      "request_count", [](CostTrackerObject& self) { return self.tracker->request_count(); },
      signature_doc("request_count", "$self", "Number of API requests recorded.").c_str());
  cls.def(
      "reset", [](CostTrackerObject& self) { self.tracker->reset(); },
      signature_doc("reset", "$self", "Reset all counters to zero.").c_str());
  cls.def("__repr__", [](CostTrackerObject& self) {
    const auto& t = *self.tracker;
    return to_py_str(fmt::format("CostTracker(cost=${:.4f}, tokens={}, requests={})", t.total_cost_usd(),
                                 t.total_prompt_tokens() + t.total_completion_tokens(), t.request_count()));
  });
}

// ---- UnifiedBudgetTracker ----

bool unified_over_budget(const morvel::BudgetTracker& budget) {
  // One snapshot supplies all three figures, so the sum and the allocation belong to the same
  // moment.
  auto s = budget.snapshot();
  // Reserved amounts count as used along with committed ones, and the sum saturates. With 100
  // allocated, 60 reserved and 50 committed the result is 110, which is over; exactly 100 is not.
  const std::uint64_t used = s.reserved > kU64Max - s.committed ? kU64Max : s.reserved + s.committed;
  return used > s.allocated;
}

void define_unified_tracker(py::class_<UnifiedTrackerObject>& cls) {
  cls.def(py::init([](py::handle budget, py::handle budget_limit) {
            // Two separate caps: the first is the envelope in whole microdollars that reservations
            // draw on, the second an optional cost limit in USD. They are converted independently
            // and neither is derived from the other.
            const std::uint64_t allocated = amount("budget_microdollars", budget);
            auto limit = optional_real("budget_limit", budget_limit);
            return UnifiedTrackerObject{std::make_shared<morvel::UnifiedBudgetTracker>(tracker_config(limit), allocated)};
          }),
          py::arg("budget_microdollars"), py::arg_v("budget_limit", py::none(), "None"));
  cls.def(
      "record_usage",
      [](UnifiedTrackerObject& self, py::handle model, py::handle prompt, py::handle completion) {
        std::string_view name = argument("model", [&] { return extract_str(model); });
        auto usage = usage_arguments(prompt, completion);
        // A refusal raises with the engine's text behind the prefix, and only a success reaches
        // the dereference below. The record is moved out because `recorded` is not used again.
        auto recorded = self.tracker->record_usage(name, usage);
        if (!recorded) throw_python(PyExc_RuntimeError, "record_usage failed: " + recorded.error().message());
        return make(unified_record_class, UnifiedRecordObject{std::move(*recorded)});
      },
      py::arg("model"), py::arg("prompt_tokens"), py::arg("completion_tokens"),
      signature_doc("record_usage", "$self, model, prompt_tokens, completion_tokens",
                    "Record token usage for a model and commit cost against the budget.\n\nReservations are not "
                    "released by it.")
          .c_str());
  cls.def(
      "reserve",
      [](UnifiedTrackerObject& self, py::handle estimated) {
        // Here `reserve` returns a bool and `try_reserve` raises, the reverse of the same names on
        // BudgetTracker. Code moved from one class to the other needs its error handling changed.
        return self.tracker->try_reserve(amount("estimated_microdollars", estimated)).has_value();
      },
      py::arg("estimated_microdollars"),
      signature_doc("reserve", "$self, estimated_microdollars",
                    "Atomically reserve budget before an LLM invocation.\n\nReturns False when the envelope is too "
                    "small; nothing releases a reservation.")
          .c_str());
  cls.def(
      "try_reserve",
      [](UnifiedTrackerObject& self, py::handle estimated) {
        auto ok = self.tracker->try_reserve(amount("estimated_microdollars", estimated));
        if (!ok) throw_python(PyExc_RuntimeError, "budget exceeded: " + ok.error().message());
      },
      py::arg("estimated_microdollars"),
      signature_doc("try_reserve", "$self, estimated_microdollars", "Attempt to reserve budget, raising on failure.")
          .c_str());
  cls.def(
      "remaining_microdollars", [](UnifiedTrackerObject& self) { return self.tracker->budget().remaining(); },
      signature_doc("remaining_microdollars", "$self", "Remaining budget in microdollars.").c_str());
  cls.def(
      "remaining_usd",
      [](UnifiedTrackerObject& self) { return static_cast<double>(self.tracker->budget().remaining()) / 1e6; },
      signature_doc("remaining_usd", "$self", "Remaining budget in USD.").c_str());
  cls.def(
      "total_cost_usd", [](UnifiedTrackerObject& self) { return self.tracker->costs().total_cost_usd(); },
      signature_doc("total_cost_usd", "$self", "Total cost accumulated across all requests in USD.").c_str());
  cls.def(
      "is_over_budget", [](UnifiedTrackerObject& self) { return unified_over_budget(self.tracker->budget()); },
      signature_doc("is_over_budget", "$self", "Whether the committed cost exceeds the allocated budget.").c_str());
  cls.def(
      "snapshot",
      [](UnifiedTrackerObject& self) {
        // The four cost figures are read one by one, while the budget figures come from a single
        // snapshot further down. Both halves are flattened into one array in the order of
        // kUnifiedFieldNames.
        const auto& costs = self.tracker->costs();
        UnifiedSnapshotObject s;
        s.fields[0] = costs.total_cost_microdollars();
        s.fields[1] = costs.total_prompt_tokens();
        s.fields[2] = costs.total_completion_tokens();
        s.fields[3] = costs.request_count();
        auto b = self.tracker->budget().snapshot();
        s.fields[4] = b.allocated;
        s.fields[5] = b.reserved;
        s.fields[6] = b.committed;
        return make(unified_snapshot_class, s);
      },
      signature_doc("snapshot", "$self", "Serialize current state for persistence.").c_str());
  cls.def_static(
      "from_snapshot",
      [](py::handle snapshot, py::handle budget_limit) {
        auto& s = instance_of<UnifiedSnapshotObject>(unified_snapshot_class, "snapshot", "UnifiedBudgetSnapshot",
                                                     snapshot);
        auto limit = optional_real("budget_limit", budget_limit);
        // Only positions 4 to 6 are used, to rebuild the budget half. The cost figures at 0 to 3
        // are not passed on, and the USD limit is not part of a snapshot, so the caller must give
        // it again to keep one.
        auto tracker = std::make_shared<morvel::UnifiedBudgetTracker>(
            tracker_config(limit), morvel::BudgetSnapshot{s.fields[4], s.fields[5], s.fields[6]});
        return make(unified_tracker_class, UnifiedTrackerObject{std::move(tracker)});
      },
      py::arg("snapshot"), py::arg_v("budget_limit", py::none(), "None"),
      signature_doc("from_snapshot", "snapshot, budget_limit=None",
                    "Restore from a persisted snapshot.\n\nThe budget half continues the snapshot's; the cost half "
                    "starts from zero.")
          .c_str());
  cls.def("__repr__", [](UnifiedTrackerObject& self) {
    const auto& t = *self.tracker;
    // Money is shown in USD with four decimals, so amounts under 50 microdollars print as zero.
    // The flag is spelled in lower case because it is formatted as text and not as a Python bool.
    return to_py_str(fmt::format("UnifiedBudgetTracker(cost_usd=${:.4f}, remaining_usd=${:.4f}, over_budget={})",
                                 t.costs().total_cost_usd(), static_cast<double>(t.budget().remaining()) / 1e6,
                                 unified_over_budget(t.budget()) ? "true" : "false"));
  });
}

// The one list of field names, used both for the properties and for conversion errors. Its order
// must match the array positions and the py::arg list in define_unified_snapshot.
constexpr const char* kUnifiedFieldNames[7] = {"total_cost_microdollars", "total_prompt_tokens",
                                               "total_completion_tokens", "request_count",
                                               "budget_allocated",        "budget_reserved",
                                               "budget_committed"};

void define_unified_snapshot(py::class_<UnifiedSnapshotObject>& cls) {
  cls.def(py::init([](py::handle a, py::handle b, py::handle c, py::handle d, py::handle e, py::handle f,
                      py::handle g) {
            UnifiedSnapshotObject s;
            py::handle values[7] = {a, b, c, d, e, f, g};
            // Converting in a loop ties each handle to its field name by index, so an error for
            // the fifth value names budget_allocated.
            for (int i = 0; i < 7; ++i) s.fields[i] = amount(kUnifiedFieldNames[i], values[i]);
            return s;
          }),
          py::arg("total_cost_microdollars"), py::arg("total_prompt_tokens"), py::arg("total_completion_tokens"),
          py::arg("request_count"), py::arg("budget_allocated"), py::arg("budget_reserved"),
          py::arg("budget_committed"));
  for (int i = 0; i < 7; ++i) {
    // The index is captured by value, since each getter outlives the loop and must keep its own
    // position. The field name also serves as the property's doc text.
    cls.def_property_readonly(kUnifiedFieldNames[i], [i](UnifiedSnapshotObject& s) { return s.fields[i]; },
                              kUnifiedFieldNames[i]);
  }
  cls.def("__repr__", [](UnifiedSnapshotObject& s) {
    return to_py_str(fmt::format("UnifiedBudgetSnapshot(cost_micro={}, tokens={}+{}, budget_alloc={}, budget_commit={})",
                                 s.fields[0], s.fields[1], s.fields[2], s.fields[4], s.fields[6]));
  });
}

// Instances come from record_usage alone, so there is no constructor. budget_remaining_usd is a
// stored value and does not follow later reservations or recordings.
void define_unified_record(py::class_<UnifiedRecordObject>& cls) {
  cls.def_property_readonly(
      "model", [](UnifiedRecordObject& s) { return to_py_str(s.value.model); }, "The model.");
  u64_property(cls, "prompt_tokens", [](UnifiedRecordObject& s) { return s.value.prompt_tokens; }, "Prompt tokens.");
  u64_property(cls, "completion_tokens", [](UnifiedRecordObject& s) { return s.value.completion_tokens; },
               "Completion tokens.");
  u64_property(cls, "total_tokens", [](UnifiedRecordObject& s) { return s.value.total_tokens; }, "Total tokens.");
  cls.def_property_readonly(
      "cost_usd", [](UnifiedRecordObject& s) { return s.value.cost_usd; }, "The request's cost in USD.");
  cls.def_property_readonly(
      "budget_remaining_usd", [](UnifiedRecordObject& s) { return s.value.budget_remaining_usd; },
      "Budget remaining after the commit, in USD.");
  cls.def("__repr__", [](UnifiedRecordObject& s) {
    return to_py_str(fmt::format("UnifiedCostRecord(model='{}', tokens={}, cost_usd={:.6f}, remaining_usd={:.6f})",
                                 s.value.model, s.value.total_tokens, s.value.cost_usd, s.value.budget_remaining_usd));
  });
}

}  // namespace

// Creates the classes and adds them to the module. The final `false` is passed for exactly those
// classes that bind no py::init and reach Python only as results or through factories; a class
// that gains a constructor needs that argument looked at again.
void register_budget_classes(py::module_& module) {
  add_to_module(module, "BudgetClock",
                builtins_class_type<BudgetClockObject>(
                    budget_clock_class, module, "BudgetClock",
                    class_doc("BudgetClock(epoch_secs=0)",
                              "A manually-advanced UTC clock for deterministic budget-window rollover.\n\nWindows built "
                              "with it read its time; advancing it moves them all."),
                    define_budget_clock));
  add_to_module(module, "CostTracker",
                builtins_class_type<CostTrackerObject>(
                    cost_tracker_class, module, "CostTracker",
                    class_doc("CostTracker(budget_limit=None)",
                              "Tracks LLM API costs using atomic microdollar counters.\n\nEvery model is priced at "
                              "0.000005 USD per prompt token and 0.000015 per completion token."),
                    [](py::class_<CostTrackerObject>& cls) {
                      define_cost_tracker(cls);
                      // Installed after define_cost_tracker, once the pybind11 `record` exists,
                      // because that method is what slow_cost_record has to lead to for keyword
                      // calls and conversion errors.
                      install_fast_method(cls, "record", fast_cost_record, slow_cost_record, kCostRecordDoc);
                    }));
  add_to_module(module, "BudgetWindow",
                builtins_class_type<BudgetWindowObject>(budget_window_class, module, "BudgetWindow", kWindowDoc,
                                               define_budget_window, false));
  add_to_module(module, "BudgetTracker",
                builtins_class_type<BudgetTrackerObject>(
                    budget_tracker_class, module, "BudgetTracker",
                    class_doc("BudgetTracker(allocated_microdollars)",
                              "Pre-allocated budget envelope tracked in microdollars.\n\nReserve an estimate before a "
                              "model call, record the actual cost after it; a\nreservation that would overrun the "
                              "envelope is refused."),
                    [](py::class_<BudgetTrackerObject>& cls) {
                      define_budget_tracker(cls);
                      // Each line pairs a method name with its own fast function, fallback slot
                      // and doc. Mixing up two slots would still compile, since they have one
                      // type, but would send fallback calls to the wrong method.
                      install_fast_method(cls, "reserve", fast_reserve, slow_reserve, kReserveDoc);
                      install_fast_method(cls, "try_reserve", fast_try_reserve, slow_try_reserve, kTryReserveDoc);
                      install_fast_method(cls, "record", fast_record, slow_record, kRecordDoc);
                    }));
  add_to_module(module, "BudgetSnapshot",
                builtins_class_type<BudgetSnapshotObject>(
                    budget_snapshot_class, module, "BudgetSnapshot",
                    class_doc("BudgetSnapshot(allocated, reserved, committed)",
                              "A serializable snapshot of a BudgetTracker's state."),
                    define_budget_snapshot));
  add_to_module(module, "WindowSnapshot",
                builtins_class_type<WindowSnapshotObject>(
                    window_snapshot_class, module, "WindowSnapshot",
                    "A point-in-time view of a :class:`BudgetWindow`'s current-window state.", define_window_snapshot,
                    false));
  add_to_module(module, "UnifiedCostRecord",
                builtins_class_type<UnifiedRecordObject>(unified_record_class, module, "UnifiedCostRecord",
                                                "A record of a single LLM request's cost within the unified tracker.",
                                                define_unified_record, false));
  add_to_module(module, "UnifiedBudgetTracker",
                builtins_class_type<UnifiedTrackerObject>(
                    unified_tracker_class, module, "UnifiedBudgetTracker",
                    class_doc("UnifiedBudgetTracker(budget_microdollars, budget_limit=None)",
                              "Unified cost + budget tracker combining per-model pricing with budget envelopes."),
                    define_unified_tracker));
  add_to_module(module, "UnifiedBudgetSnapshot",
                builtins_class_type<UnifiedSnapshotObject>(
                    unified_snapshot_class, module, "UnifiedBudgetSnapshot",
                    class_doc("UnifiedBudgetSnapshot(total_cost_microdollars, total_prompt_tokens, "
                              "total_completion_tokens, request_count, budget_allocated, budget_reserved, "
                              "budget_committed)",
                              "A serializable snapshot of the full unified tracker state."),
                    define_unified_snapshot));
  // Exported so that Python code can name the exception in an except clause; the name comes from
  // the exception object, which keeps the two equal.
  add_to_module(module, budget_window_exceeded.name(), budget_window_exceeded.handle());
  // The cost area's classes.
  add_to_module(module, "CostConfig",
                builtins_class_type<CostConfigObject>(
                    cost_config_class, module, "CostConfig",
                    class_doc("CostConfig()", "Cost configuration with per-model pricing and an optional budget limit."),
                    define_cost_config));
  add_to_module(module, "CostRecord",
                builtins_class_type<CostRecordObject>(cost_record_class, module, "CostRecord",
                                             "A record of a single LLM API request's cost and token usage.",
                                             define_cost_record, false));
  add_to_module(module, "CostSnapshot",
                builtins_class_type<CostSnapshotObject>(
                    cost_snapshot_class, module, "CostSnapshot",
                    class_doc("CostSnapshot(total_cost_microdollars, total_prompt_tokens, total_completion_tokens, "
                              "request_count)",
                              "A serializable snapshot of a CostTracker's state."),
                    define_cost_snapshot));
  add_to_module(module, "ModelPricing",
                builtins_class_type<ModelPricingObject>(
                    model_pricing_class, module, "ModelPricing",
                    class_doc("ModelPricing(prompt_price_per_token, completion_price_per_token)",
                              "Per-model token pricing (per token, in USD)."),
                    define_model_pricing));
  add_to_module(module, "CostConfigBuilt",
                builtins_class_type<CostConfigBuiltObject>(cost_config_built_class, module, "CostConfigBuilt",
                                                  "A built (frozen) cost configuration.", define_cost_config_built,
                                                  false));
}

}  // namespace rudivir::python::llm_area
