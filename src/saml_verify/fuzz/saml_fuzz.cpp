// Fuzz target for SAML response verification. Every input must verify or fail cleanly,
// and the tree it reads must canonicalise to octets that read back to the same octets.
// In the differential mode, everything accepted is put to xmlsec (through
// xmlsec_oracle.py) and must verify there too. With the signing key as well, each
// mutated document is first signed again over our own canonical form, so xmlsec judges
// whether it reads and canonicalises the mutated document as we do, not merely whether
// a mutation left the signed bytes alone.
//
//   CC=clang-19 CXX=clang++-19 RUDIVIR_BUILD_DIR=build-fuzz RUDIVIR_BUILD_TARGET=saml_verify_fuzz \
//     scripts/build -DRUDIVIR_BUILD_FUZZ=ON    # libFuzzer: Debian's clang-19 and libclang-rt-19-dev
//   python3 src/saml_verify/tests/saml_fixtures.py /tmp/saml-seeds
//   export RUDIVIR_SAML_FUZZ_CERT=/tmp/saml-seeds/rsa_cert.pem RUDIVIR_SAML_FUZZ_ORACLE=1
//   export RUDIVIR_SAML_FUZZ_KEY=/tmp/saml-seeds/rsa_key.pem   # optional: sign again
//   saml_verify_fuzz -runs=1000000 -dict=src/saml_verify/fuzz/saml.dict /tmp/saml-seeds/rsa_sha256.xml ...
//
// Seeds are signed by a key made for the run, so they come with their certificate.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "crypto/pkey.h"
#include "saml_verify/c14n.h"
#include "saml_verify/verify.h"

extern char** environ;

namespace {

using namespace rudivir::saml_verify;

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// xmlsec_oracle.py as a child process over two pipes.
class Oracle {
 public:
  explicit Oracle(const std::string& cert_path) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/saml_verify/fuzz/xmlsec_oracle.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(cert_path.c_str()), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "wb");
    out_ = fdopen(from_child[0], "rb");
  }

  char verdict(std::string_view doc) {
    std::fprintf(in_, "%zu\n", doc.size());
    std::fwrite(doc.data(), 1, doc.size(), in_);
    std::fflush(in_);
    char line[8] = {};
    if (!std::fgets(line, sizeof line, out_)) std::abort();
    return line[0];
  }

 private:
  pid_t pid_ = 0;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

struct Setup {
  std::string cert;
  Oracle* oracle = nullptr;
  std::size_t accepted = 0;
  std::size_t compared = 0;
  std::size_t unreadable = 0;  // accepted here, not read by libxml2: the reader's leniency
  std::optional<rudivir::crypto::PrivateKey> key;
  std::size_t resigned = 0;

  Setup() {
    const char* cert_path = std::getenv("RUDIVIR_SAML_FUZZ_CERT");
    if (!cert_path) {
      std::fprintf(stderr, "RUDIVIR_SAML_FUZZ_CERT is not set: no input can verify\n");
      cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
      return;
    }
    cert = read_file(cert_path);
    if (std::getenv("RUDIVIR_SAML_FUZZ_ORACLE")) oracle = new Oracle(cert_path);
    if (const char* key_path = std::getenv("RUDIVIR_SAML_FUZZ_KEY")) {
      auto k = rudivir::crypto::read_private_key_pem(read_file(key_path));
      if (!k) std::abort();
      key = std::move(*k);
    }
  }
  ~Setup() {
    std::fprintf(stderr,
                 "saml fuzz: %zu accepted (%zu signed again), %zu of them verified by xmlsec too, %zu not read by "
                 "libxml2\n",
                 accepted, resigned, compared, unreadable);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "saml fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::ofstream("saml-fuzz-failure.xml", std::ios::binary) << input;
  std::abort();
}

void check_canonical_form(std::string_view input) {
  auto root = parse_document(input);
  if (!root) return;
  std::string once;
  if (!canonicalize_exclusive(*root, {}, {}, once)) return;
  auto again = parse_document(once);
  if (!again) fail("canonical form does not read back: " + again.error().to_string(), input);
  std::string twice;
  if (!canonicalize_exclusive(*again, {}, {}, twice) || twice != once) fail("canonical form is not stable", input);
}

// Replaces the text of the one <tag>...</tag> of `doc`; false when there is not exactly one.
bool replace_content(std::string& doc, std::string_view tag, std::string_view content) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t from = doc.find(open);
  if (from == std::string::npos || doc.find(open, from + 1) != std::string::npos) return false;
  const std::size_t to = doc.find(close, from);
  if (to == std::string::npos) return false;
  doc.replace(from + open.size(), to - from - open.size(), content);
  return true;
}

