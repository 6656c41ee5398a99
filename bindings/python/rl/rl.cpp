// The reinforcement-learning area's registration step and its classes: environment
// handles (the two grid worlds and environments written in Python), the tabular agents
// with their schedules, experiences, episodes and statistics, the replay buffer, and the
// bandit lifecycle with its policy artifact references. The classes convert and forward;
// the engine is src/rl.
//
// Locking: an EnvHandle's lock is taken without the interpreter lock when it is busy, so
// a thread waiting for it never blocks the thread that holds it; a thread that already
// holds it (a callback stepping its own handle) is refused instead of waiting forever.
// Runs over a built-in environment release the interpreter lock for their native work;
// a Python-defined environment takes it back for each callback.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/float_format.h"
#include "core/json.h"
#include "registration.h"
#include "rl/cliff_walking.h"
#include "rl/env_handle.h"
#include "rl/frozen_lake.h"
#include "rl/native_lifecycle.h"
#include "rl/policy_artifact.h"
#include "rl/replay_buffer.h"
#include "rl/tabular.h"
#include "rl/tabular_trainer.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// ---- errors and argument helpers ------------------------------------------------

// Environment and space errors are bad values and carry their bare text; the others keep
// their kind's prefix.
[[noreturn]] void raise_rl_error(const rl::RlError& error) {
  // Two kinds become ValueError; the default branch sends the others, including a kind added
  // later, to RuntimeError. The cases need no break because throw_python leaves the function by
  // throwing.
  switch (error.kind) {
    case rl::RlErrorKind::Environment:
    case rl::RlErrorKind::Space:
      throw_python(PyExc_ValueError, error.text);
    default:
      throw_python(PyExc_RuntimeError, error.message());
  }
}

// Bridges the engine's result type and the exceptions of the bindings: a value is moved out, an
// error is raised as a Python exception. Raising needs the interpreter lock, so callers unwrap
// after their GilRelease has ended and not inside the work they run without the lock.
template <typename T>
T rl_unwrap(std::expected<T, rl::RlError>&& result) {
  if (!result) raise_rl_error(result.error());
  // A void result has no value to move out, so this statement has to be compiled away for it; an
  // ordinary if would still be compiled and fail.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Parameters reach the bindings as bare handles and are converted by helpers like this one, with
// the parameter's name at hand, instead of by pybind11's own casters.
std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}
// Only None means absent. A 0 is a real seed or action and comes back as an optional that holds 0,
// so callers must test the optional and not the number.
std::optional<std::uint64_t> optional_u64_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return u64_arg(name, value);
}
double float_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}
bool bool_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

// str or os.PathLike; the file system encoding gives the bytes of the path.
std::filesystem::path path_arg(std::string_view name, py::handle value) {
  // PyOS_FSPath returns a str or a bytes object as it is and calls __fspath__ on anything else, so
  // after this call only those two types are possible.
  return argument(name, [&] {
    py::object fspath = py::reinterpret_steal<py::object>(checked(PyOS_FSPath(value.ptr())));
    // Bytes are already in file system form and are taken unchanged. The explicit size copies the
    // whole object and does not stop at a zero byte.
    if (PyBytes_Check(fspath.ptr())) {
      return std::filesystem::path(std::string(PyBytes_AS_STRING(fspath.ptr()), PyBytes_GET_SIZE(fspath.ptr())));
    }
    // A str still has to be encoded. The file system encoding is the one the interpreter uses for
    // its own file calls, so both sides name the same file.
    py::object encoded = py::reinterpret_steal<py::object>(checked(PyUnicode_EncodeFSDefault(fspath.ptr())));
    return std::filesystem::path(std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
  });
}

// The interpreter's wording for an object of the wrong type.
std::string not_instance_text(py::handle object, std::string_view expected) {
  // For a list where a tuple was wanted this gives: 'list' object is not an instance of 'tuple'.
  // The text has no exception type in front; callers add their own prefix.
  std::string out = "'";
  out += type_name(object);
  out += "' object is not an instance of '";
  out += expected;
  out += '\'';
  return out;
}

// The error in flight as "<type>: <message>", cleared.
std::string take_python_error() {
  // Constructing error_already_set fetches the pending error and clears it from the interpreter,
  // so an error must be pending when this is called. It is used right after a C API call has
  // failed, before any other Python call could disturb the error.
  py::error_already_set error;
  return render_python_error(error.value());
}

// Puts a backslash before quotes and backslashes and nothing else: the three characters a"b become
// "a\"b". Control characters pass through unchanged, so the result suits messages and is not a
// JSON encoder.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Formats for the __repr__ texts: fixed(0.12345, 3) gives 0.123. NaN and the infinities are
// handled first because printf spells them its own way.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point. With a sign, the point and the terminator
  // that leaves room for 88 decimals; the callers here ask for 3 or 4.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// ---- value conversions ------------------------------------------------------------

constexpr std::string_view kValueExpected = "expected int (discrete) or list[float] (box), got ";

// An int (0 to 2^64 - 1, or any __index__ object) is Discrete; any other sequence but str
// of numbers is a one-dimensional Box; anything else is ValueError naming its type.
rl::SpaceValue extract_env_action(py::handle object) {
  // The integer test comes first, so True, being an int in Python, is read as Discrete 1. A float
  // has no __index__ and is not a sequence, so a bare 1.5 ends in the ValueError.
  PyObject* o = object.ptr();
  if (PyIndex_Check(o)) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (index) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
      // The maximum value doubles as the error mark of PyLong_AsUnsignedLongLong, so 2^64 - 1 is
      // accepted only after checking that no error is pending. For -1 the call sets an
      // OverflowError, and the value falls through to the steps below.
      if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return rl::SpaceValue::discrete(v);
    }
    // Clears the failed integer attempt before the next one. A pending error left here would make
    // the later PyErr_Occurred check blame a sequence element that converted well.
    PyErr_Clear();
  }
  // A str is a sequence too, but it must not be read character by character, so it is excluded and
  // reported by its type.
  if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    // Gives a list or tuple back as itself and copies any other sequence into a list, so the loop
    // below can index without calling Python for each item.
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(o, ""));
    if (fast) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
      std::vector<double> values;
      values.reserve(static_cast<std::size_t>(n));
      bool ok = true;
      for (Py_ssize_t i = 0; i < n && ok; ++i) {
        const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        // -1.0 is both a legal number and the error mark, so the pending error decides. For [0.5,
        // -1.0] both values are kept; for [0.5, "x"] the loop stops and the half-filled vector is
        // dropped.
        if (v == -1.0 && PyErr_Occurred()) ok = false;
        values.push_back(v);
      }
      // An empty sequence passes the loop untouched and becomes a Box without elements.
      if (ok) return rl::SpaceValue::box(std::move(values));
    }
    PyErr_Clear();
  }
  throw_python(PyExc_ValueError, std::string(kValueExpected) + type_name(object));
}

// The inverse of extract_env_action for the two kinds Python can supply: Discrete 3 becomes the
// int 3 and a Box becomes a list of floats. The other kinds raise RuntimeError with the value's
// text.
py::object space_value_to_py(const rl::SpaceValue& value) {
  if (const auto* d = std::get_if<rl::SpaceValue::Discrete>(&value.kind)) {
    return py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(d->index)));
  }
  if (const auto* b = std::get_if<rl::SpaceValue::Box>(&value.kind)) {
    // The list is created at full size with empty slots, each filled once by PyList_SET_ITEM,
    // which takes over the reference. If a conversion throws midway, releasing the list copes with
    // slots still empty. The box's shape is not passed on: Python sees the flat data.
    py::list out(b->array.data.size());
    for (std::size_t i = 0; i < b->array.data.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(b->array.data[i])));
    }
    return out;
  }
  throw_python(PyExc_RuntimeError,
               "Phase 0 does not expose composite SpaceValue variants to Python yet: " + value.text());
}

// Builds a new list at each call, so changing the returned list never reaches the vector it came
// from.
py::list float_list(const std::vector<double>& values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(values[i])));
  }
  return out;
}

