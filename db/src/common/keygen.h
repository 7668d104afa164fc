#pragma once
// Document keys. A key is an unsigned 128-bit number whose top bits name
// where the document lives:
//
//   bits 112..127  store_id  (store 1 is the catalog's system store)
//   bits 104..111  doc_type
//   bits  96..103  vlog_id   (the value log holding the document)
//   bits  16..95   wall clock in nanoseconds (low 80 bits)
//   bits   0..15   counter of keys made with one clock reading
//
// Index files store keys big-endian, so all keys of one store form one
// contiguous run in key order, and keys of one store made on one value log
// sort by creation time.
//
// Thread-safety: the functions of KeyGen are pure except Gen and
// nextTimeKey, which share one process-wide clock state under its own mutex
// and may be called from any thread.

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

  // A new key: the fields of `meta` above nextTimeKey(). Keys made in one
  // process never repeat; keys with the same fields increase call by call.
  static u128 Gen(const KeyMetaData& meta);
  // The fields of `meta` above the 96-bit `time_key`.
  static u128 compose(const KeyMetaData& meta, u128 time_key);
};

// The clock-and-counter part of keys: the clock reading (nanoseconds, low 80
// bits) shifted left by 16, or-ed with a counter that restarts at 0 on every
// new reading. Time keys strictly increase: a reading at or below the last
// one used (a clock stepped back, or the same reading again) counts on from
// the last time key, and a full counter carries into the clock part instead
// of wrapping.
//
// Thread-safety: none; nextTimeKey() wraps the process's one instance in a
// mutex.
class TimeKeyClock {
 public:
  // The next time key for clock reading `now_nanos`.
  u128 next(u128 now_nanos);

 private:
  u128 last_nanos_ = 0;  // 80 bits
  uint16_t counter_ = 0;
};

// The next time key of the process-wide clock state, from the wall clock.
u128 nextTimeKey();

}  // namespace common::keygen