// The input with its DigestValue and SignatureValue made again (SHA-256, RSA-SHA256) over
// our canonical forms; nothing when it has no such signature to redo.
std::optional<std::string> signed_again(std::string_view input, const rudivir::crypto::PrivateKey& key) {
  std::string doc(input);
  for (int pass = 0; pass < 2; ++pass) {
    auto root = parse_document(doc);
    if (!root) return std::nullopt;
    auto assertions = collect_assertions(*root);
    if (assertions.size() != 1) return std::nullopt;
    const XmlElement* signature = assertions.front()->first_child_named(kDsNs, "Signature");
    const XmlElement* signed_info = signature ? signature->first_child_named(kDsNs, "SignedInfo") : nullptr;
    const XmlElement* reference = signed_info ? signed_info->first_child_named(kDsNs, "Reference") : nullptr;
    if (!reference) return std::nullopt;
    std::string octets;
    if (pass == 0) {
      // Only the usual pair of transforms, enveloped signature then exclusive C14N: the
      // verifier applies both whatever the list says, and a signer that lists fewer
      // digests something else, which is no disagreement about reading the document.
      const XmlElement* transforms = reference->first_child_named(kDsNs, "Transforms");
      const auto list = transforms ? transforms->children_named(kDsNs, "Transform") : std::vector<const XmlElement*>{};
      const std::string* first = list.size() == 2 ? list[0]->attribute("Algorithm") : nullptr;
      const std::string* second = list.size() == 2 ? list[1]->attribute("Algorithm") : nullptr;
      if (!first || *first != "http://www.w3.org/2000/09/xmldsig#enveloped-signature" || !second ||
          *second != kExcC14nNs)
        return std::nullopt;
      const InclusivePrefixes prefixes = inclusive_prefixes(list[1]->children);
      if (!canonicalize_exclusive_enveloped(*assertions.front(), prefixes, octets)) return std::nullopt;
      const auto digest = compute_digest(DigestMethod::Sha256, octets);
      if (!replace_content(doc, "ds:DigestValue", rudivir::core::base64_encode(digest))) return std::nullopt;
    } else {
      InclusivePrefixes prefixes;
      if (const XmlElement* m = signed_info->first_child_named(kDsNs, "CanonicalizationMethod"))
        prefixes = inclusive_prefixes(m->children);
      if (!canonicalize_exclusive(*signed_info, {}, prefixes, octets)) return std::nullopt;
      auto sig = rudivir::crypto::sign(key, rudivir::crypto::SignatureScheme::RsaPkcs1Sha256,
                                       rudivir::crypto::as_bytes(octets));
      if (!sig || !replace_content(doc, "ds:SignatureValue", rudivir::core::base64_encode(*sig)))
        return std::nullopt;
    }
  }
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_canonical_form(input);
  std::optional<std::string> resigned;
  if (s.key && (resigned = signed_again(input, *s.key))) input = *resigned;
  auto verified = verify_saml_response(input, s.cert);
  if (!verified) {
    if (verified.error().to_string().empty()) fail("empty error text", input);
    return 0;
  }
  ++s.accepted;
  if (resigned) ++s.resigned;
  if (s.oracle) {
    const char verdict = s.oracle->verdict(input);
    if (verdict == 'R') fail("accepted what xmlsec refuses", input);
    if (verdict == 'A') ++s.compared;
    // Kept for reading: what the reader takes and libxml2 does not.
    if (verdict == 'P' && ++s.unreadable <= 20)
      std::ofstream("saml-fuzz-unread-" + std::to_string(s.unreadable) + ".xml", std::ios::binary) << input;
  }
  return 0;
}