// The kind entry tells the reader which other keys to expect: discrete brings n, box brings low,
// high and shape, and any other kind stands alone with the space's own text as its name.
py::dict space_to_py(const rl::Space& space) {
  py::dict out;
  if (const auto* d = std::get_if<rl::Space::Discrete>(&space.kind)) {
    out["kind"] = "discrete";
    out["n"] = py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(d->n)));
  } else if (const auto* b = std::get_if<rl::Space::Box>(&space.kind)) {
    out["kind"] = "box";
    // The bounds are given as flat lists, while shape, taken from the lower bound, tells how to
    // fold them. A 2 by 3 box has six numbers in low and the shape [2, 3].
    out["low"] = float_list(b->low.data);
    out["high"] = float_list(b->high.data);
    py::list shape;
    for (std::size_t dim : b->low.shape) shape.append(py::int_(dim));
    out["shape"] = shape;
  } else {
    out["kind"] = to_py_str(space.text());
  }
  return out;
}

// Each value as its compact JSON text.
py::dict info_to_py(const rl::InfoMap& info) {
  py::dict out;
  // A caller therefore reads text and not Python values: the number 3 arrives as the text 3, and a
  // JSON string arrives with its quotes inside the text.
  for (const auto& [key, value] : info) out[to_py_str(key.view())] = to_py_str(core::to_json(value));
  return out;
}

// ---- environments -----------------------------------------------------------------

// An environment whose reset and step are Python callables. Every failure is an
// Environment error with the text of the step that failed.
class CallableEnvironment final : public rl::Environment {
 public:
  // Both sizes must be at least 1, which callable_environment checks before it builds this object.
  // The spaces are fixed here, so asking for them later needs neither a callback nor the
  // interpreter lock.
  CallableEnvironment(py::handle reset, py::handle step, std::uint64_t observation_n, std::uint64_t action_n)
      : reset_(reset),
        step_(step),
        observation_space_(rl::Space::discrete(observation_n)),
        action_space_(rl::Space::discrete(action_n)) {}

  std::expected<rl::ResetResult, rl::RlError> reset(std::optional<std::uint64_t> seed) override {
    // The engine may call this from a thread that gave up the interpreter lock, so it is taken
    // back here. The holder is declared outside the try block on purpose: the catch handler reads
    // the Python error and releases it, and both need the lock still held.
    auto gil = GilAcquire::try_acquire();
    // An empty result means the interpreter can no longer be entered. It is returned as an
    // ordinary error, so the engine can unwind without touching Python.
    if (!gil) return fail("reset() callback raised: the interpreter is shutting down");
    try {
      return run_reset(seed);
    } catch (py::error_already_set& error) {
      return fail("reset() callback raised: " + render_python_error(error.value()));
    }
  }

  std::expected<rl::StepResult, rl::RlError> step(const rl::SpaceValue& action) override {
    // Follows the same pattern as reset(): lock first, then the call, with the lock outliving both
    // the try block and its handler.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return fail("step() callback raised: the interpreter is shutting down");
    try {
      return run_step(action);
    } catch (py::error_already_set& error) {
      return fail("step() callback raised: " + render_python_error(error.value()));
    }
  }

  const rl::Space& observation_space() const override { return observation_space_; }
  const rl::Space& action_space() const override { return action_space_; }
  // The callbacks offer no picture, so EnvHandle.render() returns None for these environments.
  std::optional<std::string> render() const override { return std::nullopt; }

 private:
  static std::unexpected<rl::RlError> fail(std::string text) {
    return std::unexpected(rl::RlError::environment(std::move(text)));
  }

  std::expected<rl::ResetResult, rl::RlError> run_reset(std::optional<std::uint64_t> seed) {
    // The callback takes one argument, so a missing seed is passed as -1: reset(seed=7) calls it
    // with 7 and reset() with -1. A seed is unsigned, so -1 cannot collide with a real one.
    py::object seed_arg = seed ? py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(*seed)))
                               : py::reinterpret_steal<py::object>(checked(PyLong_FromLong(-1)));
    PyObject* raw = PyObject_CallOneArg(reset_.get(), seed_arg.ptr());
    // The null test must come before the reference is wrapped, while the error of the callback is
    // still pending for take_python_error.
    if (raw == nullptr) return fail("reset() callback raised: " + take_python_error());
    py::object result = py::reinterpret_steal<py::object>(raw);
    // A list of two items is refused here; a named tuple passes because it is a subclass of tuple.
    if (!PyTuple_Check(raw)) return fail("reset() must return (obs, info) tuple: " + not_instance_text(result, "tuple"));
    const Py_ssize_t size = PyTuple_GET_SIZE(raw);
    if (size != 2) return fail("reset() must return a 2-tuple (obs, info), got len=" + std::to_string(size));
    // The tuple only lends its items, so each gets a reference of its own that lasts through the
    // conversions below.
    py::object observation = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 0));
    py::object info = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 1));
    rl::ResetResult out;
    try {
      // The inner handler gives a bad observation its own message. Without it the outer handler in
      // reset() would report that the callback raised, although it returned normally.
      out.observation = extract_env_action(observation);
    } catch (py::error_already_set& error) {
      return fail("reset() observation conversion: " + render_python_error(error.value()));
    }
    // None stands for an empty info map. The observation has been converted by then, so a bad
    // observation is reported before a bad info.
    if (info.is_none()) return out;
    if (!PyDict_Check(info.ptr())) return fail("reset() info must be dict or None: " + not_instance_text(info, "dict"));
    // A key or value that cannot be read ends the walk with its own text.
    struct InfoFailure {
      // Holds the finished message. A C++ exception of its own type ends the walk from inside the
      // lambda and stays apart from the Python errors that the handlers around it catch.
      std::string text;
    };
    // A failure at any entry discards the entire reset result, including entries already stored,
    // because only the error text is returned.
    try {
      walk_dict(info.ptr(), [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) throw InfoFailure{"reset() info key: TypeError: " + not_instance_text(key, "str")};
        std::string key_text;
        try {
          // Copied into an owned string, as the key is needed again after str() of the value has
          // run arbitrary Python code.
          key_text = std::string(extract_str(key));
        } catch (py::error_already_set& error) {
          throw InfoFailure{"reset() info key: " + render_python_error(error.value())};
        }
        // Every value goes through str() first, whatever its type. The new object must stay alive
        // until the insert below, because value_text is only a view into it.
        py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
        if (!text) throw InfoFailure{"reset() info value: " + take_python_error()};
        std::string_view value_text;
        try {
          value_text = extract_str(text);
        } catch (py::error_already_set& error) {
          throw InfoFailure{"reset() info value: " + render_python_error(error.value())};
        }
        // Text that reads as JSON is kept as that value, anything else as a JSON string.
        auto parsed = core::read_json_value(value_text);
        // Judged by the text and not by the Python type: the int 3 and the str "3" are both stored
        // as the number 3. True turns into the text True, which is not JSON, and is stored as a
        // string.
        out.info.insert(key_text, parsed ? std::move(*parsed) : core::Value(value_text));
      });
    } catch (InfoFailure& failure) {
      return fail(std::move(failure.text));
    }
    return out;
  }

  std::expected<rl::StepResult, rl::RlError> run_step(const rl::SpaceValue& action) {
    // Declared outside the try block because the call below needs it. Only Discrete and Box
    // actions get through; other kinds fail here, before the callback is run.
    py::object action_arg;
    try {
      action_arg = space_value_to_py(action);
    } catch (py::error_already_set& error) {
      return fail("step() action conversion: " + render_python_error(error.value()));
    }
    PyObject* raw = PyObject_CallOneArg(step_.get(), action_arg.ptr());
    if (raw == nullptr) return fail("step() callback raised: " + take_python_error());
    py::object result = py::reinterpret_steal<py::object>(raw);
    if (!PyDict_Check(raw)) return fail("step() must return a dict: " + not_instance_text(result, "dict"));
    rl::StepResult out;
    // Null means either that the key is absent or that the lookup itself failed. Both are reported
    // as a missing key, so the possible pending error is cleared before returning.
    PyObject* observation = PyDict_GetItemWithError(raw, py::str("observation").ptr());
    if (observation == nullptr) {
      PyErr_Clear();
      return fail("step() dict missing 'observation'");
    }
    // The dict only lends the value. Converting it can run Python code such as __index__ or
    // __float__, which could remove the entry from the dict, so a reference is held across the
    // conversion.
    py::object held_observation = py::reinterpret_borrow<py::object>(observation);
    try {
      out.observation = extract_env_action(held_observation);
    } catch (py::error_already_set& error) {
      return fail("step() observation conversion: " + render_python_error(error.value()));
    }
    // The reward is looked up after the observation has been converted, so a dict lacking both
    // keys is reported for its observation.
    PyObject* reward = PyDict_GetItemWithError(raw, py::str("reward").ptr());
    if (reward == nullptr) {
      PyErr_Clear();
      return fail("step() dict missing 'reward'");
    }
    py::object held_reward = py::reinterpret_borrow<py::object>(reward);
    const double r = PyFloat_AsDouble(held_reward.ptr());
    // A reward of -1.0 is common and equals the error mark of PyFloat_AsDouble; the pending error
    // tells the two apart. Ints and other objects with __float__ are accepted.
    if (r == -1.0 && PyErr_Occurred()) return fail("step() reward must be float: " + take_python_error());
    out.reward = r;
    // Both flags may be left out and then count as false.
    out.terminated = flag(raw, "terminated");
    out.truncated = flag(raw, "truncated");
    return out;
  }

  // True only for a present bool True; no error otherwise.
  static bool flag(PyObject* dict, const char* key) {
    PyObject* value = PyDict_GetItemString(dict, key);
    // Compares identity with the single True object, so a truthy 1 counts as false. Code that
    // returns another library's boolean has to convert it with bool() first.
    return value == Py_True;
  }

  // The two callables are used only from run_reset and run_step, which run after the interpreter
  // lock has been taken.
  PyRef reset_;
  PyRef step_;
  // Set in the constructor and returned by reference afterwards, so those references are good for
  // as long as the environment lives.
  rl::Space observation_space_;
  rl::Space action_space_;
};

