#pragma once
// Document keys. A key is an unsigned 128-bit number whose top bits name
// where the document lives:
//
//   bits 112..127  store_id  (store 1 is the catalog's system store)
//   bits 104..111  doc_type
//   bits  96..103  vlog_id   (the value log holding the document)
//   bits   0..95   chosen by key generation
//
// Index files store keys big-endian, so all keys of one store form one
// contiguous run in key order.
//
// Thread-safety: the functions here are pure.

#include <cstdint>

#include "lib/utils/coding.h"

namespace common::keygen {

using u128 = utils::coding::u128;

struct KeyGen {
  struct KeyMetaData {
    uint16_t store_id = 0;
    uint8_t vlog_id = 0;
    uint8_t doc_type = 0;
  };

  // An inclusive range of keys.
  struct KeyRange {
    u128 min = 0;
    u128 max = 0;
  };

  // The fields packed into the top 32 bits of `key`.
  static KeyMetaData extractMetadata(u128 key);

  // Every key of store `store_id`: from the store id followed by 112 zero
  // bits up to the store id followed by 112 one bits.
  static KeyRange storeKeyRange(uint16_t store_id);
};

}  // namespace common::keygen
