#include "db/src/storage/secondary_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/storage/catalog.h"
#include "db/src/storage/gc.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace storage::secondary_index {

using field_extractor::FieldExtractor;
using field_extractor::FieldValueTag;
using utils::Error;
using utils::Result;
using i128 = utils::coding::i128;

namespace {

constexpr std::string_view kScope = "db";
constexpr uint64_t kSign64 = 0x8000000000000000ull;
constexpr uint32_t kSign32 = 0x80000000u;

void putBigEndian(uint8_t* dst, uint64_t v, size_t width) {
  for (size_t i = width; i > 0; --i) {
    dst[i - 1] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Order-preserving bits of a double: positives above negatives, with -0.0
// folded into 0.0 so both find each other.
uint64_t orderedF64Bits(double d) {
  if (d == 0.0) d = 0.0;
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return (b & kSign64) == 0 ? b ^ kSign64 : ~b;
}

// Writes the value part of `v` at `out` and returns its length.
size_t encodeValuePart(const FieldValue& v, uint8_t* out) {
  switch (v.tag()) {
    case FieldValueTag::u64_val:
      putBigEndian(out, *v.getIf<uint64_t>(), 8);
      return 8;
    case FieldValueTag::i64_val:
      putBigEndian(out, static_cast<uint64_t>(*v.getIf<int64_t>()) ^ kSign64, 8);
      return 8;
    case FieldValueTag::u32_val:
      putBigEndian(out, *v.getIf<uint32_t>(), 4);
      return 4;
    case FieldValueTag::i32_val:
      putBigEndian(out, static_cast<uint32_t>(*v.getIf<int32_t>()) ^ kSign32, 4);
      return 4;
    case FieldValueTag::f64_val:
      putBigEndian(out, orderedF64Bits(*v.getIf<double>()), 8);
      return 8;
    case FieldValueTag::bool_val:
      out[0] = *v.getIf<bool>() ? 1 : 0;
      return 1;
    case FieldValueTag::string: {
      const std::string& s = *v.getIf<std::string>();
      const size_t n = std::min(s.size(), kStringValueSize);
      std::copy_n(s.data(), n, out);
      std::fill(out + n, out + kStringValueSize, uint8_t{0});
      return kStringValueSize;
    }
  }
  return 0;
}

u128 decodeDocKey(std::string_view bytes) {
  u128 key = 0;
  for (char c : bytes) key = key << 8 | static_cast<uint8_t>(c);
  return key;
}

using proto::operation::fieldTypeName;

// ---- lookup planning --------------------------------------------------------

// The inclusive range of an integer index type.
struct IntDomain {
  i128 lo;
  i128 hi;
};

std::optional<IntDomain> intDomain(FieldType type) {
  switch (type) {
    case FieldType::U32:
      return IntDomain{0, UINT32_MAX};
    case FieldType::U64:
      return IntDomain{0, UINT64_MAX};
    case FieldType::I32:
      return IntDomain{INT32_MIN, INT32_MAX};
    case FieldType::I64:
      return IntDomain{INT64_MIN, INT64_MAX};
    default:
      return std::nullopt;
  }
}

// Magnitude from which not every integer is a double: a query compares an
// integer and a double beyond it as doubles, with the integer rounded.
constexpr double kExactLimit = 0x1p53;

// A query number as seen from the integers: `n` itself, or, when `frac`,
// somewhere strictly between n and n + 1. Magnitudes beyond every integer
// type are held at +-2^100, which keeps their side without overflowing.
// A double of magnitude 2^53 or more compares equal with the stored
// integers that round onto it, all within `spread` of n.
struct Integral {
  i128 n;
  bool frac;
  i128 spread = 0;
};

std::optional<Integral> integralOf(const FieldValue& v) {
  switch (v.tag()) {
    case FieldValueTag::u64_val:
      return Integral{*v.getIf<uint64_t>(), false};
    case FieldValueTag::i64_val:
      return Integral{*v.getIf<int64_t>(), false};
    case FieldValueTag::u32_val:
      return Integral{*v.getIf<uint32_t>(), false};
    case FieldValueTag::i32_val:
      return Integral{*v.getIf<int32_t>(), false};
    case FieldValueTag::f64_val: {
      const double d = *v.getIf<double>();
      if (std::isnan(d)) return std::nullopt;
      constexpr double kLimit = 0x1p100;
      constexpr i128 kLimitInt = static_cast<i128>(1) << 100;
      if (d >= kLimit) return Integral{kLimitInt, false};
      if (d <= -kLimit) return Integral{-kLimitInt, false};
      const double floor = std::floor(d);
      // One unit in the last place of d: every integer that rounds onto d
      // lies within it.
      const i128 spread =
          std::fabs(d) < kExactLimit ? 0 : static_cast<i128>(std::ldexp(1.0, std::ilogb(d) - 52));
      return Integral{static_cast<i128>(floor), floor != d, spread};
    }
    case FieldValueTag::string:
    case FieldValueTag::bool_val:
      return std::nullopt;
  }
  return std::nullopt;
}

// REQUIRES: x lies in intDomain(type).
FieldValue intValue(FieldType type, i128 x) {
  switch (type) {
    case FieldType::U32:
      return FieldValue(static_cast<uint32_t>(x));
    case FieldType::U64:
      return FieldValue(static_cast<uint64_t>(x));
    case FieldType::I32:
      return FieldValue(static_cast<int32_t>(x));
    default:
      return FieldValue(static_cast<int64_t>(x));
  }
}

// g++ 12 under ASan takes the move of a FieldValue holding a number for a
// read of an unset std::string: a known false positive of its std::variant.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A query value in the kind an F64, String or Boolean index holds; nothing
// when no stored value can compare with it.
std::optional<FieldValue> convertForIndex(const FieldValue& v, FieldValueTag index_tag) {
  switch (index_tag) {
    case FieldValueTag::f64_val: {
      const auto d = v.toF64();
      if (!d || std::isnan(*d)) return std::nullopt;
      return FieldValue(*d);
    }
    case FieldValueTag::string:
    case FieldValueTag::bool_val:
      if (v.tag() == index_tag) return v;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Which keys a lookup walks: from `start` to `end` (inclusive), skipping
// entries whose value part equals the start's (or end's) when that bound is
// exclusive.
struct ScanPlan {
  bool empty = false;
  CompositeKey start;
  CompositeKey end;
  bool skip_start_value = false;
  bool skip_end_value = false;
  // Where the walk starts instead of `start`, when set: a key within the
  // start's value part.
  std::string seek;
  // When set, only the entries past this whole key (value part and
  // document key) are handed on: where a walk let go goes on.
  std::string_view after;
};

ScanPlan emptyPlan() {
  ScanPlan plan;
  plan.empty = true;
  return plan;
}

ScanPlan planScan(FieldType type, const std::optional<FieldValue>& lower,
                  const std::optional<FieldValue>& upper, bool lower_inclusive,
                  bool upper_inclusive) {
  ScanPlan plan;
  plan.start = makeMinCompositeKey(type);
  plan.end = makeMaxCompositeKey(type);
  const auto index_tag = field_extractor::tagForFieldType(type);
  if (!index_tag) return emptyPlan();  // such indexes hold nothing

  if (const auto domain = intDomain(type)) {
    // Integers: exclusive and fractional bounds become inclusive integer
    // bounds, clamped to the type's range.
    i128 lo = domain->lo;
    i128 hi = domain->hi;
    if (lower) {
      const auto n = integralOf(*lower);
      if (!n) return emptyPlan();
      if (n->spread != 0) lo = std::max(lo, n->n - n->spread);
      else lo = std::max(lo, n->frac || !lower_inclusive ? n->n + 1 : n->n);
    }
    if (upper) {
      const auto n = integralOf(*upper);
      if (!n) return emptyPlan();
      if (n->spread != 0) hi = std::min(hi, n->n + n->spread);
      else hi = std::min(hi, n->frac || upper_inclusive ? n->n : n->n - 1);
    }
    if (lo > hi) return emptyPlan();
    plan.start = makeBoundKey(intValue(type, lo), false);
    plan.end = makeBoundKey(intValue(type, hi), true);
    return plan;
  }

  // An F64 index holds large integers rounded to doubles, and a query
  // compares such an integer with another integer exactly: a bound of that
  // size keeps the values equal to it as a double, for the caller's reading
  // of the documents to decide.
  auto roundedInteger = [&](const FieldValue& v) {
    if (*index_tag != FieldValueTag::f64_val || v.tag() == FieldValueTag::f64_val) return false;
    const auto d = v.toF64();
    return d && !(std::fabs(*d) < kExactLimit);
  };
  if (lower) {
    const auto v = convertForIndex(*lower, *index_tag);
    if (!v) return emptyPlan();
    plan.start = makeBoundKey(*v, false);
    plan.skip_start_value = !lower_inclusive && !roundedInteger(*lower);
  }
  if (upper) {
    const auto v = convertForIndex(*upper, *index_tag);
    if (!v) return emptyPlan();
    plan.end = makeBoundKey(*v, true);
    plan.skip_end_value = !upper_inclusive && !roundedInteger(*upper);
  }
  if (*index_tag == FieldValueTag::f64_val && (lower || upper)) {
    // NaN sorts outside the infinities and no bound matches it: a range
    // with a bound stops at the infinity on its open side.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (!lower) plan.start = makeBoundKey(FieldValue(-kInf), false);
    if (!upper) plan.end = makeBoundKey(FieldValue(kInf), true);
  }
  return plan;
}

// Tolerates the failure that means the index already is as wanted.
Result<void> ignoring(Result<void> r, Error harmless) {
  if (!r && r.error() == harmless) return {};
  return r;
}

}  // namespace

// ---- keys -------------------------------------------------------------------

size_t valuePartSize(std::optional<FieldType> type) {
  if (!type) return 8;
  switch (*type) {
    case FieldType::String:
      return kStringValueSize;
    case FieldType::U32:
    case FieldType::I32:
      return 4;
    case FieldType::Boolean:
      return 1;
    default:
      return 8;
  }
}

CompositeKey makeCompositeKey(const FieldValue& value, u128 doc_key) {
  CompositeKey key;
  const size_t n = encodeValuePart(value, key.bytes_.data());
  const auto doc = PrimaryIndex::toKeySlice(doc_key);
  std::copy(doc.begin(), doc.end(), key.bytes_.begin() + static_cast<ptrdiff_t>(n));
  key.len_ = n + kDocKeySize;
  return key;
}

CompositeKey makeBoundKey(const FieldValue& value, bool highest) {
  CompositeKey key;
  const size_t n = encodeValuePart(value, key.bytes_.data());
  std::fill_n(key.bytes_.begin() + static_cast<ptrdiff_t>(n), kDocKeySize,
              highest ? uint8_t{0xFF} : uint8_t{0});
  key.len_ = n + kDocKeySize;
  return key;
}

CompositeKey makeMinCompositeKey(std::optional<FieldType> type) {
  CompositeKey key;
  key.len_ = valuePartSize(type) + kDocKeySize;
  return key;
}

CompositeKey makeMaxCompositeKey(std::optional<FieldType> type) {
  CompositeKey key;
  key.len_ = valuePartSize(type) + kDocKeySize;
  std::fill_n(key.bytes_.begin(), key.len_, uint8_t{0xFF});
  return key;
}

// ---- names ------------------------------------------------------------------

namespace {

// Taken from their owners' constants; an index file the engine adds to the
// folder belongs here too.
constexpr std::string_view kEngineIndexNames[] = {gc::kPrimaryIndexName, gc::kShadowIndexName,
                                                  catalog::kSystemIndexName};

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string refusedName(std::string_view ns, std::string_view why) {
  return "index name " + utils::log::quoted(ns) + " is refused: " + std::string(why);
}

std::optional<std::string> engineNameFault(std::string_view ns, bool ignoring_case) {
  for (std::string_view engine : kEngineIndexNames) {
    if (ns == engine || (ignoring_case && equalIgnoringAsciiCase(ns, engine))) {
      return refusedName(ns, "its file would be the engine's own " + std::string(engine) +
                                 ".idx" + (ns == engine ? "" : " where file names ignore case"));
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> engineIndexNames() { return kEngineIndexNames; }

std::optional<std::string> indexNameFault(std::string_view ns) {
  if (ns.empty()) return refusedName(ns, "an index file needs a name");
  if (ns.find('/') != std::string_view::npos) {
    return refusedName(ns, "a '/' would put its file in another folder");
  }
  if (ns.find('\0') != std::string_view::npos) return refusedName(ns, "it holds a NUL byte");
  for (size_t start = 0;;) {
    const size_t dot = ns.find('.', start);
    const size_t end = dot == std::string_view::npos ? ns.size() : dot;
    if (end == start) return refusedName(ns, "it has an empty part beside a '.'");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return engineNameFault(ns, false);
}

std::optional<std::string> newIndexNameFault(std::string_view ns) {
  if (auto fault = indexNameFault(ns)) return fault;
  return engineNameFault(ns, true);
}

Result<void> checkIndexName(std::string_view ns) {
  const std::optional<std::string> fault = indexNameFault(ns);
  if (!fault) return {};
  utils::log::warn(kScope, "%s", fault->c_str());
  return utils::fail(Error::InvalidNamespace);
}

Result<std::string> indexFilePath(std::string_view index_dir, std::string_view ns) {
  ORV_TRY(checkIndexName(ns));
  std::string path(index_dir);
  path += '/';
  path += ns;
  path += ".idx";
  return path;
}

// ---- one index ----------------------------------------------------------------

Result<std::unique_ptr<SecondaryIndex>> SecondaryIndex::open(
    Definition def, std::string_view index_dir, uint32_t pool_size,
    ::common::metrics::EngineMetrics& metrics) {
  auto path = indexFilePath(index_dir, def.ns);
  if (!path) return std::unexpected(path.error());
  auto existed = index_rebuild::fileExists(*path);
  if (!existed) return std::unexpected(existed.error());
  index_rebuild::DirtyMarker marker(*path);
  // A file whose change was interrupted may be torn anywhere, its length
  // and header included, so it is not opened but started afresh; a missing
  // one is created here. Either way the marker stays until a rebuild has
  // filled and flushed the new file.
  const bool rebuild = !*existed || marker.exists();
  if (rebuild) {
    ORV_TRY(marker.set());
    if (auto r = ::common::file_io::removeFile(*path); !r && r.error() != Error::FileNotFound) {
      return std::unexpected(r.error());
    }
  }
  bptree::IndexConfig config{std::string(index_dir), def.ns, nullptr, pool_size};
  auto index = ByteIndex::init(config, metrics);
  if (!index) return std::unexpected(index.error());
  std::unique_ptr<SecondaryIndex> out(new SecondaryIndex(std::move(def), std::move(*index)));
  out->needs_rebuild_ = rebuild;
  return out;
}

Result<std::unique_ptr<SecondaryIndex>> SecondaryIndex::openEmpty(
    Definition def, std::string_view index_dir, uint32_t pool_size,
    ::common::metrics::EngineMetrics& metrics) {
  auto path = indexFilePath(index_dir, def.ns);
  if (!path) return std::unexpected(path.error());
  // Until the first flush the new file is incomplete: keep (or create) the
  // marker so that a crash before it leads to another rebuild.
  ORV_TRY(index_rebuild::DirtyMarker(*path).set());
  if (auto r = ::common::file_io::removeFile(*path); !r && r.error() != Error::FileNotFound) {
    return std::unexpected(r.error());
  }
  auto index = open(std::move(def), index_dir, pool_size, metrics);
  if (index) (*index)->needs_rebuild_ = false;
  return index;
}

std::optional<FieldValue> SecondaryIndex::valueOf(u128 doc_key, std::string_view doc) const {
  auto value = FieldExtractor::extract(doc, def_.field, def_.field_type);
  if (value) return std::move(*value);
  // The write path refuses values the index cannot hold, but a document
  // stored by an earlier build may hold one. The value is a property of the
  // stored bytes: failing here would fail every later flush or replay of
  // the same document.
  const std::string key_text = key_util::toDecimal(doc_key);
  const std::string_view type = fieldTypeName(def_.field_type);
  utils::log::warn(kScope, "index %s: key %s not indexed, field %s cannot be read as %.*s: %s",
                   utils::log::quoted(def_.ns).c_str(), key_text.c_str(),
                   utils::log::quoted(def_.field).c_str(),
                   static_cast<int>(type.size()), type.data(),
                   utils::log::errorText(value.error()));
  return std::nullopt;
}

bool SecondaryIndex::holds(std::string_view doc) const {
  auto value = FieldExtractor::extract(doc, def_.field, def_.field_type);
  // Damaged bytes match no condition either; the write path refuses them.
  return value || value.error() != Error::TypeMismatch;
}

std::string SecondaryIndex::refusalText(std::string_view doc) const {
  std::string_view kind = "a value";
  if (auto d = bson::BsonDocument::init(doc)) {
    if (auto v = d->getNestedField(def_.field); v && *v) {
      switch ((*v)->kind()) {
        case bson::ValueKind::double_: kind = "a double"; break;
        case bson::ValueKind::int32: kind = "an int32"; break;
        case bson::ValueKind::int64: kind = "an int64"; break;
        case bson::ValueKind::string: kind = "a string"; break;
        case bson::ValueKind::boolean: kind = "a boolean"; break;
        default: break;
      }
    }
  }
  std::string text = "field '" + def_.field + "' holds ";
  text += kind;
  text += " that index '" + def_.ns + "' of type ";
  text += fieldTypeName(def_.field_type);
  text += " cannot hold";
  return text;
}

Result<void> SecondaryIndex::insertKey(const CompositeKey& key) {
  ORV_TRY(marker_.set());
  changes_.fetch_add(1, std::memory_order_relaxed);
  return ignoring(index_.insert(key.view()), Error::KeyAlreadyExists);
}

Result<void> SecondaryIndex::deleteKey(const CompositeKey& key) {
  ORV_TRY(marker_.set());
  changes_.fetch_add(1, std::memory_order_relaxed);
  return index_.del(key.view());
}

Result<void> SecondaryIndex::add(u128 doc_key, std::string_view doc, uint64_t lsn) {
  const auto value = valueOf(doc_key, doc);
  if (!value) return {};
  utils::sync::WriterLock latch(latch_);
  index_.tree().setLsn(lsn);
  return insertKey(makeCompositeKey(*value, doc_key));
}

Result<void> SecondaryIndex::remove(u128 doc_key, std::string_view doc) {
  const auto value = valueOf(doc_key, doc);
  if (!value) return {};
  utils::sync::WriterLock latch(latch_);
  return deleteKey(makeCompositeKey(*value, doc_key));
}

Result<void> SecondaryIndex::replace(u128 doc_key, std::string_view old_doc,
                                     std::string_view new_doc, uint64_t lsn) {
  const auto old_value = valueOf(doc_key, old_doc);
  const auto new_value = valueOf(doc_key, new_doc);
  std::optional<CompositeKey> old_key, new_key;
  if (old_value) old_key = makeCompositeKey(*old_value, doc_key);
  if (new_value) new_key = makeCompositeKey(*new_value, doc_key);
  if (old_key && new_key && old_key->view() == new_key->view()) return {};
  utils::sync::WriterLock latch(latch_);
  if (old_key) ORV_TRY(ignoring(deleteKey(*old_key), Error::KeyNotFound));
  if (new_key) {
    index_.tree().setLsn(lsn);
    ORV_TRY(insertKey(*new_key));
  }
  return {};
}

Result<uint64_t> SecondaryIndex::fill(PrimaryIndex& primary, const VlogLookup& vlogs,
                                      const UnfitVisitor& on_unfit) {
  auto step = fillFrom(primary, vlogs, 0, std::numeric_limits<uint64_t>::max(),
                       std::chrono::steady_clock::time_point::max(), on_unfit);
  if (!step) return std::unexpected(step.error());
  return step->added;
}

Result<SecondaryIndex::FillStep> SecondaryIndex::fillFrom(
    PrimaryIndex& primary, const VlogLookup& vlogs, u128 from, uint64_t max_keys,
    std::chrono::steady_clock::time_point deadline, const UnfitVisitor& on_unfit) {
  // The store's keys form one contiguous run of the primary index.
  const auto range = ::common::keygen::KeyGen::storeKeyRange(def_.store_id);
  auto it = primary.rangeScan(std::max(from, range.min), range.max);
  if (!it) return std::unexpected(it.error());
  FillStep out;
  uint64_t looked = 0;
  // Changes of the index take the latch, whether or not lookups may come.
  utils::sync::WriterLock latch(latch_);
  while (true) {
    auto cell = it->next();
    if (!cell) return std::unexpected(cell.error());
    if (!*cell) break;
    const auto entry = PrimaryIndex::decodeCell(**cell);
    if (!entry) continue;
    const auto [doc_key, offset] = *entry;
    if (looked == max_keys || (looked > 0 && std::chrono::steady_clock::now() >= deadline)) {
      out.next = doc_key;
      break;
    }
    ++looked;
    vlog::ValueLog* log = vlogs(key_util::vlogIdOf(doc_key));
    if (log == nullptr) continue;
    auto stored = log->get(offset);
    if (!stored || stored->tombstone) continue;
    const auto value = valueOf(doc_key, stored->value);
    if (!value) {
      if (on_unfit && !holds(stored->value)) on_unfit(doc_key, stored->value);
      continue;
    }
    ORV_TRY(insertKey(makeCompositeKey(*value, doc_key)));
    ++out.added;
  }
  return out;
}

namespace {

// Walks the plan's keys and hands each entry's value part and document key
// to `on_entry` until it returns false; counts its seek into `seeks`.
Result<void> scanPlan(ByteIndex& index, FieldType type, const ScanPlan& plan,
                      std::atomic<uint64_t>& seeks, const SecondaryIndex::EntryVisitor& on_entry) {
  if (plan.empty) return {};
  const size_t key_len = valuePartSize(type) + kDocKeySize;
  std::string_view from = plan.seek.empty() ? plan.start.view() : std::string_view(plan.seek);
  if (plan.after > plan.end.view()) return {};
  // The entry `after` itself is passed over below.
  if (plan.after > from) from = plan.after;
  seeks.fetch_add(1, std::memory_order_relaxed);
  auto it = index.tree().rangeScan(from, plan.end.view());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto cell = it->next();
    if (!cell) return std::unexpected(cell.error());
    if (!*cell) return {};
    const std::string_view key = (*cell)->key;
    if (key.size() != key_len) continue;  // not an entry of this index's type
    if (!plan.after.empty() && key <= plan.after) continue;
    const std::string_view value_part = key.substr(0, key_len - kDocKeySize);
    if (plan.skip_start_value && value_part == plan.start.valuePart()) continue;
    if (plan.skip_end_value && value_part == plan.end.valuePart()) continue;
    if (!on_entry(value_part, decodeDocKey(key.substr(key_len - kDocKeySize)))) return {};
  }
}

// Hands only the document keys on.
Result<void> scanPlan(ByteIndex& index, FieldType type, const ScanPlan& plan,
                      std::atomic<uint64_t>& seeks, const SecondaryIndex::KeyVisitor& on_key) {
  return scanPlan(index, type, plan, seeks,
                  [&](std::string_view, u128 doc_key) { return on_key(doc_key); });
}

// Gathers the keys a visiting lookup hands over.
template <typename Lookup>
Result<std::vector<u128>> collect(Lookup&& lookup) {
  std::vector<u128> keys;
  ORV_TRY(lookup([&](u128 k) {
    keys.push_back(k);
    return true;
  }));
  return keys;
}

}  // namespace

Result<void> SecondaryIndex::findEach(const FieldValue& value, const KeyVisitor& on_key) {
  utils::sync::ReaderLock lock(latch_);
  const ScanPlan plan = planScan(def_.field_type, value, value, true, true);
  return scanPlan(index_, def_.field_type, plan, seeks_, on_key);
}

Result<bool> SecondaryIndex::findEachFrom(const FieldValue& value, u128 from,
                                          const KeyVisitor& on_key) {
  utils::sync::ReaderLock lock(latch_);
  ScanPlan plan = planScan(def_.field_type, value, value, true, true);
  if (plan.empty) return true;
  if (plan.start.valuePart() != plan.end.valuePart()) return false;
  plan.seek = plan.start.valuePart();
  const auto doc = PrimaryIndex::toKeySlice(from);
  plan.seek += PrimaryIndex::view(doc);
  ORV_TRY(scanPlan(index_, def_.field_type, plan, seeks_, on_key));
  return true;
}

Result<std::vector<u128>> SecondaryIndex::find(const FieldValue& value) {
  return collect([&](const KeyVisitor& on_key) { return findEach(value, on_key); });
}

Result<void> SecondaryIndex::findMultiEach(std::span<const FieldValue> values,
                                           const KeyVisitor& on_key) {
  utils::sync::ReaderLock lock(latch_);
  std::unordered_set<u128, key_util::U128Hash> seen;
  bool go = true;
  const KeyVisitor once = [&](u128 k) {
    if (!seen.insert(k).second) return true;
    return go = on_key(k);
  };
  for (const FieldValue& value : values) {
    const ScanPlan plan = planScan(def_.field_type, value, value, true, true);
    ORV_TRY(scanPlan(index_, def_.field_type, plan, seeks_, once));
    if (!go) break;
  }
  return {};
}

Result<std::vector<u128>> SecondaryIndex::findMulti(std::span<const FieldValue> values) {
  return collect([&](const KeyVisitor& on_key) { return findMultiEach(values, on_key); });
}

Result<void> SecondaryIndex::findRangeEach(const std::optional<FieldValue>& lower,
                                           const std::optional<FieldValue>& upper,
                                           bool lower_inclusive, bool upper_inclusive,
                                           const KeyVisitor& on_key) {
  return findRangeEntriesEach(lower, upper, lower_inclusive, upper_inclusive,
                              [&](std::string_view, u128 doc_key) { return on_key(doc_key); });
}

Result<void> SecondaryIndex::findRangeEntriesEach(const std::optional<FieldValue>& lower,
                                                  const std::optional<FieldValue>& upper,
                                                  bool lower_inclusive, bool upper_inclusive,
                                                  const EntryVisitor& on_entry) {
  utils::sync::ReaderLock lock(latch_);
  const ScanPlan plan = planScan(def_.field_type, lower, upper, lower_inclusive, upper_inclusive);
  return scanPlan(index_, def_.field_type, plan, seeks_, on_entry);
}

Result<void> SecondaryIndex::findRangeEntriesAfter(const std::optional<FieldValue>& lower,
                                                   const std::optional<FieldValue>& upper,
                                                   bool lower_inclusive, bool upper_inclusive,
                                                   std::string_view after,
                                                   const EntryVisitor& on_entry) {
  utils::sync::ReaderLock lock(latch_);
  ScanPlan plan = planScan(def_.field_type, lower, upper, lower_inclusive, upper_inclusive);
  plan.after = after;
  return scanPlan(index_, def_.field_type, plan, seeks_, on_entry);
}

namespace {

// A value part without its trailing zero bytes.
std::string_view trimmed(std::string_view part) {
  const size_t end = part.find_last_not_of('\0');
  return part.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// How the whole value part `part` compares with `trim`, a part of the same
// type without its trailing zero bytes: <0, 0 or >0.
int comparePart(std::string_view part, std::string_view trim) {
  if (const int c = part.substr(0, trim.size()).compare(trim); c != 0) return c;
  return part.find_first_not_of('\0', trim.size()) == std::string_view::npos ? 0 : 1;
}

}  // namespace

ValueList::ValueList(FieldType type, std::span<const FieldValue> values) : type_(type) {
  ranges_.reserve(values.size());
  for (const FieldValue& value : values) {
    const ScanPlan plan = planScan(type, value, value, true, true);
    if (plan.empty) continue;
    ranges_.push_back(Range{std::string(trimmed(plan.start.valuePart())),
                            std::string(trimmed(plan.end.valuePart()))});
  }
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  // Overlapping ranges made one, so each entry lies in one range at most.
  size_t kept = 0;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (kept > 0 && ranges_[i].lo <= ranges_[kept - 1].hi) {
      if (ranges_[i].hi > ranges_[kept - 1].hi) ranges_[kept - 1].hi = std::move(ranges_[i].hi);
      continue;
    }
    if (kept != i) ranges_[kept] = std::move(ranges_[i]);
    ++kept;
  }
  ranges_.resize(kept);
  ranges_.shrink_to_fit();
}

std::string ValueList::startKey(size_t i) const {
  std::string key = ranges_[i].lo;
  key.resize(valuePartSize(type_) + kDocKeySize, '\0');
  return key;
}

std::string ValueList::endKey(size_t i) const {
  std::string key = ranges_[i].hi;
  key.resize(valuePartSize(type_), '\0');
  key.append(kDocKeySize, '\xFF');
  return key;
}

Result<void> SecondaryIndex::findListEntries(const ValueList& list, ListPosition& at,
                                             const EntryVisitor& on_entry,
                                             const SeekVisitor& on_seek) {
  utils::sync::ReaderLock lock(latch_);
  const auto& ranges = list.ranges_;
  if (ranges.empty() || list.type_ != def_.field_type) {
    at.range = ranges.size();
    return {};
  }
  const size_t part_len = valuePartSize(def_.field_type);
  const size_t key_len = part_len + kDocKeySize;
  // One scan runs on from range to range while the entries it meets lie in
  // them; it is sought again only past a stretch no range covers.
  const std::string last = list.endKey(ranges.size() - 1);
  while (at.range < ranges.size()) {
    if (!on_seek()) return {};
    seeks_.fetch_add(1, std::memory_order_relaxed);
    std::string from = list.startKey(at.range);
    // The entry `after` itself is passed over below.
    if (at.after > from) from = at.after;
    auto it = index_.tree().rangeScan(from, last);
    if (!it) return std::unexpected(it.error());
    bool in_gap = false;
    while (!in_gap) {
      auto cell = it->next();
      if (!cell) return std::unexpected(cell.error());
      if (!*cell) {
        at.range = ranges.size();
        return {};
      }
      const std::string_view key = (*cell)->key;
      if (key.size() != key_len) continue;  // not an entry of this index's type
      if (!at.after.empty() && key <= at.after) continue;
      const std::string_view part = key.substr(0, part_len);
      if (comparePart(part, ranges[at.range].hi) > 0) {
        // Past the range: on to the first range that ends at or after the
        // entry; those in between hold no entry.
        const auto next = std::partition_point(
            ranges.begin() + static_cast<ptrdiff_t>(at.range) + 1, ranges.end(),
            [&](const auto& r) { return comparePart(part, r.hi) > 0; });
        at.range = static_cast<size_t>(next - ranges.begin());
        if (at.range == ranges.size()) return {};
      }
      if (comparePart(part, ranges[at.range].lo) < 0) {
        in_gap = true;
        continue;
      }
      at.after.assign(key);
      if (!on_entry(part, decodeDocKey(key.substr(part_len)))) return {};
    }
  }
  return {};
}

std::string entryKey(std::string_view value_part, u128 doc_key) {
  std::string key(value_part);
  key += PrimaryIndex::view(PrimaryIndex::toKeySlice(doc_key));
  return key;
}

Result<std::vector<u128>> SecondaryIndex::findRange(const std::optional<FieldValue>& lower,
                                                    const std::optional<FieldValue>& upper,
                                                    bool lower_inclusive, bool upper_inclusive) {
  return collect([&](const KeyVisitor& on_key) {
    return findRangeEach(lower, upper, lower_inclusive, upper_inclusive, on_key);
  });
}

Result<void> SecondaryIndex::flush(uint64_t lsn) {
  utils::sync::WriterLock latch(latch_);
  index_.tree().setLsn(lsn);
  ORV_TRY(index_.flush());
  // A marker that stays only costs a needless rebuild at the next start.
  (void)marker_.clear();
  return {};
}

// ---- the set of open indexes --------------------------------------------------

void SecondaryIndexSet::add(std::unique_ptr<SecondaryIndex> index) {
  SecondaryIndex* raw = index.get();
  by_store_[raw->definition().store_id].push_back(raw);
  by_ns_.emplace(raw->ns(), std::move(index));
}

SecondaryIndex* SecondaryIndexSet::find(std::string_view ns) {
  const auto it = by_ns_.find(ns);
  return it == by_ns_.end() ? nullptr : it->second.get();
}

bool SecondaryIndexSet::remove(std::string_view ns) {
  const auto it = by_ns_.find(ns);
  if (it == by_ns_.end()) return false;
  const uint16_t store_id = it->second->definition().store_id;
  auto& list = by_store_[store_id];
  std::erase(list, it->second.get());
  if (list.empty()) by_store_.erase(store_id);
  by_ns_.erase(it);
  return true;
}

const SecondaryIndex* SecondaryIndexSet::refusing(uint16_t store_id, std::string_view doc) const {
  const auto it = by_store_.find(store_id);
  if (it == by_store_.end()) return nullptr;
  for (const SecondaryIndex* index : it->second) {
    if (!index->holds(doc)) return index;
  }
  return nullptr;
}

template <typename Fn>
Result<void> SecondaryIndexSet::forStore(u128 doc_key, Fn&& fn) {
  // One Result returned from every path: g++ 12 takes a copy of a fresh
  // Result<void> on a second return path for a read of its unset error.
  Result<void> first;
  const auto it = by_store_.find(key_util::storeIdOf(doc_key));
  if (it == by_store_.end()) return first;
  for (SecondaryIndex* index : it->second) {
    auto r = fn(*index);
    if (!r && first) first = r;
  }
  return first;
}

Result<void> SecondaryIndexSet::addDocument(u128 doc_key, std::string_view doc, uint64_t lsn) {
  return forStore(doc_key, [&](SecondaryIndex& index) { return index.add(doc_key, doc, lsn); });
}

Result<void> SecondaryIndexSet::removeDocument(u128 doc_key, std::string_view doc) {
  return forStore(doc_key, [&](SecondaryIndex& index) {
    return ignoring(index.remove(doc_key, doc), Error::KeyNotFound);
  });
}

Result<void> SecondaryIndexSet::replaceDocument(u128 doc_key, std::string_view old_doc,
                                                std::string_view new_doc, uint64_t lsn) {
  return forStore(doc_key, [&](SecondaryIndex& index) {
    return index.replace(doc_key, old_doc, new_doc, lsn);
  });
}

Result<void> SecondaryIndexSet::flushAll(uint64_t lsn) {
  Result<void> first;
  for (auto& [ns, index] : by_ns_) {
    auto r = index->flush(lsn);
    if (!r && first) first = r;
  }
  return first;
}

std::vector<std::string> SecondaryIndexSet::filePaths() const {
  std::vector<std::string> paths;
  paths.reserve(by_ns_.size());
  for (const auto& [ns, index] : by_ns_) paths.push_back(index->path());
  return paths;
}

}  // namespace storage::secondary_index
