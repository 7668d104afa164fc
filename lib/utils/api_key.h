#pragma once
// What the text of an API key must be. The server turns a key text into
// the secret it hashes by this module; the workbench and the tool check a
// key by the same rule before it is stored or a service is started with
// it, so a key the server can never accept is refused up front, with the
// rule, instead of surfacing later as a refused login.
//
// A key is the padded standard Base64 text (RFC 4648 section 4, canonical:
// the bits after the last byte are zero) of at most 32 bytes; the keys the
// server makes are 32 random bytes, 44 characters ending in "=".
//
// Thread-safety: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils::api_key {

inline constexpr size_t kMaxSecretBytes = 32;
using Secret = std::array<uint8_t, kMaxSecretBytes>;

// The rule as one sentence for a person, for replies and the README.
inline constexpr std::string_view kRule =
    "a key is standard Base64 text (letters, digits, '+' and '/', padded with '=' to a multiple "
    "of 4 characters) of 1 to 32 bytes, such as the 44-character keys the server makes";

// The secret of key text `text`: its bytes, zero-filled to 32. Nullopt when
// the text is not canonical padded standard Base64 or holds more than 32
// bytes. The empty text decodes to 32 zero bytes.
std::optional<Secret> decode(std::string_view text);

// Why `text` cannot be a key ("it is empty", "'*' is not a Base64
// character", ...), or nullopt when it can: decode() accepts it and it is
// not empty.
std::optional<std::string> refusal(std::string_view text);

}  // namespace utils::api_key
