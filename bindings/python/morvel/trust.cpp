// The agent governance classes: trust levels, postures and capabilities, the posture
// system, verification records, human competencies and compliance reports,
// multi-signature policies and bundles, and circuit breakers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async_bridge.h"
#include "core/async/async_mutex.h"
#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "crypto/siphash.h"
#include "crypto/wipe.h"
#include "enterprise/classification.h"
#include "enterprise/compliance/report.h"
#include "governance_area.h"
#include "toolkit/argument_errors.h"
#include "toolkit/fast_method.h"
#include "morvel/circuit_breaker.h"
#include "morvel/shadow_enforcer.h"
#include "qorv/field_forms.h"
#include "qorv/parallel_checks.h"
#include "qorv/keys.h"
#include "qorv/multi_sig_check.h"
#include "qorv/posture_machine.h"
#include "qorv/trust_chain.h"
#include "toolkit/sequence.h"

namespace rudivir::python::governance_area {
namespace {

using Level = qorv::TrustPostureLevel;
using qorv::ActionType;

// Names indexed by the level's number, 0 to 4: the code casts between an index here and Level, so
// the entries must stand in the order of the enum. The same text names the static constructor and
// appears in the repr, which makes a changed entry a change of the Python interface.
constexpr std::array<std::string_view, 5> kLevelNames{"untrusted", "restricted", "supervised", "autonomous", "full"};
// Constructor names of the postures, by index. They differ from kPostureNames in the first entry
// alone: QorvPosture.pseudo_agent() builds value 0, whose repr ends in "pseudo". Both tables must
// keep the same order and length, since one stored value indexes them.
constexpr std::array<std::string_view, 5> kPostureMethods{"pseudo_agent", "supervised", "shared_planning",
                                                          "continuous_insight", "delegated"};
constexpr std::array<std::string_view, 5> kPostureNames{"pseudo", "supervised", "shared_planning",
                                                        "continuous_insight", "delegated"};
// Indexed by the ActionType's number, 0 to 9. The position counts three ways: capability_named
// turns a found index into the enum value, the property getters turn the value back into text, and
// capability_tp_hash sizes its table for the same ten entries.
constexpr std::array<std::string_view, 10> kCapabilityNames{
    "llm_call",      "tool_call",      "external_api_call", "file_read",      "file_write",
    "database_read", "database_write", "delegation",        "code_execution", "trust_management"};
// Indexed by VerificationResultObject::variant and by the kind of a qorv verdict, from mildest to
// strictest. is_allowed depends on this order, since it compares the index with 1 instead of
// testing names.
constexpr std::array<std::string_view, 4> kVerdictNames{"auto_approved", "flagged", "held", "blocked"};

// ---- trust levels, postures, capabilities ------------------------------------------

struct TrustLevelObject {
  Level value;
};
// Holds the bare index into kPostureMethods and kPostureNames, 0 to 4, and not a trust level. The
// static constructors are the source of the value, so the table lookups need no range check.
struct QorvPostureObject {
  std::uint8_t value;
};
struct CapabilityObject {
  ActionType value;
};
// The complete posture that qorv::posture_for_level derives from a level: the level itself, its
// capabilities, its constraints and its resource limits. The Python side gets read-only
// properties, so these parts cannot drift apart after construction.
struct TrustPostureObject {
  qorv::TrustPosture value;
};

// One ClassType per Python class, at namespace scope. make_object and the argument checks refer to
// these objects when Python calls in, long after the define functions have returned, so they need
// static storage.
ClassType trust_level_class{"TrustLevel"};
ClassType qorv_posture_class{"QorvPosture"};
ClassType capability_class{"Capability"};
ClassType trust_posture_class{"TrustPosture"};

// The level's number, 0 for untrusted to 4 for full. It is used as an index into kLevelNames and
// compared directly with a capability's minimum level, so a higher number has to mean more trust.
std::uint8_t ordinal(Level level) { return static_cast<std::uint8_t>(level); }
std::uint8_t ordinal(ActionType capability) { return static_cast<std::uint8_t>(capability); }

// Makes a new Python object on each call, not a shared one per level. Callers in Python must
// therefore compare levels with == and not with "is", which is why the class gets equality by
// value.
py::object make_level(Level level) { return make_object(trust_level_class, TrustLevelObject{level}); }
py::object make_capability(ActionType capability) {
  return make_object(capability_class, CapabilityObject{capability});
}

// Keeps the order in which the capabilities arrive and wraps each one in its own Capability
// object. An empty vector gives an empty list, not None.
py::list capability_objects(const std::vector<ActionType>& capabilities) {
  py::list out;
  for (ActionType capability : capabilities) out.append(make_capability(capability));
  return out;
}

// Returns a copy of the enum value, so the result does not depend on how long the Python argument
// lives. An integer such as 3 is not a TrustLevel instance and is refused, even though it is a
// valid level number.
Level level_argument(py::handle object, std::string_view name) {
  return instance_argument<TrustLevelObject>(object, trust_level_class, name).value;
}

// The capability with exactly this name: no trimming, no other case, no alias.
std::optional<ActionType> capability_named(std::string_view name) {
  // A scan of ten short strings, where the index of the match is the enum value: "file_read" is
  // found at index 3 and becomes ActionType 3.
  for (std::size_t i = 0; i < kCapabilityNames.size(); ++i) {
    if (kCapabilityNames[i] == name) return static_cast<ActionType>(i);
  }
  // An unknown name is an ordinary result here, so that each caller can decide: has_capability
  // answers False, while capability_from_name raises.
  return std::nullopt;
}

// The strict form of the lookup, for input where an unknown name is the caller's mistake. It
// raises ValueError with the refused text in debug form and the names that would have been
// accepted.
ActionType capability_from_name(std::string_view name) {
  if (auto found = capability_named(name)) return *found;
  std::string message = "unknown capability: ";
  core::append_debug_str(message, name);
  // This list is written out by hand and must be kept equal to kCapabilityNames when a capability
  // is added or renamed.
  message +=
      ". Valid values: llm_call, tool_call, external_api_call, file_read, file_write, database_read, "
      "database_write, delegation, code_execution, trust_management";
  // throw_python leaves by an exception, so the function needs no return value on this path.
  throw_python(PyExc_ValueError, message);
}

// SipHash-1-3 under the zero key over the ordinal as eight little-endian bytes: the same
// value in every process.
Py_hash_t capability_hash(ActionType capability) {
  std::array<std::uint8_t, 8> bytes{};
  // The ordinal fits in the lowest byte and the other seven stay zero, which gives the
  // little-endian form of a 64-bit number: 3 becomes 03 00 00 00 00 00 00 00.
  bytes[0] = ordinal(capability);
  const auto hash = static_cast<std::int64_t>(crypto::siphash13(crypto::SipHashKey{}, crypto::ByteView(bytes)));
  // CPython reads -1 from a hash slot as "an exception was raised", so that value must not come
  // out as a real hash. It is moved to -2, the replacement Python's own integers use.
  return hash == -1 ? -2 : static_cast<Py_hash_t>(hash);
}

void define_trust_level(py::class_<TrustLevelObject>& cls) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    // The lambda captures this constant by value. The loop variable is gone by the time Python
    // calls the constructor, so a capture by reference would dangle.
    const auto level = static_cast<Level>(i);
    // A string_view does not promise a terminating null, while def_static takes a C string, hence
    // the std::string copy. The temporary lives until the end of this whole statement.
    cls.def_static(std::string(kLevelNames[i]).c_str(), [level] { return make_level(level); });
  }
  cls.def("as_u8", [](const TrustLevelObject& self) { return ordinal(self.value); });
  // Equality goes by the stored level, since two calls of TrustLevel.full() return two different
  // objects that still have to compare equal and act as the same dict key.
  define_key_equality(cls, trust_level_class, [](const TrustLevelObject& o) { return o.value; });
  define_repr(cls, [](const TrustLevelObject& self) { return dotted("TrustLevel", kLevelNames[ordinal(self.value)]); });
}

void define_qorv_posture(py::class_<QorvPostureObject>& cls) {
  for (std::size_t i = 0; i < kPostureMethods.size(); ++i) {
    const auto value = static_cast<std::uint8_t>(i);
    cls.def_static(std::string(kPostureMethods[i]).c_str(),
                   [value] { return make_object(qorv_posture_class, QorvPostureObject{value}); });
  }
  // Postures and levels pair up by number, not by name. The posture "supervised" has index 1 and
  // so becomes the level "restricted", while "shared_planning" with index 2 becomes "supervised".
  // Reordering either table silently changes this mapping.
  cls.def("to_trust_level", [](const QorvPostureObject& self) { return make_level(static_cast<Level>(self.value)); });
  define_key_equality(cls, qorv_posture_class, [](const QorvPostureObject& o) { return o.value; });
  define_repr(cls, [](const QorvPostureObject& self) { return dotted("QorvPosture", kPostureNames[self.value]); });
}

// Hash and equality as type slots: sets and dict keys of capabilities call them for every
// lookup, and the generic method dispatch would cost more than the work.
const CapabilityObject& capability_value(PyObject* object) { return instance_value<CapabilityObject>(object); }

// The ten hashes are computed once, on the first call, and then read by index. The table comes
// from capability_hash, the same function that the Python-visible __hash__ uses, so both routes
// give the same number.
Py_hash_t capability_tp_hash(PyObject* self) {
  static const std::array<Py_hash_t, 10> hashes = [] {
    std::array<Py_hash_t, 10> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = capability_hash(static_cast<ActionType>(i));
    return out;
  }();
  return hashes[ordinal(capability_value(self).value)];
}

PyObject* capability_tp_richcompare(PyObject* self, PyObject* other, int op) {
  try {
    // Ordering operators and foreign types answer NotImplemented, not an error. Python then tries
    // the other operand; in the end == falls back to identity and gives False, while < raises
    // TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, capability_class)) Py_RETURN_NOTIMPLEMENTED;
    // The identity test comes first because it settles the common set or dict hit without reading
    // either value.
    const bool equal = self == other || capability_value(self).value == capability_value(other).value;
    // One expression serves both operators. For equal values, Py_EQ gives true == true, so True,
    // and Py_NE gives true == false, so False. release() hands the new reference to the
    // interpreter, which owns the result.
    return py::bool_(equal == (op == Py_EQ)).release().ptr();
  } catch (...) {
    // This function is called straight from the interpreter's C code, which a C++ exception must
    // not cross. The exception is turned into a pending Python error, and the null result
    // announces it.
    set_python_error_from_current_exception();
    return nullptr;
  }
}

