/*
 * Exposes a time-stamping configuration to Python, with methods that build a request, check a
 * token offline and fetch a stamp over the network. The constructor fills the engine configuration
 * once and the methods only read it. The methods that take several arguments work in two stages,
 * first converting each one and then checking values, so a wrong type anywhere is reported before
 * a wrong length or date. Engine failures raise an exception when building or requesting, whereas
 * verification reports them as False.
 */
#include "tsa.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "class_shape.h"
#include "core/timestamp.h"
#include "qorv/timestamp_token.h"
#include "qorv/tsa_client.h"
#include "shared_runtime.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// Carries no borrow flag, since the methods take the object as const and nothing alters the
// configuration after construction.
struct TsaConfigObject {
  qorv::TsaConfig config;
};

ClassType tsa_config_class{"QorvTsaConfig"};

// Converts to bytes without checking the length. The check is separate so that callers can convert
// their other arguments first.
std::string payload_hash_argument(py::handle object) {
  return argument("payload_hash", [&] { return extract_byte_sequence(object); });
}

// The size test has to come before the copy, which writes one byte per input byte into a fixed
// array of 32. A digest passed as 64 hex characters in bytes is refused with "got 64".
qorv::Hash32 checked_payload_hash(const std::string& bytes) {
  if (bytes.size() != 32) {
    throw_python(PyExc_ValueError,
                 "payload_hash must be exactly 32 bytes (SHA-256), got " + std::to_string(bytes.size()));
  }
  qorv::Hash32 hash{};
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

// Parses text that has already been extracted; a failure becomes a ValueError that carries the
// parser's reason.
core::Timestamp issued_at_of(const std::string& text) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) throw_python(PyExc_ValueError, "issued_at is not RFC 3339: " + std::string(core::to_string(parsed.error())));
  return *parsed;
}

std::string issued_at_argument(py::handle object) {
  return argument("issued_at", [&] { return extract_string(object); });
}

}  // namespace

