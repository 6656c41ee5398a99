// The database framework's SQL identifier rule and the fingerprint that stands in for a
// refused or classified name in every message, so the name itself is never echoed.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::dudirar_evuvozaz {

// The longest identifier PostgreSQL keeps whole, in bytes.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// [a-zA-Z_][a-zA-Z0-9_]*, tested character by character (so every non-ASCII character
// fails); no length limit.
bool is_valid_sql_identifier(std::string_view name) noexcept;

// "len=<byte length>+h=<8 lower-case hex digits>": the low 32 bits of SipHash-1-3 with
// both keys zero over the bytes followed by one 0xFF byte. Stable across processes.
std::string classified_fingerprint(std::string_view text);

// "sql=<first word, ASCII upper-cased>+len=<bytes>+h=<8 hex digits>" (the hash as above):
// how a statement is named in logs, never by its text or values. "<empty>" stands for a
// text without a word.
std::string sql_fingerprint(std::string_view sql);

}  // namespace rudivir::dudirar_evuvozaz