void define_capability(py::class_<CapabilityObject>& cls) {
  for (std::size_t i = 0; i < kCapabilityNames.size(); ++i) {
    const auto capability = static_cast<ActionType>(i);
    cls.def_static(std::string(kCapabilityNames[i]).c_str(), [capability] { return make_capability(capability); });
  }
  cls.def("minimum_level", [](const CapabilityObject& self) {
    // The minimum is a plain number and is cast back to Level to give Python a TrustLevel.
    // PostureSystem.check_capability compares against the same number, so the two answers agree.
    return make_level(static_cast<Level>(qorv::minimum_trust_level(self.value)));
  });
  // Answers for a level without needing an agent or a posture system. It draws on the same
  // permitted_kinds_for_level table as PostureSystem.granted_capabilities, so both report the same
  // grants for one level.
  cls.def_static(
      "for_level",
      [](py::handle level) { return capability_objects(qorv::permitted_kinds_for_level(ordinal(level_argument(level, "level")))); },
      py::arg("level"));
  define_key_equality(cls, capability_class, [](const CapabilityObject& o) { return o.value; });
  cls.def("__hash__", [](const CapabilityObject& self) { return capability_hash(self.value); });
  define_repr(cls, [](const CapabilityObject& self) { return dotted("Capability", kCapabilityNames[ordinal(self.value)]); });
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The slots must be written after the definitions above. Assigning a dunder method on a Python
  // class makes the interpreter reset the matching slot to its generic dispatcher, so a later
  // __eq__ or __hash__ definition would undo these two lines.
  type->tp_hash = &capability_tp_hash;
  type->tp_richcompare = &capability_tp_richcompare;
  // The slots were changed behind the interpreter's back, so its cached lookups for this type have
  // to be declared stale.
  PyType_Modified(type);
}

void define_trust_posture(py::class_<TrustPostureObject>& cls) {
  cls.def(py::init([](py::handle level, py::handle capabilities) {
            // The level is checked before the optional list, so when both arguments are bad the
            // error is about the level.
            const Level value = level_argument(level, "level");
            // Read for its type only: the level alone decides what a posture grants.
            if (!capabilities.is_none()) {
              (void)argument("capabilities", [&] { return extract_str_sequence(capabilities); });
            }
            // Granted capabilities, constraints and limits are derived from the level here,
            // whatever names the list contained. Passing ["code_execution"] with a low level is
            // accepted and grants nothing extra.
            return TrustPostureObject{qorv::posture_for_level(value)};
          }),
          py::arg("level"), py::arg("capabilities") = py::none());
  cls.def_property_readonly(
      "level", [](const TrustPostureObject& self) { return make_level(self.value.level); },
      "The trust level of this posture.");
  cls.def_property_readonly(
      "capabilities",
      [](const TrustPostureObject& self) {
        py::list out;
        // Gives the names as str, whereas PostureSystem.granted_capabilities returns Capability
        // objects. The two lists therefore do not compare equal, even for the same level.
        for (ActionType capability : self.value.capabilities) out.append(to_py_str(kCapabilityNames[ordinal(capability)]));
        return out;
      },
      "List of capability names granted at this posture.");
  cls.def_property_readonly(
      "allow_network", [](const TrustPostureObject& self) { return self.value.constraints.allow_network; },
      "Whether network access is allowed.");
  cls.def_property_readonly(
      "allow_filesystem", [](const TrustPostureObject& self) { return self.value.constraints.allow_filesystem; },
      "Whether filesystem access is allowed.");
  cls.def_property_readonly(
      "allow_code_execution",
      [](const TrustPostureObject& self) { return self.value.constraints.allow_code_execution; },
      "Whether code execution is allowed.");
  cls.def_property_readonly(
      "allow_delegation", [](const TrustPostureObject& self) { return self.value.constraints.allow_delegation; },
      "Whether delegation to other agents is allowed.");
  cls.def_property_readonly(
      "max_llm_calls", [](const TrustPostureObject& self) { return self.value.resource_limits.max_llm_calls; },
      "Maximum LLM API calls allowed.");
  cls.def_property_readonly(
      "max_tool_calls", [](const TrustPostureObject& self) { return self.value.resource_limits.max_tool_calls; },
      "Maximum tool invocations allowed.");
  cls.def(
      "has_capability",
      [](const TrustPostureObject& self, py::handle capability) {
        // The view points into the Python str, which the caller's reference keeps alive for the
        // length of this call.
        std::string_view name = argument("capability", [&] { return extract_str(capability); });
        auto found = capability_named(name);
        const auto& held = self.value.capabilities;
        // A name that matches no capability gives False and not an error, so a misspelt
        // "File_Read" looks the same as a capability that is not held. The test of found comes
        // first because *found may be read only when it has a value.
        return found && std::find(held.begin(), held.end(), *found) != held.end();
      },
      py::arg("capability"));
  define_repr(cls, [](const TrustPostureObject& self) {
    // Shows the number of capabilities rather than their names, which keeps the text short at high
    // levels. The names are available from the capabilities property.
    return "TrustPosture(level=" + std::string(kLevelNames[ordinal(self.value.level)]) +
           ", capabilities=" + std::to_string(self.value.capabilities.size()) + ")";
  });
}

// ---- posture system ------------------------------------------------------------------

// One agent's posture machine behind a first-come-first-served lock: every operation holds
// it from start to end, guards included.
struct PostureState {
  // Guards machine. Code that reads or changes the machine takes this lock first, the repr
  // included; there the attempt may fail, and the machine is then left alone.
  core::async::AsyncMutex mutex;
  qorv::PostureStateMachine machine;
  explicit PostureState(Level initial) : machine(initial) {}
};

struct PostureSystemObject {
  // Shared and not exclusive, because a running locked_posture_op holds its own reference. The
  // state thus outlives the Python object if that is dropped while an operation is in progress.
  std::shared_ptr<PostureState> state;
};

ClassType posture_system_class{"PostureSystem"};

// Gives the runtime that all posture systems share. It is made on the first operation that cannot
// finish at once, so programs whose operations all take the short way never start it.
core::async::ThreadPoolHost& posture_runtime() {
  static std::mutex lock;
  static GuardedRuntime* runtime = nullptr;
  std::lock_guard guard(lock);
  // The pointer is set only after creation succeeded. If creation throws, it stays null, the
  // caller gets a RuntimeError, and the next slow operation tries again.
  if (!runtime) {
    try {
      // The runtime is allocated once and not deleted, so no destructor of it runs while the
      // process is shutting down and Python objects may still be in use.
      runtime = new GuardedRuntime(GuardedRuntime::create("posture-system", 2));
    } catch (const std::exception& e) {
      throw_python(PyExc_RuntimeError, std::string("the posture-system runtime could not be created: ") + e.what());
    }
  }
  return runtime->get();
}

using PostureOutcome = std::expected<Level, std::string>;

// The operation to run under the lock. One coroutine handles the three kinds, so that locking,
// error text and the returned level are written in one place.
enum class PostureOp : std::uint8_t { Read, Transition, Revoke };

// The slow road of run_posture_op. The parameters are taken by value on purpose: a coroutine may
// be suspended while it waits for the lock, and its frame has to own the state and the text until
// it resumes.
boost::asio::awaitable<PostureOutcome> locked_posture_op(std::shared_ptr<PostureState> state, PostureOp op,
                                                         Level target, std::string reason) {
  auto guard = co_await state->mutex.lock();
  if (!guard) co_return std::unexpected(std::string("the posture system's lock was closed"));
  // Starts out as success. A Read matches neither condition below, leaves it untouched and goes
  // straight on to return the current level.
  std::expected<void, qorv::QorvError> done;
  if (op == PostureOp::Transition) done = co_await state->machine.transition_to(target, std::move(reason));
  if (op == PostureOp::Revoke) done = co_await state->machine.emergency_revoke(std::move(reason));
  // A refused transition or a failed revocation becomes text here, so the caller can raise it as a
  // Python error after it has the interpreter lock again.
  if (!done) co_return std::unexpected(done.error().to_string());
  // Read while the guard is still held, so the level returned is the one this operation left
  // behind and not that of a later operation.
  co_return state->machine.current();
}

// Runs one operation with the interpreter lock released: on this thread when the lock is
// free (no hand-off), else waiting its turn. Returns the level after the operation.
Level run_posture_op(const PostureSystemObject& self, PostureOp op, Level target = Level::Untrusted,
                     std::string reason = {}) {
  // The lock is free and no guard has to be waited for: the operation is a few loads and
  // stores, done here without handing the interpreter lock to another thread.
  if (auto guard = self.state->mutex.try_lock()) {
    // The guard belongs to the enclosing if statement, so the machine is ours until that block
    // ends. Each return and each throw inside it gives the lock back.
    qorv::PostureStateMachine& machine = self.state->machine;
    if (op == PostureOp::Read) return machine.current();
    if (op == PostureOp::Transition) {
      // There are two layers of result. An empty outer value means that the transition could not
      // be decided without waiting, and control falls through to the slow road. A filled one is
      // final: either success or the refusal that is raised on the next line.
      if (auto done = machine.try_transition_now(target)) {
        if (!*done) throw_python(PyExc_RuntimeError, done->error().to_string());
        return machine.current();
      }
    }
    // When the immediate revocation is not possible, this condition is false and the operation is
    // run again from the start on the slow road, which can wait.
    if (op == PostureOp::Revoke && machine.try_emergency_revoke_now()) return machine.current();
  }
  // The guard from the short attempt is gone by this point, as it must be: the coroutine locks the
  // same mutex and would otherwise wait for its own caller. Another operation may slip in between,
  // so the coroutine judges the transition afresh against the level it then finds.
  core::async::ThreadPoolHost& runtime = posture_runtime();
  std::expected<PostureOutcome, BridgeError> outcome;
  {
    // Waiting with the interpreter lock held would stop every other Python thread, including one
    // that has to finish its own operation first. The inner block ends before the checks below,
    // because raising a Python error needs the interpreter lock back.
    GilRelease release;
    outcome = bridge_drive_here(runtime, locked_posture_op(self.state, op, target, std::move(reason)));
  }
  // Two kinds of failure are told apart by depth: the outer one says that the bridge could not run
  // the coroutine, the inner one that the posture system refused. Both reach Python as
  // RuntimeError; past them the inner value is the level.
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, outcome->error());
  return **outcome;
}

