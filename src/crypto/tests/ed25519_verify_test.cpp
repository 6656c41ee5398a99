// Ed25519 verification against PyNaCl (libsodium) and python3-cryptography (OpenSSL) on
// thousands of generated adversarial inputs, and point decoding against RFC 8032's
// definition. The peer script builds the cases and the reference verdicts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/internal/openssl_ed25519.h"

namespace rudivir::crypto {
namespace {

using namespace internal;
using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 bytes32(std::string_view hex) {
  Bytes32 out{};
  EXPECT_TRUE(hex_decode_into(hex, out)) << hex;
  return out;
}

// The peer's lines, each split into words.
std::vector<std::vector<std::string>> generated_cases() {
  const std::string command =
      std::string("/usr/bin/python3 ") + RUDIVIR_SOURCE_DIR + "/src/crypto/tests/peers/ed25519_cases.py 29";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::vector<std::vector<std::string>> lines;
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);
  if (pclose(pipe.release()) != 0) ADD_FAILURE() << "peer failed: " << command;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    lines.push_back(std::move(fields));
  }
  return lines;
}

std::vector<std::uint8_t> unhex(const std::string& hex) {
  if (hex == "-") return {};
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The wrapper's verification gives OpenSSL's verdict for every key its check takes (the
// cofactorless equation, R of any order), the key check's error for the others, and with
// R screened for small order PyNaCl's verdict everywhere; decoding follows RFC 8032.
TEST(Ed25519VerifyTest, AgreesWithPyNaClAndOpenSslOnGeneratedCases) {
  int cases = 0, accepted = 0, only_openssl = 0, refused_keys = 0, decodings = 0;
  for (const auto& f : generated_cases()) {
    ASSERT_GE(f.size(), 4u);
    if (f[0] == "decode") {
      ++decodings;
      EXPECT_EQ(ed25519_point_decompresses(unhex(f[1])), f[2] == "1") << f[1] << " " << f[3];
      continue;
    }
    ASSERT_EQ(f.size(), 7u);
    const std::vector<std::uint8_t> key = unhex(f[1]), sig = unhex(f[2]), message = unhex(f[3]);
    const bool pynacl = f[4] == "1", openssl = f[5] == "1";
    const std::string what = f[6] + " " + f[1] + " " + f[2];
    ++cases;
    accepted += pynacl;
    only_openssl += openssl && !pynacl;
    const auto verdict = ed25519_verify(key, message, sig);
    const bool strict = verdict && !ed25519_small_order_encoding(ByteView(sig.data(), 32));
    EXPECT_EQ(strict, pynacl) << what;
    if (auto key_check = ed25519_check_public_key(key); !key_check) {
      ++refused_keys;
      ASSERT_FALSE(verdict) << what;
      EXPECT_EQ(verdict.error().message, key_check.error().message) << what;
      continue;
    }
    EXPECT_EQ(verdict.has_value(), openssl) << what;
    if (!verdict) {
      EXPECT_EQ(verdict.error().kind, CryptoError::Kind::BadSignature) << what;
    }
  }
  // Every kind of verdict must be well represented for the comparison to mean something.
  EXPECT_GT(cases, 3000);
  EXPECT_GT(accepted, 200);
  EXPECT_LT(accepted, cases - 1000);
  EXPECT_GT(only_openssl, 50);
  EXPECT_GT(refused_keys, 20);
  EXPECT_GT(decodings, 2000);
}

TEST(Ed25519VerifyTest, IdentityForgeryAndSmallOrderKeysAreRefusedBeforeTheEquation) {
  // OpenSSL accepts key = identity, R = identity, S = 0 for any message.
  const Bytes32 identity = bytes32("0100000000000000000000000000000000000000000000000000000000000000");
  std::array<std::uint8_t, 64> forged{};
  std::copy(identity.begin(), identity.end(), forged.begin());
  EXPECT_TRUE(openssl_ed25519_verify(identity, as_bytes(std::string_view("any")), forged));
  auto verdict = ed25519_verify(identity, std::string_view("any"), forged);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "Ed25519 public key has small order");
  // Same order of errors as the key check: a small-order y with x = 0 and the sign bit
  // set is not a point at all.
  auto not_point = ed25519_verify(
      bytes32("0100000000000000000000000000000000000000000000000000000000000080"),
      std::string_view("any"), forged);
  ASSERT_FALSE(not_point);
  EXPECT_EQ(not_point.error().message, "Ed25519 public key is not a curve point");
  auto off_curve = ed25519_verify(
      bytes32("0200000000000000000000000000000000000000000000000000000000000000"),
      std::string_view("any"), forged);
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error().message, "Ed25519 public key is not a curve point");
}

TEST(Ed25519VerifyTest, ManyKeysInTurnKeepTheirVerdicts) {
  // Many keys visited round-robin and then one key in a row: no verdict depends on the
  // keys verified under before.
  std::vector<Ed25519KeyPair> keys;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 9; ++i) {
    Bytes32 seed;
    seed.fill(static_cast<std::uint8_t>(i + 1));
    keys.push_back(*ed25519_from_seed(seed));
    sigs.push_back(*ed25519_sign(seed, "message " + std::to_string(i)));
  }
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::size_t j = round % 2 == 0 ? i : (i * 4) % keys.size();
      const std::string message = "message " + std::to_string(j);
      EXPECT_TRUE(ed25519_verify(keys[j].public_key, message, sigs[j]));
      EXPECT_FALSE(ed25519_verify(keys[(j + 1) % keys.size()].public_key, message, sigs[j]));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ed25519_verify(keys[3].public_key, std::string("message 3"), sigs[3]));
}

TEST(Ed25519VerifyTest, ThreadsVerifyAtOnce) {
  // libsodium is set up by whichever thread verifies first.
  std::vector<Ed25519KeyPair> keys;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 3; ++i) {
    Bytes32 seed;
    seed.fill(static_cast<std::uint8_t>(40 + i));
    keys.push_back(*ed25519_from_seed(seed));
    sigs.push_back(*ed25519_sign(seed, "shared " + std::to_string(i)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const int i = (round + t) % 3;
        const std::string message = "shared " + std::to_string(i);
        if (!ed25519_verify(keys[i].public_key, message, sigs[i])) ++wrong;
        if (ed25519_verify(keys[(i + 1) % 3].public_key, message, sigs[i])) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace rudivir::crypto
