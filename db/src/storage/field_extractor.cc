#include "db/src/storage/field_extractor.h"

#include <cmath>
#include <cstdint>

#include "lib/bson/document.h"

namespace storage::field_extractor {

using proto::operation::FieldType;
using utils::Error;
using utils::Result;

std::optional<FieldValueTag> tagForFieldType(FieldType type) {
  switch (type) {
    case FieldType::String:
      return FieldValueTag::string;
    case FieldType::U32:
      return FieldValueTag::u32_val;
    case FieldType::U64:
      return FieldValueTag::u64_val;
    case FieldType::I32:
      return FieldValueTag::i32_val;
    case FieldType::I64:
      return FieldValueTag::i64_val;
    case FieldType::F64:
      return FieldValueTag::f64_val;
    case FieldType::Boolean:
      return FieldValueTag::bool_val;
    case FieldType::F32:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Below this magnitude every integral double is exactly an int64 and every
// int64 converts to a double without rounding onto it, so a query compares
// such a double with an integer as it compares the integer itself.
constexpr double kExactIntegerLimit = 0x1p53;

// A number as an integer, when it is one exactly: an int32, an int64, or an
// integral double below kExactIntegerLimit in magnitude.
std::optional<int64_t> exactInteger(const bson::Value& v) {
  if (const auto* i = v.getIf<int32_t>()) return *i;
  if (const auto* i = v.getIf<int64_t>()) return *i;
  if (const auto* d = v.getIf<double>()) {
    if (!(std::fabs(*d) < kExactIntegerLimit) || std::floor(*d) != *d) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// The kinds some query condition compares (numbers, strings, booleans).
bool comparableKind(const bson::Value& v) {
  switch (v.kind()) {
    case bson::ValueKind::double_:
    case bson::ValueKind::int32:
    case bson::ValueKind::int64:
    case bson::ValueKind::string:
    case bson::ValueKind::boolean:
      return true;
    default:
      return false;
  }
}

}  // namespace

// g++ 12 under ASan takes the move of a FieldValue holding a number for a
// read of an unset std::string: a known false positive of its std::variant.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<std::optional<FieldValue>> FieldExtractor::extract(std::string_view doc,
                                                          std::string_view path, FieldType type) {
  using R = std::optional<FieldValue>;
  if (type == FieldType::F32) return R();
  auto document = bson::BsonDocument::init(doc);
  if (!document) return std::unexpected(document.error());
  auto found = document->getNestedField(path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return R();
  const bson::Value& v = **found;
  // No condition an index serves matches a null, a document, an array or
  // the other kinds: such a value needs no entry, as a missing field.
  if (!comparableKind(v)) return R();

  const std::optional<int64_t> n = exactInteger(v);
  switch (type) {
    case FieldType::String:
      if (const auto* s = v.getIf<std::string_view>()) return R(FieldValue(std::string(*s)));
      break;
    case FieldType::U32:
      if (n && *n >= 0 && *n <= int64_t{UINT32_MAX}) {
        return R(FieldValue(static_cast<uint32_t>(*n)));
      }
      break;
    case FieldType::U64:
      if (n && *n >= 0) return R(FieldValue(static_cast<uint64_t>(*n)));
      break;
    case FieldType::I32:
      if (n && *n >= INT32_MIN && *n <= INT32_MAX) return R(FieldValue(static_cast<int32_t>(*n)));
      break;
    case FieldType::I64:
      if (n) return R(FieldValue(*n));
      break;
    case FieldType::F64:
      if (const auto* d = v.getIf<double>()) return R(FieldValue(*d));
      if (const auto* i = v.getIf<int32_t>()) return R(FieldValue(static_cast<double>(*i)));
      if (const auto* i = v.getIf<int64_t>()) return R(FieldValue(static_cast<double>(*i)));
      break;
    case FieldType::Boolean:
      if (const auto* b = v.getIf<bool>()) return R(FieldValue(*b));
      break;
    case FieldType::F32:
      break;
  }
  return utils::fail(Error::TypeMismatch);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace storage::field_extractor