// Returns an owned string, not a view into the Python object. The text can then be moved into a
// coroutine or used while the interpreter lock is released.
std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// The two hot methods as vectorcall methods of the type: the generic dispatch costs more
// than the check itself. Arguments by position or keyword, as the other methods take them.
PyObject* posture_check_capability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* capability = nullptr;
    bind_arguments("PostureSystem.check_capability", {"capability"}, 1, args, nargs, kwnames, &capability);
    // The argument has to be a Capability object; a name such as "file_read" is refused here,
    // unlike in TrustPosture.has_capability, which takes the name.
    const ActionType wanted = instance_argument<CapabilityObject>(capability, capability_class, "capability").value;
    const Level level = run_posture_op(instance_value<PostureSystemObject>(self), PostureOp::Read);
    // Levels are cumulative: a capability is granted from its minimum level upwards. File reading
    // needs autonomous, 3, so an agent at supervised gives 2 >= 3, False, and one at full gives 4
    // >= 3, True. The answer is a snapshot; another thread may change the level right after the
    // read.
    return py::bool_(ordinal(level) >= qorv::minimum_trust_level(wanted)).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyObject* posture_transition_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* given[2];
    bind_arguments("PostureSystem.transition_to", {"target", "reason"}, 1, args, nargs, kwnames, given);
    const Level level = level_argument(given[0], "target");
    // A null slot means that reason was left out. The default text is repeated in the signature
    // string of kPostureSystemMethods, which is what help() shows, so the two must be changed
    // together.
    std::string text = given[1] == nullptr ? std::string("transition requested") : text_argument("reason", given[1]);
    // The returned level is dropped: Python sees None on success and a RuntimeError when the
    // transition is refused. Callers that need the new level ask current_level.
    run_posture_op(instance_value<PostureSystemObject>(self), PostureOp::Transition, level, std::move(text));
    Py_RETURN_NONE;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// The table must have static storage, since the method descriptors built from it keep pointers to
// its entries. The flags tell the interpreter the real signature behind the cast pointer, so they
// must match the functions' parameters. The text before "--" follows CPython's convention for a
// signature that inspect can read.
PyMethodDef kPostureSystemMethods[] = {
    {"check_capability", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&posture_check_capability)),
     METH_FASTCALL | METH_KEYWORDS, "check_capability($self, /, capability)\n--\n\nWhether the capability is granted at the current level."},
    {"transition_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&posture_transition_to)),
     METH_FASTCALL | METH_KEYWORDS,
     "transition_to($self, /, target, reason='transition requested')\n--\n\nMoves to `target` along the allowed transitions."},
};

void install_fast_methods(py::handle type_object) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object.ptr());
  // Iterates by reference because the descriptor stores the address of def. A loop copy would
  // leave it pointing at a dead local variable.
  for (PyMethodDef& def : kPostureSystemMethods) {
    py::object descriptor = py::reinterpret_steal<py::object>(checked(PyDescr_NewMethod(type, &def)));
    // PyDict_SetItemString takes its own reference, so the local descriptor may be released at the
    // end of the iteration. Writing to the type's dict directly skips normal attribute assignment,
    // which is why the type is marked as modified after the loop.
    if (PyDict_SetItemString(type->tp_dict, def.ml_name, descriptor.ptr()) != 0) throw_current();
  }
  PyType_Modified(type);
}

void define_posture_system(py::class_<PostureSystemObject>& cls) {
  cls.def(py::init([](py::handle initial_level) {
            const Level level = level_argument(initial_level, "initial_level");
            // make_shared builds the state in its final place, and the Python object receives a
            // handle to it. The mutex is therefore never moved, even when the wrapper object is.
            return PostureSystemObject{std::make_shared<PostureState>(level)};
          }),
          py::arg("initial_level"));
  cls.def("current_level", [](const PostureSystemObject& self) { return make_level(run_posture_op(self, PostureOp::Read)); });
  install_fast_methods(cls);
  // Revocation takes no target from Python. The Untrusted passed on below just fills the
  // parameter, since run_posture_op hands the target to the machine for Transition alone.
  cls.def(
      "emergency_revoke",
      [](const PostureSystemObject& self, py::handle reason) {
        std::string text = text_argument("reason", reason);
        run_posture_op(self, PostureOp::Revoke, Level::Untrusted, std::move(text));
      },
      py::arg("reason") = "emergency revocation");
  cls.def("granted_capabilities", [](const PostureSystemObject& self) {
    // The lock covers the reading of the level but not the building of the list. The result is
    // consistent in itself, as it comes from one level, yet may be out of date if a transition
    // follows at once.
    return capability_objects(qorv::permitted_kinds_for_level(ordinal(run_posture_op(self, PostureOp::Read))));
  });
  // Never waits: a running operation shows as <locked>.
  define_repr(cls, [](const PostureSystemObject& self) -> std::string {
    // Uses try_lock directly and not run_posture_op, since that would queue behind a running
    // operation. A debugger or a log line can thus print the object at any moment.
    auto guard = self.state->mutex.try_lock();
    if (!guard) return "PostureSystem(<locked>)";
    return "PostureSystem(level=" + std::string(qorv::enum_name(self.state->machine.current())) + ")";
  });
}

// ---- verification records ------------------------------------------------------------

struct VerificationConfigObject {
  // These defaults are repeated in the py::arg list of the constructor, and the Python defaults
  // are the ones that take effect there. Keep both sets equal.
  double flag_threshold = 0.80;
  double hold_threshold = 0.95;
  bool fail_open_on_hold = false;
};
// Counters as the caller reports them at one moment. Nothing here counts or updates them; a later
// evaluation needs a new snapshot.
struct ResourceUsageSnapshotObject {
  std::uint64_t llm_calls_used = 0;
  std::uint64_t tool_calls_used = 0;
  std::uint64_t tokens_used = 0;
  std::uint64_t execution_secs = 0;
};
struct VerificationResultObject {
  std::uint8_t variant = 0;  // index into kVerdictNames
  ActionType capability = ActionType::LlmCall;
  std::string reason;
};

ClassType verification_config_class{"VerificationConfig"};
ClassType resource_usage_class{"ResourceUsageSnapshot"};
ClassType verification_result_class{"VerificationResult"};

// The order first, then each range; NaN fails the range checks.
void check_thresholds(double flag, double hold) {
  // Wraps the text in the library's own invalid-configuration error first, so that the message has
  // the same wording as one raised by the core, and then raises it as ValueError.
  auto refuse = [](std::string text) {
    throw_python(PyExc_ValueError, qorv::QorvError::invalid_configuration(std::move(text)).to_string());
  };
  // Written as "inside the range" rather than "outside" because comparisons with NaN are false:
  // NaN fails v >= 0.0 and is refused, while a test for v < 0.0 or v > 1.0 would let it through.
  auto in_range = [](double v) { return v >= 0.0 && v <= 1.0; };
  // Equal values are refused too, since they would leave no room between flagging and holding.
  // With flag 1.5 and hold 1.2 this order error is reported, although both values are also out of
  // range; with flag -0.1 and hold 0.95 the range check below speaks.
  if (flag >= hold) {
    refuse("flag_threshold (" + core::display_float(flag) + ") must be strictly less than hold_threshold (" +
           core::display_float(hold) + ")");
  }
  if (!in_range(flag)) refuse("flag_threshold (" + core::display_float(flag) + ") must be between 0.0 and 1.0");
  if (!in_range(hold)) refuse("hold_threshold (" + core::display_float(hold) + ") must be between 0.0 and 1.0");
}

void define_verification_config(py::class_<VerificationConfigObject>& cls) {
  cls.def(py::init([](py::handle flag, py::handle hold, py::handle fail_open) {
            VerificationConfigObject out;
            out.flag_threshold = argument("flag_threshold", [&] { return extract_f64(flag); });
            out.hold_threshold = argument("hold_threshold", [&] { return extract_f64(hold); });
            out.fail_open_on_hold = argument("fail_open_on_hold", [&] { return extract_bool(fail_open); });
            check_thresholds(out.flag_threshold, out.hold_threshold);
            return out;
          }),
          py::arg("flag_threshold") = 0.80, py::arg("hold_threshold") = 0.95, py::arg("fail_open_on_hold") = false);
  cls.def_property_readonly("flag_threshold", [](const VerificationConfigObject& self) { return self.flag_threshold; });
  cls.def_property_readonly("hold_threshold", [](const VerificationConfigObject& self) { return self.hold_threshold; });
  cls.def_property_readonly("fail_open_on_hold",
                            [](const VerificationConfigObject& self) { return self.fail_open_on_hold; });
  define_repr(cls, [](const VerificationConfigObject& self) {
    // Rounded to two decimals for reading, so the text is not exact: a hold threshold of 0.999 is
    // shown as 1.00. Use the properties to compare configurations.
    return fmt::format("VerificationConfig(flag={:.2f}, hold={:.2f})", self.flag_threshold, self.hold_threshold);
  });
}

void define_resource_usage(py::class_<ResourceUsageSnapshotObject>& cls) {
  cls.def(py::init([](py::handle llm, py::handle tools, py::handle tokens, py::handle secs) {
            ResourceUsageSnapshotObject out;
            // The fields are unsigned 64-bit counts, so a negative number is an error and not a
            // wrapped-around large value. Reading stops at the first bad argument.
            out.llm_calls_used = argument("llm_calls_used", [&] { return extract_u64(llm); });
            out.tool_calls_used = argument("tool_calls_used", [&] { return extract_u64(tools); });
            out.tokens_used = argument("tokens_used", [&] { return extract_u64(tokens); });
            out.execution_secs = argument("execution_secs", [&] { return extract_u64(secs); });
            return out;
          }),
          py::arg("llm_calls_used") = 0, py::arg("tool_calls_used") = 0, py::arg("tokens_used") = 0,
          py::arg("execution_secs") = 0);
  cls.def_property_readonly("llm_calls_used", [](const ResourceUsageSnapshotObject& s) { return s.llm_calls_used; });
  cls.def_property_readonly("tool_calls_used", [](const ResourceUsageSnapshotObject& s) { return s.tool_calls_used; });
  cls.def_property_readonly("tokens_used", [](const ResourceUsageSnapshotObject& s) { return s.tokens_used; });
  cls.def_property_readonly("execution_secs", [](const ResourceUsageSnapshotObject& s) { return s.execution_secs; });
  define_repr(cls, [](const ResourceUsageSnapshotObject& s) {
    return fmt::format("ResourceUsageSnapshot(llm={}, tools={}, tokens={}, secs={})", s.llm_calls_used,
                       s.tool_calls_used, s.tokens_used, s.execution_secs);
  });
}

