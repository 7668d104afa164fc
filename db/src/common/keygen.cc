/*
 * Packs document keys from a 32-bit prefix and a 96-bit time part, and takes them apart with the
 * same shifts and masks. Gen gets its time part from nextTimeKey, which feeds a clock reading to
 * the one process_clock under time_mutex; raiseTimeKeyFloor and lastTimeKey share that lock and
 * state. The floor has to be raised before the first Gen for new keys to sort above stored ones.
 */
#include "db/src/common/keygen.h"

#include <algorithm>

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
std::function<int64_t()> test_clock GUARDED_BY(time_mutex);
}  // namespace

KeyGen::KeyMetaData KeyGen::extractMetadata(u128 key) {
  // The narrowing casts drop the higher fields that a shift leaves in place: top bits 0x00010203
  // give store_id 1, doc_type 2 and vlog_id 3.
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

u128 KeyGen::timeKeyOf(u128 key) { return key & kTimeKeyMask; }

u128 KeyGen::prefixOf(u128 key) { return key & ~kTimeKeyMask; }

utils::Result<u128> KeyGen::highestTimeKey(const LastKeyBefore& last_before) {
  u128 highest = 0;
  std::optional<u128> bound;
  while (true) {
    ORV_ASSIGN_OR_RETURN(const std::optional<u128> last, last_before(bound));
    if (!last) return highest;
    highest = std::max(highest, timeKeyOf(*last));
    const u128 prefix = prefixOf(*last);
    if (prefix == 0) return highest;
    // The bound is exclusive, so passing the prefix skips the rest of its keys. With time parts 5
    // and 9 under one prefix and 7 under a higher one, the calls yield 7, then 9, then nothing,
    // and the result is 9.
    bound = prefix;
  }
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
  // After reading 1000 with counter 0, the readings 1000, 990 and 1001 give 1000 with counter 1,
  // 1000 with counter 2, and 1001 with counter 0.
  return (last_nanos_ << kCounterBits) | counter_;
}

void TimeKeyClock::raise(u128 time_key) {
  time_key &= kTimeKeyMask;
  // Without this check a lower floor would move the clock back and let it hand out keys a second
  // time.
  if (time_key <= last()) return;
  last_nanos_ = time_key >> kCounterBits;
  counter_ = static_cast<uint16_t>(time_key);
}

u128 TimeKeyClock::last() const { return (last_nanos_ << kCounterBits) | counter_; }

u128 nextTimeKey() {
  utils::sync::MutexLock lock(time_mutex);
  const int64_t now = test_clock ? test_clock() : utils::time::nowNanos();
  return process_clock.next(static_cast<u128>(now));
}

void raiseTimeKeyFloor(u128 time_key) {
  utils::sync::MutexLock lock(time_mutex);
  process_clock.raise(time_key);
}

u128 lastTimeKey() {
  utils::sync::MutexLock lock(time_mutex);
  return process_clock.last();
}

void resetClockForTesting(std::function<int64_t()> now_nanos) {
  utils::sync::MutexLock lock(time_mutex);
  process_clock = TimeKeyClock();
  test_clock = std::move(now_nanos);
}

}  // namespace common::keygen
