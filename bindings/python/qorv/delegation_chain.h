// QorvDelegationChain: signed delegations with constraint tightening and cascade
// revocation, and the two routines the trust operations reuse on a chain of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/delegation.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

pybind11::handle qorv_delegation_chain_type(pybind11::module_ module);

struct DelegationChainObject;

// The chain a QorvDelegationChain argument holds, lent for one call: TypeError naming
// the argument for anything else, then a shared (Read) or exclusive (Change) borrow
// held while this lives, refused at once when it conflicts.
class LentDelegationChain {
 public:
  enum class Use { Read, Change };
  LentDelegationChain(pybind11::handle object, std::string_view name, Use use);

  qorv::DelegationChain& chain() const;
  // The chain's key, for records that embed their signer's public key.
  const qorv::KeyPair& signer() const;

 private:
  DelegationChainObject* object_;
  std::optional<SharedBorrow> shared_;
  std::optional<ExclusiveBorrow> exclusive_;
};

// The converted arguments of one delegation, in the order they are taken.
struct DelegationArguments {
  std::string delegator;
  std::string delegate;
  std::vector<std::string> capabilities;
  std::uint8_t level = 0;
  qorv::DelegationScope scope;
  std::optional<std::string> parent;
};

// Converts delegator, delegate, capabilities, level, scope (and, when asked, the parent
// id) in that order, each failure noted with its argument name.
DelegationArguments delegation_arguments(pybind11::handle delegator, pybind11::handle delegate,
                                         pybind11::handle capabilities, pybind11::handle level,
                                         pybind11::handle scope, pybind11::handle parent = pybind11::handle());

// Checks and issues one delegation at the level's defaults; ValueError on any refusal,
// the chain unchanged. `signer` (the chain's key) is embedded when given.
qorv::DelegationRecord issue_delegation(qorv::DelegationChain& chain, const DelegationArguments& request,
                                        const qorv::KeyPair* signer);

// Revokes the delegation an id text names and everything rooted at it; the ids that
// changed, root first, as a list of lower-case hyphenated str.
pybind11::list revoke_delegation_by_id(qorv::DelegationChain& chain, std::string_view id_text);

}  // namespace rudivir::python
