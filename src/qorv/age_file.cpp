/*
 * Encrypts a byte buffer under a passphrase into the age v1 format and opens such files again,
 * entirely in memory. Scrypt turns passphrase and salt into a wrap key, which seals a random file
 * key; HKDF derives from that file key one key for the header MAC and one for the payload. The
 * payload is sealed in chunks whose nonces carry a counter and an end marker. Decryption parses
 * the header, recovers the file key, checks the MAC and then opens the chunks, and its errors name
 * the stage that failed.
 */
#include "qorv/age_file.h"

#include <array>
#include <algorithm>
#include <charconv>
#include <optional>

#include "core/base64.h"
#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/random.h"
#include "crypto/wipe.h"

namespace rudivir::qorv {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// Plaintext bytes per chunk; each sealed chunk is longer by the 16-byte Poly1305 tag, so a full
// one takes 65,552 bytes.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kPayloadNonceSize = 16;

using Bytes = std::vector<std::uint8_t>;

// Wipes a secret buffer when it goes out of scope.
struct Wiped {
  // Only a reference: declare the guard after its buffer, so that it is destroyed first and wipes
  // memory that still exists.
  Bytes& bytes;
  ~Wiped() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

AgeError fail(AgeError::Stage stage, std::string message) { return {stage, std::move(message)}; }

// Strips the padding, which the header does not use: 16 bytes give 22 characters instead of 24.
std::string b64(crypto::ByteView bytes) {
  std::string text = core::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Unpadded, canonical (re-encodes to the same text).
std::optional<Bytes> unb64(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  auto bytes = core::base64_decode(padded);
  // Re-encoding catches stray low bits in the last character: "QQ" and "QR" can both decode to the
  // byte 0x41, but only "QQ" comes back unchanged.
  if (!bytes || b64(*bytes) != text) return std::nullopt;
  return std::move(*bytes);
}

crypto::ByteView view(std::string_view s) { return crypto::as_bytes(s); }

// The header passed in must end with the three dashes, without the space and MAC after them. The
// info text "header" keeps this key apart from the payload key, which comes from the same file
// key.
std::expected<Bytes, AgeError> header_mac(const Bytes& file_key, std::string_view header, AgeError::Stage stage) {
  auto key = crypto::hkdf_sha256(file_key, {}, view("header"), 32);
  if (!key) return std::unexpected(fail(stage, key.error().message));
  Wiped wipe{*key};
  const auto mac = crypto::hmac_sha256(*key, view(header));
  return Bytes(mac.begin(), mac.end());
}

std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  // The counter is big-endian and ends at byte 10: 258 puts 1 in byte 9 and 2 in byte 10. Byte 11
  // is the end marker, so the same chunk sealed as final and as non-final has different nonces.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The label goes in front of the salt. Scrypt's cost is 2^log_n with r = 8 and p = 1, which needs
// about 2^log_n KiB of memory: 256 MiB for 18.
std::expected<Bytes, crypto::CryptoError> wrap_key(std::string_view passphrase, crypto::ByteView salt, unsigned log_n) {
  Bytes labelled(kScryptLabel.begin(), kScryptLabel.end());
  labelled.insert(labelled.end(), salt.begin(), salt.end());
  return crypto::scrypt(view(passphrase), labelled, log_n, 8, 1, 32);
}

}  // namespace

// The result opens in age_decrypt only if log_n is at least 1 and within the max_log_n given
// there.
std::expected<Bytes, AgeError> age_encrypt(crypto::ByteView plaintext, std::string_view passphrase, unsigned log_n) {
  const auto stage = AgeError::Stage::Encrypt;
  Bytes file_key(kFileKeySize);
  Wiped wipe_file_key{file_key};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, kPayloadNonceSize> payload_nonce{};
  if (!crypto::random_bytes(file_key) || !crypto::random_bytes(salt) || !crypto::random_bytes(payload_nonce)) {
    return std::unexpected(fail(stage, "random source failed"));
  }
  auto wrap = wrap_key(passphrase, salt, log_n);
  if (!wrap) return std::unexpected(fail(stage, wrap.error().message));
  Wiped wipe_wrap{*wrap};
  // A fixed nonce can be used because the wrap key comes from a fresh random salt and seals just
  // this one message.
  const std::array<std::uint8_t, 12> zero_nonce{};
  auto body = crypto::chacha20poly1305_seal(*wrap, zero_nonce, file_key);
  if (!body) return std::unexpected(fail(stage, body.error().message));

  std::string header(kVersionLine);
  header += "\n-> scrypt ";
  header += b64(salt);
  header += ' ';
  header += std::to_string(log_n);
  header += '\n';
  header += b64(*body);  // 43 characters: one short line
  header += "\n---";
  // Computed while the header ends in "---"; appending the space or the MAC earlier would change
  // the bytes covered and decryption would report a mismatch.
  auto mac = header_mac(file_key, header, stage);
  if (!mac) return std::unexpected(mac.error());
  header += ' ';
  header += b64(*mac);
  header += '\n';

  // The random nonce salts the derivation, so each file has its own payload key and the chunk
  // counter can start at 0.
  auto payload_key = crypto::hkdf_sha256(file_key, payload_nonce, view("payload"), 32);
  if (!payload_key) return std::unexpected(fail(stage, payload_key.error().message));
  Wiped wipe_payload{*payload_key};

  Bytes out(header.begin(), header.end());
  out.insert(out.end(), payload_nonce.begin(), payload_nonce.end());
  std::size_t offset = 0;
  std::uint64_t counter = 0;
  // The body runs at least once, so an empty plaintext still yields one final chunk holding only a
  // tag. 100,000 bytes give chunks of 65,536 and 34,464; exactly 65,536 give one final chunk with
  // no empty one after it.
  do {
    const std::size_t n = std::min(kChunk, plaintext.size() - offset);
    const bool last = offset + n == plaintext.size();
    auto sealed = crypto::chacha20poly1305_seal(*payload_key, chunk_nonce(counter++, last), plaintext.subspan(offset, n));
    if (!sealed) return std::unexpected(fail(stage, sealed.error().message));
    out.insert(out.end(), sealed->begin(), sealed->end());
    offset += n;
  } while (offset < plaintext.size());
  return out;
}

// Plaintext is returned only after the final chunk has opened; any earlier failure gives an error
// and no partial output.
std::expected<Bytes, AgeError> age_decrypt(crypto::ByteView file, std::string_view passphrase, unsigned max_log_n) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  auto header_error = [](std::string m) { return std::unexpected(fail(AgeError::Stage::Header, std::move(m))); };
  std::size_t pos = 0;
  // Returns a view into the file without the newline and moves pos past it, so after the MAC line
  // pos stands on the first payload byte. Without a newline pos stays put.
  auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
  };

