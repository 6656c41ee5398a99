/*
 * Binds a chain object to Python around one optional qorv::TrustChain, and gives other bindings
 * two helpers that read such an object. A chain starts from a key pair, gets a genesis from
 * set_genesis, is signed by sign_genesis and grows through the two issue methods; the agent
 * readers then go through agent_posture, which verifies at the current time before it answers. The
 * four methods that change the chain hold an exclusive borrow, the others a shared one. An empty
 * optional marks a consumed chain, which every method except __len__ and __repr__ refuses.
 */
#include "wrab_chain.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "class_shape.h"
#include "exceptions.h"
#include "key_pair.h"
#include "qorv/lineage.h"
#include "qorv/lineage_mint.h"
#include "qorv/tightening.h"
#include "qorv/trust_chain.h"
#include "lineage_chain.h"
#include "records.h"
#include "toolkit/sequence.h"
#include "trust_errors.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The state behind one Python object: the chain itself and the flag that its methods borrow before
// they touch it.
struct WrabChainObject {
  // Empty once a failed sign_genesis has consumed it.
  std::optional<qorv::TrustChain> chain;
  // Borrowed first in each method, ahead of argument conversion, so that the conversions, the
  // state checks and the use of the chain all fall under one borrow.
  BorrowFlag borrow;
};

// Filled by qorv_wrab_chain_type and read by wrab_chain_argument, which checks foreign arguments
// against it.
ClassType wrab_chain_class{"QorvWrabChain"};

constexpr const char* kWrabDoc =
    "A WRAB trust chain: a signed genesis, signed trust blocks and a head commitment.\n"
    "\n"
    "Every reader verifies the whole chain before it answers and fails closed: an\n"
    "agent's latest block is its only grant, and an expired grant grants nothing.\n"
    "\n"
    "Example:\n"
    "    chain = QorvWrabChain(QorvKeyPair.generate())\n"
    "    chain.set_genesis(\"acme\")\n"
    "    chain.sign_genesis()\n"
    "    chain.issue_trust(\"agent-1\", 2)\n"
    "    chain.verify()\n"
    "    chain.get_agent_trust_level(\"agent-1\")   # 2\n"
    "    chain.agent_capabilities(\"agent-1\")      # the five level-2 capabilities";

// Both timestamps of block_dict go through here, which keeps issued_at and expires_at in the same
// text form.
std::string utc_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// Converts only. Emptiness is left to require_agent, because callers look at the chain in between:
// a consumed chain is reported ahead of an empty agent ID.
std::string agent_argument(py::handle object) {
  return argument("agent_id", [&] { return extract_string(object); });
}

// Runs after live() in every caller and before anything is verified, issued or minted for the
// agent.
void require_agent(const std::string& agent_id) {
  if (agent_id.empty()) throw_python(PyExc_ValueError, "agent ID must not be empty");
}

// The reference points into the optional, so it may be used only while the caller's borrow lasts.
// set_genesis and sign_genesis make their own test, as their message differs ("chain already
// consumed").
qorv::TrustChain& live(WrabChainObject& self) {
  if (!self.chain) throw_python(PyExc_ValueError, "chain consumed");
  return *self.chain;
}

// The agent's live posture after a full verification (typed errors), none for a dead grant.
std::optional<qorv::TrustPosture> agent_posture(const qorv::TrustChain& chain, const std::string& agent_id,
                                                core::Timestamp now) {
  // Two layers come back: an error when verification fails, which is raised with its own type, and
  // inside a success an empty optional when the agent has no live grant. Callers therefore see "no
  // grant" as a value and a broken chain as an exception.
  auto head = qorv::verify_head(chain, agent_id, now);
  if (!head) raise_qorv_error(head.error());
  return std::move(*head);
}