// What a Python EnvHandle owns: the shared engine handle with its lock, and the flag that decides
// how runs over it treat the interpreter lock.
struct EnvHandleObject {
  // Shared so that a call can hold its own copy. While a call waits or works without the
  // interpreter lock, the handle and its mutex stay alive through that copy.
  std::shared_ptr<rl::EnvHandle> handle;
  bool native = true;  // a built-in environment: runs over it need no interpreter lock
};

// The environment's lock. A thread that holds it already is refused; a busy lock is
// waited for without the interpreter lock.
rl::EnvHandle::Guard lock_env(rl::EnvHandle& handle) {
  // This test comes before the attempt to lock, as the thread may be inside a callback run under
  // this very lock. Such a call gets a RuntimeError.
  if (handle.held_by_current_thread()) throw_python(PyExc_RuntimeError, "EnvHandle is already in use by this thread");
  // The free case returns here without giving up the interpreter lock, so an uncontended step pays
  // nothing for the handover.
  if (auto guard = handle.try_lock()) return std::move(*guard);
  // The guard is obtained first and the interpreter lock retaken after it, as this object is
  // destroyed once the return value exists. The order cannot block both sides: a thread that holds
  // the interpreter lock and finds the environment busy comes through here and lets go of it.
  GilRelease released;
  return handle.lock();
}

// Runs `work` over a locked environment, without the interpreter lock when the
// environment is native (Python-defined ones take it back in their callbacks).
template <typename Work>
auto with_env(EnvHandleObject& env, Work&& work) {
  // The declaration order matters. The handle copy comes before the guard, so the guard is
  // released first and the lock it refers to still exists at that moment.
  std::shared_ptr<rl::EnvHandle> handle = env.handle;
  rl::EnvHandle::Guard guard = lock_env(*handle);
  if (env.native) {
    // Here `work` must touch no Python object; it receives converted arguments and returns an
    // engine result. The interpreter lock is back before the guard lets the environment go, and
    // before the caller unwraps the result.
    GilRelease released;
    return work(guard.environment());
  }
  // For an environment with Python callbacks the interpreter lock is kept, and the callbacks' own
  // acquire nests inside it.
  return work(guard.environment());
}

// One slot per exposed class. The matching function ending in _type fills it through
// get_or_create, and the argument checks read it with get(), so a class has to be created before a
// call can check for it. Registration creates them all.
ClassType env_handle_class{"EnvHandle"};
ClassType epsilon_schedule_class{"EpsilonSchedule"};
ClassType tabular_experience_class{"TabularExperience"};
ClassType q_learning_class{"QLearning"};
ClassType sarsa_class{"Sarsa"};
ClassType transition_class{"Transition"};
ClassType replay_buffer_class{"ReplayBuffer"};
ClassType episode_stats_class{"EpisodeStats"};
ClassType training_stats_class{"TrainingStats"};
ClassType policy_artifact_ref_class{"PolicyArtifactRef"};
ClassType lifecycle_class{"RlLifecycleProtocol"};

// One slot per module function, each passed to add_cached_function together with the function it
// belongs to.
PyObject* g_frozen_lake_fn = nullptr;
PyObject* g_cliff_walking_fn = nullptr;
PyObject* g_callable_environment_fn = nullptr;
PyObject* g_run_tabular_episode_fn = nullptr;
PyObject* g_train_tabular_fn = nullptr;

// The type check runs first so that a wrong object gets the named argument error and the cast
// below cannot fail on it. The reference points into the Python object, which the running call
// keeps alive.
EnvHandleObject& env_arg(std::string_view name, py::handle value) {
  argument(name, [&] { check_instance(value, env_handle_class.get(), "EnvHandle"); });
  return value.cast<EnvHandleObject&>();
}

// The caller must set `native` to match the environment: the built-in grids pass true and
// CallableEnvironment passes false. The flag decides whether with_env and the episode functions
// drop the interpreter lock around their work.
std::unique_ptr<EnvHandleObject> new_env(std::unique_ptr<rl::Environment> environment, bool native) {
  auto out = std::make_unique<EnvHandleObject>();
  out->handle = std::make_shared<rl::EnvHandle>(std::move(environment));
  out->native = native;
  return out;
}

