// Credential-shaped material removed from provider error bodies before they reach
// errors, logs or Python, and the ASCII-only rewriting of JSON text.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::morvel {

// The domain under which Azure OpenAI resources are reached.
inline constexpr std::string_view kAzureOpenAiDomainSuffix = ".openai.azure.com";

// Bearer tokens, credential members of JSON, JWT-shaped tokens, Azure resource
// names, and long base64, AWS key id, hex and mixed token runs become "***".
std::string redact_provider_error_text(std::string_view text);

// Every maximal run of token characters for which `looks_secret` holds becomes "***".
// Token characters are ASCII, so bytes of multi-byte characters are never part of a run.
std::string redact_token_runs(std::string_view text, bool (*is_token_char)(char),
                              bool (*looks_secret)(std::string_view run));

// The character classes and run tests of the masking passes (ASCII only).
bool is_base64_char(char c) noexcept;  // A-Z a-z 0-9 + /
bool is_hex_char(char c) noexcept;     // 0-9 A-F a-f
bool is_token_char(char c) noexcept;   // A-Z a-z 0-9 - _
// At least 40 long with an upper-case letter, a lower-case letter and a digit.
bool looks_base64_secret(std::string_view run) noexcept;
// At least 32 long with at least two of upper-case letter, lower-case letter, digit.
bool looks_hex_secret(std::string_view run) noexcept;

// The client's transport and request texts as they may be shown: the user-info of every
// URL and the value of every "key" query parameter (Google URLs carry the API key there)
// become "***".
std::string mask_transport_text(std::string_view text);

// Non-ASCII characters as \uXXXX escapes (surrogate pairs above U+FFFF); existing
// escapes are kept as they are.
std::string ascii_only_json(std::string_view text);

}  // namespace rudivir::morvel
