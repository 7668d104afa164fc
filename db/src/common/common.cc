#include "db/src/common/common.h"

#include <array>
#include <cstring>
#include <vector>

#include "db/src/common/constants.h"
#include "lib/utils/hash.h"

namespace common::common {

using utils::Error;
using utils::Result;
using utils::fail;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;
namespace k = ::common::constants;

bool isLoggableKind(uint8_t kind) {
  switch (static_cast<OpKind>(kind)) {
    case OpKind::Insert:
    case OpKind::Update:
    case OpKind::Delete:
    case OpKind::Sequence: return true;
    case OpKind::Read: return false;
  }
  return false;
}

// ---- VlogEntry --------------------------------------------------------------

uint64_t VlogEntry::size() const { return value.size() + k::kVlogEntryOverhead; }

// ---- LogRecord --------------------------------------------------------------

uint64_t LogRecord::hash() const {
  // The covered fields are not contiguous in the record, so they are laid
  // out once more; typical documents fit the stack buffer.
  constexpr size_t kFixed = 8 + 16 + 8 + 1;
  constexpr size_t kStack = 4096;
  const size_t total = kFixed + value.size();
  std::array<uint8_t, kStack> stack;
  std::vector<uint8_t> heap;
  uint8_t* p = stack.data();
  if (total > kStack) {
    heap.resize(total);
    p = heap.data();
  }
  encodeFixed<uint64_t>(p, lsn);
  encodeFixed<Key>(p + 8, key);
  encodeFixed<int64_t>(p + 24, timestamp);
  p[32] = static_cast<uint8_t>(kind);
  if (!value.empty()) std::memcpy(p + kFixed, value.data(), value.size());
  return utils::hash::wyhash64(std::span<const uint8_t>(p, total), 0);
}

Result<void> LogRecord::serialize(utils::buffer::Buffer& out) const {
  // The reader refuses lengths above the limit, so such a record would be
  // acknowledged and then lost at replay.
  if (value.size() > k::kWalMaxRecordLength - (k::kWalRecordOverhead - k::kWalLengthFieldSize)) {
    return fail(Error::RecordTooLarge);
  }
  if (out.remaining() < size()) return fail(Error::OutOfMemory);
  const auto n = static_cast<uint32_t>(value.size());
  // Room was checked above, so none of these writes can fail half-way.
  ORV_TRY(out.writeInt<uint32_t>(n + 45));
  ORV_TRY(out.writeInt<uint64_t>(lsn));
  ORV_TRY(out.writeInt<Key>(key));
  ORV_TRY(out.writeInt<uint32_t>(n));
  ORV_TRY(out.writeAll(value));
  ORV_TRY(out.writeInt<int64_t>(timestamp));
  ORV_TRY(out.writeInt<uint8_t>(static_cast<uint8_t>(kind)));
  return out.writeInt<uint64_t>(hash());
}

Result<LogRecord> LogRecord::deserialize(std::span<const uint8_t> bytes) {
  const size_t left = bytes.size();
  if (left < 4) return fail(Error::UnexpectedEof);
  const uint32_t length = decodeFixed<uint32_t>(bytes.data());
  if (length > k::kWalMaxRecordLength) return fail(Error::RecordTooLarge);
  // Fixed fields up to and including the value length.
  if (left < 32) return fail(Error::InvalidRecordLength);
  const uint64_t n = decodeFixed<uint32_t>(bytes.data() + 28);
  if (n + k::kWalRecordOverhead > left) return fail(Error::InvalidRecordLength);
  const uint8_t kind = bytes[40 + n];
  if (!isLoggableKind(kind)) return fail(Error::InvalidRecordLength);
  if (length != n + 45) return fail(Error::InvalidRecordLength);

  LogRecord r;
  r.lsn = decodeFixed<uint64_t>(bytes.data() + 4);
  r.key = decodeFixed<Key>(bytes.data() + 12);
  r.value = std::string_view(reinterpret_cast<const char*>(bytes.data() + 32), n);
  r.timestamp = decodeFixed<int64_t>(bytes.data() + 32 + n);
  r.kind = static_cast<OpKind>(kind);
  if (decodeFixed<uint64_t>(bytes.data() + 41 + n) != r.hash()) {
    return fail(Error::ChecksumMismatch);
  }
  return r;
}

}  // namespace common::common