void define_verification_result(py::class_<VerificationResultObject>& cls) {
  // Returns a constructor for one fixed variant, so that the static methods share their argument
  // handling. The inner lambda captures the number by value because it outlives this call.
  auto factory = [](std::uint8_t variant) {
    return [variant](py::handle capability, py::handle reason) {
      // The capability is given by name here, not as a Capability object, and an unknown name
      // raises ValueError before the reason is looked at.
      const ActionType value = capability_from_name(argument("capability", [&] { return extract_str(capability); }));
      std::string text = text_argument("reason", reason);
      return make_object(verification_result_class, VerificationResultObject{variant, value, std::move(text)});
    };
  };
  cls.def_static("auto_approved", factory(0), py::arg("capability"), py::arg("reason"));
  cls.def_static("blocked", factory(3), py::arg("capability"), py::arg("reason"));
  // Index 0, auto_approved, and 1, flagged, may go ahead; 2, held, and 3, blocked, may not. A
  // verdict inserted into kVerdictNames would shift this border.
  cls.def("is_allowed", [](const VerificationResultObject& self) { return self.variant <= 1; });
  cls.def_property_readonly(
      "variant", [](const VerificationResultObject& self) { return to_py_str(kVerdictNames[self.variant]); },
      "The variant name: \"auto_approved\", \"flagged\", \"held\" or \"blocked\".");
  cls.def_property_readonly(
      "capability",
      [](const VerificationResultObject& self) { return to_py_str(kCapabilityNames[ordinal(self.capability)]); },
      "The capability being verified.");
  define_repr(cls, [](const VerificationResultObject& self) {
    return dotted("VerificationResult", kVerdictNames[self.variant]);
  });
}

// ---- competencies and compliance ---------------------------------------------------

struct HumanCompetencyObject {
  enterprise::HumanCompetency value;
};
// A requirement as Python gave it, with min_level already brought into 1 to 5. The zero here is
// just the state before the constructor fills it in; no finished object shows it.
struct CompetencyRequirementObject {
  std::string justification;
  enterprise::HumanCompetency competency;
  std::uint8_t min_level = 0;
};
struct ComplianceStatusObject {
  enterprise::ComplianceStatus value;
};
struct ComplianceReportObject {
  enterprise::ComplianceReport value;
};

ClassType human_competency_class{"HumanCompetency"};
ClassType competency_requirement_class{"CompetencyRequirement"};
ClassType compliance_status_class{"ComplianceStatus"};
ClassType compliance_report_class{"ComplianceReport"};

// The number of HumanCompetency values, which must run from 0 without gaps: the loops below cast
// each index up to 5 to the enum. Adding a competency means raising this count, or it gets neither
// a constructor nor a place in all().
constexpr std::size_t kCompetencyCount = 6;

py::object make_competency(enterprise::HumanCompetency value) {
  return make_object(human_competency_class, HumanCompetencyObject{value});
}
py::object make_status(enterprise::ComplianceStatus value) {
  return make_object(compliance_status_class, ComplianceStatusObject{value});
}

void define_human_competency(py::class_<HumanCompetencyObject>& cls) {
  for (std::size_t i = 0; i < kCompetencyCount; ++i) {
    const auto value = static_cast<enterprise::HumanCompetency>(i);
    // The constructor's name comes from the core's own name table, so the method, the repr and
    // other uses of that name stay the same by design. The std::string copy supplies the
    // terminating null.
    cls.def_static(std::string(enterprise::human_competency_name(value)).c_str(),
                   [value] { return make_competency(value); });
  }
  // Builds a fresh list with new objects on each call, so a caller may change the list without
  // affecting others. The order is that of the enum values.
  cls.def_static("all", [] {
    py::list out;
    for (std::size_t i = 0; i < kCompetencyCount; ++i) out.append(make_competency(static_cast<enterprise::HumanCompetency>(i)));
    return out;
  });
  define_key_equality(cls, human_competency_class, [](const HumanCompetencyObject& o) { return o.value; });
  define_repr(cls, [](const HumanCompetencyObject& self) {
    return dotted("HumanCompetency", enterprise::human_competency_name(self.value));
  });
}

void define_competency_requirement(py::class_<CompetencyRequirementObject>& cls) {
  cls.def(py::init([](py::handle competency, py::handle min_level, py::handle justification) {
            CompetencyRequirementObject out;
            out.competency =
                instance_argument<HumanCompetencyObject>(competency, human_competency_class, "competency").value;
            // Any byte is accepted and brought into the scale of 1 to 5.
            const std::uint8_t level = argument("min_level", [&] { return extract_int<std::uint8_t>(min_level); });
            // Out-of-scale numbers are corrected silently: 0 becomes 1, 3 stays 3 and 200 becomes
            // 5. A number that does not fit in a byte, such as 256 or -1, has already failed in
            // the extraction above.
            out.min_level = std::clamp<std::uint8_t>(level, 1, 5);
            out.justification = text_argument("justification", justification);
            return out;
          }),
          py::arg("competency"), py::arg("min_level"), py::arg("justification"));
  cls.def_property_readonly("competency",
                            [](const CompetencyRequirementObject& self) { return make_competency(self.competency); });
  cls.def_property_readonly("min_level", [](const CompetencyRequirementObject& self) { return self.min_level; });
  cls.def_property_readonly("justification",
                            [](const CompetencyRequirementObject& self) { return to_py_str(self.justification); });
  define_repr(cls, [](const CompetencyRequirementObject& self) {
    return "CompetencyRequirement(" + std::string(enterprise::human_competency_name(self.competency)) +
           ", level=" + std::to_string(self.min_level) + ")";
  });
}

void define_compliance_status(py::class_<ComplianceStatusObject>& cls) {
  // The order must match the ComplianceStatus enum, since the index is cast to it. These are
  // string literals with a terminating null, so they can be passed on directly without the copy
  // that the name tables need.
  constexpr std::array<const char*, 4> methods{"compliant", "partially_compliant", "non_compliant", "indeterminate"};
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const auto value = static_cast<enterprise::ComplianceStatus>(i);
    cls.def_static(methods[i], [value] { return make_status(value); });
  }
  // Strict: a partially compliant or indeterminate status gives False, just as a non-compliant one
  // does. A caller that wants to tell them apart reads the value property.
  cls.def("is_compliant",
          [](const ComplianceStatusObject& self) { return self.value == enterprise::ComplianceStatus::Compliant; });
  cls.def_property_readonly(
      "value", [](const ComplianceStatusObject& self) { return to_py_str(enterprise::compliance_status_display(self.value)); },
      "The status as a string.");
  define_key_equality(cls, compliance_status_class, [](const ComplianceStatusObject& o) { return o.value; });
  define_repr(cls, [](const ComplianceStatusObject& self) {
    return dotted("ComplianceStatus", enterprise::compliance_status_display(self.value));
  });
}

void define_compliance_report(py::class_<ComplianceReportObject>& cls) {
  // The one way for Python to obtain a report through this class, as it has no constructor. A
  // syntax error and a document that does not fit the record both arrive as the error of from_json
  // and are raised as ValueError.
  cls.def_static(
      "from_json",
      [](py::handle json_str) {
        std::string_view text = argument("json_str", [&] { return extract_str(json_str); });
        auto report = enterprise::ComplianceReport::from_json(text);
        if (!report) throw_python(PyExc_ValueError, "invalid JSON: " + report.error().to_string());
        return make_object(compliance_report_class, ComplianceReportObject{std::move(*report)});
      },
      py::arg("json_str"));
  // Serialises through the generic record code, the counterpart of from_json, so the field list
  // lives with the report type and not in this binding.
  cls.def("to_json", [](const ComplianceReportObject& self) { return to_py_str(core::record_to_json(self.value)); });
  cls.def_property_readonly(
      "title", [](const ComplianceReportObject& self) { return to_py_str(self.value.title); }, "The report title.");
  cls.def_property_readonly(
      "framework", [](const ComplianceReportObject& self) { return to_py_str(self.value.framework); },
      "The framework name (for example \"QORV v0.8.0\" or \"WRAB Framework\").");
  cls.def_property_readonly(
      "overall_status", [](const ComplianceReportObject& self) { return make_status(self.value.overall_status); },
      "The overall compliance status.");
  // Returns the count stored in the report and does not recount the sections, so for a report read
  // from JSON it is whatever the document said. The same holds for critical_findings;
  // section_count, in contrast, is the real size of the list.
  cls.def_property_readonly(
      "total_findings", [](const ComplianceReportObject& self) { return self.value.total_findings; },
      "Total number of findings across all sections.");
  cls.def_property_readonly(
      "critical_findings", [](const ComplianceReportObject& self) { return self.value.critical_findings; },
      "Number of critical findings.");
  cls.def_property_readonly(
      "section_count", [](const ComplianceReportObject& self) { return self.value.sections.size(); },
      "Number of sections in the report.");
  define_repr(cls, [](const ComplianceReportObject& self) {
    return "ComplianceReport(framework=" + self.value.framework +
           ", status=" + std::string(enterprise::compliance_status_display(self.value.overall_status)) +
           ", findings=" + std::to_string(self.value.total_findings) + ")";
  });
}

// ---- multi-signature -----------------------------------------------------------------

struct MultiSigPolicyObject {
  qorv::MultiSigPolicy value;
};
// Changed only by add_signature, which holds the exclusive borrow.
struct MultiSigBundleObject {
  // Records who is using value. It is needed because validate can release the interpreter lock,
  // which otherwise would keep other threads out: without the flag, add_signature could grow the
  // signature list while it is being read.
  BorrowFlag borrow;
  qorv::MultiSigBundle value;
};
struct MultiSigResultObject {
  qorv::MultiSigResult value;
};

ClassType multi_sig_policy_class{"MultiSigPolicy"};
ClassType multi_sig_bundle_class{"MultiSigBundle"};
ClassType multi_sig_result_class{"MultiSigResult"};

// Gives each 32-byte key as 64 hex digits, the same form in which the policy constructor accepts
// signers, so the output can be fed back in.
py::list key_texts(const std::vector<qorv::Hash32>& keys) {
  py::list out;
  for (const auto& key : keys) out.append(to_py_str(crypto::hex_encode(crypto::ByteView(key))));
  return out;
}