// The key expires_at exists only when with_expiry is set: issue_trust returns five keys and
// issue_trust_with_expiry six, with None for a block that does not expire.
py::dict block_dict(const qorv::TrustBlock& block, bool with_expiry) {
  py::dict out;
  out["block_id"] = to_py_str(block.block_id.hyphenated());
  out["agent_id"] = to_py_str(block.agent_id);
  out["trust_level"] = py::int_(static_cast<int>(block.trust_level));
  out["issued_by"] = to_py_str(block.issued_by);
  out["issued_at"] = to_py_str(utc_text(block.issued_at));
  if (with_expiry) {
    // Both arms are wrapped in py::object because the conditional operator needs one common type
    // for a str and None.
    out["expires_at"] = block.expires_at ? py::object(to_py_str(utc_text(*block.expires_at))) : py::object(py::none());
  }
  return out;
}

// The shared body of both issue methods. Python arguments are converted first, then the chain's
// state is tested, then the values, and only then does the chain change. For example, an empty
// agent ID with level 2 gives "chain consumed" on a consumed chain and the agent ID error on a
// live one.
py::dict issue(WrabChainObject& self, py::handle agent, py::handle level_object, py::handle expires_at,
               bool with_expiry) {
  ExclusiveBorrow borrow(self.borrow);
  std::string agent_id = agent_argument(agent);
  const std::uint8_t level = trust_level_argument(level_object, "level");
  // Stays empty for issue_trust and for expires_at=None, and both then issue a block without an
  // expiry.
  std::optional<std::string> expiry_text;
  if (with_expiry) {
    expiry_text = argument("expires_at", [&] {
      return extract_optional(expires_at, [](py::handle v) { return extract_string(v); });
    });
  }
  qorv::TrustChain& chain = live(self);
  require_agent(agent_id);
  // Has to come before the cast to TrustPostureLevel below, since a static_cast would take an
  // out-of-range number without complaint.
  check_trust_level(level);
  std::optional<core::Timestamp> expiry;
  // The text is parsed only now, so a malformed date on a consumed chain still reports the chain.
  // The result is not compared with the current time.
  if (expiry_text) {
    auto parsed = core::parse_rfc3339(*expiry_text);
    if (!parsed) {
      throw_python(PyExc_ValueError,
                   "invalid expires_at (RFC-3339 expected): " + std::string(core::to_string(parsed.error())));
    }
    expiry = *parsed;
  }
  qorv::TrustPosture posture = qorv::posture_for_level(static_cast<qorv::TrustPostureLevel>(level));
  // Copied out before the call, because the call moves posture away, and reading
  // posture.constraints in the same argument list could see an already emptied object.
  qorv::ConstraintDimensions constraints = posture.constraints;
  auto block = qorv::issue_trust(chain, std::move(agent_id), std::move(posture), std::move(constraints), expiry);
  // Failures of issuing, signing and minting surface as ValueError here, while verify and the
  // agent readers use raise_qorv_error for typed errors.
  if (!block) raise_qorv_value_error(block.error());
  return block_dict(*block, with_expiry);
}

// The three pairs of readers: one behaviour under two names.
template <bool WithCapability, typename F>
void define_reader(py::class_<WrabChainObject>& cls, const std::string& name, const char* signature, const char* doc,
                   F reader) {
  // Registers the reader twice, for example as agent_capabilities and agent_capabilities_verified,
  // each with a docstring under its own name. The name and the docstring are temporaries of one
  // pass; pybind11 copies both when it creates the function.
  for (const std::string& method : {name, name + "_verified"}) {
    // if constexpr is needed, not a plain if: the number of py::arg must match the reader's
    // parameters, so the branch that does not apply would fail to compile.
    if constexpr (WithCapability) {
      cls.def(method.c_str(), reader, py::arg("agent_id"), py::arg("capability"),
              signature_doc(method, signature, doc).c_str());
    } else {
      cls.def(method.c_str(), reader, py::arg("agent_id"), signature_doc(method, signature, doc).c_str());
    }
  }
}

