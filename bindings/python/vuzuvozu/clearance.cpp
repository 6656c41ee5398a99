#include "vuzuvozu/clearance.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "crypto/siphash.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"
#include "vuzuvozu/value_class.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using dz::DataClassification;
using dz::MaskingStrategy;

namespace {

struct ComplianceObject {
  std::uint8_t value;
};
struct PolicyObject {
  DataClassification threshold;
  bool audit_access;
};
struct VerdictObject {
  dz::ClearanceVerdict value = dz::ClearanceVerdict::absent();
};

// One installed clearance. The flag is shared with the guard entry that installed it,
// so a guard can retire the value in contexts it cannot reset (another thread's, or a
// task that copied the context).
struct ClearanceValueObject {
  std::shared_ptr<std::atomic<bool>> live;
  std::uint8_t level;
};

struct GuardEntry {
  std::uint8_t prior;
  std::thread::id thread;
  PyRef token;  // empty when the context install failed
  std::shared_ptr<std::atomic<bool>> live;
};

struct GuardObject {
  explicit GuardObject(std::uint8_t l) : level(l) {}
  GuardObject(const GuardObject&) = delete;
  GuardObject& operator=(const GuardObject&) = delete;
  ~GuardObject();

  BorrowFlag borrow;
  std::uint8_t level;
  // One record per __enter__ not yet undone, newest last.
  std::vector<GuardEntry> entries;
};

ClassType classification_class{"DataClassification"};
ClassType masking_class{"MaskingStrategy"};
ClassType compliance_class{"ComplianceTag"};
ClassType policy_class{"DataClassificationPolicy"};
ClassType verdict_class{"ClearanceVerdict"};
ClassType guard_class{"_CallerClearanceGuard"};
ClassType value_class{"_ClearanceValue"};

constexpr std::array<const char*, 6> kLevelNames{"Public", "Internal", "Sensitive", "PII", "GDPR",
                                                 "HighlyConfidential"};
constexpr std::array<const char*, 5> kStrategyNames{"None", "Hash", "Redact", "LastFour", "Encrypt"};
constexpr std::array<const char*, 5> kStrategyMethods{"none_", "hash", "redact", "last_four", "encrypt"};
constexpr std::array<const char*, 4> kTagNames{"GDPR", "CCPA", "HIPAA", "SOC2"};

std::string_view level_name(std::uint8_t level) { return level < kLevelNames.size() ? kLevelNames[level] : "None"; }

// SipHash-1-3 with zero keys over the number as 8 little-endian bytes: stable in every
// process, unlike Python's own salted string hashes.
std::int64_t stable_hash(std::uint64_t number) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
  const std::int64_t h = static_cast<std::int64_t>(crypto::siphash13(crypto::SipHashKey{}, crypto::ByteView(bytes)));
  return h == -1 ? -2 : h;
}

// ---- the context variable ----------------------------------------------------------

PyObject* g_context_var = nullptr;  // filled once under the interpreter lock, kept for good

py::handle context_var() {
  if (g_context_var == nullptr) {
    py::object contextvars = py::module_::import("contextvars");
    py::object var = contextvars.attr("ContextVar")("divizav_adavaz_izidorive");
    g_context_var = var.release().ptr();
  }
  return g_context_var;
}

struct Installed {
  PyRef token;
  std::shared_ptr<std::atomic<bool>> live;
};

// Sets a new live value in the current context. A failure leaves the thread byte alone
// in charge; it is never reported to the caller.
Installed context_install(std::uint8_t level) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  try {
    value_class.get();
    py::object value = py::cast(ClearanceValueObject{live, level});
    py::object token = context_var().attr("set")(value);
    return Installed{PyRef(token), std::move(live)};
  } catch (py::error_already_set&) {
    return Installed{PyRef(), std::move(live)};
  }
}

void context_reset(const PyRef& token) {
  if (!token) return;
  try {
    context_var().attr("reset")(token.object());
  } catch (py::error_already_set&) {
    // A token of another context: the value is dead already, which is all we can do.
  }
}