// The payload's bytes: a view of a bytes object or subclass (a large payload is not copied;
// the caller's reference keeps it alive while the view is used). Other buffers are refused.
crypto::ByteView payload_view(py::handle payload) {
  PyObject* o = payload.ptr();
  // The refusal is raised inside argument() so that it is tied to the parameter name. A bytearray
  // is turned down here as well: its contents could change or move while a view of them is in use,
  // whereas a bytes object is immutable.
  if (!PyBytes_Check(o)) argument("payload", [&] { throw_not_instance(payload, "PyBytes"); });
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

// From this many payload bytes on, a new bundle's hash runs with the interpreter lock
// released, as hashlib's does from 2048: a long hash lets other threads run, a short one
// is over before a release would pay. (Only there: the object is not yet shared, so no
// borrow can be refused meanwhile.)
constexpr std::size_t kLockFreeHashBytes = 2048;

// The key pair of a 32-byte seed given as hex. The seed's bytes are wiped here and by the
// key pair; the text itself is never echoed in a message.
qorv::KeyPair key_pair_from_hex(std::string_view hex) {
  // Decoding gives an owned buffer with the secret seed in it. From here on, each way out of the
  // function has to pass the wipe declared below.
  auto seed = qorv::decode_hex_digits(hex);
  if (!seed) throw_python(PyExc_ValueError, "invalid hex: " + seed.error());
  // Clears the seed in a destructor, so the success path, the wrong-length error and a failed key
  // derivation are covered alike. It must be declared after seed: locals are destroyed in reverse
  // order, so the bytes are overwritten before the vector frees them.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { crypto::secure_wipe(bytes.data(), bytes.size()); }
  } wipe{*seed};
  // Checked after decoding and counted in bytes: 64 hex digits give 32 bytes and pass, while 62
  // digits give 31 and are refused. The message states the length and not the text.
  if (seed->size() != 32) throw_python(PyExc_ValueError, fmt::format("expected 32-byte key, got {} bytes", seed->size()));
  auto keys = qorv::keypair_from_seed(crypto::ByteView(*seed));
  if (!keys) throw_python(PyExc_ValueError, keys.error().to_string());
  return std::move(*keys);
}

void define_multi_sig_policy(py::class_<MultiSigPolicyObject>& cls) {
  cls.def(py::init([](py::handle threshold, py::handle authorized_signers) {
            const std::uint32_t t = argument("threshold", [&] { return extract_int<std::uint32_t>(threshold); });
            // Copies the strings out of the Python sequence first, so the loop below works on data
            // that no Python code can change.
            std::vector<std::string> texts =
                argument("authorized_signers", [&] { return extract_str_sequence(authorized_signers); });
            std::vector<qorv::Hash32> keys;
            keys.reserve(texts.size());
            // Stops at the first signer that does not decode to 32 bytes; no policy is made from
            // the valid rest.
            for (const std::string& text : texts) {
              auto bytes = qorv::decode_hex_digits(text);
              if (!bytes) throw_python(PyExc_ValueError, "invalid hex: " + bytes.error());
              if (bytes->size() != 32) {
                throw_python(PyExc_ValueError,
                             fmt::format("expected 32-byte key (64 hex chars), got {} bytes", bytes->size()));
              }
              qorv::Hash32 key;
              // The copy fills the fixed-size key exactly, which is safe to do only because the
              // length was checked just above.
              std::copy(bytes->begin(), bytes->end(), key.begin());
              keys.push_back(key);
            }
            // The rules that join threshold and signers are the core's business: its refusal is
            // passed on as ValueError, and this binding checks nothing but the form of the
            // arguments.
            auto policy = qorv::new_multi_sig_policy(t, std::move(keys));
            if (!policy) throw_python(PyExc_ValueError, policy.error().to_string());
            return MultiSigPolicyObject{std::move(*policy)};
          }),
          py::arg("threshold"), py::arg("authorized_signers"));
  cls.def_property_readonly(
      "threshold", [](const MultiSigPolicyObject& self) { return static_cast<std::uint32_t>(self.value.threshold); },
      "Minimum number of valid signatures required.");
  cls.def_property_readonly(
      "authorized_signers", [](const MultiSigPolicyObject& self) { return key_texts(self.value.authorized_signers); },
      "Authorized signer public keys as hex strings.");
  cls.def(
      "validate",
      [](const MultiSigPolicyObject& self, py::handle bundle, py::handle payload) {
        // A reference into the Python object, not a copy. The caller's argument keeps the object
        // alive, and the borrow taken two lines below keeps its contents still.
        auto& held = instance_argument<MultiSigBundleObject>(bundle, multi_sig_bundle_class, "bundle");
        const crypto::ByteView bytes = payload_view(payload);
        // Taken before the signature count is read and held until the result object is built.
        // Several validations may share it, while an add_signature on another thread is refused in
        // the meantime.
        SharedBorrow borrow(held.borrow);
        std::expected<qorv::MultiSigResult, qorv::QorvError> result;
        // The same constant decides in the core whether the check is spread over threads, so the
        // interpreter lock is released for the long checks. For a few signatures, releasing and
        // retaking it would cost more than it gives.
        if (held.value.signatures.size() >= qorv::kParallelSignatureCheckMinItems) {
          // Checked on several threads: let Python run meanwhile. The borrow keeps the
          // bundle and the caller's reference keeps the payload's bytes.
          GilRelease release;
          result = qorv::validate_multi_sig(self.value, held.value, bytes);
        } else {
          result = qorv::validate_multi_sig(self.value, held.value, bytes);
        }
        // This error means that validation could not be carried out. Too few valid signatures is
        // not an error: it comes back as a normal result with threshold_met false.
        if (!result) throw_python(PyExc_ValueError, result.error().to_string());
        return make_object(multi_sig_result_class, MultiSigResultObject{std::move(*result)});
      },
      py::arg("bundle"), py::arg("payload"));
  define_repr(cls, [](const MultiSigPolicyObject& self) {
    return fmt::format("MultiSigPolicy(threshold={}, signers={})", self.value.threshold,
                       self.value.authorized_signers.size());
  });
}

void define_multi_sig_bundle(py::class_<MultiSigBundleObject>& cls) {
  cls.def(py::init([](py::handle payload) {
            const crypto::ByteView bytes = payload_view(payload);
            // Built on the heap and handed to pybind11 as a pointer, which takes it over as it is.
            // The bundle and its borrow flag are thus neither copied nor moved after this line.
            auto out = std::make_unique<MultiSigBundleObject>();
            // A payload of 2047 bytes is hashed with the interpreter lock held, one of 2048 bytes
            // without it. The view stays valid in both cases, because bytes objects do not change
            // and the caller holds a reference.
            if (bytes.size() >= kLockFreeHashBytes) {
              GilRelease release;
              out->value = qorv::new_multi_sig_bundle(bytes);
            } else {
              out->value = qorv::new_multi_sig_bundle(bytes);
            }
            return out;
          }),
          py::arg("payload"));
  cls.def(
      "add_signature",
      [](MultiSigBundleObject& self, py::handle private_key_hex, py::handle payload) {
        // Taken first, so that a bundle in use elsewhere is refused before the private key is
        // decoded at all.
        ExclusiveBorrow borrow(self.borrow);
        std::string_view hex = argument("private_key_hex", [&] { return extract_str(private_key_hex); });
        const crypto::ByteView bytes = payload_view(payload);
        // The key pair lives just for this call. The text it came from is a Python string, which
        // this code cannot wipe; the decoded seed is cleared inside key_pair_from_hex.
        const qorv::KeyPair keys = key_pair_from_hex(hex);
        // The payload is passed again because the bundle keeps its hash and not the bytes. A
        // refusal by the core becomes ValueError.
        auto added = qorv::add_multi_sig_signature(self.value, keys, bytes);
        if (!added) throw_python(PyExc_ValueError, added.error().to_string());
      },
      py::arg("private_key_hex"), py::arg("payload"));
  cls.def_property_readonly(
      "signature_count",
      [](MultiSigBundleObject& self) {
        // Even a plain count takes the shared borrow, which keeps the rule simple: signatures is
        // not read while a change is under way.
        SharedBorrow borrow(self.borrow);
        return self.value.signatures.size();
      },
      "Number of signatures collected so far.");
  cls.def("__repr__", [](MultiSigBundleObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(fmt::format("MultiSigBundle(signatures={}, payload_hash={})", self.value.signatures.size(),
                                 crypto::hex_encode(crypto::ByteView(self.value.payload_hash))));
  });
  // Set explicitly to the same function, so that str() and print() give the text of repr() with
  // the same borrow rule.
  cls.attr("__str__") = cls.attr("__repr__");
}

void define_multi_sig_result(py::class_<MultiSigResultObject>& cls) {
  cls.def_property_readonly(
      "valid_signatures",
      [](const MultiSigResultObject& self) { return static_cast<std::uint32_t>(self.value.valid_signatures); },
      "Number of valid signatures from authorized signers.");
  cls.def_property_readonly(
      "threshold_met", [](const MultiSigResultObject& self) { return self.value.threshold_met; },
      "Whether the threshold was met.");
  cls.def_property_readonly(
      "missing_count",
      [](const MultiSigResultObject& self) { return static_cast<std::uint32_t>(self.value.missing_signers.size()); },
      "Number of authorized signers who did not provide a valid signature.");
  cls.def_property_readonly(
      "missing_signers", [](const MultiSigResultObject& self) { return key_texts(self.value.missing_signers); },
      "Hex-encoded public keys of missing signers.");
  define_repr(cls, [](const MultiSigResultObject& self) {
    return fmt::format("MultiSigResult(valid={}, threshold_met={}, missing={})", self.value.valid_signatures,
                       self.value.threshold_met ? "true" : "false", self.value.missing_signers.size());
  });
}

// ---- shadow evaluation -----------------------------------------------------------------

struct ShadowEnforcerObject {
  // The production and shadow settings and the record history live behind this pointer. The
  // methods of the Python class are const on the wrapper, yet change the enforcer it points to.
  std::shared_ptr<morvel::ShadowEnforcer> enforcer;
};
struct ShadowRecordObject {
  morvel::ShadowEnforcerRecord value;
};
struct ShadowReportObject {
  morvel::ShadowEnforcerReport value;
};

ClassType shadow_enforcer_class{"MorvelShadowEnforcer"};
ClassType shadow_record_class{"MorvelShadowRecord"};
ClassType shadow_report_class{"MorvelShadowReport"};

// Turns the verdict's kind into text by index, so the Kind enum must keep the order of
// kVerdictNames.
std::string_view verdict_name(const qorv::VerificationVerdict& verdict) {
  return kVerdictNames[static_cast<std::size_t>(verdict.kind)];
}

// Copies the numbers out of the Python configuration. The enforcer therefore holds no reference to
// a Python object and can use its settings while the interpreter lock is released.
morvel::GradientSettings gradient_settings(py::handle config, std::string_view name) {
  const auto& c = instance_argument<VerificationConfigObject>(config, verification_config_class, name);
  return morvel::GradientSettings{qorv::VerificationConfig{c.flag_threshold, c.hold_threshold}, c.fail_open_on_hold};
}