// The validity window of a mint from now; ValueError before anything is signed when it
// would end outside the dates the records can carry.
qorv::ValidityWindow mint_window(std::int64_t valid_days) {
  auto window = qorv::validity_window(core::Timestamp::now(), valid_days);
  if (!window) {
    throw_python(PyExc_ValueError,
                 "valid_days out of range: the validity window would end outside the supported date range");
  }
  return *window;
}

// Converts only. Whether the number of days makes a usable window is decided by mint_window, after
// the chain and the agent ID have been checked.
std::int64_t valid_days_argument(py::handle object) {
  return argument("valid_days", [&] { return extract_i64(object); });
}

// Copies of the records of a list argument (None: none), element by element.
template <class Record, class Convert>
std::vector<Record> record_list(py::handle object, const char* name, Convert convert) {
  std::vector<Record> out;
  if (object.is_none()) return out;
  // The vector owns a reference to each item, so the items stay alive even if a conversion runs
  // Python code that changes the caller's list.
  const std::vector<py::object> items = argument(name, [&] { return sequence_items(object); });
  out.reserve(items.size());
  // Each conversion gets the name of the whole list, not the position of the item.
  for (const py::object& item : items) out.push_back(convert(item, name));
  return out;
}

// Serves both the Python method and genesis_record_of_wrab_chain. It takes the shared borrow
// itself, so a caller must not hold an exclusive one.
py::object genesis_record(WrabChainObject& self) {
  SharedBorrow borrow(self.borrow);
  const qorv::TrustChain& chain = live(self);
  if (!chain.genesis) {
    throw_python(PyExc_ValueError, "chain has no genesis block; call set_genesis() (and sign_genesis()) first");
  }
  // The record is made anew from the genesis and the chain's keys on each call; the chain is const
  // here and keeps nothing of it.
  auto record = qorv::genesis_from_chain_genesis(*chain.genesis, chain.keys, "qorv-v1");
  if (!record) raise_qorv_value_error(record.error());
  return make_qorv_genesis_record(std::move(*record));
}

// The reference points into the Python object, so the caller has to keep that object alive while
// using it.
WrabChainObject& wrab_chain_argument(py::handle object, std::string_view name) {
  // The explicit return type matters: without it the lambda would deduce a value type and return a
  // copy instead of the object itself.
  return argument(name, [&]() -> WrabChainObject& {
    // Checked ahead of the cast, so another type is rejected under the argument's name and never
    // reaches pybind11's own cast error.
    check_instance(object, wrab_chain_class.get(), "QorvWrabChain");
    return object.cast<WrabChainObject&>();
  });
}

}  // namespace