// ---- the guard -----------------------------------------------------------------------

constexpr const char* kCrossThreadTarget = "vuzuvozu.classification.clearance_guard_cross_thread_drop";
constexpr const char* kCrossThreadMessage =
    "caller-clearance guard was collected on a different thread than the one that entered it. The value has been "
    "marked DEAD, so reads in the entering context now fail closed; the entering thread's own thread-local is left "
    "as it was, because writing it from here would corrupt THIS thread instead. Use the guard as a `with` block on "
    "one thread, or call reset_caller_clearance() at your work-unit boundary";

void warn_cross_thread(std::uint8_t entered, std::uint8_t restore_to) {
  RUDIVIR_LOG(core::LogLevel::Warn, kCrossThreadTarget, kCrossThreadMessage,
              {"entered_clearance", std::string(level_name(entered))},
              {"restore_to", restore_to == dz::kNoClearance ? std::string() : std::string(level_name(restore_to))});
  if (python_alive() && PyGILState_Check()) forward_engine_logs();
}

// Undoes the newest entry. True when the caller may go on popping (same thread).
bool pop_entry(GuardObject& guard) {
  if (guard.entries.empty()) return false;
  GuardEntry entry = std::move(guard.entries.back());
  guard.entries.pop_back();
  entry.live->store(false);
  if (entry.thread == std::this_thread::get_id()) {
    if (entry.token && python_alive() && PyGILState_Check()) context_reset(entry.token);
    dz::set_thread_clearance(entry.prior);
    return true;
  }
  warn_cross_thread(guard.level, entry.prior);
  return false;
}

GuardObject::~GuardObject() {
  while (!entries.empty()) {
    if (entries.back().thread != std::this_thread::get_id()) {
      // Released on a foreign thread: every value this guard still holds is retired,
      // not only the newest, and the entering thread's byte is left alone.
      for (GuardEntry& e : entries) e.live->store(false);
      warn_cross_thread(level, entries.back().prior);
      entries.clear();
      break;
    }
    pop_entry(*this);
  }
}

// ---- class builders ------------------------------------------------------------------

// __str__ (the name), __repr__ ("<Class>.<repr name>") and the stable hash of a value
// class whose instances are one small number.
template <typename Object>
void add_named_members(py::class_<Object>& cls, const char* class_name, const char* const* str_names,
                       const char* const* repr_names) {
  auto number = [](const Object& self) { return static_cast<std::size_t>(self.value); };
  cls.def(
      "__str__", [str_names, number](const Object& self) { return to_py_str(str_names[number(self)]); },
      signature_doc("__str__", "self, /").c_str());
  cls.def(
      "__repr__",
      [class_name, repr_names, number](const Object& self) {
        return to_py_str(std::string(class_name) + "." + repr_names[number(self)]);
      },
      signature_doc("__repr__", "self, /").c_str());
  cls.def(
      "__hash__", [number](const Object& self) { return stable_hash(number(self)); },
      signature_doc("__hash__", "self, /").c_str());
}

struct LevelMember {
  const char* method;
  DataClassification level;
  const char* doc;
};
constexpr std::array<LevelMember, 6> kLevels{{
    {"public", DataClassification::Public, "Public -- data that can be freely shared externally."},
    {"internal", DataClassification::Internal, "Internal -- restricted to internal use within the organization."},
    {"sensitive", DataClassification::Sensitive,
     "Sensitive -- requires access controls but not personally identifiable."},
    {"pii", DataClassification::PII, "PII -- Personally Identifiable Information."},
    {"gdpr", DataClassification::GDPR, "GDPR -- data subject to GDPR-specific handling requirements."},
    {"highly_confidential", DataClassification::HighlyConfidential,
     "Highly Confidential -- top-secret data requiring strictest controls."},
}};

