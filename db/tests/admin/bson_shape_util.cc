/*
 * Turns encoded BSON into one line of text by walking its elements in stored order, and offers
 * helpers that split listings and strip zeros from rendered text. render and renderValue call each
 * other, so a nested document is written in place under the same with_values flag. Malformed input
 * comes back as marker text instead of an error, so it shows up in the comparison that fails.
 */
#include "db/tests/admin/bson_shape_util.h"

#include <cstdio>

#include "lib/bson/document.h"
#include "lib/utils/coding.h"

namespace admin_test {

namespace {

using bson::document::BsonDocument;
using bson::document::ElementReader;
using bson::document::Value;
using bson::document::ValueKind;

std::string render(std::string_view bytes, bool with_values);

std::string renderValue(const Value& v, bool with_values) {
  char buf[64];
  switch (v.kind()) {
    case ValueKind::double_:
      std::snprintf(buf, sizeof buf, "double %g", *v.getIf<double>());
      return with_values ? buf : "double";
    case ValueKind::string:
      return with_values ? "string \"" + std::string(*v.getIf<std::string_view>()) + "\""
                         : "string";
    case ValueKind::document:
      return render(v.getIf<BsonDocument>()->data(), with_values);
    case ValueKind::boolean:
      return with_values ? (*v.getIf<bool>() ? "bool true" : "bool false") : "bool";
    case ValueKind::int32:
      return with_values ? "int32 " + std::to_string(*v.getIf<int32_t>()) : "int32";
    case ValueKind::int64:
      return with_values ? "int64 " + std::to_string(*v.getIf<int64_t>()) : "int64";
    default:
      // A kind without a case of its own shows only its number, even when values are wanted, so
      // two different values of such a kind render alike.
      return "kind" + std::to_string(static_cast<int>(v.kind()));
  }
}

std::string render(std::string_view bytes, bool with_values) {
  auto doc = BsonDocument::init(bytes);
  if (!doc) return "<bad bson: " + std::string(utils::errorName(doc.error())) + ">";
  std::string out = "{";
  ElementReader reader = doc->elements();
  bool first = true;
  for (;;) {
    auto el = reader.next();
    // Keeps the elements rendered so far and leaves out the closing brace, which shows how far the
    // reader came.
    if (!el) return out + "<bad bson: " + std::string(utils::errorName(el.error())) + ">";
    if (!*el) break;
    if (!first) out += ",";
    first = false;
    out += with_values ? "\"" + std::string((*el)->name) + "\":" : std::string((*el)->name) + ":";
    out += renderValue((*el)->value, with_values);
  }
  return out + "}";
}

}  // namespace

std::string renderBson(std::string_view bytes) { return render(bytes, true); }
std::string bsonShape(std::string_view bytes) { return render(bytes, false); }

std::vector<std::string> splitDocs(std::string_view bytes) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < bytes.size();) {
    if (bytes.size() - pos < 5) return {"<bad listing>"};
    const uint32_t len =
        utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(bytes.data() + pos));
    // A length below 5 cannot hold the prefix and the terminator, and a length of 0 would keep pos
    // from moving. One bad length discards the documents already split off.
    if (len < 5 || len > bytes.size() - pos) return {"<bad listing>"};
    out.emplace_back(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string withoutZeros(std::string rendered) {
  // A zero is a whole value: the next character ends it.
  for (std::string_view zero : {"int64 0", "int32 0", "double 0"}) {
    for (size_t pos = 0; (pos = rendered.find(zero, pos)) != std::string::npos;) {
      const size_t end = pos + zero.size();
      // With "double 0" found in "double 0.5" the next character is a point, so the value stays;
      // {"a":int32 0,"b":double 0.5} becomes {"a":,"b":double 0.5}.
      if (end < rendered.size() && (rendered[end] == ',' || rendered[end] == '}')) {
        rendered.erase(pos, zero.size());
      } else {
        pos = end;
      }
    }
  }
  return rendered;
}

}  // namespace admin_test
