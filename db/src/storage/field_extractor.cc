#include "db/src/storage/field_extractor.h"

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

  const int32_t* i32 = v.getIf<int32_t>();
  const int64_t* i64 = v.getIf<int64_t>();
  switch (type) {
    case FieldType::String:
      if (const auto* s = v.getIf<std::string_view>()) return R(FieldValue(std::string(*s)));
      break;
    case FieldType::U32:
      if (i32 && *i32 >= 0) return R(FieldValue(static_cast<uint32_t>(*i32)));
      break;
    case FieldType::U64:
      if (i32 && *i32 >= 0) return R(FieldValue(static_cast<uint64_t>(*i32)));
      if (i64 && *i64 >= 0) return R(FieldValue(static_cast<uint64_t>(*i64)));
      break;
    case FieldType::I32:
      if (i32) return R(FieldValue(*i32));
      break;
    case FieldType::I64:
      if (i32) return R(FieldValue(static_cast<int64_t>(*i32)));
      if (i64) return R(FieldValue(*i64));
      break;
    case FieldType::F64:
      if (const auto* d = v.getIf<double>()) return R(FieldValue(*d));
      if (i32) return R(FieldValue(static_cast<double>(*i32)));
      if (i64) return R(FieldValue(static_cast<double>(*i64)));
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