void define_shadow_enforcer(py::class_<ShadowEnforcerObject>& cls) {
  cls.def(py::init([](py::handle production_config, py::handle shadow_config, py::handle max_records) {
            morvel::GradientSettings production = gradient_settings(production_config, "production_config");
            morvel::GradientSettings shadow = gradient_settings(shadow_config, "shadow_config");
            std::uint64_t bound = morvel::kDefaultShadowRecords;
            // None keeps the core's default bound. Any other value has to be an unsigned 64-bit
            // integer, so a negative bound is an error here.
            if (!max_records.is_none()) bound = argument("max_records", [&] { return extract_u64(max_records); });
            return ShadowEnforcerObject{std::make_shared<morvel::ShadowEnforcer>(production, shadow, bound)};
          }),
          py::arg("production_config"), py::arg("shadow_config"), py::arg("max_records") = py::none());
  using Self = const ShadowEnforcerObject&;
  cls.def(
      "evaluate",
      [](Self self, py::handle action_type, py::handle trust_level, py::handle usage, py::handle max_llm_calls,
         py::handle max_tool_calls, py::handle max_tokens, py::handle max_secs) {
        // The name is copied now but looked up later, after the other arguments were read. A call
        // with both an unknown action and a bad limit therefore reports the limit.
        std::string action_text = text_argument("action_type", action_type);
        const Level level = level_argument(trust_level, "trust_level");
        const auto& used = instance_argument<ResourceUsageSnapshotObject>(usage, resource_usage_class, "usage");
        qorv::ResourceLimits limits;
        limits.max_llm_calls = argument("max_llm_calls", [&] { return extract_u64(max_llm_calls); });
        limits.max_tool_calls = argument("max_tool_calls", [&] { return extract_u64(max_tool_calls); });
        limits.max_total_tokens = argument("max_tokens", [&] { return extract_u64(max_tokens); });
        limits.max_execution_secs = argument("max_secs", [&] { return extract_u64(max_secs); });
        // These are the names of the shadow evaluator and not those of Capability: llm_call and
        // tool_call occur in both lists, but file_read is unknown here, where data_access is the
        // accepted word.
        auto action = morvel::parse_shadow_action(action_text);
        if (!action) {
          throw_python(PyExc_ValueError, "unknown action type: " + core::debug_str(action_text) +
                                             ". Valid values: llm_call, tool_call, data_access, sub_agent_spawn, "
                                             "user_interaction, policy_decision");
        }
        // Built by position, so the order of the four counters must match the fields of
        // ResourceUsage. The copy also means that the evaluation below does not touch the Python
        // object.
        const qorv::ResourceUsage counters{used.llm_calls_used, used.tool_calls_used, used.tokens_used,
                                           used.execution_secs};
        std::expected<qorv::VerificationVerdict, qorv::QorvError> verdict;
        {
          // Everything Python-related was converted above, so the evaluation can run without the
          // interpreter lock. If it has to wait for another thread that uses the same enforcer,
          // the rest of the program goes on.
          GilRelease release;
          verdict = self.enforcer->evaluate(*action, level, counters, limits);
        }
        if (!verdict) throw_python(PyExc_RuntimeError, verdict.error().to_string());
        py::dict out;
        // A "flagged" or "held" verdict leaves both flags below False, so a caller has to read
        // "variant" to tell these two apart. The verdict's reason is not part of the dict.
        out["variant"] = to_py_str(verdict_name(*verdict));
        out["is_auto_approved"] = verdict->kind == qorv::VerificationVerdict::Kind::AutoApproved;
        out["is_blocked"] = verdict->kind == qorv::VerificationVerdict::Kind::Blocked;
        return out;
      },
      py::arg("action_type"), py::arg("trust_level"), py::arg("usage"), py::arg("max_llm_calls") = 50,
      py::arg("max_tool_calls") = 20, py::arg("max_tokens") = 100000, py::arg("max_secs") = 300);
  cls.def("report", [](Self self) {
    // The report is received in a variable outside the inner block, because the Python object
    // around it can be made only after the interpreter lock has been taken again.
    morvel::ShadowEnforcerReport report;
    {
      GilRelease release;
      report = self.enforcer->report();
    }
    return make_object(shadow_report_class, ShadowReportObject{report});
  });
  cls.def("records", [](Self self) {
    // Works on a copy of the history, taken in one step. The Python list is then a snapshot: later
    // evaluations do not appear in it, and clear_records does not empty it.
    std::vector<morvel::ShadowEnforcerRecord> records;
    {
      GilRelease release;
      records = self.enforcer->records();
    }
    py::list out;
    // Each record is moved into its Python object, since the vector is our own copy and is
    // discarded afterwards. This saves copying the records a second time.
    for (auto& record : records) out.append(make_object(shadow_record_class, ShadowRecordObject{std::move(record)}));
    return out;
  });
  cls.def("clear_records", [](Self self) {
    GilRelease release;
    self.enforcer->clear_records();
  });
  cls.def("promote", [](Self self) {
    GilRelease release;
    self.enforcer->promote();
  });
  // The bound is fixed at construction: no lock is taken.
  define_repr(cls, [](Self self) { return fmt::format("ShadowEnforcer(max_records={})", self.enforcer->max_records()); });
}

void define_shadow_record(py::class_<ShadowRecordObject>& cls) {
  using Self = const ShadowRecordObject&;
  cls.def_property_readonly(
      "action_type", [](Self self) { return to_py_str(morvel::shadow_action_name(self.value.action_type)); },
      "The action type evaluated (for example \"llm_call\", \"tool_call\").");
  // Returned as a TrustLevel object, although the verdicts and the action beside it are plain
  // strings. Call as_u8 on it for the number.
  cls.def_property_readonly(
      "trust_level", [](Self self) { return make_level(self.value.trust_level); },
      "The trust level used for evaluation (0-4).");
  cls.def_property_readonly(
      "production_verdict", [](Self self) { return to_py_str(verdict_name(self.value.production)); },
      "The production verdict: \"auto_approved\", \"flagged\", \"held\" or \"blocked\".");
  cls.def_property_readonly(
      "shadow_verdict", [](Self self) { return to_py_str(verdict_name(self.value.shadow)); },
      "The shadow verdict: \"auto_approved\", \"flagged\", \"held\" or \"blocked\".");
  cls.def_property_readonly(
      "divergent", [](Self self) { return self.value.divergent; }, "Whether the production and shadow verdicts diverged.");
  cls.def_property_readonly(
      "timestamp",
      [](Self self) {
        // Auto lets the formatter choose the number of fraction digits, and PlusZero writes the
        // UTC offset as +00:00 and not as Z. Code that parses or compares the text has to allow
        // for a varying length.
        return to_py_str(core::format_rfc3339(self.value.timestamp, core::Rfc3339Fraction::Auto,
                                              core::Rfc3339Zone::PlusZero));
      },
      "The evaluation time as RFC 3339 text.");
  define_repr(cls, [](Self self) {
    return fmt::format("ShadowRecord(action={}, production={}, shadow={}, divergent={})",
                       morvel::shadow_action_name(self.value.action_type), verdict_name(self.value.production),
                       verdict_name(self.value.shadow), self.value.divergent ? "true" : "false");
  });
}

void define_shadow_report(py::class_<ShadowReportObject>& cls) {
  using Self = const ShadowReportObject&;
  cls.def_property_readonly(
      "total_evaluated", [](Self self) { return self.value.total_evaluated; }, "Total number of evaluations recorded.");
  cls.def_property_readonly(
      "divergent_count", [](Self self) { return self.value.divergent_count; },
      "Number of evaluations where production and shadow diverged.");
  cls.def_property_readonly(
      "divergence_rate", [](Self self) { return self.value.divergence_rate; },
      "Ratio of divergent evaluations to total (0.0 when total is 0).");
  cls.def_property_readonly(
      "recommendation",
      [](Self self) { return to_py_str(morvel::shadow_recommendation_text(self.value.recommendation)); },
      "The promotion recommendation: \"Promote\", \"Keep\" or \"Revert\".");
  define_repr(cls, [](Self self) {
    // The rate is cut to four decimals for display, so one divergence in three evaluations reads
    // 0.3333. The divergence_rate property returns the full double.
    return fmt::format("ShadowReport(total={}, divergent={}, rate={:.4f}, recommendation={})",
                       self.value.total_evaluated, self.value.divergent_count, self.value.divergence_rate,
                       morvel::shadow_recommendation_text(self.value.recommendation));
  });
}

// ---- circuit breakers ----------------------------------------------------------------

struct CircuitBreakerConfigObject {
  // The values the breaker works with. The duration in here is in milliseconds and may have been
  // capped, which is why the seconds are stored separately for the property and the repr.
  morvel::CircuitBreakerConfig value;
  std::uint64_t open_duration_secs = 30;  // as given; the breaker holds it in saturated milliseconds
};
struct CircuitBreakerRegistryObject {
  std::shared_ptr<morvel::CircuitBreakerRegistry> registry;
};

ClassType breaker_config_class{"CircuitBreakerConfig"};
ClassType breaker_registry_class{"CircuitBreakerRegistry"};

void define_breaker_config(py::class_<CircuitBreakerConfigObject>& cls) {
  cls.def(py::init([](py::handle failure, py::handle success, py::handle open, py::handle half_open) {
            morvel::CircuitBreakerConfig config;
            // None means "use the default", so a caller can set one field and leave the others.
            // Zero is not treated as None: it is passed on as a real value.
            auto u32 = [](std::string_view name, py::handle value, std::uint32_t fallback) {
              if (value.is_none()) return fallback;
              return argument(name, [&] { return extract_int<std::uint32_t>(value); });
            };
            config.failure_threshold = u32("failure_threshold", failure, 5);
            config.success_threshold = u32("success_threshold", success, 2);
            config.half_open_max_calls = u32("half_open_max_calls", half_open, 1);
            // Used for display when no duration was given. In that case config.open_duration keeps
            // the default of its own type, so this 30 must stay equal to that default, or the
            // property would report a span that the breaker does not use.
            std::uint64_t secs = 30;
            if (!open.is_none()) {
              secs = argument("open_duration_secs", [&] { return extract_u64(open); });
              // Seconds times 1000, saturating: a span past the millisecond range stays open "forever".
              constexpr auto kMaxMillis = std::numeric_limits<std::chrono::milliseconds::rep>::max();
              // The limit is tested by division because the multiplication itself could overflow.
              // With 64-bit milliseconds the largest span is 9223372036854775 seconds: 30 becomes
              // 30000 ms, and anything above that limit becomes the maximum.
              config.open_duration = secs > static_cast<std::uint64_t>(kMaxMillis / 1000)
                                         ? std::chrono::milliseconds(kMaxMillis)
                                         : std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
            }
            return CircuitBreakerConfigObject{config, secs};
          }),
          py::arg("failure_threshold") = py::none(), py::arg("success_threshold") = py::none(),
          py::arg("open_duration_secs") = py::none(), py::arg("half_open_max_calls") = py::none());
  cls.def_property_readonly(
      "failure_threshold", [](const CircuitBreakerConfigObject& self) { return self.value.failure_threshold; },
      "Number of consecutive failures before the breaker trips.");
  cls.def_property_readonly(
      "success_threshold", [](const CircuitBreakerConfigObject& self) { return self.value.success_threshold; },
      "Number of consecutive successes in HalfOpen before the breaker closes.");
  cls.def_property_readonly(
      "open_duration_secs", [](const CircuitBreakerConfigObject& self) { return self.open_duration_secs; },
      "Seconds the breaker stays Open before transitioning to HalfOpen.");
  cls.def_property_readonly(
      "half_open_max_calls", [](const CircuitBreakerConfigObject& self) { return self.value.half_open_max_calls; },
      "Maximum concurrent probe calls in HalfOpen state.");
  define_repr(cls, [](const CircuitBreakerConfigObject& self) {
    return fmt::format(
        "CircuitBreakerConfig(failure_threshold={}, success_threshold={}, open_duration_secs={}, half_open_max_calls={})",
        self.value.failure_threshold, self.value.success_threshold, self.open_duration_secs,
        self.value.half_open_max_calls);
  });
}

