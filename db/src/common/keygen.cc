#include "db/src/common/keygen.h"

#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace common::keygen {

namespace {
constexpr int kStoreShift = 112;
constexpr int kDocTypeShift = 104;
constexpr int kVlogShift = 96;
constexpr u128 kLow112Bits = (u128{1} << kStoreShift) - 1;
constexpr u128 kTimeKeyMask = (u128{1} << kVlogShift) - 1;
constexpr u128 kClockMask = (u128{1} << 80) - 1;
constexpr int kCounterBits = 16;

utils::sync::Mutex time_mutex;
TimeKeyClock process_clock GUARDED_BY(time_mutex);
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

u128 KeyGen::compose(const KeyMetaData& meta, u128 time_key) {
  return (u128{meta.store_id} << kStoreShift) | (u128{meta.doc_type} << kDocTypeShift) |
         (u128{meta.vlog_id} << kVlogShift) | (time_key & kTimeKeyMask);
}

u128 KeyGen::Gen(const KeyMetaData& meta) { return compose(meta, nextTimeKey()); }

u128 TimeKeyClock::next(u128 now_nanos) {
  now_nanos &= kClockMask;
  if (now_nanos > last_nanos_) {
    last_nanos_ = now_nanos;
    counter_ = 0;
  } else if (counter_ == UINT16_MAX) {
    // The counter is spent for this reading: move the clock part on by one
    // nanosecond rather than wrap to a key already handed out.
    last_nanos_ = (last_nanos_ + 1) & kClockMask;
    counter_ = 0;
  } else {
    // The same reading again, or a clock that stepped back: count on from
    // the last key so that keys keep increasing.
    ++counter_;
  }
  return (last_nanos_ << kCounterBits) | counter_;
}

u128 nextTimeKey() {
  utils::sync::MutexLock lock(time_mutex);
  return process_clock.next(static_cast<u128>(utils::time::nowNanos()));
}

}  // namespace common::keygen
