/*
 * Registers the transaction nodes with the caller's registry, one call per node class, so a new
 * class needs a line of its own here.
 */
#include "nodes/transaction/transaction_nodes.h"

namespace rudivir::nodes::transaction {

void register_transaction_nodes(core::NodeRegistry& registry) {
  register_plain_node<TransactionContextNode>(registry);
  register_plain_node<SagaStepNode>(registry);
  register_plain_node<SagaCoordinatorNode>(registry);
  register_plain_node<TwoPhaseCommitCoordinatorNode>(registry);
  register_plain_node<DistributedTransactionManagerNode>(registry);
}

}  // namespace rudivir::nodes::transaction
