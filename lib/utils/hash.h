#pragma once
// Non-cryptographic and cryptographic digests shared by the engine, the wire
// codec and the tools. The non-cryptographic ones (Wyhash, FNV-1a) feed hash
// tables and derived keys; the values they return are part of stored and
// exchanged data, so their algorithms are frozen: changing one changes keys
// that other processes and files already hold.
//
// Thread-safety: the free functions keep no state. A Sha256 object belongs to
// one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace utils::hash {

// Wyhash, final version 4, with its default secret. seed 0 is what every
// stored key uses.
uint64_t wyhash64(std::span<const uint8_t> bytes, uint64_t seed = 0);
uint64_t wyhash64(std::string_view text, uint64_t seed = 0);

// FNV-1a, 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::span<const uint8_t> bytes);
uint64_t fnv1a64(std::string_view text);

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320). `crc` is the
// value of the bytes before these, so a checksum can be built piecewise:
// crc32(b, crc32(a)) == crc32(a + b).
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t crc32(std::string_view text, uint32_t crc = 0);

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// SHA-256 of one byte string.
Sha256Digest sha256(std::span<const uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// SHA-256 over data given in pieces (e.g. a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  // Returns the digest of everything given since construction or the last
  // finish(), and starts over.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal form of a digest (64 characters for SHA-256).
std::string toHex(std::span<const uint8_t> bytes);

}  // namespace utils::hash