struct TagMember {
  const char* method;
  std::uint8_t tag;
  const char* doc;
};
constexpr std::array<TagMember, 4> kTags{{
    {"gdpr", 0, "EU General Data Protection Regulation."},
    {"ccpa", 1, "California Consumer Privacy Act."},
    {"hipaa", 2, "Health Insurance Portability and Accountability Act."},
    {"soc2", 3, "Service Organization Control 2."},
}};

std::string verdict_repr(const dz::ClearanceVerdict& v) {
  switch (v.state()) {
    case dz::ClearanceVerdict::State::Absent: return "ClearanceVerdict.absent()";
    case dz::ClearanceVerdict::State::Unverified: return "ClearanceVerdict.unverified()";
    case dz::ClearanceVerdict::State::Verified: return "ClearanceVerdict.verified(" + std::to_string(v.resolved_rank()) + ")";
  }
  return {};
}

py::object verdict_to_py(dz::ClearanceVerdict verdict) {
  verdict_class.get();
  return py::cast(VerdictObject{verdict});
}

}  // namespace

// ---- public helpers --------------------------------------------------------------------

DataClassification classification_arg(const char* name, py::handle value) {
  return argument(name, [&] {
    check_instance(value, classification_class.get(), "DataClassification");
    return value.cast<const ClassificationObject&>().value;
  });
}

std::optional<MaskingStrategy> optional_masking_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] {
    check_instance(value, masking_class.get(), "MaskingStrategy");
    return value.cast<const MaskingObject&>().value;
  });
}

py::object classification_to_py(DataClassification level) {
  classification_class.get();
  return py::cast(ClassificationObject{level});
}

std::uint8_t current_clearance_from_contextvar() noexcept {
  try {
    // Read on every blocking call: the C API lookup, not a Python-level get().
    PyObject* raw = nullptr;
    if (PyContextVar_Get(context_var().ptr(), nullptr, &raw) < 0) {
      PyErr_Clear();
      return dz::kNoClearance;
    }
    if (raw == nullptr) return dz::kNoClearance;
    py::object value = py::reinterpret_steal<py::object>(raw);
    if (Py_TYPE(raw) != reinterpret_cast<PyTypeObject*>(value_class.get().ptr())) return dz::kNoClearance;
    const auto& installed = value.cast<const ClearanceValueObject&>();
    return installed.live->load() ? installed.level : dz::kNoClearance;
  } catch (py::error_already_set&) {
    return dz::kNoClearance;
  } catch (...) {
    return dz::kNoClearance;
  }
}

// ---- types -------------------------------------------------------------------------------

py::handle data_classification_type(py::module_ module) {
  return classification_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_value_class<ClassificationObject>(
        module, classification_class,
        "Data sensitivity level of a model field, also the caller's clearance.\n"
        "\n"
        "Levels, in increasing sensitivity: public, internal, sensitive, pii, gdpr,\n"
        "highly_confidential. Instances compare by level; compare `sensitivity_level`\n"
        "for an order.");
    for (const LevelMember& m : kLevels) {
      const DataClassification level = m.level;
      cls.def_static(
          m.method, [level] { return ClassificationObject{level}; }, signature_doc(m.method, "", m.doc).c_str());
    }
    cls.def_property_readonly(
        "sensitivity_level", [](const ClassificationObject& self) { return static_cast<int>(self.value); },
        "The level as an integer, 0 (Public) to 5 (HighlyConfidential).");
    add_named_members(cls, "DataClassification", kLevelNames.data(), kLevelNames.data());
    return finish_value_class(cls);
  });
}

