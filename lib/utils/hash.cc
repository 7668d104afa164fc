/*
 * Computes wyhash, FNV-1a, CRC-32 and SHA-256 over byte strings and renders bytes as hexadecimal.
 * The first two are written out here, while the CRC comes from zlib and SHA-256 from OpenSSL. The
 * string_view overloads view their text as bytes and call the span overloads, so both forms give
 * the same result for the same bytes. A Sha256 object carries an OpenSSL context from update() to
 * update(), and finish() resets it for the next message.
 */
#include "lib/utils/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace utils::hash {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the hash readers load little-endian words directly");

inline constexpr uint64_t kWySecret[4] = {
    0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
    0x589965cc75374cc3ull};

inline void wyMum(uint64_t* a, uint64_t* b) {
  // Widening before the multiplication keeps the full 128-bit product, whose high half goes to b.
  unsigned __int128 r = *a;
  r *= *b;
  *a = static_cast<uint64_t>(r);
  *b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t wyMix(uint64_t a, uint64_t b) {
  wyMum(&a, &b);
  return a ^ b;
}

inline uint64_t wyRead8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t wyRead4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// 1 to 3 bytes: first, middle and last byte, which covers every byte.
inline uint64_t wyRead3(const uint8_t* p, size_t k) {
  // With k = 2 the indexes are 0, 1 and 1; with k = 1 they are all 0. k = 0 would read p[-1], so
  // the caller tests the length first.
  return (static_cast<uint64_t>(p[0]) << 16) |
         (static_cast<uint64_t>(p[k >> 1]) << 8) | p[k - 1];
}

std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

uint64_t wyhash64(std::span<const uint8_t> bytes, uint64_t seed) {
  const uint8_t* p = bytes.data();
  const size_t len = bytes.size();
  const uint64_t* s = kWySecret;
  seed ^= wyMix(seed ^ s[0], s[1]);
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      // The offset (len >> 3) << 2 is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16. For 16
      // bytes, a takes bytes 0-3 and 8-11, and b takes 12-15 and 4-7.
      a = (wyRead4(p) << 32) | wyRead4(p + ((len >> 3) << 2));
      b = (wyRead4(p + len - 4) << 32) | wyRead4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = wyRead3(p, len);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    if (i >= 48) {
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = wyMix(wyRead8(p) ^ s[1], wyRead8(p + 8) ^ seed);
        see1 = wyMix(wyRead8(p + 16) ^ s[2], wyRead8(p + 24) ^ see1);
        see2 = wyMix(wyRead8(p + 32) ^ s[3], wyRead8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i >= 48);
      seed ^= see1 ^ see2;
    }
    // Leaves i between 0 and 16. The tail reads below may start before p, which stays inside the
    // input because len > 16 here: for 40 bytes, p ends at 32 with i = 8, and the reads cover 24
    // to 39.
    while (i > 16) {
      seed = wyMix(wyRead8(p) ^ s[1], wyRead8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // The last 16 bytes of the input, which may overlap bytes already mixed.
    a = wyRead8(p + i - 16);
    b = wyRead8(p + i - 8);
  }
  a ^= s[1];
  b ^= seed;
  wyMum(&a, &b);
  // The length separates inputs whose reads agree: an empty input and a single zero byte both
  // start from a = b = 0.
  return wyMix(a ^ s[0] ^ len, b ^ s[1]);
}

uint64_t wyhash64(std::string_view text, uint64_t seed) {
  return wyhash64(asBytes(text), seed);
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t fnv1a64(std::string_view text) { return fnv1a64(asBytes(text)); }

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // zlib takes a 32-bit length; feed longer inputs in pieces.
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  uLong c = crc;
  // An empty input skips the loop and returns crc unchanged.
  while (left > 0) {
    const uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::string_view text, uint32_t crc) {
  return crc32(asBytes(text), crc);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here; without a context nothing can be hashed.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Impl holds the context as a raw pointer, so destroying impl_ alone would leak it.
Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) { update(asBytes(text)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  assert(n == kSha256Size);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  assert(n == kSha256Size);
  return out;
}

Sha256Digest sha256(std::string_view text) { return sha256(asBytes(text)); }

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace utils::hash