// Returns an owned id after the core's check has passed; the core's own message is raised as
// ValueError otherwise. The bound methods that take an agent_id go through here, so they agree on
// what a valid id is.
std::string agent_id_argument(py::handle agent_id) {
  std::string id = text_argument("agent_id", agent_id);
  if (auto checked_id = morvel::check_agent_id(id); !checked_id) throw_python(PyExc_ValueError, checked_id.error());
  return id;
}

// A reference into the Python object, good for as long as the caller's argument lives. It is meant
// for immediate use in a call and should not be stored.
const morvel::CircuitBreakerConfig& breaker_config_argument(py::handle object, std::string_view name) {
  return instance_argument<CircuitBreakerConfigObject>(object, breaker_config_class, name).value;
}

// The per-call methods on the vectorcall road: a breaker check costs less than pybind11's
// dispatch. One non-empty str by position is read here; any other call takes the bound method.
enum class BreakerCall : std::uint8_t { CanExecute, Success, Failure, State };

// One template instance per call kind, hence one static SlowMethod for each.
// define_breaker_registry hands the same object to install_fast_method, which is how breaker_fast
// finds the bound method it falls back to.
template <BreakerCall call>
SlowMethod& breaker_slow() {
  static SlowMethod slow;
  return slow;
}

template <BreakerCall call>
PyObject* breaker_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view id;
  auto* object = cpp_self<CircuitBreakerRegistryObject>(self);
  // The order matters: args[0] may be read only after nargs was found to be 1. Keywords, a wrong
  // type, an empty id and an object without its C++ part all go to the slow method, so the error
  // messages are written in one place.
  if (nargs != 1 || kwnames != nullptr || object == nullptr || !fast_text(args[0], id) || id.empty()) {
    return call_slow(breaker_slow<call>(), self, args, nargs, kwnames);
  }
  // The registry stays alive through the caller's reference to self, so the shared pointer need
  // not be copied. The id is a view into the argument for the same reason.
  morvel::CircuitBreakerRegistry& registry = *object->registry;
  if constexpr (call == BreakerCall::CanExecute) {
    // can_execute returns either a permit or an error. Python learns only which of the two it was,
    // here as in the bound method, so both roads give the same bool.
    return PyBool_FromLong(registry.can_execute(id).has_value() ? 1 : 0);
  } else if constexpr (call == BreakerCall::Success) {
    registry.record_success(id);
    Py_RETURN_NONE;
  } else if constexpr (call == BreakerCall::Failure) {
    registry.record_failure(id);
    Py_RETURN_NONE;
  } else {
    // The names come from the same function that the bound state method uses. A new Python string
    // is made on each call, and a null from its creation passes the memory error on.
    const std::string_view name = morvel::circuit_state_name(registry.state(id));
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }
}

void define_breaker_registry(py::class_<CircuitBreakerRegistryObject>& cls) {
  using Self = const CircuitBreakerRegistryObject&;
  cls.def(py::init([](py::handle default_config) {
            return CircuitBreakerRegistryObject{
                std::make_shared<morvel::CircuitBreakerRegistry>(breaker_config_argument(default_config, "default_config"))};
          }),
          py::arg("default_config"));
  cls.def(
      "register",
      [](Self self, py::handle agent_id, py::handle config) {
        std::string id = agent_id_argument(agent_id);
        // The id is checked before the configuration, so a bad id is reported first and the
        // registry is untouched when either argument fails.
        self.registry->register_breaker(id, breaker_config_argument(config, "config"));
      },
      py::arg("agent_id"), py::arg("config"));
  // This definition and those of record_success, record_failure and state remain in use behind the
  // fast versions installed at the end. A change in behaviour has to be made in both places.
  cls.def(
      "can_execute",
      [](Self self, py::handle agent_id) { return self.registry->can_execute(agent_id_argument(agent_id)).has_value(); },
      py::arg("agent_id"));
  cls.def(
      "record_success", [](Self self, py::handle agent_id) { self.registry->record_success(agent_id_argument(agent_id)); },
      py::arg("agent_id"));
  cls.def(
      "record_failure", [](Self self, py::handle agent_id) { self.registry->record_failure(agent_id_argument(agent_id)); },
      py::arg("agent_id"));
  cls.def(
      "reset", [](Self self, py::handle agent_id) { self.registry->reset(agent_id_argument(agent_id)); },
      py::arg("agent_id"));
  cls.def("reset_all", [](Self self) { self.registry->reset_all(); });
  cls.def(
      "state",
      [](Self self, py::handle agent_id) {
        return to_py_str(morvel::circuit_state_name(self.registry->state(agent_id_argument(agent_id))));
      },
      py::arg("agent_id"));
  define_repr(cls, [](Self) { return std::string("CircuitBreakerRegistry(...)"); });
  // The fast versions are installed after the bound methods of the same names, which by then exist
  // and can serve as the fallback. The kind in breaker_fast and breaker_slow must be the same in
  // each pair, or a call by keyword would do something else than a call by position.
  install_fast_method(cls, "can_execute", &breaker_fast<BreakerCall::CanExecute>,
                      breaker_slow<BreakerCall::CanExecute>(),
                      "can_execute($self, /, agent_id)\n--\n\nWhether the agent may run now.");
  install_fast_method(cls, "record_success", &breaker_fast<BreakerCall::Success>, breaker_slow<BreakerCall::Success>(),
                      "record_success($self, /, agent_id)\n--\n\nRecords a successful call of the agent.");
  install_fast_method(cls, "record_failure", &breaker_fast<BreakerCall::Failure>, breaker_slow<BreakerCall::Failure>(),
                      "record_failure($self, /, agent_id)\n--\n\nRecords a failed call of the agent.");
  install_fast_method(cls, "state", &breaker_fast<BreakerCall::State>, breaker_slow<BreakerCall::State>(),
                      "state($self, /, agent_id)\n--\n\nThe stored state: Closed, Open or HalfOpen.");
}

// ---- docstrings ----------------------------------------------------------------------

const std::string kTrustLevelDoc =
    "Trust level assigned to an agent, representing the degree of autonomy.\n\n"
    "Levels range from Untrusted (0) to Full (4); the static constructors are the way to obtain one.\n\n"
    ">>> TrustLevel.autonomous().as_u8()\n3\n>>> TrustLevel.autonomous()\nTrustLevel.autonomous";
// States the pairing by index that to_trust_level carries out. Note that "Supervised" stands on
// both sides with different numbers, 1 as a posture and 2 as a level.
const std::string kQorvPostureDoc =
    "QORV v0.8.0 trust posture mapping.\n\n"
    "PseudoAgent -> Untrusted, Supervised -> Restricted, SharedPlanning -> Supervised,\n"
    "ContinuousInsight -> Autonomous, Delegated -> Full.\n\n"
    ">>> QorvPosture.shared_planning().to_trust_level()\nTrustLevel.supervised";
const std::string kCapabilityDoc =
    "A named capability that can be granted to an agent.\n\n"
    "Capabilities are checked by the posture system before specific operations; each trust level\n"
    "grants a different set.\n\n"
    ">>> Capability.file_read().minimum_level()\nTrustLevel.autonomous\n>>> Capability.file_read()\n"
    "Capability.file_read";
// The first line up to "--" is CPython's convention for a readable signature, used here for
// classes that have a constructor. It must follow the py::arg names and defaults by hand.
const std::string kTrustPostureDoc =
    "TrustPosture(level, capabilities=None)\n--\n\nThe current trust posture of an agent.\n\n"
    "A posture combines a TrustLevel with constraints, resource limits and capabilities.\n\n"
    "Args:\n    level: A TrustLevel instance.\n    capabilities: Optional list of capability strings "
    "(The actual capabilities are determined by the trust level.)\n\n"
    ">>> p = TrustPosture(TrustLevel.autonomous())\n>>> p.has_capability(\"file_read\")\nTrue\n"
    ">>> p.has_capability(\"code_execution\")\nFalse";
// The transition map described here belongs to the core's state machine. A move outside it, for
// example to a level that is not listed for the current one, shows up as a RuntimeError from
// transition_to.
const std::string kPostureSystemDoc =
    "PostureSystem(initial_level)\n--\n\nManages an agent's trust posture with transition validation.\n\n"
    "Only transitions listed in the allowed-transitions map are permitted. Transition hooks are NOT\n"
    "exposed to Python: compose around transition_to to add Python-level hooks. The default QORV\n"
    "transition map is used:\n"
    "    Promotions: Untrusted->Restricted->Supervised->Autonomous->Full\n"
    "    Demotions:  Restricted->Untrusted, Supervised->Restricted, etc.\n\n"
    "Args:\n    initial_level: A TrustLevel.\n\n"
    ">>> ps = PostureSystem(TrustLevel.restricted())\n"
    ">>> ps.transition_to(TrustLevel.supervised(), \"earned trust\")\n"
    ">>> ps.check_capability(Capability.tool_call())\nTrue\n>>> ps.emergency_revoke()\n"
    ">>> ps.current_level()\nTrustLevel.untrusted";
// The defaults appear here, in the struct and in the py::arg list. A change to one of the
// thresholds has to be made in all three.
const std::string kVerificationConfigDoc =
    "VerificationConfig(flag_threshold=0.80, hold_threshold=0.95, fail_open_on_hold=False)\n--\n\n"
    "Configuration for the 4-level verification gradient.\n\n"
    "Args:\n    flag_threshold: Utilization ratio that triggers Flagged (default: 0.80).\n"
    "    hold_threshold: Utilization ratio that triggers Held (default: 0.95).\n\n"
    ">>> VerificationConfig(0.70, 0.90)\nVerificationConfig(flag=0.70, hold=0.90)";