  auto version = next_line();
  if (!version || *version != kVersionLine) return header_error("unknown format or version");
  std::optional<Bytes> salt;
  unsigned log_n = 0;
  Bytes body;
  std::size_t stanzas = 0;
  std::size_t mac_start = 0;
  std::string_view mac_text;
  for (;;) {
    // Kept because the MAC covers the header up to and including the dashes of the line that
    // starts here.
    const std::size_t line_start = pos;
    auto line = next_line();
    if (!line) return header_error("header is truncated");
    if (line->starts_with("--- ")) {
      mac_start = line_start;
      mac_text = line->substr(4);
      break;
    }
    if (!line->starts_with("-> ")) return header_error("malformed recipient stanza");
    ++stanzas;
    std::vector<std::string_view> args;
    std::string_view rest = line->substr(3);
    // Two spaces in a row produce an empty argument, which raises the count and makes a scrypt
    // stanza fail the size check below.
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      args.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    Bytes stanza_body;
    for (;;) {
      auto body_line = next_line();
      if (!body_line || body_line->size() > 64) return header_error("malformed stanza body");
      auto chunk = unb64(*body_line);
      if (!chunk) return header_error("malformed stanza body");
      stanza_body.insert(stanza_body.end(), chunk->begin(), chunk->end());
      // A line shorter than 64 characters ends the body, while a full one, 48 bytes, means that
      // another line must follow.
      if (body_line->size() < 64) break;
    }
    if (!args.empty() && args[0] == "scrypt") {
      if (args.size() != 3) return header_error("malformed scrypt stanza");
      salt = unb64(args[1]);
      const auto& n = args[2];
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), log_n);
      // The work factor must be plain decimal digits to the end of the argument: "18x" stops
      // early, "018" has a leading zero, and a value too large for unsigned sets ec.
      if (!salt || salt->size() != 16 || ec != std::errc() || ptr != n.data() + n.size() || n.starts_with('0')) {
        return header_error("malformed scrypt stanza");
      }
      body = std::move(stanza_body);
    }
  }
  if (!salt) return std::unexpected(fail(AgeError::Stage::Decrypt, "no passphrase (scrypt) recipient in the file"));
  // Stanzas of other types are parsed and counted, so a scrypt stanza beside any other one, even a
  // second scrypt, is refused here.
  if (stanzas != 1) return header_error("a scrypt recipient must be the only one");
  // The file itself chooses the work factor and each step doubles the cost, so the bound has to be
  // checked before wrap_key runs.
  if (log_n == 0 || log_n > max_log_n) {
    return std::unexpected(fail(AgeError::Stage::Decrypt, "scrypt work factor is too large"));
  }
  auto mac = unb64(mac_text);
  if (!mac || mac->size() != 32) return header_error("malformed header MAC");

  auto wrap = wrap_key(passphrase, *salt, log_n);
  if (!wrap) return std::unexpected(fail(AgeError::Stage::Decrypt, wrap.error().message));
  Wiped wipe_wrap{*wrap};
  const std::array<std::uint8_t, 12> zero_nonce{};
  // A wrong passphrase gives a wrong wrap key and the tag does not match; an altered salt or
  // stanza body ends in the same error.
  auto file_key = crypto::chacha20poly1305_open(*wrap, zero_nonce, body);
  if (!file_key || file_key->size() != kFileKeySize) {
    return std::unexpected(fail(AgeError::Stage::Decrypt, "incorrect passphrase"));
  }
  Wiped wipe_file_key{*file_key};
  // The MAC key derives from the file key, so the header can be checked only now. Adding 3 to
  // mac_start takes in the dashes, matching what age_encrypt covered.
  auto expected_mac = header_mac(*file_key, text.substr(0, mac_start + 3), AgeError::Stage::Decrypt);
  if (!expected_mac) return std::unexpected(expected_mac.error());
  if (!crypto::constant_time_equal(*expected_mac, *mac)) {
    return std::unexpected(fail(AgeError::Stage::Decrypt, "header MAC mismatch"));
  }

  auto read_error = [](std::string m) { return std::unexpected(fail(AgeError::Stage::Read, std::move(m))); };
  // pos never passes the end of the file, so the subtraction cannot wrap around.
  if (file.size() - pos < kPayloadNonceSize) return read_error("payload is truncated");
  const auto payload_nonce = file.subspan(pos, kPayloadNonceSize);
  pos += kPayloadNonceSize;
  auto payload_key = crypto::hkdf_sha256(*file_key, payload_nonce, view("payload"), 32);
  if (!payload_key) return std::unexpected(fail(AgeError::Stage::Read, payload_key.error().message));
  Wiped wipe_payload{*payload_key};
  Bytes out;
  std::uint64_t counter = 0;
  const std::size_t sealed_chunk = kChunk + crypto::kChaChaPolyTagSize;
  for (;;) {
    const std::size_t left = file.size() - pos;
    if (left < crypto::kChaChaPolyTagSize) return read_error("payload is truncated");
    // Whatever fits in one sealed chunk is taken as the final one. If a file was cut at a chunk
    // boundary, a chunk sealed as non-final is opened with the end marker set, and its tag fails.
    const bool last = left <= sealed_chunk;
    const std::size_t n = last ? left : sealed_chunk;
    auto chunk = crypto::chacha20poly1305_open(*payload_key, chunk_nonce(counter, last), file.subspan(pos, n));
    if (!chunk) return read_error(last ? "payload is damaged or truncated" : "payload is damaged");
    // An empty final chunk is valid only as the sole chunk, for an empty plaintext; after other
    // chunks the data should have ended one chunk earlier.
    if (last && chunk->empty() && counter > 0) return read_error("empty final chunk");
    out.insert(out.end(), chunk->begin(), chunk->end());
    ++counter;
    pos += n;
    if (last) break;
  }
  return out;
}

}  // namespace rudivir::qorv