py::handle masking_strategy_type(py::module_ module) {
  return masking_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_value_class<MaskingObject>(
        module, masking_class,
        "How a value is obscured for a reader whose clearance is too low.\n"
        "\n"
        "none_ keeps it, hash gives its SHA-256 (or HMAC-SHA256 with a salt), redact gives\n"
        "\"[REDACTED]\", last_four keeps the last four characters, encrypt gives the fixed\n"
        "placeholder \"[ENCRYPTED]\".");
    constexpr std::array<const char*, 5> docs{
        "Leave the value unchanged.", "Replace the value by its lowercase hexadecimal SHA-256 digest.",
        "Replace the value by \"[REDACTED]\".", "Keep the last four characters, masking the rest with '*'.",
        "Replace the value by the placeholder \"[ENCRYPTED]\"."};
    for (std::size_t i = 0; i < kStrategyMethods.size(); ++i) {
      const auto strategy = static_cast<MaskingStrategy>(i);
      cls.def_static(
          kStrategyMethods[i], [strategy] { return MaskingObject{strategy}; },
          signature_doc(kStrategyMethods[i], "", docs[i]).c_str());
    }
    cls.def(
        "apply",
        [](const MaskingObject& self, py::handle value, py::handle salt) {
          const std::string_view text = argument("value", [&] { return extract_str(value); });
          std::optional<std::string_view> salt_text;
          if (!salt.is_none()) salt_text = argument("salt", [&] { return extract_str(salt); });
          return to_py_str(dz::mask_text(text, self.value, salt_text));
        },
        py::arg("value"), py::arg("salt") = py::none(),
        signature_doc("apply", "self, value, salt=None",
                      "Apply this strategy to a text; `salt` keys the hash strategy (HMAC-SHA256).")
            .c_str());
    add_named_members(cls, "MaskingStrategy", kStrategyNames.data(), kStrategyMethods.data());
    return finish_value_class(cls);
  });
}

py::handle compliance_tag_type(py::module_ module) {
  return compliance_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_value_class<ComplianceObject>(module, compliance_class,
                                                 "A regulatory framework a field is subject to.");
    for (const TagMember& m : kTags) {
      const std::uint8_t tag = m.tag;
      cls.def_static(m.method, [tag] { return ComplianceObject{tag}; }, signature_doc(m.method, "", m.doc).c_str());
    }
    add_named_members(cls, "ComplianceTag", kTagNames.data(), kTagNames.data());
    return finish_value_class(cls);
  });
}