const std::string kResourceUsageDoc =
    "ResourceUsageSnapshot(llm_calls_used=0, tool_calls_used=0, tokens_used=0, execution_secs=0)\n--\n\n"
    "Current resource usage counters for verification evaluation.\n\n"
    "Args:\n    llm_calls_used: Number of LLM calls consumed.\n    tool_calls_used: Number of tool calls consumed.\n"
    "    tokens_used: Number of tokens consumed.\n    execution_secs: Execution time in seconds.";
// Of the four variants named, this class offers constructors for two, auto_approved and blocked.
const std::string kVerificationResultDoc =
    "Result of the 4-level verification gradient evaluation.\n\n"
    "Variants: auto_approved, flagged, held, blocked. The static constructors create test instances.\n\n"
    ">>> r = VerificationResult.auto_approved(\"llm_call\", \"within limits\")\n>>> r.is_allowed()\nTrue\n"
    ">>> r.variant\n'auto_approved'";
const std::string kHumanCompetencyDoc =
    "Six human competency categories from the WRAB framework.\n\n"
    "These represent capabilities that AI cannot fully replicate and require human involvement.\n\n"
    ">>> HumanCompetency.ethical_judgment()\nHumanCompetency.ethical_judgment";
const std::string kCompetencyRequirementDoc =
    "CompetencyRequirement(competency, min_level, justification)\n--\n\n"
    "A requirement for a specific human competency at a given level.\n\n"
    "Args:\n    competency: A HumanCompetency instance.\n    min_level: Minimum competency level required (1-5).\n"
    "    justification: Why this competency is needed.\n\n"
    ">>> CompetencyRequirement(HumanCompetency.ethical_judgment(), 3, \"Financial decisions\")\n"
    "CompetencyRequirement(ethical_judgment, level=3)";
const std::string kComplianceStatusDoc =
    "Status of a compliance assessment.\n\nVariants: compliant, partially_compliant, non_compliant, indeterminate.\n\n"
    ">>> ComplianceStatus.compliant().is_compliant()\nTrue";
const std::string kComplianceReportDoc =
    "A compliance assessment report.\n\nContains sections with findings, an overall status, and summary counts.\n"
    "Generated by QorvReportGenerator or WrabReportGenerator.\n\n"
    ">>> report = ComplianceReport.from_json(text)\n>>> report.overall_status.is_compliant()\nTrue";
const std::string kMultiSigPolicyDoc =
    "MultiSigPolicy(threshold, authorized_signers)\n--\n\nMulti-signature (M-of-N) Ed25519 validation policy.\n\n"
    "Defines who must sign and how many signatures are required. Signers are hex-encoded Ed25519\n"
    "public key strings.\n\n"
    "Args:\n    threshold: Minimum number of valid signatures required.\n"
    "    authorized_signers: List of hex-encoded 32-byte public key strings.\n\n"
    ">>> policy = MultiSigPolicy(2, [pk1, pk2, pk3])\n>>> result = policy.validate(bundle, payload)\n"
    ">>> result.threshold_met\nTrue";
const std::string kMultiSigBundleDoc =
    "MultiSigBundle(payload)\n--\n\nCollects signatures from multiple signers for a single payload.\n\n"
    "A bundle is created with the payload bytes; signatures are added from individual key pairs by\n"
    "their hex-encoded private keys.\n\nArgs:\n    payload: The payload bytes to sign.";
const std::string kMultiSigResultDoc =
    "Result of validating a multi-signature bundle against a policy.\n\n"
    "Returned by MultiSigPolicy.validate().\n\n"
    ">>> print(result.valid_signatures, result.threshold_met, result.missing_count)";
// Evaluation results come back as a dict, while the history comes back as MorvelShadowRecord
// objects. The trailing numbers in the example are the limits for LLM calls, tool calls, tokens
// and seconds, in that order.
const std::string kShadowEnforcerDoc =
    "MorvelShadowEnforcer(production_config, shadow_config, max_records=None)\n--\n\n"
    "Dual-config verification evaluator for safe rollout of threshold changes.\n\n"
    "Every action is evaluated against both configurations; only the production result is returned,\n"
    "the shadow result is recorded for later analysis via report().\n\n"
    "Args:\n    production_config: The live VerificationConfig.\n"
    "    shadow_config: The candidate VerificationConfig.\n"
    "    max_records: Maximum records to retain (default: 10000).\n\n"
    ">>> enforcer.evaluate(\"llm_call\", TrustLevel.supervised(), ResourceUsageSnapshot(llm_calls_used=5),\n"
    "...                  50, 20, 100000, 300)";
const std::string kShadowRecordDoc =
    "Individual shadow evaluation record.\n\n"
    "Contains the action evaluated, the trust level, the production and shadow verdicts, whether\n"
    "they diverged, and the timestamp.\n\n"
    ">>> sum(1 for rec in enforcer.records() if rec.divergent)";
const std::string kShadowReportDoc =
    "Aggregate statistics from shadow evaluation history.\n\n"
    "Returned by MorvelShadowEnforcer.report().\n\n"
    ">>> report = enforcer.report()\n>>> print(report.divergence_rate, report.recommendation)";
// The signature shows None because the real defaults are filled in by the constructor. The numbers
// in the argument list repeat those fallbacks and have to be kept in step with
// define_breaker_config.
const std::string kBreakerConfigDoc =
    "CircuitBreakerConfig(failure_threshold=None, success_threshold=None, open_duration_secs=None, "
    "half_open_max_calls=None)\n--\n\nConfiguration for a circuit breaker.\n\n"
    "Args:\n    failure_threshold: Failures before breaker trips (default: 5).\n"
    "    success_threshold: Successes in HalfOpen before closing (default: 2).\n"
    "    open_duration_secs: Seconds the breaker stays Open (default: 30).\n"
    "    half_open_max_calls: Max concurrent probes in HalfOpen (default: 1).\n\n"
    ">>> CircuitBreakerConfig(failure_threshold=3, open_duration_secs=10)";
const std::string kBreakerRegistryDoc =
    "CircuitBreakerRegistry(default_config)\n--\n\nA concurrent, per-agent registry of circuit breakers.\n\n"
    "The registry is a sharded concurrent map with fine-grained, shard-level locking.\n"
    "Agents are lazily created with the default config on first access.\n\n"
    "Args:\n    default_config: Default CircuitBreakerConfig for auto-created agents.\n\n"
    ">>> registry = CircuitBreakerRegistry(CircuitBreakerConfig())\n>>> registry.can_execute(\"agent-1\")\nTrue\n"
    ">>> registry.record_failure(\"agent-1\")";

}  // namespace

// Creates the Python classes and adds them to the module. The order is free of dependencies: the
// methods look up other classes when they are called, and no default argument is an instance of
// one. The last argument of area_class is true for the classes that define a constructor and false
// for those whose objects come from static methods or from other calls.
void register_trust_classes(py::module_& module) {
  // The order of the module's listing.
  add_to_module(module, "TrustLevel",
                area_class<TrustLevelObject>(trust_level_class, module, kTrustLevelDoc, define_trust_level, false));
  add_to_module(module, "TrustPosture",
                area_class<TrustPostureObject>(trust_posture_class, module, kTrustPostureDoc, define_trust_posture, true));
  add_to_module(module, "QorvPosture",
                area_class<QorvPostureObject>(qorv_posture_class, module, kQorvPostureDoc, define_qorv_posture, false));
  add_to_module(module, "VerificationConfig",
                area_class<VerificationConfigObject>(verification_config_class, module, kVerificationConfigDoc,
                                                     define_verification_config, true));
  add_to_module(module, "VerificationResult",
                area_class<VerificationResultObject>(verification_result_class, module, kVerificationResultDoc,
                                                     define_verification_result, false));
  add_to_module(module, "ResourceUsageSnapshot",
                area_class<ResourceUsageSnapshotObject>(resource_usage_class, module, kResourceUsageDoc,
                                                        define_resource_usage, true));
  add_to_module(module, "HumanCompetency",
                area_class<HumanCompetencyObject>(human_competency_class, module, kHumanCompetencyDoc,
                                                  define_human_competency, false));
  add_to_module(module, "CompetencyRequirement",
                area_class<CompetencyRequirementObject>(competency_requirement_class, module,
                                                        kCompetencyRequirementDoc, define_competency_requirement, true));
  add_to_module(module, "ComplianceStatus",
                area_class<ComplianceStatusObject>(compliance_status_class, module, kComplianceStatusDoc,
                                                   define_compliance_status, false));
  add_to_module(module, "ComplianceReport",
                area_class<ComplianceReportObject>(compliance_report_class, module, kComplianceReportDoc,
                                                   define_compliance_report, false));
  add_to_module(module, "MultiSigPolicy",
                area_class<MultiSigPolicyObject>(multi_sig_policy_class, module, kMultiSigPolicyDoc,
                                                 define_multi_sig_policy, true));
  add_to_module(module, "MultiSigBundle",
                area_class<MultiSigBundleObject>(multi_sig_bundle_class, module, kMultiSigBundleDoc,
                                                 define_multi_sig_bundle, true));
  add_to_module(module, "MultiSigResult",
                area_class<MultiSigResultObject>(multi_sig_result_class, module, kMultiSigResultDoc,
                                                 define_multi_sig_result, false));
  add_to_module(module, "MorvelShadowEnforcer",
                area_class<ShadowEnforcerObject>(shadow_enforcer_class, module, kShadowEnforcerDoc,
                                                 define_shadow_enforcer, true));
  add_to_module(module, "MorvelShadowRecord", area_class<ShadowRecordObject>(shadow_record_class, module,
                                                                             kShadowRecordDoc, define_shadow_record, false));
  add_to_module(module, "MorvelShadowReport", area_class<ShadowReportObject>(shadow_report_class, module,
                                                                             kShadowReportDoc, define_shadow_report, false));
  add_to_module(module, "CircuitBreakerConfig",
                area_class<CircuitBreakerConfigObject>(breaker_config_class, module, kBreakerConfigDoc,
                                                       define_breaker_config, true));
  add_to_module(module, "CircuitBreakerRegistry",
                area_class<CircuitBreakerRegistryObject>(breaker_registry_class, module, kBreakerRegistryDoc,
                                                         define_breaker_registry, true));
  add_to_module(module, "Capability",
                area_class<CapabilityObject>(capability_class, module, kCapabilityDoc, define_capability, false));
  add_to_module(module, "PostureSystem",
                area_class<PostureSystemObject>(posture_system_class, module, kPostureSystemDoc,
                                                define_posture_system, true));
}

}  // namespace rudivir::python::governance_area
