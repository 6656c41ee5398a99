// The metering classes: MeteringEngine (in-memory count-once set), DurableMeteringEngine
// (count-once set in SQLite or PostgreSQL) and AttestedRollup (a signed roll-up).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arguments.h"
#include "core/timestamp.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "qorv/field_forms.h"
#include "qorv/key_pair.h"
#include "metering/attested_rollup.h"
#include "metering/dedup_store.h"
#include "metering/durable_dedup_store.h"
#include "metering/engine.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "validation.h"

namespace rudivir::python {
namespace {

using metering::MeteringGranularity;

// Has the same fields as DurableMeteringEngineObject but must remain a separate type: pybind11
// registers a Python class by its C++ type, so one struct cannot stand behind two classes.
struct MeteringEngineObject {
  std::unique_ptr<metering::MeteringEngine> engine;
  // Each method and property takes a SharedBorrow on this flag for its whole run. Nothing in these
  // classes takes an exclusive one, as the engine pointer is not replaced after construction.
  BorrowFlag borrow;
};

struct DurableMeteringEngineObject {
  std::unique_ptr<metering::MeteringEngine> engine;
  BorrowFlag borrow;
};

struct AttestedRollupObject {
  // There is no default constructor, so a wrapper cannot exist without a roll-up inside.
  explicit AttestedRollupObject(metering::AttestedRollup r) : rollup(std::move(r)) {}
  metering::AttestedRollup rollup;
  BorrowFlag borrow;
};

// Filled by the *_type functions at registration. make_attested_rollup reads attested_rollup_class
// again when a roll-up has been signed.
ClassType metering_engine_class{"MeteringEngine"};
ClassType durable_metering_engine_class{"DurableMeteringEngine"};
ClassType attested_rollup_class{"AttestedRollup"};

constexpr const char* kMeteringEngineDoc =
    "A tenant-dimensioned usage-metering engine (count-once + rollup).\n"
    "\n"
    "Each usage event is validated, identified by a canonical idempotency key over all\n"
    "of its fields, and counted exactly once per (tenant, period) window however often\n"
    "it is delivered. The count-once memory lives as long as this object.\n"
    "\n"
    "Args:\n"
    "    granularity: \"hour\" (default) or \"day\", the width of the billing windows.";

constexpr const char* kDurableMeteringEngineDoc =
    "A tenant-dimensioned usage-metering engine over a DURABLE (SQLite/Postgres)\n"
    "count-once store.\n"
    "\n"
    "The dedup set lives in the table _rudivir_metering_dedup, so an event counted\n"
    "before a restart is still a duplicate afterwards. The running totals stay in\n"
    "memory and start again from zero in a new process.\n"
    "\n"
    "Args:\n"
    "    database_url: a sqlite: or postgres:// URL; a missing SQLite file is created.\n"
    "    granularity: \"hour\" (default) or \"day\".\n"
    "    max_connections: size of the connection pool (default 1).";

constexpr const char* kRecordDoc =
    "Record one usage event: validate, dedup, then count-once.\n"
    "\n"
    "Returns \"counted\" when the event was counted and \"duplicate\" when the same\n"
    "event (every field equal) was counted before. Raises ValueError for an invalid\n"
    "event, timestamp or metadata; nothing is counted then.";

constexpr const char* kDurableRecordDoc =
    "Record one usage event: validate, durably dedup, then count-once.\n"
    "\n"
    "Returns \"counted\" or \"duplicate\"; the count-once decision is the database's.\n"
    "Raises ValueError for an invalid event or a database failure.";

constexpr const char* kRollupDoc =
    "Roll up every counted meter total for one ``(tenant, period)`` window.\n"
    "\n"
    "Returns a list of {\"meter\", \"quantity\", \"unit\"} dicts sorted by meter for the\n"
    "window that contains ``timestamp`` (granularity None means the engine's own).";

constexpr const char* kAttestDoc =
    "Roll up a `(tenant, period)` window and QORV-attest it: canonical-hash\n"
    "the totals and sign the hash with the key pair (Ed25519, algorithm \"qorv-v1\").\n"
    "\n"
    "Returns an AttestedRollup; raises ValueError when the roll-up cannot be hashed\n"
    "or signed (no unsigned roll-up is ever returned).";

constexpr const char* kAttestedRollupDoc =
    "A tenant-attributed, Ed25519-signed billing rollup — the disputable export\n"
    "unit of usage metering.\n"
    "\n"
    "It fixes one tenant's totals of one window at attestation time, binds them to a\n"
    "canonical hash and carries a signature over that hash. `verify(public_key_hex)`\n"
    "answers True only when totals, hash, signed payload and signature all agree.";

// Engine errors after construction all become ValueError, a database failure in the durable
// record() included. Only a failed connect in the durable constructor raises RuntimeError.
[[noreturn]] void raise_metering(const metering::MeteringError& error) {
  throw_python(PyExc_ValueError, error.to_string());
}

// Arguments of record() up to the validated event, in the order callers see errors.
metering::UsageEvent usage_event_from(py::handle tenant_id, py::handle event_id, py::handle meter,
                                      py::handle quantity, py::handle unit, py::handle timestamp,
                                      py::handle metadata) {
  std::string tenant = argument("tenant_id", [&] { return extract_string(tenant_id); });
  std::string event = argument("event_id", [&] { return extract_string(event_id); });
  std::string meter_name = argument("meter", [&] { return extract_string(meter); });
  // Read as a signed 64-bit integer, so a Python int beyond that range fails here and never
  // reaches the event's own validation.
  std::int64_t amount = argument("quantity", [&] { return extract_i64(quantity); });
  std::string unit_name = argument("unit", [&] { return extract_string(unit); });
  // Only the type of the metadata is checked here; its contents are read after the timestamp. With
  // a bad timestamp, metadata=[] reports the metadata, while metadata={"a": 1} reports the
  // timestamp. Merging the two calls would change which error callers see.
  metering_args::check_metadata_argument(metadata);
  metering::Timestamp instant = metering_args::timestamp_argument(timestamp);
  auto dimensions = metering_args::metadata_argument(metadata);
  // The strings and the map are moved in, so the locals are empty afterwards. Validation happens
  // inside create, which means an event that exists has passed it.
  auto created = metering::UsageEvent::create(std::move(tenant), std::move(event), std::move(meter_name), amount,
                                              std::move(unit_name), instant, std::move(dimensions));
  if (!created) throw_python(PyExc_ValueError, created.error().to_string());
  return std::move(*created);
}

// Keeps the interpreter lock throughout, which suits the in-memory store. The durable class does
// not use this helper, because it releases the lock around the engine call.
py::str record_on(metering::MeteringEngine& engine, const metering::UsageEvent& event) {
  auto outcome = engine.record(event);
  if (!outcome) raise_metering(outcome.error());
  return to_py_str(metering::to_string(*outcome));
}

// Shared by both engine classes, and takes the engine as const: a roll-up reads totals and counts
// nothing.
py::list rollup_of(const metering::MeteringEngine& engine, py::handle tenant_id, py::handle timestamp,
                   py::handle granularity) {
  std::string tenant = argument("tenant_id", [&] { return extract_string(tenant_id); });
  // None falls back to the engine's own width, which is why the engine is needed before the window
  // can be worked out.
  MeteringGranularity g = metering_args::optional_granularity_argument(granularity, engine.granularity());
  metering::Timestamp instant = metering_args::timestamp_argument(timestamp);
  // The timestamp only selects a window. With "hour", 10:05 and 10:55 of the same day give the
  // same bucket and so the same rows; with "day", so do 01:00 and 23:00.
  auto rows = engine.rollup(tenant, metering::PeriodBucket::of(instant, g));
  return metering_args::rows_to_py(rows);
}

// Gives, for example, MeteringEngine(granularity='hour').
std::string engine_repr(std::string_view class_name, MeteringGranularity g) {
  std::string out(class_name);
  out += "(granularity='";
  out += metering::to_string(g);
  out += "')";
  return out;
}

// Moves the signed roll-up into a heap object that Python then owns. This is the one place where
// an AttestedRollupObject is made.
py::object make_attested_rollup(metering::AttestedRollup rollup) {
  (void)attested_rollup_class.get();
  return py::cast(std::make_unique<AttestedRollupObject>(std::move(rollup)));
}

void define_metering_engine(py::class_<MeteringEngineObject>& cls) {
  cls.def(py::init([](py::handle granularity) {
            // Parsed before anything is built, so a bad name raises with no engine left half made.
            MeteringGranularity g = metering_args::granularity_argument(granularity);
            auto object = std::make_unique<MeteringEngineObject>();
            // Each Python object gets a store from its own create() call, and the engine takes it
            // over together with the width.
            object->engine = std::make_unique<metering::MeteringEngine>(metering::InMemoryDedupStore::create(), g);
            return object;
          }),
          py::arg_v("granularity", py::str("hour"), "\"hour\""),
          signature_doc("__init__", "self, granularity=\"hour\"").c_str());
  cls.def(
      "record",
      [](MeteringEngineObject& self, py::handle tenant_id, py::handle event_id, py::handle meter, py::handle quantity,
         py::handle unit, py::handle timestamp, py::handle metadata) {
        // Taken before the arguments are converted, because the conversion can run Python code:
        // isoformat() of a caller's object may call back into this engine. A shared borrow allows
        // such a nested call.
        SharedBorrow borrow(self.borrow);
        // The event is complete and validated before the engine is touched, so an error up to here
        // leaves the totals as they were.
        auto event = usage_event_from(tenant_id, event_id, meter, quantity, unit, timestamp, metadata);
        return record_on(*self.engine, event);
      },
      py::arg("tenant_id"), py::arg("event_id"), py::arg("meter"), py::arg("quantity"), py::arg("unit"),
      py::arg("timestamp"), py::arg_v("metadata", py::none(), "None"),
      signature_doc("record", "self, tenant_id, event_id, meter, quantity, unit, timestamp, metadata=None",
                    kRecordDoc)
          .c_str());
  cls.def(
      "rollup",
      [](MeteringEngineObject& self, py::handle tenant_id, py::handle timestamp, py::handle granularity) {
        SharedBorrow borrow(self.borrow);
        return rollup_of(*self.engine, tenant_id, timestamp, granularity);
      },
      py::arg("tenant_id"), py::arg("timestamp"), py::arg_v("granularity", py::none(), "None"),
      signature_doc("rollup", "self, tenant_id, timestamp, granularity=None", kRollupDoc).c_str());
  cls.def(
      "attest_rollup",
      [](MeteringEngineObject& self, py::handle tenant_id, py::handle timestamp, py::handle keypair,
         py::handle key_id, py::handle granularity) {
        SharedBorrow borrow(self.borrow);
        // Conversion order is tenant, key pair, key id, granularity, timestamp, which differs from
        // the order of the parameters; the first one that fails decides the error.
        std::string tenant = argument("tenant_id", [&] { return extract_string(tenant_id); });
        auto key_pair = extract_trust_chain_argument(keypair, "keypair");
        std::string key_name = argument("key_id", [&] { return extract_string(key_id); });
        MeteringGranularity g = metering_args::optional_granularity_argument(granularity, self.engine->granularity());
        metering::Timestamp instant = metering_args::timestamp_argument(timestamp);
        // The same bucket is used for the roll-up and for the signature, so the signed period is
        // the one the rows came from.
        metering::PeriodBucket period = metering::PeriodBucket::of(instant, g);
        // Must run before the sign call, which moves both `tenant` and `period` away.
        auto rows = self.engine->rollup(tenant, period);
        // Two times are involved: the caller's timestamp picked the window, while the current time
        // passed here is the time of signing. Attesting a window of last month therefore carries
        // today's time.
        auto signed_rollup =
            metering::AttestedRollup::sign(std::move(tenant), std::move(period), std::move(rows), *key_pair,
                                           std::move(key_name), core::Timestamp::now());
        // A failure raises before any Python object is made, so the caller never holds a roll-up
        // without a signature.
        if (!signed_rollup) raise_metering(signed_rollup.error());
        return make_attested_rollup(std::move(*signed_rollup));
      },
      py::arg("tenant_id"), py::arg("timestamp"), py::arg("keypair"), py::arg("key_id"),
      py::arg_v("granularity", py::none(), "None"),
      signature_doc("attest_rollup", "self, tenant_id, timestamp, keypair, key_id, granularity=None", kAttestDoc)
          .c_str());
  cls.def_property_readonly(
      "granularity",
      [](MeteringEngineObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(metering::to_string(self.engine->granularity()));
      },
      "The engine's window width: \"hour\" or \"day\".");
  cls.def(
      "__repr__",
      [](MeteringEngineObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(engine_repr("MeteringEngine", self.engine->granularity()));
      },
      signature_doc("__repr__", "self").c_str());
}

// Offers the same record, rollup and granularity as the in-memory class but no attest_rollup. The
// other difference is the interpreter lock, which is released while the database is at work.
void define_durable_metering_engine(py::class_<DurableMeteringEngineObject>& cls) {
  cls.def(py::init([](py::handle database_url, py::handle granularity, py::handle max_connections) {
            std::string url = argument("database_url", [&] { return extract_string(database_url); });
            // Only the type is checked here; the name is parsed after max_connections has been
            // converted. With granularity="week" and max_connections="x" the error is about
            // max_connections. The view stays valid because the argument outlives the call.
            std::string_view name = argument("granularity", [&] { return extract_str(granularity); });
            auto connections = argument("max_connections", [&] { return extract_int<std::uint32_t>(max_connections); });
            MeteringGranularity g = metering_args::parse_granularity(name);
            // Rewritten before the lock is released. `url` is an owned string, so connect can read
            // it without touching Python memory.
            url = sqlite_url_with_create_mode(std::move(url));
            // Declared outside the inner block so that the result survives it and is examined with
            // the lock held again.
            std::expected<std::shared_ptr<metering::SqlDedupStore>, std::string> store;
            {
              // The connect and schema creation block on the database; other Python
              // threads run meanwhile.
              py::gil_scoped_release release;
              store = metering::SqlDedupStore::connect(url, connections);
            }
            // Raising a Python exception needs the interpreter lock, so this must stay below the
            // block that released it.
            if (!store) throw_python(PyExc_RuntimeError, store.error());
            auto object = std::make_unique<DurableMeteringEngineObject>();
            object->engine = std::make_unique<metering::MeteringEngine>(std::move(*store), g);
            return object;
          }),
          py::arg("database_url"), py::arg_v("granularity", py::str("hour"), "\"hour\""),
          py::arg_v("max_connections", py::int_(1), "1"),
          signature_doc("__init__", "self, database_url, granularity=\"hour\", max_connections=1").c_str());
  cls.def(
      "record",
      [](DurableMeteringEngineObject& self, py::handle tenant_id, py::handle event_id, py::handle meter,
         py::handle quantity, py::handle unit, py::handle timestamp, py::handle metadata) {
        // Held while the interpreter lock is released below, so the object stays marked as in use
        // when another thread reaches it in the meantime.
        SharedBorrow borrow(self.borrow);
        auto event = usage_event_from(tenant_id, event_id, meter, quantity, unit, timestamp, metadata);
        // The outcome is carried out of the block because both the exception and the returned str
        // need the lock back.
        std::expected<metering::RecordOutcome, metering::MeteringError> outcome;
        {
          // The store may wait for the database, so other Python threads run meanwhile. This works
          // because `event` holds only C++ data by now; a Python handle must not be used inside
          // the block.
          py::gil_scoped_release release;
          outcome = self.engine->record(event);
        }
        if (!outcome) raise_metering(outcome.error());
        return to_py_str(metering::to_string(*outcome));
      },
      py::arg("tenant_id"), py::arg("event_id"), py::arg("meter"), py::arg("quantity"), py::arg("unit"),
      py::arg("timestamp"), py::arg_v("metadata", py::none(), "None"),
      signature_doc("record", "self, tenant_id, event_id, meter, quantity, unit, timestamp, metadata=None",
                    kDurableRecordDoc)
          .c_str());
  cls.def(
      "rollup",
      [](DurableMeteringEngineObject& self, py::handle tenant_id, py::handle timestamp, py::handle granularity) {
        SharedBorrow borrow(self.borrow);
        // Keeps the lock, unlike record: the running totals are in memory and no database call is
        // waited for.
        return rollup_of(*self.engine, tenant_id, timestamp, granularity);
      },
      py::arg("tenant_id"), py::arg("timestamp"), py::arg_v("granularity", py::none(), "None"),
      signature_doc("rollup", "self, tenant_id, timestamp, granularity=None", kRollupDoc).c_str());
  cls.def_property_readonly(
      "granularity",
      [](DurableMeteringEngineObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(metering::to_string(self.engine->granularity()));
      },
      "The engine's window width: \"hour\" or \"day\".");
  cls.def(
      "__repr__",
      [](DurableMeteringEngineObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(engine_repr("DurableMeteringEngine", self.engine->granularity()));
      },
      signature_doc("__repr__", "self").c_str());
}

void define_attested_rollup(py::class_<AttestedRollupObject>& cls) {
  // Defines one read-only str property from a getter. The getters declare `const std::string&` as
  // their return type because a deduced type would drop the reference and copy the string.
  auto text_property = [&](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](AttestedRollupObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(get(self.rollup));
        },
        doc);
  };
  using Rollup = metering::AttestedRollup;
  text_property("tenant", "The tenant id the totals belong to.",
                [](const Rollup& r) -> const std::string& { return r.tenant(); });
  text_property("period", "The period key of the window, for example 2026-01-15T10.",
                [](const Rollup& r) -> const std::string& { return r.period().label; });
  text_property("canonical_hash",
                "The canonical hash of tenant, period and totals (the attestation anchor; the signed\n"
                "payload is the hex encoding of this text).",
                [](const Rollup& r) -> const std::string& { return r.canonical_hash(); });
  text_property("key_id", "The id of the key the attestation was made under.",
                [](const Rollup& r) -> const std::string& { return r.artifact().key_id; });
  cls.def(
      "totals",
      [](AttestedRollupObject& self) {
        SharedBorrow borrow(self.borrow);
        return metering_args::rows_to_py(self.rollup.totals());
      },
      signature_doc("totals", "self",
                    "The attested rows as {\"meter\", \"quantity\", \"unit\"} dicts sorted by meter (a new list "
                    "on every call).")
          .c_str());
  cls.def(
      "verify",
      [](AttestedRollupObject& self, py::handle public_key_hex) {
        SharedBorrow borrow(self.borrow);
        std::string_view text = argument("public_key_hex", [&] { return extract_str(public_key_hex); });
        // From here the key goes through three tests, hex, length and usability, and each raises
        // ValueError. Only a well-formed key gets an answer of True or False, so a mistyped key is
        // not mistaken for a bad signature.
        auto decoded = qorv::decode_hex_digits(text);
        if (!decoded) throw_python(PyExc_ValueError, "invalid public key hex: " + decoded.error());
        const std::vector<std::uint8_t>& bytes = *decoded;
        // Counts decoded bytes, not digits: 64 hex digits pass, while 62 give "got 31". The copy
        // into the fixed-size key below depends on this test.
        if (bytes.size() != 32) {
          throw_python(PyExc_ValueError, "public key must be 32 bytes, got " + std::to_string(bytes.size()));
        }
        if (auto usable = crypto::ed25519_check_public_key(bytes); !usable) {
          throw_python(PyExc_ValueError, "invalid Ed25519 key: " + usable.error().to_string());
        }
        crypto::Ed25519PublicKey key{};
        std::copy(bytes.begin(), bytes.end(), key.begin());
        // The reason for a failed verification is dropped; a changed total and a wrong key both
        // answer False.
        return self.rollup.verify(key).has_value();
      },
      py::arg("public_key_hex"),
      signature_doc("verify", "self, public_key_hex",
                    "Verify this attestation against a hex-encoded Ed25519 public key,\n"
                    "returning True only when the totals recompute to the canonical hash, the signed\n"
                    "payload is that hash and the signature verifies under the key; False otherwise.\n"
                    "\n"
                    "Raises ValueError when the key is not hex, not 32 bytes or not a usable Ed25519 key.")
          .c_str());
  cls.def(
      "__repr__",
      [](AttestedRollupObject& self) {
        SharedBorrow borrow(self.borrow);
        const auto& r = self.rollup;
        // `meters` is the number of rows, not a sum of quantities: a window with three meters
        // prints meters=3 whatever was used.
        return to_py_str("AttestedRollup(tenant='" + r.tenant() + "', period='" + r.period().label +
                         "', meters=" + std::to_string(r.totals().size()) + ")");
      },
      signature_doc("__repr__", "self").c_str());
}

