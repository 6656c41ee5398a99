/*
 * Describes policies by fingerprinted references and turns bandit state into files and back. A
 * reference is written as canonical JSON with its own sha blanked, and the SHA-256 of that text
 * becomes the sha; verification repeats the computation and compares. Policy state takes a
 * separate path: it is serialised by hand, written durably, and read back through the field table
 * below. Key names, key order and number format are thus part of the stored formats, and changing
 * them affects references and files that already exist.
 */
#include "rl/policy_artifact.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/json.h"
#include "core/json_canonical.h"
#include "core/record.h"
#include "crypto/sha.h"
#include "ml/core/durable_file.h"
#include "utf8/utf8.h"

// The field table for reading a policy file. Its names must match the keys policy_state_json
// writes, and it has to stand before parse_policy_state uses it.
template <>
struct rudivir::core::RecordTraits<rudivir::rl::NativeBanditPolicyState> {
  using S = rudivir::rl::NativeBanditPolicyState;
  static constexpr std::string_view name = "NativeBanditPolicyState";
  static constexpr auto fields =
      std::make_tuple(field("algorithm", &S::algorithm), field("n_arms", &S::n_arms), field("values", &S::values),
                      field("counts", &S::counts), field("epsilon", &S::epsilon), field("seed", &S::seed));
};

