#pragma once
// Secrets that agent processes present back to the server (callback tokens,
// MCP tokens): made from 256 random bits, looked up by digest and compared
// in constant time, so neither a lookup nor a comparison tells a caller how
// much of a guess was right.

#include <string>
#include <string_view>

namespace orbana::a2a {

// 64 lower-case hex digits over 32 bytes from the system's generator.
std::string new_secret_token();

// The SHA-256 of the text as 32 raw bytes: the key under which a secret is
// filed, so a map lookup works on the digest, never on the secret itself.
std::string secret_digest(std::string_view secret);

// True when both texts are equal, taking the same time for every pair of
// equal length.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace orbana::a2a
