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
// A key's time part never goes back within a process, whatever the wall
// clock does (TimeKeyClock). Across restarts the engine raises the process
// clock (raiseTimeKeyFloor) above every time key the server may have handed
// out before: those of the keys its stores hold and a floor kept beside the
// data, so keys of new documents sort after every stored key of their
// store and value log and no key is handed out twice.
//
// Thread-safety: the functions of KeyGen are pure except Gen, and
// nextTimeKey, raiseTimeKeyFloor and lastTimeKey share one process-wide
// clock state under its own mutex and may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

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
  // The clock-and-counter part of `key` (its low 96 bits).
  static u128 timeKeyOf(u128 key);
  // `key` with its time part cleared: the first key of its store, document
  // type and value log.
  static u128 prefixOf(u128 key);

  // The last key of a key set below a bound (the last of all without one),
  // or nothing when there is none.
  using LastKeyBefore = std::function<utils::Result<std::optional<u128>>(std::optional<u128>)>;
  // The highest time part among the keys of a set. Keys sort by store,
  // document type and value log before their time part, so the last key of
  // each such prefix holds the prefix's highest: one call of `last_before`
  // per prefix that holds keys, from the last prefix down, never a walk of
  // the keys. 0 for an empty set; fails with `last_before`'s error.
  static utils::Result<u128> highestTimeKey(const LastKeyBefore& last_before);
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
  // Every later time key is above `time_key` (its low 96 bits).
  void raise(u128 time_key);
  // The last time key handed out or raised to (0 at first).
  u128 last() const;

 private:
  u128 last_nanos_ = 0;  // 80 bits
  uint16_t counter_ = 0;
};

// The next time key of the process-wide clock state, from the wall clock.
u128 nextTimeKey();
// Every later time key of the process-wide clock is above `time_key`.
void raiseTimeKeyFloor(u128 time_key);
// The process-wide clock's last time key: every key handed out so far is at
// or below it.
u128 lastTimeKey();

// Test-only: starts the process-wide clock afresh, as a new process does,
// reading the wall clock in nanoseconds from `now_nanos` from then on (the
// real wall clock when empty).
void resetClockForTesting(std::function<int64_t()> now_nanos);

}  // namespace common::keygen
