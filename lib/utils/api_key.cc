/*
 * Decodes padded Base64 key text into a fixed 32-byte array and explains a rejected text in words.
 * refusal() asks decode() first and looks for the reason only after a failure, testing the
 * characters, then the length, then the size. A new rule in decode() therefore needs its own
 * branch in refusal(), or the last message is given for it.
 */
#include "lib/utils/api_key.h"

namespace utils::api_key {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

size_t paddingOf(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

std::optional<Secret> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t pad = paddingOf(text);
  // Checked before any byte is stored, so n cannot pass the end of out. 44 characters with one '='
  // give 44 / 4 * 3 - 1 = 32, which still fits.
  if (text.size() / 4 * 3 - pad > kMaxSecretBytes) return std::nullopt;

  Secret out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t chars = last ? 4 - pad : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < chars) {
        v = base64Value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // "QQ==" yields 1 byte: group is 0x410000, the byte is 0x41 and the low 16 bits are zero.
    // "QR==" gives 0x411000 and is refused.
    const size_t bytes = chars - 1;
    // A canonical text leaves the bits after its last byte zero; any other
    // spelling of the same bytes is refused.
    if (bytes < 3 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0) {
      return std::nullopt;
    }
    for (size_t b = 0; b < bytes; ++b) {
      out[n++] = static_cast<uint8_t>(group >> (16 - 8 * b));
    }
  }
  return out;
}

std::optional<std::string> refusal(std::string_view text) {
  // decode() accepts the empty text, so it has to be caught here.
  if (text.empty()) return "it is empty";
  if (decode(text)) return std::nullopt;
  const size_t pad = paddingOf(text);
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (base64Value(text[i]) < 0) {
      const char c = text[i];
      // The key is a secret: a character of it is named only when it
      // cannot be part of any key anyway.
      if (c == '=') return "'=' stands before its end";
      if (c <= ' ' || c >= 0x7f) return "it holds a character that is not Base64";
      std::string why = "' is not a Base64 character";
      why.insert(why.begin(), {'\'', c});
      return why;
    }
  }
  if (text.size() % 4 != 0) {
    return "its length, " + std::to_string(text.size()) +
           " characters, is not a multiple of 4 (Base64 is padded with '=')";
  }
  if (text.size() / 4 * 3 - pad > kMaxSecretBytes) return "it holds more than 32 bytes";
  return "it is not the canonical spelling of its bytes (the bits after its last byte must be 0)";
}

}  // namespace utils::api_key