py::handle classification_policy_type(py::module_ module) {
  return policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<PolicyObject> cls(
        module, policy_class.name(),
        signature_doc("DataClassificationPolicy", "mask_threshold, audit_access=False",
                      "Masks values at or above a threshold level; optionally audits access.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle mask_threshold, py::handle audit_access) {
              PolicyObject p{classification_arg("mask_threshold", mask_threshold),
                             argument("audit_access", [&] { return extract_bool(audit_access); })};
              return std::make_unique<PolicyObject>(p);
            }),
            py::arg("mask_threshold"), py::arg("audit_access") = false,
            signature_doc("__init__", "self, mask_threshold, audit_access=False").c_str());
    cls.def_property_readonly(
        "mask_threshold", [](const PolicyObject& self) { return classification_to_py(self.threshold); },
        "The lowest level that is masked.");
    cls.def_property_readonly(
        "audit_access", [](const PolicyObject& self) { return self.audit_access; }, "Whether access is audited.");
    cls.def(
        "sensitivity_requires_masking",
        [](const PolicyObject& self, py::handle classification) {
          return classification_arg("classification", classification) >= self.threshold;
        },
        py::arg("classification"),
        signature_doc("sensitivity_requires_masking", "self, classification",
                      "True when the level is at or above the threshold.")
            .c_str());
    cls.def(
        "__repr__",
        [](const PolicyObject& self) {
          std::string out = "DataClassificationPolicy(mask_threshold=";
          out += level_name(static_cast<std::uint8_t>(self.threshold));
          out += self.audit_access ? ", audit_access=True)" : ", audit_access=False)";
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle clearance_verdict_type(py::module_ module) {
  return verdict_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_value_class<VerdictObject>(
        module, verdict_class,
        "The clearance verdict that decides redaction on this thread.\n"
        "\n"
        "absent: nothing was presented; unverified: a clearance was presented and failed\n"
        "verification; verified: a determined rank (0, Public, is a real answer). Every\n"
        "state enforces the same floor on a read, resolved_rank().");
    cls.def_static(
        "absent", [] { return VerdictObject{}; }, signature_doc("absent", "", "No clearance was presented.").c_str());
    cls.def_static(
        "unverified", [] { return VerdictObject{dz::ClearanceVerdict::unverified()}; },
        signature_doc("unverified", "", "A clearance was presented and failed verification.").c_str());
    cls.def_static(
        "verified",
        [](py::handle rank) {
          const auto r = argument("rank", [&] { return extract_int<std::uint8_t>(rank); });
          return VerdictObject{dz::ClearanceVerdict::verified(r)};
        },
        py::arg("rank"), signature_doc("verified", "rank", "A verified clearance of that rank.").c_str());
    cls.def_property_readonly(
        "state",
        [](const VerdictObject& self) {
          switch (self.value.state()) {
            case dz::ClearanceVerdict::State::Absent: return to_py_str("absent");
            case dz::ClearanceVerdict::State::Unverified: return to_py_str("unverified");
            case dz::ClearanceVerdict::State::Verified: break;
          }
          return to_py_str("verified");
        },
        "\"absent\", \"unverified\" or \"verified\".");
    cls.def_property_readonly(
        "rank",
        [](const VerdictObject& self) -> py::object {
          if (self.value.state() != dz::ClearanceVerdict::State::Verified) return py::none();
          return py::int_(self.value.resolved_rank());
        },
        "The rank when verified, else None.");
    cls.def(
        "is_determined",
        [](const VerdictObject& self) { return self.value.is_determined(); },
        signature_doc("is_determined", "self, /", "True exactly when the verdict is verified.").c_str());
    cls.def(
        "resolved_rank", [](const VerdictObject& self) { return static_cast<int>(self.value.resolved_rank()); },
        signature_doc("resolved_rank", "self, /", "The rank a read enforces: the rank when verified, else 0.")
            .c_str());
    cls.def(
        "__repr__", [](const VerdictObject& self) { return to_py_str(verdict_repr(self.value)); },
        signature_doc("__repr__", "self, /").c_str());
    cls.def(
        "__hash__",
        [](const VerdictObject& self) -> std::int64_t {
          switch (self.value.state()) {
            case dz::ClearanceVerdict::State::Absent: return 0;
            case dz::ClearanceVerdict::State::Unverified: return 1;
            case dz::ClearanceVerdict::State::Verified: break;
          }
          return static_cast<std::int64_t>(self.value.resolved_rank()) + 2;
        },
        signature_doc("__hash__", "self, /").c_str());
    return finish_value_class(cls);
  });
}