py::handle metering_engine_type(py::module_ module) {
  return metering_engine_class.get_or_create([&] {
    DocOptions options;
    py::class_<MeteringEngineObject> cls(module, "MeteringEngine", kMeteringEngineDoc);
    define_metering_engine(cls);
    // Replaces the module name pybind11 recorded, so Python prints the class without a module
    // prefix. The same is done for the other two classes.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle durable_metering_engine_type(py::module_ module) {
  return durable_metering_engine_class.get_or_create([&] {
    DocOptions options;
    py::class_<DurableMeteringEngineObject> cls(module, "DurableMeteringEngine", kDurableMeteringEngineDoc);
    define_durable_metering_engine(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle attested_rollup_type(py::module_ module) {
  return attested_rollup_class.get_or_create([&] {
    DocOptions options;
    py::class_<AttestedRollupObject> cls(module, "AttestedRollup", kAttestedRollupDoc);
    define_attested_rollup(cls);
    set_class_module(cls, "builtins");
    // Leaves attest_rollup as the source of instances, so Python code cannot assemble a roll-up
    // from totals of its own.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace

// The classes may be created in any order, because attest_rollup looks up the AttestedRollup class
// when it is called. All three have to be registered before then.
void register_metering(py::module_& module) {
  add_to_module(module, "MeteringEngine", metering_engine_type(module));
  add_to_module(module, "AttestedRollup", attested_rollup_type(module));
  add_to_module(module, "DurableMeteringEngine", durable_metering_engine_type(module));
}

}  // namespace rudivir::python
