/*
 * Writes key files with different contents, modes and types into a temporary directory and checks
 * which ones the operational key reader accepts. Accepted files must give back the generated seed;
 * refused ones must give the expected message without showing the key.
 */
#include "trust_directory/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "crypto/hex.h"

namespace rudivir::trust_directory {
namespace {

TEST(OperationalKeyFile, ChecksRunOnTheOpenedFile) {
  // mkdtemp overwrites the X characters in place, so it needs a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "trustdir-keys-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string key = crypto::hex_encode((*crypto::ed25519_generate()).seed);
  auto write = [&](const char* name, const std::string& text, mode_t mode) {
    // The error messages quote the resolved path, so the expected text has to be built from the
    // canonical directory.
    const auto p = std::filesystem::canonical(dir) / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the mode is set. The chmod then gives the exact mode whatever the umask is.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  };
  // Exactly 4096 bytes, the largest size accepted, with trailing spaces ignored. One more space
  // makes the file too big.
  const std::string padded = key + std::string(4096 - key.size(), ' ');
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: reads
  };
  const auto fifo = std::filesystem::canonical(dir) / "fifo";
  // Mode 0600 passes the permission check, so the refusal must come from the file type. No writer
  // ever opens this pipe, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto loose = write("loose", key, 0640);
  const auto big = write("big", padded + " ", 0600);
  // An odd digit count is not valid hex at all, while the 62 digits used below decode to 31 bytes
  // and fail on length.
  const auto bad = write("bad", key.substr(0, 63), 0600);
  const Case cases[] = {
      {write("ok", key + "\n", 0600), ""},
      {write("full", padded, 0600), ""},
      {loose, "key not found: operational key file " + loose.string() +
                  " is group/world-accessible (mode 0640); refusing to read private key material. Run: chmod 600 " +
                  loose.string()},
      {big, "key not found: operational key file " + big.string() +
                " exceeds 4096 bytes; a key file holds 64 hex characters. Refusing to read it as private key material."},
      {fifo, "key not found: operational key file " + fifo.string() +
                 " is not a regular file; refusing to read private key material"},
      {bad, "key not found: operational signing key from " + bad.string() +
                " is not valid hex (expected 64 hex characters = 32 bytes). The offending value is not echoed \u2014 it "
                "is key material."},
      {write("short", key.substr(0, 62), 0600), "has the wrong length: expected 32 bytes (64 hex characters), got 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto pair = read_operational_key_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << pair.error().to_string();
      EXPECT_EQ(crypto::hex_encode(pair->seed), key);
    } else {
      ASSERT_FALSE(pair);
      EXPECT_NE(pair.error().to_string().find(c.error), std::string::npos) << pair.error().to_string();
      // The first 16 digits stand in for the key: an error that echoed the content would contain
      // them.
      EXPECT_EQ(pair.error().to_string().find(key.substr(0, 16)), std::string::npos);
    }
  }
  // A link to a sound file is resolved first; the canonical target is what is read.
  std::filesystem::create_symlink(dir / "ok", dir / "link");
  EXPECT_TRUE(read_operational_key_file(dir / "link"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rudivir::trust_directory
