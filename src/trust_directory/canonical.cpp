/*
 * Turns a value, or JSON already written, into canonical text and hashes it. All paths end in
 * hash_canonical_text, so they share one hash format. The two functions that take a value differ
 * on failure: one hands the error back, the other ends the process, so it must not be given input
 * whose nesting is unbounded.
 */
#include "trust_directory/canonical.h"

#include <cstdio>
#include <cstdlib>

#include "core/debug_text.h"
#include "crypto/sha.h"
#include "trust_sign/canonical.h"

namespace rudivir::trust_directory {

std::expected<std::string, CanonicalHashError> try_canonical_hash(const core::Value& value) {
  auto text = trust_sign::canonicalize(value);
  if (!text) return std::unexpected(CanonicalHashError{text.error().to_string()});
  return hash_canonical_text(*text);
}

std::string canonical_hash(const core::Value& value) {
  auto text = trust_sign::canonicalize(value);
  if (!text) {
    std::string diagnostic = "Serialization(";
    core::append_debug_str(diagnostic, text.error().message);
    diagnostic += ')';
    std::fprintf(stderr,
                 "qorv::canonical::canonicalize is unreachable for the nine in-tree caller shapes enumerated "
                 "above (max depth 5, well below MAX_DEPTH=256); widening the input shape requires switching "
                 "to a fallible variant per this function's docstring: %s\n",
                 diagnostic.c_str());
    std::abort();
  }
  return hash_canonical_text(*text);
}

std::string hash_written_json(std::string written) {
  return hash_canonical_text(trust_sign::canonicalize_written(std::move(written)));
}

std::string hash_canonical_text(std::string_view canonical_text) { return crypto::sha256_hex(canonical_text); }

std::string derived_id(std::string_view prefix, std::string_view content_hash) {
  std::string id(prefix);
  // substr stops at the end of the text, so a hash shorter than the limit is taken whole and
  // simply gives a shorter id.
  id += content_hash.substr(0, kDerivedIdHashChars);
  return id;
}

}  // namespace rudivir::trust_directory