// Builds the class inside get_or_create and hands out its type. Python cannot construct it;
// instances come from the three functions below, which go through new_env.
py::handle env_handle_type(py::module_ module) {
  return env_handle_class.get_or_create([&] {
    py::class_<EnvHandleObject> cls(module, "EnvHandle",
                                    "Handle around an implementation of the engine's environment interface.\n"
                                    "\n"
                                    "Made by frozen_lake(), cliff_walking() or callable_environment().");
    using Self = EnvHandleObject&;
    cls.def(
        "reset",
        [](Self self, py::handle seed) {
          const auto s = optional_u64_arg("seed", seed);
          // The inner lambda bounds the lock: its guard is gone before the result is unwrapped and
          // converted, so neither raising nor building Python objects happens while the
          // environment is locked. Unlike with_env, a single reset keeps the interpreter lock even
          // for a native environment.
          auto reset = [&] {
            std::shared_ptr<rl::EnvHandle> handle = self.handle;
            rl::EnvHandle::Guard guard = lock_env(*handle);
            return guard->reset(s);
          }();
          rl::ResetResult result = rl_unwrap(std::move(reset));
          return py::make_tuple(space_value_to_py(result.observation), info_to_py(result.info));
        },
        py::arg("seed") = py::none(),
        signature_doc("reset", "$self, seed=None", "Reset the environment. Returns `(observation, info_dict)`.")
            .c_str());
    cls.def(
        "step",
        [](Self self, py::handle action) {
          // Converted before the lock is taken. The conversion can run __index__ or __float__ of
          // the argument, and such code could use this same handle, which lock_env would refuse if
          // this thread already held it.
          const rl::SpaceValue a = extract_env_action(action);
          // Same shape as in reset: the lock covers the engine's step alone and ends before the
          // dict is built.
          auto stepped = [&] {
            std::shared_ptr<rl::EnvHandle> handle = self.handle;
            rl::EnvHandle::Guard guard = lock_env(*handle);
            return guard->step(a);
          }();
          rl::StepResult result = rl_unwrap(std::move(stepped));
          py::dict out;
          out["observation"] = space_value_to_py(result.observation);
          out["reward"] = py::float_(result.reward);
          out["terminated"] = py::bool_(result.terminated);
          out["truncated"] = py::bool_(result.truncated);
          out["info"] = info_to_py(result.info);
          return out;
        },
        py::arg("action"),
        signature_doc("step", "$self, action",
                      "Step the environment. Returns a dict with the keys observation, reward, terminated, "
                      "truncated and info.")
            .c_str());
    cls.def(
        "observation_space",
        [](Self self) {
          std::shared_ptr<rl::EnvHandle> handle = self.handle;
          rl::EnvHandle::Guard guard = lock_env(*handle);
          // The space comes back as a reference into the environment, so it is converted while the
          // guard is still held; the guard is released after the dict exists.
          return space_to_py(guard->observation_space());
        },
        signature_doc("observation_space", "$self", "The observation space as a dict.").c_str());
    cls.def(
        "action_space",
        [](Self self) {
          std::shared_ptr<rl::EnvHandle> handle = self.handle;
          rl::EnvHandle::Guard guard = lock_env(*handle);
          return space_to_py(guard->action_space());
        },
        signature_doc("action_space", "$self", "The action space as a dict.").c_str());
    cls.def(
        "render",
        [](Self self) -> py::object {
          std::shared_ptr<rl::EnvHandle> handle = self.handle;
          // The picture shows the current state, so it must not be drawn while another thread is
          // stepping the environment.
          rl::EnvHandle::Guard guard = lock_env(*handle);
          std::optional<std::string> text = guard->render();
          if (!text) return py::none();
          return to_py_str(*text);
        },
        signature_doc("render", "$self", "A text picture of the current state, or None.").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Each function wraps a new environment in its own handle, so two calls share neither state nor
// lock.
void add_environment_functions(py::module_ module) {
  add_cached_function(
      g_frozen_lake_fn, module, "frozen_lake",
      [](py::handle slippery) {
        const bool s = bool_arg("slippery", slippery);
        return new_env(std::make_unique<rl::env::FrozenLake>(rl::env::FrozenLake::default_4x4(s)), true);
      },
      py::arg("slippery") = false,
      signature_doc("frozen_lake", "slippery=False", "Built-in FrozenLake environment (4x4 default map).").c_str());
  add_cached_function(
      g_cliff_walking_fn, module, "cliff_walking",
      [] { return new_env(std::make_unique<rl::env::CliffWalking>(), true); },
      signature_doc("cliff_walking", "", "Built-in CliffWalking environment (4x12 grid, deterministic).").c_str());
  add_cached_function(
      g_callable_environment_fn, module, "callable_environment",
      [](py::handle reset, py::handle step, py::handle observation_space_n, py::handle action_space_n) {
        // Both sizes are converted before either is tested for zero. A wrong type in the second
        // one is therefore reported ahead of a zero in the first.
        const std::uint64_t obs_n = u64_arg("observation_space_n", observation_space_n);
        const std::uint64_t act_n = u64_arg("action_space_n", action_space_n);
        if (obs_n == 0) throw_python(PyExc_ValueError, "observation_space_n must be > 0 (discrete)");
        if (act_n == 0) throw_python(PyExc_ValueError, "action_space_n must be > 0 (discrete)");
        // Passing false keeps the interpreter lock during runs. Every step calls back into Python,
        // so releasing it around the run would gain little.
        return new_env(std::make_unique<CallableEnvironment>(reset, step, obs_n, act_n), false);
      },
      py::arg("reset"), py::arg("step"), py::arg("observation_space_n"), py::arg("action_space_n"),
      signature_doc("callable_environment", "reset, step, observation_space_n, action_space_n",
                    "Construct an environment handle from Python callbacks.")
          .c_str());
}

// ---- schedules, experiences and agents --------------------------------------------

struct EpsilonScheduleObject {
  // Holds the settings as well as the position in the decay, so copying it copies the current step
  // too.
  rl::EpsilonSchedule schedule;
  // Guards the schedule against overlapping use: reading takes it shared, and stepping or
  // resetting takes it exclusively.
  BorrowFlag borrow;
};

// Has no borrow flag, unlike its neighbours: after the constructor nothing writes to it, since the
// class offers read-only properties.
struct TabularExperienceObject {
  rl::TabularExperience experience;
};

// One Python object layout for both agents, so that define_agent and with_agent can treat them
// alike through the members agent and borrow.
template <typename Agent>
struct AgentObject {
  // Takes the schedule by value. From then on the agent works on its own copy, and the Python
  // EpsilonSchedule it came from no longer affects it.
  AgentObject(double alpha, double gamma, rl::EpsilonSchedule schedule, std::optional<std::uint64_t> seed)
      : agent(alpha, gamma, schedule, seed) {}
  Agent agent;
  BorrowFlag borrow;
};
using QLearningObject = AgentObject<rl::QLearning>;
using SarsaObject = AgentObject<rl::Sarsa>;

py::handle epsilon_schedule_type(py::module_ module) {
  return epsilon_schedule_class.get_or_create([&] {
    py::class_<EpsilonScheduleObject> cls(
        module, "EpsilonSchedule",
        signature_doc("EpsilonSchedule", "start, end, decay_steps",
                      "Linearly decaying epsilon schedule for epsilon-greedy exploration.\n"
                      "\n"
                      "start: Initial epsilon (0.0 to 1.0). end: Final epsilon. decay_steps: Steps over which "
                      "epsilon moves from start to end.")
            .c_str());
    using Self = EpsilonScheduleObject&;
    cls.def(py::init([](py::handle start, py::handle end, py::handle decay_steps) {
              // The object is filled before it is handed to Python, so a bad argument raises while
              // nothing is visible yet. The arguments are read in order, and the first bad one is
              // reported.
              auto out = std::make_unique<EpsilonScheduleObject>();
              out->schedule.start = float_arg("start", start);
              out->schedule.end = float_arg("end", end);
              out->schedule.decay_steps = u64_arg("decay_steps", decay_steps);
              return out;
            }),
            py::arg("start"), py::arg("end"), py::arg("decay_steps"),
            signature_doc("__init__", "self, start, end, decay_steps").c_str());
    cls.def(
        "current",
        [](Self self) {
          SharedBorrow b(self.borrow);
          return self.schedule.value();
        },
        signature_doc("current", "$self", "Epsilon at the current step.").c_str());
    cls.def(
        "get_and_step",
        [](Self self) {
          // Reading and advancing happen under one exclusive borrow, so the value returned belongs
          // to the step that is left behind.
          ExclusiveBorrow b(self.borrow);
          return self.schedule.value_and_advance();
        },
        signature_doc("get_and_step", "$self", "Epsilon at the current step, then advance one step.").c_str());
    cls.def(
        "reset",
        [](Self self) {
          ExclusiveBorrow b(self.borrow);
          self.schedule.reset();
        },
        signature_doc("reset", "$self", "Go back to step 0.").c_str());
    cls.def(
        "__repr__",
        [](Self self) {
          SharedBorrow b(self.borrow);
          // Four decimals are always shown: an epsilon of 0.1 prints as 0.1000.
          return "EpsilonSchedule(current=" + fixed(self.schedule.value(), 4) + ")";
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle tabular_experience_type(py::module_ module) {
  return tabular_experience_class.get_or_create([&] {
    py::class_<TabularExperienceObject> cls(
        module, "TabularExperience",
        signature_doc("TabularExperience", "state, action, reward, next_state, done, num_actions, next_action=None",
                      "A single (state, action, reward, next_state, done) tuple for tabular agents.")
            .c_str());
    using Self = TabularExperienceObject&;
    cls.def(py::init([](py::handle state, py::handle action, py::handle reward, py::handle next_state,
                        py::handle done, py::handle num_actions, py::handle next_action) {
              auto out = std::make_unique<TabularExperienceObject>();
              rl::TabularExperience& e = out->experience;
              e.state = u64_arg("state", state);
              e.action = u64_arg("action", action);
              e.reward = float_arg("reward", reward);
              e.next_state = u64_arg("next_state", next_state);
              e.done = bool_arg("done", done);
              e.num_actions = u64_arg("num_actions", num_actions);
              // None leaves next_action empty, which differs from 0, the first action.
              e.next_action = optional_u64_arg("next_action", next_action);
              return out;
            }),
            py::arg("state"), py::arg("action"), py::arg("reward"), py::arg("next_state"), py::arg("done"),
            py::arg("num_actions"), py::arg("next_action") = py::none(),
            signature_doc("__init__", "self, state, action, reward, next_state, done, num_actions, next_action=None")
                .c_str());
    cls.def_property_readonly("state", [](Self self) { return self.experience.state; }, "The state.");
    cls.def_property_readonly("action", [](Self self) { return self.experience.action; }, "The action taken.");
    cls.def_property_readonly("reward", [](Self self) { return self.experience.reward; }, "The reward received.");
    cls.def_property_readonly("next_state", [](Self self) { return self.experience.next_state; },
                              "The state after the step.");
    cls.def_property_readonly("done", [](Self self) { return self.experience.done; }, "Whether the episode ended.");
    cls.def_property_readonly("num_actions", [](Self self) { return self.experience.num_actions; },
                              "The number of actions.");
    cls.def_property_readonly(
        "next_action", [](Self self) -> py::object {
          if (!self.experience.next_action) return py::none();
          return py::int_(*self.experience.next_action);
        },
        "The action chosen in the next state (SARSA), or None.");
    cls.def(
        "__repr__",
        [](Self self) {
          const rl::TabularExperience& e = self.experience;
          // Booleans are printed as true and false in lower case, not in Python's spelling.
          // num_actions and next_action are left out of the text.
          return "TabularExperience(state=" + std::to_string(e.state) + ", action=" + std::to_string(e.action) +
                 ", reward=" + core::display_float(e.reward) + ", next_state=" + std::to_string(e.next_state) +
                 ", done=" + (e.done ? "true" : "false") + ")";
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Adds the constructor and methods shared by both agents. Object must supply agent, borrow and a
// constructor taking alpha, gamma, schedule and seed. `name` must outlive the class, because
// __repr__ captures the bare pointer; the callers pass string literals.
template <typename Object>
void define_agent(py::class_<Object>& cls, const char* name) {
  using Self = Object&;
  cls.def(py::init([](py::handle alpha, py::handle gamma, py::handle epsilon, py::handle seed) {
            const double a = float_arg("alpha", alpha);
            const double g = float_arg("gamma", gamma);
            argument("epsilon", [&] { check_instance(epsilon, epsilon_schedule_class.get(), "EpsilonSchedule"); });
            EpsilonScheduleObject& schedule = epsilon.cast<EpsilonScheduleObject&>();
            // The schedule is copied under a shared borrow that ends with the block, before the
            // seed is read. The agent starts at the step the schedule has reached: if
            // get_and_step() was called three times, the copy begins at step 3, and a later
            // reset() of the original does not touch it.
            rl::EpsilonSchedule copy;
            {
              SharedBorrow b(schedule.borrow);
              copy = schedule.schedule;
            }
            const auto s = optional_u64_arg("seed", seed);
            return std::make_unique<Object>(a, g, copy, s);
          }),
          py::arg("alpha"), py::arg("gamma"), py::arg("epsilon"), py::arg("seed") = py::none(),
          signature_doc("__init__", "self, alpha, gamma, epsilon, seed=None").c_str());
  cls.def(
      "act",
      [](Self self, py::handle state, py::handle num_actions) {
        const std::uint64_t s = u64_arg("state", state);
        const std::uint64_t n = u64_arg("num_actions", num_actions);
        // Choosing with exploration counts as a change to the agent, so it is borrowed
        // exclusively. q_value and best_action only read and share the borrow. The arguments are
        // converted beforehand, so a bad one is reported without borrowing the agent.
        ExclusiveBorrow b(self.borrow);
        return rl_unwrap(self.agent.act(s, n));
      },
      py::arg("state"), py::arg("num_actions"),
      signature_doc("act", "$self, state, num_actions",
                    "Select an action for the given state using epsilon-greedy policy.")
          .c_str());
  cls.def(
      "q_value",
      [](Self self, py::handle state, py::handle action) {
        const std::uint64_t s = u64_arg("state", state);
        const std::uint64_t a = u64_arg("action", action);
        SharedBorrow b(self.borrow);
        return self.agent.q_value(s, a);
      },
      py::arg("state"), py::arg("action"),
      signature_doc("q_value", "$self, state, action", "Return the stored Q-value for (state, action), defaulting to 0.0.")
          .c_str());
  cls.def(
      "best_action",
      [](Self self, py::handle state, py::handle num_actions) {
        const std::uint64_t s = u64_arg("state", state);
        const std::uint64_t n = u64_arg("num_actions", num_actions);
        SharedBorrow b(self.borrow);
        return self.agent.best_action(s, n);
      },
      py::arg("state"), py::arg("num_actions"),
      signature_doc("best_action", "$self, state, num_actions", "Return the greedy best action for a state.").c_str());
  cls.def(
      "update",
      [](Self self, py::handle experience) {
        argument("experience",
                 [&] { check_instance(experience, tabular_experience_class.get(), "TabularExperience"); });
        // The experience is copied out before the agent is borrowed, so the update works on a
        // plain value and no longer depends on the Python object.
        const rl::TabularExperience e = experience.cast<TabularExperienceObject&>().experience;
        ExclusiveBorrow b(self.borrow);
        self.agent.update(e);
      },
      py::arg("experience"),
      signature_doc("update", "$self, experience", "Update the Q-table with an experience tuple.").c_str());
  cls.def(
      "q_table",
      [](Self self) {
        SharedBorrow b(self.borrow);
        // A snapshot: later updates do not show up in it, and editing it does not change the
        // agent. A stored value of 0.5 for state 3 and action 1 appears as {(3, 1): 0.5}; pairs
        // without an entry are missing.
        py::dict out;
        for (const auto& [key, value] : self.agent.table()) {
          out[py::make_tuple(key.state, key.action)] = py::float_(value);
        }
        return out;
      },
      signature_doc("q_table", "$self", "Dump the full Q-table as `{(state, action): value}` dict of tuples.").c_str());
  cls.def(
      "__repr__",
      [name](Self self) {
        SharedBorrow b(self.borrow);
        return std::string(name) + "(entries=" + std::to_string(self.agent.entries()) + ")";
      },
      signature_doc("__repr__", "$self").c_str());
}

// Creates a distinct Python class around the shared method set. with_agent tells the two agents
// apart by their C++ wrapper types, so each needs its own.
py::handle q_learning_type(py::module_ module) {
  return q_learning_class.get_or_create([&] {
    py::class_<QLearningObject> cls(
        module, "QLearning",
        signature_doc("QLearning", "alpha, gamma, epsilon, seed=None",
                      "Tabular Q-Learning agent with epsilon-greedy exploration.\n"
                      "\n"
                      "alpha: learning rate in (0, 1]. gamma: discount factor in [0, 1]. epsilon: an "
                      "EpsilonSchedule, copied. seed: optional seed of the agent's generator.")
            .c_str());
    define_agent(cls, "QLearning");
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle sarsa_type(py::module_ module) {
  return sarsa_class.get_or_create([&] {
    py::class_<SarsaObject> cls(module, "Sarsa",
                                signature_doc("Sarsa", "alpha, gamma, epsilon, seed=None",
                                              "Tabular SARSA agent with epsilon-greedy exploration.\n"
                                              "\n"
                                              "alpha: learning rate in (0, 1]. gamma: discount factor in [0, 1]. "
                                              "epsilon: an EpsilonSchedule, copied. seed: optional seed of the "
                                              "agent's generator.")
                                    .c_str());
    define_agent(cls, "Sarsa");
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// ---- episodes and statistics ------------------------------------------------------

struct EpisodeStatsObject {
  // A copy made when the wrapper is built, so an episode taken from a TrainingStats stays valid
  // after that object is gone.
  rl::EpisodeStats stats;
};
struct TrainingStatsObject {
  rl::TrainingStats stats;
};

// A total of 1.0 after 6 steps with a final state reached prints as
// EpisodeStats(total_reward=1.000, steps=6, terminated=true).
std::string episode_repr(const rl::EpisodeStats& s) {
  return "EpisodeStats(total_reward=" + fixed(s.total_reward, 3) + ", steps=" + std::to_string(s.steps) +
         ", terminated=" + (s.terminated ? "true" : "false") + ")";
}

py::handle episode_stats_type(py::module_ module) {
  return episode_stats_class.get_or_create([&] {
    py::class_<EpisodeStatsObject> cls(module, "EpisodeStats", "Statistics from a single training episode.");
    using Self = EpisodeStatsObject&;
    cls.def_property_readonly("total_reward", [](Self self) { return self.stats.total_reward; },
                              "Sum of the episode's rewards.");
    cls.def_property_readonly("steps", [](Self self) { return self.stats.steps; }, "Environment steps taken.");
    cls.def_property_readonly("terminated", [](Self self) { return self.stats.terminated; },
                              "Whether the last step terminated the episode (False when truncated).");
    cls.def("__repr__", [](Self self) { return episode_repr(self.stats); }, signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle training_stats_type(py::module_ module) {
  return training_stats_class.get_or_create([&] {
    py::class_<TrainingStatsObject> cls(module, "TrainingStats",
                                        "Statistics from a full training run — one `EpisodeStats` per episode.");
    using Self = TrainingStatsObject&;
    cls.def_property_readonly(
        "episodes",
        [](Self self) {
          // Each access builds a new list with new wrappers, so the cost grows with the number of
          // episodes. Fetch it once before looping, and do not expect changes to the list to be
          // kept.
          py::list out;
          for (const rl::EpisodeStats& e : self.stats.episodes) {
            // Casting a unique_ptr hands the new object over to Python, which then owns and frees
            // it.
            out.append(py::cast(std::make_unique<EpisodeStatsObject>(EpisodeStatsObject{e})));
          }
          return out;
        },
        "Per-episode statistics as a list of `EpisodeStats`.");
    // Also a new list on each access, in the order of the episodes, so index i matches index i of
    // episode_lengths and episodes.
    cls.def_property_readonly(
        "episode_rewards", [](Self self) { return float_list(self.stats.episode_rewards()); },
        "Total-reward list (shortcut for metrics plotting).");
    cls.def_property_readonly(
        "episode_lengths",
        [](Self self) {
          // Created at full size and filled slot by slot, like float_list, but with ints.
          py::list out(self.stats.episodes.size());
          for (std::size_t i = 0; i < self.stats.episodes.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromUnsignedLongLong(self.stats.episodes[i].steps)));
          }
          return out;
        },
        "Per-episode length list.");
    cls.def("mean_reward", [](Self self) { return self.stats.mean_reward(); },
            signature_doc("mean_reward", "$self", "Mean total reward per episode (0.0 without episodes).").c_str());
    cls.def("mean_length", [](Self self) { return self.stats.mean_length(); },
            signature_doc("mean_length", "$self", "Mean episode length (0.0 without episodes).").c_str());
    cls.def("success_rate", [](Self self) { return self.stats.success_rate(); },
            signature_doc("success_rate", "$self",
                          "Share of episodes that terminated with a positive total reward (0.0 without episodes).")
                .c_str());
    cls.def("__len__", [](Self self) { return self.stats.episodes.size(); }, signature_doc("__len__", "$self").c_str());
    cls.def(
        "__repr__",
        [](Self self) {
          // A success rate of two thirds prints as 0.667, and a run without episodes shows 0.000
          // for both figures.
          return "TrainingStats(episodes=" + std::to_string(self.stats.episodes.size()) +
                 ", mean_reward=" + fixed(self.stats.mean_reward(), 3) +
                 ", success_rate=" + fixed(self.stats.success_rate(), 3) + ")";
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Runs `work` with the agent taken for writing, as a QLearning or else a Sarsa.
template <typename Work>
auto with_agent(py::handle agent, Work&& work) {
  // Written once for both wrapper types. The result type is whatever `work` returns, wrapped in an
  // optional; an empty optional means the borrow was not granted and `work` has not run.
  auto take = [&](auto* object) -> std::optional<decltype(work(object->agent))> {
    if (!object->borrow.try_exclusive()) return std::nullopt;
    // A small scope guard, so the borrow is given back even when `work` throws. It is destroyed
    // after the result has been built, and by then `work` has taken the interpreter lock back, so
    // the flag is changed with that lock held.
    struct Release {
      BorrowFlag& flag;
      ~Release() { flag.release_exclusive(); }
    } release{object->borrow};
    return work(object->agent);
  };
  // The two wrappers are unrelated classes, so the order of the tests does not matter. Each passes
  // its engine agent on, and `work` sees both through the common rl::TabularAgent interface.
  if (py::isinstance<QLearningObject>(agent)) {
    if (auto done = take(&agent.cast<QLearningObject&>())) return std::move(*done);
  }
  if (py::isinstance<SarsaObject>(agent)) {
    if (auto done = take(&agent.cast<SarsaObject&>())) return std::move(*done);
  }
  throw_python(PyExc_ValueError, "agent must be a QLearning or Sarsa instance");
}

void add_episode_functions(py::module_ module) {
  add_cached_function(
      g_run_tabular_episode_fn, module, "run_tabular_episode",
      [](py::handle env, py::handle agent, py::handle seed) {
        EnvHandleObject& e = env_arg("env", env);
        const auto s = optional_u64_arg("seed", seed);
        // Keeps the handle alive for the whole run, part of which may happen without the
        // interpreter lock.
        std::shared_ptr<rl::EnvHandle> handle = e.handle;
        // The environment is locked before the agent is borrowed. Waiting for a busy environment
        // can take long, and in this order the agent stays usable for other threads in the
        // meantime. train_tabular keeps the same order.
        rl::EnvHandle::Guard guard = lock_env(*handle);
        auto result = with_agent(agent, [&](rl::TabularAgent& a) {
          // An optional makes the release conditional: it is filled for a native environment and
          // stays empty for a Python one. It ends when the lambda returns, after the engine result
          // exists and before with_agent gives the borrow back.
          std::optional<GilRelease> released;
          if (e.native) released.emplace();
          return rl::TabularTrainer::run_episode(guard.environment(), a, s);
        });
        // Errors of the run are raised only here, with the interpreter lock held and the agent's
        // borrow already returned.
        return std::make_unique<EpisodeStatsObject>(EpisodeStatsObject{rl_unwrap(std::move(result))});
      },
      py::arg("env"), py::arg("agent"), py::arg("seed") = py::none(),
      signature_doc("run_tabular_episode", "env, agent, seed=None",
                    "Run a single episode of a tabular agent against an environment.\n"
                    "\n"
                    "Returns an `EpisodeStats` with the episode's total reward, step count and termination status.")
          .c_str());
  add_cached_function(
      g_train_tabular_fn, module, "train_tabular",
      [](py::handle env, py::handle agent, py::handle num_episodes, py::handle seed) {
        EnvHandleObject& e = env_arg("env", env);
        // All arguments are converted before any lock is taken, so a bad count or seed fails
        // without waiting for a busy environment.
        const std::uint64_t episodes = u64_arg("num_episodes", num_episodes);
        const auto s = optional_u64_arg("seed", seed);
        std::shared_ptr<rl::EnvHandle> handle = e.handle;
        rl::EnvHandle::Guard guard = lock_env(*handle);
        // The environment lock and the agent's borrow cover all episodes together. Until training
        // ends, other threads wait for this environment, and other uses of this agent meet its
        // exclusive borrow.
        auto result = with_agent(agent, [&](rl::TabularAgent& a) {
          std::optional<GilRelease> released;
          if (e.native) released.emplace();
          return rl::TabularTrainer::train(guard.environment(), a, episodes, s);
        });
        return std::make_unique<TrainingStatsObject>(TrainingStatsObject{rl_unwrap(std::move(result))});
      },
      py::arg("env"), py::arg("agent"), py::arg("num_episodes"), py::arg("seed") = py::none(),
      signature_doc("train_tabular", "env, agent, num_episodes, seed=None",
                    "Train a tabular agent for `num_episodes` and return aggregate stats.")
          .c_str());
}

// ---- transitions and the replay buffer --------------------------------------------

struct TransitionObject {
  rl::Transition transition;
};

struct ReplayBufferObject {
  // Takes a finished buffer because rl::ReplayBuffer::create can fail; the error is raised before
  // this object exists.
  explicit ReplayBufferObject(rl::ReplayBuffer b) : buffer(std::move(b)) {}
  rl::ReplayBuffer buffer;
  BorrowFlag borrow;
};

py::handle transition_type(py::module_ module) {
  return transition_class.get_or_create([&] {
    py::class_<TransitionObject> cls(module, "Transition",
                                     signature_doc("Transition", "state, action, reward, next_state, done",
                                                   "A single transition stored in a replay buffer.")
                                         .c_str());
    using Self = TransitionObject&;
    cls.def(py::init([](py::handle state, py::handle action, py::handle reward, py::handle next_state,
                        py::handle done) {
              auto out = std::make_unique<TransitionObject>();
              rl::Transition& t = out->transition;
              // Reward and done are converted before the three space values, which differs from
              // the parameter order. With both a bad state and a bad reward, the reward is
              // reported.
              t.reward = float_arg("reward", reward);
              t.done = bool_arg("done", done);
              // Each of the three may be an int or a sequence of numbers, independently: state
              // [0.1, 0.2] with action 1 is accepted. Whether they fit a given environment is not
              // checked here.
              t.state = extract_env_action(state);
              t.action = extract_env_action(action);
              t.next_state = extract_env_action(next_state);
              return out;
            }),
            py::arg("state"), py::arg("action"), py::arg("reward"), py::arg("next_state"), py::arg("done"),
            signature_doc("__init__", "self, state, action, reward, next_state, done").c_str());
    // For a Box this builds a new list at each read, so writing into the returned list leaves the
    // transition as it was.
    cls.def_property_readonly("state", [](Self self) { return space_value_to_py(self.transition.state); },
                              "The state (int, or list of floats).");
    cls.def_property_readonly("action", [](Self self) { return space_value_to_py(self.transition.action); },
                              "The action (int, or list of floats).");
    cls.def_property_readonly("reward", [](Self self) { return self.transition.reward; }, "The reward.");
    cls.def_property_readonly("next_state", [](Self self) { return space_value_to_py(self.transition.next_state); },
                              "The next state (int, or list of floats).");
    cls.def_property_readonly("done", [](Self self) { return self.transition.done; }, "Whether the episode ended.");
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle replay_buffer_type(py::module_ module) {
  return replay_buffer_class.get_or_create([&] {
    py::class_<ReplayBufferObject> cls(module, "ReplayBuffer",
                                       signature_doc("ReplayBuffer", "capacity, seed=None",
                                                     "Fixed-capacity uniform-sample replay buffer.")
                                           .c_str());
    using Self = ReplayBufferObject&;
    cls.def(py::init([](py::handle capacity, py::handle seed) {
              const std::uint64_t c = u64_arg("capacity", capacity);
              const auto s = optional_u64_arg("seed", seed);
              return std::make_unique<ReplayBufferObject>(rl_unwrap(rl::ReplayBuffer::create(c, s)));
            }),
            py::arg("capacity"), py::arg("seed") = py::none(),
            signature_doc("__init__", "self, capacity, seed=None").c_str());
    cls.def(
        "push",
        [](Self self, py::handle transition) {
          argument("transition", [&] { check_instance(transition, transition_class.get(), "Transition"); });
          // The buffer gets a copy of its own, taken before the borrow and then moved in. The same
          // Transition object can be pushed twice and is stored as two separate entries.
          rl::Transition copy = transition.cast<TransitionObject&>().transition;
          ExclusiveBorrow b(self.borrow);
          self.buffer.push(std::move(copy));
        },
        py::arg("transition"),
        signature_doc("push", "$self, transition", "Append a transition, dropping the oldest when full.").c_str());
    cls.def(
        "sample",
        [](Self self, py::handle batch_size) {
          const std::uint64_t k = u64_arg("batch_size", batch_size);
          // Sampling is treated as a write although it adds and removes nothing, so two samples
          // cannot overlap on one buffer.
          ExclusiveBorrow b(self.borrow);
          py::list out;
          // The callback runs once per transition handed over and wraps a copy, so the result
          // stays valid after later pushes or a clear(). It creates Python objects, which is why
          // the interpreter lock is kept throughout. If the engine reports an error, the exception
          // discards the list.
          rl_unwrap(self.buffer.sample_each(k, [&](const rl::Transition& t) {
            out.append(py::cast(std::make_unique<TransitionObject>(TransitionObject{t})));
          }));
          return out;
        },
        py::arg("batch_size"),
        signature_doc("sample", "$self, batch_size", "Sample `batch_size` transitions uniformly at random.").c_str());
    cls.def(
        "clear",
        [](Self self) {
          ExclusiveBorrow b(self.borrow);
          self.buffer.clear();
        },
        signature_doc("clear", "$self", "Drop every stored transition.").c_str());
    // The reads of the buffer's size, each under a shared borrow.
    auto reader = [](auto read) {
      // The inner lambda names its parameter type, which pybind11 needs to deduce the signature; a
      // generic lambda could not be bound directly. `read` is captured by value because this
      // factory returns before the method is ever called.
      return [read](Self self) {
        SharedBorrow b(self.borrow);
        return read(self.buffer);
      };
    };
    cls.def("is_empty", reader([](const rl::ReplayBuffer& b) { return b.is_empty(); }),
            signature_doc("is_empty", "$self", "Whether no transition is stored.").c_str());
    cls.def("is_full", reader([](const rl::ReplayBuffer& b) { return b.is_full(); }),
            signature_doc("is_full", "$self", "Whether the buffer holds its capacity.").c_str());
    cls.def("capacity", reader([](const rl::ReplayBuffer& b) { return b.capacity(); }),
            signature_doc("capacity", "$self", "The capacity.").c_str());
    cls.def("__len__", reader([](const rl::ReplayBuffer& b) { return b.len(); }),
            signature_doc("__len__", "$self").c_str());
    cls.def(
        "__repr__",
        [](Self self) {
          SharedBorrow b(self.borrow);
          // Both numbers are read under one borrow and therefore belong to the same moment.
          return "ReplayBuffer(len=" + std::to_string(self.buffer.len()) +
                 ", capacity=" + std::to_string(self.buffer.capacity()) + ")";
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// ---- policy artifacts and the bandit lifecycle ------------------------------------

struct PolicyArtifactRefObject {
  rl::PolicyArtifactRef ref;
};

py::handle policy_artifact_ref_type(py::module_ module) {
  return policy_artifact_ref_class.get_or_create([&] {
    py::class_<PolicyArtifactRefObject> cls(
        module, "PolicyArtifactRef",
        "Cross-SDK reference to a persisted RL policy artifact.\n"
        "\n"
        "Produced by RlLifecycleProtocol.train() and save(), consumed by load(); to_canonical_json() returns the "
        "byte-stable canonical form that the SHA-256 fingerprint covers.");
    using Self = PolicyArtifactRefObject&;
    cls.def_property_readonly("path", [](Self self) { return to_py_str(self.ref.path_text()); },
                              "Filesystem path of the persisted artifact.");
    cls.def_property_readonly("sha", [](Self self) { return to_py_str(self.ref.sha); },
                              "Lowercase hex SHA-256 fingerprint over the canonical encoding.");
    cls.def_property_readonly("algorithm", [](Self self) { return to_py_str(self.ref.algorithm); },
                              "Canonical algorithm name.");
    cls.def_property_readonly("policy_class", [](Self self) { return to_py_str(self.ref.policy_class); },
                              "Fully-qualified policy class identifier.");
    cls.def_property_readonly("version", [](Self self) { return to_py_str(self.ref.version); },
                              "Schema version of the artifact format.");
    cls.def_property_readonly("framework", [](Self self) { return to_py_str(self.ref.framework); },
                              "Producing-framework label.");
    cls.def_property_readonly(
        "tenant_id", [](Self self) -> py::object {
          // None means that no tenant was set and is kept apart from a tenant with a given text.
          if (!self.ref.tenant_id) return py::none();
          return to_py_str(*self.ref.tenant_id);
        },
        "Optional tenant scope.");
    cls.def("to_canonical_json", [](Self self) { return to_py_str(self.ref.to_canonical_json()); },
            signature_doc("to_canonical_json", "$self", "Byte-stable canonical JSON encoding (cross-SDK fixture format).")
                .c_str());
    // Returns None when the check passes and raises otherwise, so a caller must not test the
    // return value.
    cls.def("verify", [](Self self) { rl_unwrap(self.ref.verify()); },
            signature_doc("verify", "$self", "Re-verify the SHA against the current field values.").c_str());
    cls.def(
        "__repr__",
        [](Self self) {
          // The two quoted fields go through quoted_text, while the fingerprint is cut to its
          // first 8 characters and followed by an ellipsis. substr from position 0 accepts a
          // shorter text and then shows all of it.
          return "PolicyArtifactRef(algorithm=" + quoted_text(self.ref.algorithm) +
                 ", framework=" + quoted_text(self.ref.framework) + ", sha=" + self.ref.sha.substr(0, 8) +
                 "\u2026)";
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Combines two protections: the owner check keeps other threads out, and the borrow flag catches
// nested calls on the owning thread.
struct LifecycleObject {
  explicit LifecycleObject(std::optional<std::string> tenant) : lifecycle(std::move(tenant)) {}
  rl::NativeRlLifecycle lifecycle;
  BorrowFlag borrow;
  // Made together with the object, so the thread that runs the Python constructor becomes the
  // owner.
  ThreadOwner owner;
};

// Before anything else: the object serves only the thread that made it.
LifecycleObject& owned(LifecycleObject& self) {
  // Each property and method starts with this check, even the two that return constants. It
  // precedes the borrow, so a foreign thread sees this message and not a complaint about
  // overlapping use.
  if (!self.owner.is_current()) {
    throw_python(PyExc_RuntimeError, "RlLifecycleProtocol is bound to the thread that created it");
  }
  return self;
}

// float (finite: a number, else null), then str, then bool; anything else ValueError.
core::ValueMap hyperparameters_arg(py::handle value) {
  core::ValueMap out;
  // None and an empty dict give the same empty map.
  if (value.is_none()) return out;
  py::dict dict = argument("hyperparameters", [&] { return extract_dict(value); });
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* item) {
    const std::string_view k = argument("hyperparameters", [&] { return extract_str(key); });
    // Numbers are tried first and ints become floats: {"epsilon": 1} is stored as 1.0. A str is
    // not parsed, so "0.1" fails here and is stored as text below.
    const double f = PyFloat_AsDouble(item);
    if (!(f == -1.0 && PyErr_Occurred())) {
      // NaN and the infinities have no JSON form, so null is stored in their place instead of
      // refusing the call.
      out.insert(k, std::isfinite(f) ? core::Value(f) : core::Value());
      return;
    }
    // The failed attempt left an error pending, and it must go before other Python calls are made.
    // An int too large for a double also lands here, matches neither type below and ends in the
    // ValueError.
    PyErr_Clear();
    if (PyUnicode_Check(item)) {
      out.insert(k, core::Value(extract_str(item)));
      return;
    }
    if (PyBool_Check(item)) {
      out.insert(k, core::Value(item == Py_True));
      return;
    }
    throw_python(PyExc_ValueError, "hyperparameter " + quoted_text(k) + " must be float, str, or bool");
  });
  return out;
}

// Moves the engine's reference into a wrapper owned by Python. train and save both return through
// here; since Python cannot construct the class, this is how instances come about.
py::object new_ref(rl::PolicyArtifactRef ref) {
  return py::cast(std::make_unique<PolicyArtifactRefObject>(PolicyArtifactRefObject{std::move(ref)}));
}

py::handle lifecycle_type(py::module_ module) {
  return lifecycle_class.get_or_create([&] {
    py::class_<LifecycleObject> cls(
        module, "RlLifecycleProtocol",
        signature_doc("RlLifecycleProtocol", "tenant_id=None",
                      "Train, evaluate, save and load an epsilon-greedy multi-armed bandit policy.\n"
                      "\n"
                      "The object is bound to the thread that created it.")
            .c_str());
    using Self = LifecycleObject&;
    cls.def(py::init([](py::handle tenant_id) {
              std::optional<std::string> tenant;
              // The text is copied into an owned string, because the lifecycle keeps it after the
              // Python argument is gone.
              if (!tenant_id.is_none()) tenant = std::string(argument("tenant_id", [&] { return extract_str(tenant_id); }));
              return std::make_unique<LifecycleObject>(std::move(tenant));
            }),
            py::arg("tenant_id") = py::none(), signature_doc("__init__", "self, tenant_id=None").c_str());
    cls.def_property_readonly(
        "algorithm",
        [](Self self) {
          owned(self);
          return to_py_str(rl::kBanditAlgorithm);
        },
        "Canonical algorithm name this adapter implements.");
    cls.def_property_readonly(
        "framework",
        [](Self self) {
          owned(self);
          return to_py_str(rl::kNativeFramework);
        },
        "Producing-framework label for this adapter.");
    cls.def(
        "train",
        [](Self self, py::handle env, py::handle artifact_root, py::handle total_timesteps, py::handle seed,
           py::handle hyperparameters) {
          owned(self);
          // Held until the method returns. Since owned() admits one thread, a conflict can come
          // only from Python code run during the call, for example an environment callback that
          // uses this same object.
          ExclusiveBorrow b(self.borrow);
          EnvHandleObject& e = env_arg("env", env);
          rl::TrainingConfig config;
          const std::filesystem::path root = path_arg("artifact_root", artifact_root);
          config.total_timesteps = u64_arg("total_timesteps", total_timesteps);
          // Leaving the seed out gives 42, while passing None explicitly gives a run without a
          // seed; the two calls are not the same.
          config.seed = optional_u64_arg("seed", seed);
          config.hyperparameters = hyperparameters_arg(hyperparameters);
          // All Python arguments have become native values by now. The lambda captures only those,
          // since with_env may run it without the interpreter lock.
          auto result = with_env(e, [&](rl::Environment& environment) {
            return self.lifecycle.train(environment, root, config);
          });
          // Unwrapped after with_env has returned, so the environment is unlocked again before an
          // error is raised or the reference is built.
          return new_ref(rl_unwrap(std::move(result)));
        },
        py::arg("env"), py::arg("artifact_root"), py::arg("total_timesteps"), py::arg("seed") = 42,
        py::arg("hyperparameters") = py::none(),
        signature_doc("train", "$self, env, artifact_root, total_timesteps, seed=42, hyperparameters=None",
                      "Train the bandit against `env` for `total_timesteps` steps and persist the result under "
                      "`artifact_root`. Returns a PolicyArtifactRef. The hyperparameter dict accepts an "
                      "\"epsilon\" float override (default 0.1).")
            .c_str());
    cls.def(
        "evaluate",
        [](Self self, py::handle env, py::handle n_episodes) {
          owned(self);
          ExclusiveBorrow b(self.borrow);
          EnvHandleObject& e = env_arg("env", env);
          // The episode count is a 32-bit number, unlike the 64-bit counts elsewhere in these
          // bindings.
          const auto n = argument("n_episodes", [&] { return extract_int<std::uint32_t>(n_episodes); });
          // Takes the environment through with_env just as train does, so evaluation also waits
          // for a busy environment and refuses one this thread is already using.
          auto result = with_env(e, [&](rl::Environment& environment) { return self.lifecycle.evaluate(environment, n); });
          const rl::EvaluationResult r = rl_unwrap(std::move(result));
          py::dict out;
          // The result is a plain dict built from engine values, with no link back to the
          // lifecycle object.
          out["n_episodes"] = py::int_(r.n_episodes);
          out["episode_reward_mean"] = py::float_(r.episode_reward_mean);
          out["episode_reward_std"] = py::float_(r.episode_reward_std);
          out["episode_length_mean"] = py::float_(r.episode_length_mean);
          out["n_terminated"] = py::int_(r.n_terminated);
          return out;
        },
        py::arg("env"), py::arg("n_episodes"),
        signature_doc("evaluate", "$self, env, n_episodes",
                      "Evaluate the trained policy against `env` for `n_episodes` greedy episodes. Returns a dict "
                      "with n_episodes, episode_reward_mean, episode_reward_std, episode_length_mean and "
                      "n_terminated.")
            .c_str());
    cls.def(
        "save",
        [](Self self, py::handle path) {
          owned(self);
          // Saving only reads the policy, so a shared borrow is enough here, while train, evaluate
          // and load take it exclusively.
          SharedBorrow b(self.borrow);
          const std::filesystem::path p = path_arg("path", path);
          return new_ref(rl_unwrap(self.lifecycle.save(p)));
        },
        py::arg("path"),
        signature_doc("save", "$self, path", "Persist the in-memory policy to `path`. Returns the artifact ref.").c_str());
    cls.def(
        "load",
        [](Self self, py::handle artifact) {
          owned(self);
          ExclusiveBorrow b(self.borrow);
          // The check guarantees that the cast below succeeds. References can come from train() or
          // save(), also those of another RlLifecycleProtocol object.
          argument("artifact", [&] { check_instance(artifact, policy_artifact_ref_class.get(), "PolicyArtifactRef"); });
          rl_unwrap(self.lifecycle.load(artifact.cast<PolicyArtifactRefObject&>().ref));
        },
        py::arg("artifact"),
        signature_doc("load", "$self, artifact", "Restore the policy from a previously-saved :class:`PolicyArtifactRef`.")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace

void register_reinforcement_learning(py::module_& module) {
  // Stays in scope until the function returns and so covers each class and function defined below.
  DocOptions options;
  // The order of these calls is the order in which the names are added to the module. Types come
  // before the types and functions that use them: the schedule and experience before the agents,
  // Transition before ReplayBuffer, and EpisodeStats before TrainingStats.
  add_to_module(module, "EpsilonSchedule", epsilon_schedule_type(module));
  add_to_module(module, "TabularExperience", tabular_experience_type(module));
  add_to_module(module, "QLearning", q_learning_type(module));
  add_to_module(module, "Sarsa", sarsa_type(module));
  add_to_module(module, "Transition", transition_type(module));
  add_to_module(module, "ReplayBuffer", replay_buffer_type(module));
  add_to_module(module, "EpisodeStats", episode_stats_type(module));
  add_to_module(module, "TrainingStats", training_stats_type(module));
  add_to_module(module, "EnvHandle", env_handle_type(module));
  add_to_module(module, "PolicyArtifactRef", policy_artifact_ref_type(module));
  add_to_module(module, "RlLifecycleProtocol", lifecycle_type(module));
  // The functions follow last. They return EnvHandle, EpisodeStats and TrainingStats objects,
  // which pybind11 can convert only once those classes are registered.
  add_environment_functions(module);
  add_episode_functions(module);
}

}  // namespace rudivir::python
