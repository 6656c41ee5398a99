// Single sign-on verification rates against Python peers measured in the same run:
// SAML response verifications per second of a ~10 KB signed response (RSA-2048 and
// P-256) against python3-xmlsec, exclusive C14N MB/s against lxml, and ID-token
// verifications per second against PyJWT with the same key set.
//
//   ./scripts/build -DRUDIVIR_BUILD_BENCH=ON && build/bench/enterprise_sso_bench
//
// The peer script signs the documents and tokens both sides verify, so the inputs are
// identical. Each benchmark reports its rate, the peer's rate and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "auth/jwt.h"
#include "core/json.h"
#include "enterprise/sso/provider.h"
#include "saml_verify/c14n.h"
#include "saml_verify/verify.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Compares SAML response verification, exclusive canonicalization and ID-token verification with
// Python libraries working on the same inputs. The script makes keys, writes signed documents,
// certificates, tokens and a key set to a temporary directory, times its own libraries on them,
// and prints the directory and the rates as JSON. peer runs it once; read_file takes the inputs
// from that directory and report sets the two rates side by side. Each benchmark first checks that
// its input verifies or parses, so a failed script run shows up there and not as a meaningless
// rate.
constexpr const char* kPeer = R"PY(
import datetime, json, os, sys, tempfile, time
import jwt, xmlsec
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID
from lxml import etree

out_dir = tempfile.mkdtemp(prefix="rudivir-sso-bench-")
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

def cert(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "idp.bench")])
    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
         .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    return c.public_bytes(serialization.Encoding.PEM)

def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())

DS = "http://www.w3.org/2000/09/xmldsig#"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
def template(method):
    attrs = "".join(
        f'<saml:Attribute Name="attr{i}"><saml:AttributeValue>value number {i} of the bench user'
        f'</saml:AttributeValue></saml:Attribute>\n      ' for i in range(90))
    t = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    return f'''<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_r" Version="2.0" IssueInstant="{t}">
  <saml:Issuer>https://idp.bench</saml:Issuer>
  <saml:Assertion ID="_a" Version="2.0" IssueInstant="{t}">
    <saml:Issuer>https://idp.bench</saml:Issuer>
    <ds:Signature xmlns:ds="{DS}"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="{EXC}"/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#{method}"/><ds:Reference URI="#_a"><ds:Transforms><ds:Transform Algorithm="{DS}enveloped-signature"/><ds:Transform Algorithm="{EXC}"/></ds:Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>
    <saml:Subject><saml:NameID>bench@example.com</saml:NameID></saml:Subject>
    <saml:AttributeStatement>
      {attrs}
    </saml:AttributeStatement>
  </saml:Assertion>
</samlp:Response>'''

def sign(tmpl, key_path):
    root = etree.fromstring(tmpl.encode())
    xmlsec.tree.add_ids(root, ["ID"])
    ctx = xmlsec.SignatureContext()
    ctx.key = xmlsec.Key.from_file(key_path, xmlsec.constants.KeyDataFormatPem)
    ctx.sign(xmlsec.tree.find_node(root, xmlsec.constants.NodeSignature))
    return etree.tostring(root)

def rate(fn, seconds=1.0):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return n / (time.perf_counter() - start)