namespace rudivir::rl {
namespace {

// JSON has no NaN or infinity, so those become null.
void append_number(std::string& out, double value) {
  if (std::isfinite(value)) {
    core::append_canonical_json_float(out, value);
  } else {
    out += "null";
  }
}

void append_key(std::string& out, std::string_view key) {
  core::write_json_string(out, key);
  out += ':';
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// The text goes into JSON and messages, which need well-formed UTF-8; paths that differ only in
// ill-formed bytes can therefore look the same.
std::string path_display(const std::filesystem::path& path) { return utf8::replace_ill_formed(path.native()); }

// Times before 1970 are replaced by a default timestamp. Digits below a microsecond are dropped,
// so 123456789 ns becomes 123456000 and a time stored to the microsecond yields the same
// fingerprint as the original.
std::string canonical_created_at(core::Timestamp t) {
  if (t.secs < 0) t = core::Timestamp{};
  t.nanos -= t.nanos % 1000;
  return core::format_rfc3339(t, core::Rfc3339Fraction::Micros, core::Rfc3339Zone::PlusZero);
}

PolicyArtifactRef PolicyArtifactRef::build(std::filesystem::path path, std::uint64_t n_arms, double epsilon,
                                           std::optional<std::uint64_t> seed, std::optional<std::string> tenant_id) {
  PolicyArtifactRef ref{
      .algorithm = std::string(kBanditAlgorithm),
      .created_at = core::Timestamp::now(),
      .framework = std::string(kNativeFramework),
      .metadata = PolicyArtifactMetadata{n_arms, epsilon, seed},
      .path = std::move(path),
      .policy_class = std::string(kBanditPolicyClass),
      .sha = {},
      .tenant_id = std::move(tenant_id),
      .version = std::string(kArtifactVersion),
  };
  // Must come last, because the fingerprint covers the fields set above. A field changed later
  // needs a new one or verify will refuse the reference.
  ref.sha = ref.fingerprint();
  return ref;
}

std::string PolicyArtifactRef::path_text() const { return path_display(path); }

// The text that gets hashed: keys in alphabetical order at both levels, without spaces. Reordering
// or reformatting it would make the sha of existing references fail verification.
std::string PolicyArtifactRef::to_canonical_json() const {
  std::string out;
  out.reserve(384);
  out += '{';
  append_key(out, "algorithm");
  core::write_json_string(out, algorithm);
  out += ',';
  append_key(out, "created_at");
  core::write_json_string(out, canonical_created_at(created_at));
  out += ',';
  append_key(out, "framework");
  core::write_json_string(out, framework);
  out += ',';
  append_key(out, "metadata");
  out += '{';
  append_key(out, "epsilon");
  append_number(out, metadata.epsilon);
  out += ',';
  append_key(out, "n_arms");
  out += std::to_string(metadata.n_arms);
  // An absent seed leaves its key out, whereas an absent tenant_id is written as null; the two
  // cases hash differently and must stay as they are.
  if (metadata.seed) {
    out += ',';
    append_key(out, "seed");
    out += std::to_string(*metadata.seed);
  }
  out += "},";
  append_key(out, "path");
  core::write_json_string(out, path_text());
  out += ',';
  append_key(out, "policy_class");
  core::write_json_string(out, policy_class);
  out += ',';
  append_key(out, "sha");
  core::write_json_string(out, sha);
  out += ',';
  append_key(out, "tenant_id");
  if (tenant_id) {
    core::write_json_string(out, *tenant_id);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "version");
  core::write_json_string(out, version);
  out += '}';
  return out;
}

std::string PolicyArtifactRef::fingerprint() const {
  PolicyArtifactRef zeroed = *this;
  // The sha cannot cover itself, so 64 zeros, the length of a SHA-256 in hex, take its place in a
  // copy. The result is the same whether sha is still empty, as in build, or already filled, as in
  // verify.
  zeroed.sha.assign(64, '0');
  return crypto::sha256_hex(zeroed.to_canonical_json());
}

std::expected<void, RlError> PolicyArtifactRef::verify() const {
  std::string recomputed = fingerprint();
  if (recomputed != sha) {
    return std::unexpected(
        RlError::algorithm("PolicyArtifactRef SHA mismatch: stored=" + sha + " recomputed=" + recomputed));
  }
  return {};
}

// Unlike the reference, an absent seed is written as null here. Lists keep arm order, so entry i
// of values and of counts belong to the same arm.
std::string policy_state_json(const NativeBanditPolicyState& state) {
  std::string out;
  // Only a size estimate to limit reallocations: two arms reserve 96 + 48 + 24 = 168 bytes.
  out.reserve(96 + 24 * state.values.size() + 12 * state.counts.size());
  out += '{';
  append_key(out, "algorithm");
  core::write_json_string(out, state.algorithm);
  out += ',';
  append_key(out, "n_arms");
  out += std::to_string(state.n_arms);
  out += ',';
  append_key(out, "values");
  out += '[';
  for (std::size_t i = 0; i < state.values.size(); ++i) {
    if (i) out += ',';
    append_number(out, state.values[i]);
  }
  out += "],";
  append_key(out, "counts");
  out += '[';
  for (std::size_t i = 0; i < state.counts.size(); ++i) {
    // A comma precedes each entry but the first: counts 3 and 0 give [3,0], and an empty list
    // gives [].
    if (i) out += ',';
    out += std::to_string(state.counts[i]);
  }
  out += "],";
  append_key(out, "epsilon");
  append_number(out, state.epsilon);
  out += ',';
  append_key(out, "seed");
  out += state.seed ? std::to_string(*state.seed) : std::string("null");
  out += '}';
  return out;
}

// Decodes only; agreement between the fields and with the reference is left to load, which also
// adds the path to the error text.
std::expected<NativeBanditPolicyState, std::string> parse_policy_state(std::string_view text) {
  auto state = core::record_from_json<NativeBanditPolicyState>(text);
  if (!state) return std::unexpected(state.error().to_string());
  return std::move(*state);
}

std::expected<void, RlError> create_artifact_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        RlError::algorithm("failed to create artifact dir " + path_display(dir) + ": " + ec.message()));
  }
  return {};
}

std::expected<void, RlError> write_policy_artifact(const std::filesystem::path& path,
                                                   const NativeBanditPolicyState& state) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as policy.json has an empty parent, so there is no directory to create.
  if (!parent.empty()) {
    if (auto made = create_artifact_dir(parent); !made) return made;
  }
  const std::string bytes = policy_state_json(state);
  auto fail = [&](int error) -> std::expected<void, RlError> {
    return std::unexpected(
        RlError::algorithm("failed to write artifact " + path_display(path) + ": " + system_text(error)));
  };
  // A fresh temporary beside the target, flushed, renamed over it, the directory flushed.
  ml::DurableWrite options;
  options.mode = 0666;
  auto written = ml::write_file_durably(path, std::string_view(bytes), options);
  if (!written) {
    const std::error_code& code = written.error().code();
    // A failure without a system code falls back to EIO, since code 0 would put a success text
    // into the error message.
    return fail(code ? code.value() : EIO);
  }
  return {};
}

}  // namespace rudivir::rl
