#include "db/src/common/keygen.h"

namespace common::keygen {

namespace {
constexpr int kStoreShift = 112;
constexpr int kDocTypeShift = 104;
constexpr int kVlogShift = 96;
constexpr u128 kLow112Bits = (u128{1} << kStoreShift) - 1;
}  // namespace

KeyGen::KeyMetaData KeyGen::extractMetadata(u128 key) {
  return KeyMetaData{
      .store_id = static_cast<uint16_t>(key >> kStoreShift),
      .vlog_id = static_cast<uint8_t>(key >> kVlogShift),
      .doc_type = static_cast<uint8_t>(key >> kDocTypeShift),
  };
}

KeyGen::KeyRange KeyGen::storeKeyRange(uint16_t store_id) {
  const u128 min = u128{store_id} << kStoreShift;
  return KeyRange{.min = min, .max = min | kLow112Bits};
}

}  // namespace common::keygen