result = {"dir": out_dir}
rsa_key = rsa.generate_private_key(65537, 2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
for name, key, method in (("rsa", rsa_key, "rsa-sha256"), ("ec", ec_key, "ecdsa-sha256")):
    key_path = os.path.join(out_dir, name + "_key.pem")
    cert_path = os.path.join(out_dir, name + "_cert.pem")
    open(key_path, "wb").write(pem(key))
    open(cert_path, "wb").write(cert(key))
    doc = sign(template(method), key_path)
    open(os.path.join(out_dir, name + ".xml"), "wb").write(doc)
    vkey = xmlsec.Key.from_file(cert_path, xmlsec.constants.KeyDataFormatCertPem)
    def verify():
        root = etree.fromstring(doc)
        xmlsec.tree.add_ids(root, ["ID"])
        ctx = xmlsec.SignatureContext()
        ctx.key = vkey
        ctx.verify(xmlsec.tree.find_node(root, xmlsec.constants.NodeSignature))
    verify()
    result["saml_" + name] = rate(verify)
    if name == "rsa":
        root = etree.fromstring(doc)
        r = rate(lambda: etree.tostring(root, method="c14n", exclusive=True))
        result["c14n_mb_s"] = r * len(doc) / 1e6

jwks = {"keys": []}
for alg, key, kid, algo in (("RS256", rsa_key, "r1", jwt.algorithms.RSAAlgorithm),
                            ("ES256", ec_key, "e1", jwt.algorithms.ECAlgorithm)):
    jwk = json.loads(algo.to_jwk(key.public_key()))
    jwk["kid"] = kid
    jwks["keys"].append(jwk)
    t = int(time.time())
    token = jwt.encode({"iss": "https://idp.bench", "sub": "u", "aud": "client-1", "exp": t + 3600, "iat": t,
                        "email": "u@example.com"}, key, algorithm=alg, headers={"kid": kid})
    open(os.path.join(out_dir, alg + ".jwt"), "w").write(token)
    public = jwt.PyJWK(jwk).key
    result["jwt_" + alg] = rate(lambda: jwt.decode(token, public, algorithms=[alg], audience="client-1",
                                                   issuer="https://idp.bench"))
open(os.path.join(out_dir, "jwks.json"), "w").write(json.dumps(jwks))
print(json.dumps(result))
)PY";

// What the script printed: the directory holding its files, and its rates under the keys saml_rsa,
// saml_ec, c14n_mb_s, jwt_RS256 and jwt_ES256.
struct Peer {
  std::string dir;
  std::map<std::string, double> rates;
};

// The first caller pays for the whole script, several seconds of timing included. Benchmarks reach
// it through read_file before they take their start time, so that cost stays out of their rates.
// If the output is not JSON, both the directory and the rates stay empty.
const Peer& peer() {
  static const Peer p = [] {
    Peer out;
    const std::string text = bench::run_python_peer(kPeer);
    auto value = core::read_json_value_map(text);
    if (!value) return out;
    for (const auto& [key, v] : *value) {
      // Values are sorted by type, not by key: the directory is the only string the script prints.
      // A second string added to its output could end up in dir instead.
      if (auto s = v.as_str()) out.dir = std::string(*s);
      if (auto f = v.as_float()) out.rates[std::string(key)] = *f;
    }
    return out;
  }();
  return p;
}

// A file that cannot be opened yields an empty string and no error; callers notice when the
// content fails to verify or parse.
std::string read_file(const std::string& name) {
  std::ifstream f(peer().dir + "/" + name);
  // This iterator hands over each character as it is, whitespace included. That matters because
  // the signature's digest covers the whitespace between the elements of the assertion.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Takes the end time on entry, so it has to be called straight after the loop, with a start taken
// just before it. units_per_iteration turns passes into another unit: it stays 1 for verifications
// and is the document's size in megabytes for canonicalization.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start, const char* peer_key,
            double units_per_iteration = 1.0) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 5,000 passes over a document of 0.01 MB in 0.5 s give 5,000 * 0.01 / 0.5 = 100
  // MB/s.
  double rate = static_cast<double>(state.iterations()) * units_per_iteration / secs;
  // The key is looked up with count first because at throws when it is absent. A missing figure
  // becomes 0, and the ratio below then becomes 0 too.
  double other = peer().rates.count(peer_key) ? peer().rates.at(peer_key) : 0.0;
  state.counters["per_s"] = rate;
  state.counters["peer_per_s"] = other;
  state.counters["ratio"] = other > 0 ? rate / other : 0.0;
}