py::handle clearance_value_type(py::module_ module) {
  return value_class.get_or_create([&] {
    DocOptions options;
    py::class_<ClearanceValueObject> cls(
        module, value_class.name(),
        "One installed clearance, with a liveness flag its guard owns.\n"
        "\n"
        "A value whose guard was undone elsewhere is dead and reads as no clearance.",
        py::is_final());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle clearance_guard_type(py::module_ module) {
  return guard_class.get_or_create([&] {
    DocOptions options;
    py::class_<GuardObject> cls(module, guard_class.name(),
                                "Installs a caller clearance for a `with` block; made by with_caller_clearance().",
                                py::is_final());
    cls.def(
        "__enter__",
        [](py::object self) {
          GuardObject& guard = self.cast<GuardObject&>();
          ExclusiveBorrow hold(guard.borrow);
          const std::uint8_t prior = dz::thread_clearance();
          dz::set_thread_clearance(guard.level);
          Installed installed = context_install(guard.level);
          guard.entries.push_back(
              GuardEntry{prior, std::this_thread::get_id(), std::move(installed.token), std::move(installed.live)});
          return self;
        },
        signature_doc("__enter__", "self, /").c_str());
    cls.def(
        "__exit__",
        [](GuardObject& guard, py::handle, py::handle, py::handle) {
          ExclusiveBorrow hold(guard.borrow);
          pop_entry(guard);
          return false;
        },
        py::arg("_exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        signature_doc("__exit__", "self, _exc_type=None, _exc_val=None, _exc_tb=None").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

namespace {
// The functions are made once per process, so a second import of the module sees the
// same function objects, as it sees the same classes.
PyObject* g_current_caller_clearance_fn = nullptr;
PyObject* g_current_caller_clearance_opt_fn = nullptr;
PyObject* g_current_clearance_verdict_fn = nullptr;
PyObject* g_set_caller_clearance_fn = nullptr;
PyObject* g_reset_caller_clearance_fn = nullptr;
PyObject* g_with_caller_clearance_fn = nullptr;
}  // namespace

void add_clearance_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(
      g_current_caller_clearance_fn, module, "current_caller_clearance",
      [] {
        const std::uint8_t level = current_clearance_from_contextvar();
        return classification_to_py(static_cast<DataClassification>(level == dz::kNoClearance ? 0 : level));
      },
      signature_doc("current_caller_clearance", "",
                    "The clearance of the current context; Public both for a Public caller and for none.")
          .c_str());
  add_cached_function(
      g_current_caller_clearance_opt_fn, module, "current_caller_clearance_opt",
      []() -> py::object {
        const std::uint8_t level = current_clearance_from_contextvar();
        if (level == dz::kNoClearance) return py::none();
        return classification_to_py(static_cast<DataClassification>(level));
      },
      signature_doc("current_caller_clearance_opt", "",
                    "The clearance of the current context, or None when none is installed.")
          .c_str());
  add_to_module(module, "ClearanceVerdict", clearance_verdict_type(module));
  add_cached_function(
      g_current_clearance_verdict_fn, module, "current_clearance_verdict",
      [] { return verdict_to_py(dz::current_clearance_verdict()); },
      signature_doc("current_clearance_verdict", "",
                    "The verdict that decides redaction on this thread (a verifier's, else the thread's clearance).")
          .c_str());
  add_cached_function(
      g_set_caller_clearance_fn, module, "set_caller_clearance",
      [](py::handle clearance) {
        const auto level = static_cast<std::uint8_t>(classification_arg("clearance", clearance));
        // Installed for good: nothing keeps the token or the flag, so no guard retires it.
        (void)context_install(level);
        dz::set_thread_clearance(level);
      },
      py::arg("clearance"),
      signature_doc("set_caller_clearance", "clearance",
                    "Install a clearance in this context and thread without restoring it. Pair with\n"
                    "reset_caller_clearance() at the end of the unit of work.")
          .c_str());
  add_cached_function(
      g_reset_caller_clearance_fn, module, "reset_caller_clearance",
      [] {
        try {
          (void)context_var().attr("set")(py::none());
        } catch (py::error_already_set&) {
          // The reset cannot fail; the thread byte below is what reads use.
        }
        dz::set_thread_clearance(dz::kNoClearance);
      },
      signature_doc(
          "reset_caller_clearance", "",
          "Tear down the clearance of a unit of work on a host that reuses threads.\n"
          "\n"
          "Call it from a `finally` block after set_caller_clearance(): the context and the\n"
          "thread go back to no clearance, the resting state that every read resolves to the\n"
          "fail-closed floor, DataClassification.public(). On a shared asyncio event loop\n"
          "neither this nor with_caller_clearance keeps a per-request elevation from being\n"
          "seen by other tasks across an `await`; keep such work free of `await` points or run\n"
          "it on its own thread.")
          .c_str());
  add_cached_function(
      g_with_caller_clearance_fn, module, "with_caller_clearance",
      [](py::handle clearance) {
        const auto level = static_cast<std::uint8_t>(classification_arg("clearance", clearance));
        guard_class.get();
        return py::cast(std::make_unique<GuardObject>(level));
      },
      py::arg("clearance"),
      signature_doc("with_caller_clearance", "clearance",
                    "A context manager that installs the clearance for its block and restores the\n"
                    "earlier one on exit, exception or not.")
          .c_str());
}

}  // namespace rudivir::python::vuzuvozu