// The lambda builds the class and get_or_create keeps it, so the definitions below belong to the
// one shared wrab_chain_class.
py::handle qorv_wrab_chain_type(py::module_ module) {
  return wrab_chain_class.get_or_create([&] {
    DocOptions options;
    // is_final forbids Python subclasses, so no override can stand in for a method of this class.
    py::class_<WrabChainObject> cls(module, "QorvWrabChain",
                                    signature_doc("QorvWrabChain", "keypair", kWrabDoc).c_str(), py::is_final());
    cls.def(py::init([](py::handle keypair) {
              auto key = extract_trust_chain_argument(keypair, "keypair");
              auto object = std::make_unique<WrabChainObject>();
              // A new object holds a live chain with keys but no genesis; genesis_record and
              // lineage refuse it until set_genesis has run.
              object->chain.emplace();
              object->chain->keys = *key;
              return object;
            }),
            py::arg("keypair"), signature_doc("__init__", "self, keypair").c_str());
    cls.def(
        "set_genesis",
        [](WrabChainObject& self, py::handle org) {
          ExclusiveBorrow borrow(self.borrow);
          std::string org_id = argument("org_id", [&] { return extract_string(org); });
          if (org_id.empty()) throw_python(PyExc_ValueError, "organization ID must not be empty");
          if (!self.chain) throw_python(PyExc_ValueError, "chain already consumed");
          qorv::TrustChain& chain = *self.chain;
          // A new genesis time would break every later read of the blocks already issued.
          if (!chain.blocks.empty()) {
            throw_python(PyExc_ValueError,
                         "chain already holds trust blocks; replacing its genesis would orphan them");
          }
          // The root's capabilities and constraints are those of the Supervised level.
          // authority_of_wrab_chain later hands out this same capability list.
          const qorv::TrustPosture root = qorv::posture_for_level(qorv::TrustPostureLevel::Supervised);
          qorv::GenesisBlock genesis;
          genesis.org_id = std::move(org_id);
          genesis.public_key_hex = qorv::to_hex(crypto::ByteView(chain.keys.public_key));
          genesis.created_at = core::Timestamp::now();
          genesis.capabilities = root.capabilities;
          genesis.constraints = root.constraints;
          // The block is completed on the side and assigned last, so an exception on the way
          // leaves the previous genesis in place.
          chain.genesis = std::move(genesis);
        },
        py::arg("org_id"),
        signature_doc("set_genesis", "$self, org_id",
                      "Roots the chain in the organisation (replaces an unsigned or block-less genesis).")
            .c_str());
    cls.def(
        "sign_genesis",
        [](WrabChainObject& self) {
          ExclusiveBorrow borrow(self.borrow);
          if (!self.chain) throw_python(PyExc_ValueError, "chain already consumed");
          qorv::TrustChain chain = std::move(*self.chain);
          // Moving out of an optional leaves it engaged with an emptied chain. The reset makes the
          // object read as consumed if a later step fails.
          self.chain.reset();
          auto signed_chain = qorv::sign_genesis(std::move(chain));
          if (!signed_chain) raise_qorv_value_error(signed_chain.error());
          // The head commitment restarts at block count 0 over the genesis hash, as the
          // chains this class has always written do: a chain that already holds blocks then
          // reads as broken until the next issued block renews the commitment.
          const qorv::Hash32 restart = qorv::chain_head_digest(0, *signed_chain->genesis_hash);
          auto head = qorv::sign(signed_chain->keys, crypto::ByteView(restart));
          // A failure here consumes the chain as well, since the object gets its chain back only
          // in the last assignment.
          if (!head) raise_qorv_value_error(head.error());
          signed_chain->head_commitment = *head;
          self.chain = std::move(*signed_chain);
        },
        signature_doc("sign_genesis", "$self",
                      "Hashes and signs the genesis and writes the head commitment over block count 0.\n"
                      "A failure (no genesis set) consumes the chain. Re-signing a chain that holds\n"
                      "blocks makes its readers fail (ChainIntegrity) until the next issued block.")
            .c_str());
    cls.def(
        "issue_trust",
        [](WrabChainObject& self, py::handle agent_id, py::handle level) {
          // With false as the last argument the None is never read, and the returned dict has no
          // expires_at key.
          return issue(self, agent_id, level, py::none(), false);
        },
        py::arg("agent_id"), py::arg("level"),
        signature_doc("issue_trust", "$self, agent_id, level", "Grants the agent a trust level (0-4).").c_str());
    cls.def(
        "issue_trust_with_expiry",
        [](WrabChainObject& self, py::handle agent_id, py::handle level, py::handle expires_at) {
          return issue(self, agent_id, level, expires_at, true);
        },
        py::arg("agent_id"), py::arg("level"), py::arg("expires_at") = py::none(),
        signature_doc("issue_trust_with_expiry", "$self, agent_id, level, expires_at=None",
                      "Grants the agent a trust level until `expires_at` (RFC 3339, any offset).\n"
                      "A past expiry is accepted and reads as expired at once.")
            .c_str());
    cls.def(
        "verify",
        [](WrabChainObject& self) {
          SharedBorrow borrow(self.borrow);
          const qorv::TrustChain& chain = live(self);
          // Returns None on success; the exception is the only sign of a chain that does not
          // verify.
          if (auto ok = qorv::verify_chain(chain); !ok) raise_qorv_error(ok.error());
        },
        signature_doc("verify", "$self", "Verifies genesis, every block and the head commitment.").c_str());
    define_reader<false>(
        cls, "get_agent_trust_level", "$self, agent_id", "The agent's current trust level, or None.",
        [](WrabChainObject& self, py::handle agent) -> py::object {
          SharedBorrow borrow(self.borrow);
          std::string agent_id = agent_argument(agent);
          const qorv::TrustChain& chain = live(self);
          require_agent(agent_id);
          auto posture = agent_posture(chain, agent_id, core::Timestamp::now());
          // A missing grant and an expired one both give None. Level 0 is returned as the integer
          // 0, so callers must compare with None and not rely on truth.
          if (!posture) return py::none();
          return py::int_(static_cast<int>(posture->level));
        });
    define_reader<true>(
        cls, "is_capability_allowed", "$self, agent_id, capability",
        "Whether the agent's current grant includes the capability.",
        [](WrabChainObject& self, py::handle agent, py::handle capability) {
          SharedBorrow borrow(self.borrow);
          std::string agent_id = agent_argument(agent);
          std::string name = argument("capability", [&] { return extract_string(capability); });
          const qorv::TrustChain& chain = live(self);
          require_agent(agent_id);
          const qorv::ActionType wanted = parse_action_type(name);
          auto posture = agent_posture(chain, agent_id, core::Timestamp::now());
          // False covers both no live grant and a grant without the capability. A chain that fails
          // verification has already raised in agent_posture and never reads as False.
          if (!posture) return false;
          for (qorv::ActionType held : posture->capabilities) {
            if (held == wanted) return true;
          }
          return false;
        });
    define_reader<false>(
        cls, "agent_capabilities", "$self, agent_id",
        "The capability names of the agent's current grant, in code order.",
        [](WrabChainObject& self, py::handle agent) {
          SharedBorrow borrow(self.borrow);
          std::string agent_id = agent_argument(agent);
          const qorv::TrustChain& chain = live(self);
          require_agent(agent_id);
          auto posture = agent_posture(chain, agent_id, core::Timestamp::now());
          py::list out;
          // No live grant gives an empty list, not None as get_agent_trust_level does.
          if (!posture) return out;
          for (qorv::ActionType held : posture->capabilities) out.append(to_py_str(qorv::action_type_text(held)));
          return out;
        });
    cls.def(
        "genesis_record",
        [](WrabChainObject& self) { return genesis_record(self); },
        signature_doc("genesis_record", "$self", "The genesis block as a signed QorvGenesisRecord.").c_str());
    cls.def(
        "capability_attestation",
        [](WrabChainObject& self, py::handle agent, py::handle valid_days) {
          SharedBorrow borrow(self.borrow);
          std::string agent_id = agent_argument(agent);
          const std::int64_t days = valid_days_argument(valid_days);
          const qorv::TrustChain& chain = live(self);
          require_agent(agent_id);
          // Worked out before the mint, so a bad valid_days ends the call with nothing signed.
          const qorv::ValidityWindow window = mint_window(days);
          auto attestation = qorv::mint_capability_attestation(chain, agent_id, window);
          if (!attestation) raise_qorv_value_error(attestation.error());
          return make_qorv_capability_attestation(std::move(*attestation));
        },
        py::arg("agent_id"), py::arg("valid_days") = 90,
        signature_doc("capability_attestation", "$self, agent_id, valid_days=90",
                      "A signed capability attestation of the agent's live grant, valid from now\n"
                      "for `valid_days` days. The chain is verified first; a missing or expired\n"
                      "grant is refused (ValueError) before anything is signed.")
            .c_str());
    cls.def(
        "lineage",
        [](WrabChainObject& self, py::handle agent, py::handle delegations, py::handle anchors, py::handle valid_days,
           py::handle filter) {
          SharedBorrow borrow(self.borrow);
          std::string agent_id = agent_argument(agent);
          // Both lists are copied into C++ records before the chain is examined, because walking
          // Python sequences can run foreign code.
          auto delegation_records =
              record_list<qorv::DelegationRecord>(delegations, "delegations", qorv_delegation_record_argument);
          auto anchor_records = record_list<qorv::AuditAnchor>(anchors, "audit_anchors", qorv_audit_anchor_argument);
          const std::int64_t days = valid_days_argument(valid_days);
          const bool drop_foreign = argument("filter_foreign_records", [&] { return extract_bool(filter); });
          const qorv::TrustChain& chain = live(self);
          // Tested here, ahead of the agent ID, to give the same message as genesis_record instead
          // of an error from the mint.
          if (!chain.genesis) {
            throw_python(PyExc_ValueError,
                         "chain has no genesis block; call set_genesis() (and sign_genesis()) first");
          }
          require_agent(agent_id);
          const qorv::ValidityWindow window = mint_window(days);
          // The record vectors are moved in and must not be used afterwards. The last argument
          // decides whether another agent's record ends the call or is left out.
          auto lineage = qorv::mint_lineage(chain, agent_id, std::move(delegation_records), std::move(anchor_records),
                                            window,
                                            drop_foreign ? qorv::ForeignRecords::Drop : qorv::ForeignRecords::Refuse);
          if (!lineage) raise_qorv_value_error(lineage.error());
          return make_qorv_trust_lineage_chain(std::move(*lineage));
        },
        py::arg("agent_id"), py::arg("delegations") = py::none(), py::arg("audit_anchors") = py::none(),
        py::arg("valid_days") = 90, py::kw_only(), py::arg("filter_foreign_records") = false,
        signature_doc("lineage",
                      "$self, agent_id, delegations=None, audit_anchors=None, valid_days=90, *, "
                      "filter_foreign_records=False",
                      "The agent's trust lineage: the genesis record, the given delegations and\n"
                      "audit anchors that belong to the agent, the grant's constraint envelope and a\n"
                      "fresh capability attestation. A record of another agent is refused\n"
                      "(ValueError), or dropped with filter_foreign_records=True.")
            .c_str());
    cls.def(
        "__len__",
        [](WrabChainObject& self) {
          SharedBorrow borrow(self.borrow);
          // A consumed chain counts as 0, the same as one without blocks, so the length cannot
          // tell the two apart.
          return self.chain ? self.chain->blocks.size() : std::size_t{0};
        },
        signature_doc("__len__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](WrabChainObject& self) {
          SharedBorrow borrow(self.borrow);
          const std::size_t blocks = self.chain ? self.chain->blocks.size() : 0;
          return to_py_str("QorvWrabChain(blocks=" + std::to_string(blocks) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

// Copies the organisation, key and capabilities out of the genesis block, so the result does not
// depend on the chain once the borrow ends. Trust blocks play no part.
qorv::OrganizationalAuthority authority_of_wrab_chain(py::handle object, std::string_view name) {
  WrabChainObject& self = wrab_chain_argument(object, name);
  SharedBorrow borrow(self.borrow);
  // Tested directly and not through live(), because callers of this helper expect
  // QorvAuthorityError and live() raises ValueError.
  if (!self.chain) qorv_authority_error().raise("chain consumed");
  if (!self.chain->genesis) qorv_authority_error().raise("chain has no genesis block — cannot derive authority");
  const qorv::GenesisBlock& genesis = *self.chain->genesis;
  qorv::OrganizationalAuthority authority;
  authority.org_id = genesis.org_id;
  authority.public_key_hex = genesis.public_key_hex;
  // Enumerators become their text names, in the order the genesis holds them.
  for (qorv::ActionType type : genesis.capabilities) {
    authority.capabilities.emplace_back(qorv::action_type_text(type));
  }
  return authority;
}

// Only the type check happens out here; the borrow and the state checks are made inside
// genesis_record.
py::object genesis_record_of_wrab_chain(py::handle object, std::string_view name) {
  return genesis_record(wrab_chain_argument(object, name));
}

}  // namespace rudivir::python