// name picks the files, so "rsa" reads rsa.xml and rsa_cert.pem; peer_key picks the script's rate
// for the same document.
void BM_SamlVerify(benchmark::State& state, const char* name, const char* peer_key) {
  const std::string doc = read_file(std::string(name) + ".xml");
  const std::string cert = read_file(std::string(name) + "_cert.pem");
  // Without this check a rejected document would still be timed, and the rate would be that of the
  // failure path.
  if (!saml_verify::verify_saml_response(doc, cert)) {
    state.SkipWithError("the peer's document does not verify");
    return;
  }
  state.SetLabel(std::to_string(doc.size()) + " bytes");
  auto start = std::chrono::steady_clock::now();
  // Each pass starts from the document's text, as the script's verify does when it parses the
  // document anew every time.
  for (auto _ : state) benchmark::DoNotOptimize(saml_verify::verify_saml_response(doc, cert));
  report(state, start, peer_key);
}
// RSA2048 and P256 only label the results. The strings after them must match the file names and
// result keys used in the script.
BENCHMARK_CAPTURE(BM_SamlVerify, RSA2048, "rsa", "saml_rsa");
BENCHMARK_CAPTURE(BM_SamlVerify, P256, "ec", "saml_ec");

void BM_ExclusiveC14n(benchmark::State& state) {
  // The script times canonicalization on its RSA document only, so this side has to use the same
  // one.
  const std::string doc = read_file("rsa.xml");
  // Parsed once, outside the clock. The script also parses before its timed loop, so both figures
  // cover only the writing of the canonical form.
  auto root = saml_verify::parse_document(doc);
  if (!root) {
    state.SkipWithError("document does not parse");
    return;
  }
  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Reusing one string lets its capacity carry over from pass to pass, so most passes need not
    // grow the buffer again.
    out.clear();
    benchmark::DoNotOptimize(saml_verify::canonicalize_exclusive(*root, {}, {}, out));
    benchmark::DoNotOptimize(out.data());
  }
  // MB/s of input, as the peer's figure.
  report(state, start, "c14n_mb_s", static_cast<double>(doc.size()) / 1e6);
}
BENCHMARK(BM_ExclusiveC14n);

void BM_IdTokenVerify(benchmark::State& state, const char* alg) {
  enterprise::sso::SsoConfig config;
  config.protocol = enterprise::sso::SsoProtocol::Oidc;
  config.provider_name = "bench";
  // The audience the script puts in its tokens; the issuer below is likewise the one it signs
  // with. Changing either on one side only would make the tokens fail verification.
  config.client_id = "client-1";
  config.client_secret = "";
  config.redirect_uri = "https://app.example/cb";
  config.issuer = "https://idp.bench";
  config.attribute_mapping = enterprise::sso::SsoAttributeMapping::create("sub", "email");
  enterprise::sso::OidcHandler handler(config);
  // The set holds both public keys, r1 for RS256 and e1 for ES256, and each token names its own in
  // the kid header. The script's loop decodes with a key it has already picked and loaded.
  auto jwks = auth::parse_jwks(read_file("jwks.json"));
  const std::string token = read_file(std::string(alg) + ".jwt");
  if (!jwks) {
    state.SkipWithError("the peer's key set does not parse");
    return;
  }
  // Has to come before the first verification, which needs these keys. The set is moved into the
  // handler, so jwks is not to be read after this.
  handler.set_jwks(std::move(*jwks));
  // The tokens expire 3,600 seconds after the script signs them, so the check and the loop below
  // need to run within that hour.
  if (!handler.verify_id_token(token)) {
    state.SkipWithError("the peer's token does not verify");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(handler.verify_id_token(token));
  // Builds the key of the script's rate, for example jwt_RS256. The temporary string lives until
  // the call returns, which keeps the pointer valid inside report.
  report(state, start, (std::string("jwt_") + alg).c_str());
}
// The argument names both the token file, RS256.jwt, and the rate to compare with.
BENCHMARK_CAPTURE(BM_IdTokenVerify, RS256, "RS256");
BENCHMARK_CAPTURE(BM_IdTokenVerify, ES256, "ES256");

}  // namespace