py::handle qorv_tsa_config_type(py::module_ module) {
  return tsa_config_class.get_or_create([&] {
    DocOptions options;
    using T = TsaConfigObject;
    py::class_<T> cls(
        module, "QorvTsaConfig",
        signature_doc("QorvTsaConfig", "url, gen_time_tolerance_secs=None, pinned_cert=None",
                      "RFC 3161 TSA (time-stamping authority) configuration + timestamping ops.\n"
                      "\n"
                      "A token proves that a 32-byte SHA-256 digest existed at the token's genTime.\n"
                      "`gen_time_tolerance_secs` (default 300) bounds how far genTime may lie from\n"
                      "the caller's issue time. `pinned_cert` (DER) names the one certificate tokens\n"
                      "must be signed with; without it the certificate the token embeds is trusted\n"
                      "as it is (it must still be marked for time-stamping). Requests carry a fresh\n"
                      "nonce and are sent with a 30-second timeout, never retried.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle url, py::handle tolerance, py::handle pinned_cert) {
              T object;
              // Only the type is checked here; the text of the URL is stored as given.
              object.config.url = argument("url", [&] { return extract_string(url); });
              auto secs = argument("gen_time_tolerance_secs",
                                   [&] { return extract_optional(tolerance, [](py::handle v) { return extract_u64(v); }); });
              auto pinned = argument("pinned_cert", [&] {
                return extract_optional(pinned_cert, [](py::handle v) { return extract_byte_sequence(v); });
              });
              // Seconds beyond what a duration holds cannot be told from "any genTime".
              const std::uint64_t max_secs = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
              // None gives 300 seconds, while an explicit 0 stays 0. The limit is applied before
              // the signed cast because a value such as 2^63 would otherwise turn negative; with a
              // 64-bit count it becomes 2^63 - 1 instead.
              object.config.gen_time_tolerance = std::chrono::seconds(static_cast<std::int64_t>(std::min(secs.value_or(300), max_secs)));
              // Tests whether a certificate was given, not whether it has content, so empty bytes
              // still count as a pin. The bytes are copied into the configuration, which does not
              // depend on the Python object afterwards.
              if (pinned) object.config.pinned_cert = std::vector<std::uint8_t>(pinned->begin(), pinned->end());
              return object;
            }),
            py::arg("url"), py::arg("gen_time_tolerance_secs") = py::none(), py::arg("pinned_cert") = py::none(),
            signature_doc("__init__", "self, url, gen_time_tolerance_secs=None, pinned_cert=None").c_str());
    cls.def(
        "build_timestamp_request",
        [](const T& self, py::handle payload_hash) {
          const qorv::Hash32 hash = checked_payload_hash(payload_hash_argument(payload_hash));
          auto request = qorv::build_timestamp_request(self.config, hash);
          if (!request) raise_qorv_error(request.error());
          // The bytes object copies the DER data, so it stays valid after `request` is destroyed.
          py::bytes der(reinterpret_cast<const char*>(request->der.data()), request->der.size());
          // The nonce is returned because the configuration does not remember it. A caller who
          // sends the request by other means has to keep it and pass it to verify_timestamp_token
          // for the echo to be compared.
          py::object nonce = request->nonce ? py::object(py::int_(*request->nonce)) : py::object(py::none());
          return py::make_tuple(der, nonce);
        },
        py::arg("payload_hash"),
        signature_doc("build_timestamp_request", "$self, payload_hash",
                      "The DER TimeStampReq for the digest and the nonce it carries (no network).")
            .c_str());
    cls.def(
        "verify_timestamp_token",
        [](const T& self, py::handle token_der, py::handle payload_hash, py::handle issued_at, py::handle nonce) {
          const std::string token = argument("token_der", [&] { return extract_byte_sequence(token_der); });
          const std::string hash_bytes = payload_hash_argument(payload_hash);
          const std::string issued_text = issued_at_argument(issued_at);
          // None means that no nonce is expected, whereas 0 is a real expected value.
          const auto expected_nonce =
              argument("nonce", [&] { return extract_optional(nonce, [](py::handle v) { return extract_u64(v); }); });
          const qorv::Hash32 hash = checked_payload_hash(hash_bytes);
          const core::Timestamp issued = issued_at_of(issued_text);
          std::optional<crypto::ByteView> pinned;
          // This is a view into the certificate held by the configuration, not a copy. It stays
          // valid because `self` outlives the call.
          if (self.config.pinned_cert) pinned = crypto::ByteView(*self.config.pinned_cert);
          auto verified = qorv::verify_timestamp_token(crypto::as_bytes(token), hash, issued, expected_nonce,
                                                       self.config.gen_time_tolerance, pinned);
          // Every verification failure becomes False and its reason is dropped. A malformed digest
          // or issue time has already raised ValueError above, so False speaks about the token and
          // not about the form of those arguments.
          return verified.has_value();
        },
        py::arg("token_der"), py::arg("payload_hash"), py::arg("issued_at"), py::arg("nonce") = py::none(),
        signature_doc("verify_timestamp_token", "$self, token_der, payload_hash, issued_at, nonce=None",
                      "Whether the token covers the digest within the tolerance of `issued_at`\n"
                      "(RFC 3339), echoes `nonce` when given, and is signed by the TSA (no network).")
            .c_str());
    // The digest length and the date are checked before the engine call, so bad input raises
    // without any request being sent.
    cls.def(
        "request_timestamp",
        [](const T& self, py::handle payload_hash, py::handle issued_at) {
          const std::string hash_bytes = payload_hash_argument(payload_hash);
          const std::string issued_text = issued_at_argument(issued_at);
          const qorv::Hash32 hash = checked_payload_hash(hash_bytes);
          const core::Timestamp issued = issued_at_of(issued_text);
          // The configuration, digest and issue time all live in this frame or its caller until
          // the call has finished. A failure leaves here as an exception, so the dict below is
          // built only from a completed stamp.
          qorv::Rfc3161Timestamp stamp = run_qorv_call(qorv::request_timestamp(self.config, hash, issued));
          py::dict out;
          out["tsa_response"] =
              py::bytes(reinterpret_cast<const char*>(stamp.tsa_response.data()), stamp.tsa_response.size());
          out["tsa_url"] = to_py_str(stamp.tsa_url);
          out["verified"] = py::bool_(stamp.verified);
          return out;
        },
        py::arg("payload_hash"), py::arg("issued_at"),
        signature_doc("request_timestamp", "$self, payload_hash, issued_at",
                      "Asks the TSA to stamp the digest (one HTTP request) and returns the verified\n"
                      "token as {\"tsa_response\", \"tsa_url\", \"verified\"}. Every failure raises QorvError.")
            .c_str());
    // The text is fixed and shows neither the URL nor the certificate, so two different
    // configurations print alike.
    cls.def(
        "__repr__", [](const T&) { return to_py_str("QorvTsaConfig()"); }, signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
