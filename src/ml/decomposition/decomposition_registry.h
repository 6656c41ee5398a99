// The decomposition transformers that can be built by name: "RBFSampler",
// "SparsePCA", "DictionaryLearning" and "Nystroem", registered in that order.
// Each factory starts from the default configuration (no random_state) and reads
// a non-empty map over it with with_params; the result is an unfitted pipeline
// step. Every default map is empty. PCA has no entry: its steps come from a
// configured Python object.
#pragma once

namespace rudivir::ml {

void register_decomposition_transformers();

}  // namespace rudivir::ml
