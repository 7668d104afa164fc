/*
 * Turns JSON text into BSON bytes for tests and renders aggregation results back into text that
 * can be compared as a string. Writing goes from doc to build, which calls put for each member,
 * and put calls build again for nested objects. Reading mirrors this: describeAggregation walks
 * the groups, while describeFields and describeValue call each other down through nested documents
 * and arrays. Every failed step goes through must, so callers get complete text or bytes, or the
 * process ends.
 */
#include "db/tests/query/doc_util.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/bson/document.h"
#include "lib/utils/json.h"

namespace query_test {

namespace {

using bson::BsonDocument;
using utils::json::Value;

// Aborts instead of recording a test failure, so the helpers can return plain strings and
// dereference results straight after a check.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test document: %s\n", what);
    std::abort();
  }
}

BsonDocument build(const Value& obj);

void put(BsonDocument& d, const std::string& name, const Value& v) {
  switch (v.kind()) {
    case utils::json::Kind::Null:
      must(d.putNull(name).has_value(), "put");
      return;
    case utils::json::Kind::Bool:
      must(d.putBool(name, v.asBool()).has_value(), "put");
      return;
    case utils::json::Kind::String:
      must(d.putString(name, v.asString()).has_value(), "put");
      return;
    case utils::json::Kind::Number:
      if (v.isInt()) {
        int64_t i = v.asInt();
        // Both limits are inclusive: 2147483647 is stored as int32, 2147483648 as int64.
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
          must(d.putInt32(name, static_cast<int32_t>(i)).has_value(), "put");
        } else {
          must(d.putInt64(name, i).has_value(), "put");
        }
      } else {
        must(d.putDouble(name, v.asDouble()).has_value(), "put");
      }
      return;
    case utils::json::Kind::Array: {
      // A BSON array is laid out as a document keyed by decimal index, so [5, 6] is first written
      // as {"0": 5, "1": 6} and its bytes are then wrapped as an array.
      BsonDocument arr;
      for (size_t i = 0; i < v.items().size(); ++i) put(arr, std::to_string(i), v.items()[i]);
      auto a = bson::BsonArray::init(arr.data());
      must(a.has_value(), "array");
      must(d.putArray(name, *a).has_value(), "put");
      return;
    }
    case utils::json::Kind::Object: {
      // Special spellings need exactly one member: {"$i64": 7, "x": 1} stays an ordinary
      // subdocument. The outermost object never passes through here, so its own "$i64" would be a
      // plain field name.
      if (v.members().size() == 1) {
        const auto& m = v.members()[0];
        if (m.key == "$i64") {
          must(d.putInt64(name, m.value.asInt()).has_value(), "put");
          return;
        }
        if (m.key == "$nan") {
          must(d.putDouble(name, std::numeric_limits<double>::quiet_NaN()).has_value(), "put");
          return;
        }
        if (m.key == "$datetime") {
          must(d.put(name, bson::Value(bson::DateTime{m.value.asInt()})).has_value(), "put");
          return;
        }
      }
      BsonDocument sub = build(v);
      must(d.putDocument(name, sub).has_value(), "put");
      return;
    }
  }
}

BsonDocument build(const Value& obj) {
  BsonDocument d;
  for (const auto& m : obj.members()) put(d, m.key, m.value);
  return d;
}

std::string describeFields(std::string_view bytes);

std::string describeValue(const bson::Value& v) {
  switch (v.kind()) {
    case bson::ValueKind::int64: return "i:" + std::to_string(*v.getIf<int64_t>());
    case bson::ValueKind::double_: {
      char buf[64];
      // 17 significant digits tell any two different doubles apart; 2.5 still prints as "d:2.5",
      // but 1e300 as "d:1.0000000000000001e+300".
      std::snprintf(buf, sizeof buf, "d:%.17g", *v.getIf<double>());
      return buf;
    }
    // Strings carry no quotes or prefix, so the string "null" and a null value read the same.
    case bson::ValueKind::string: return std::string(*v.getIf<std::string_view>());
    case bson::ValueKind::null: return "null";
    case bson::ValueKind::int32: return "i32:" + std::to_string(*v.getIf<int32_t>());
    case bson::ValueKind::boolean: return *v.getIf<bool>() ? "true" : "false";
    case bson::ValueKind::document:
      return "{" + describeFields(v.getIf<BsonDocument>()->data()) + "}";
    case bson::ValueKind::array: return "[" + describeFields(v.getIf<bson::BsonArray>()->data()) + "]";
    case bson::ValueKind::datetime: return "datetime";
    default: return "?";
  }
}

std::string describeFields(std::string_view bytes) {
  std::string out;
  bson::ElementReader r(bytes);
  for (;;) {
    auto e = r.next();
    must(e.has_value(), "walk");
    // An error and the end are distinct: a failed read aborts above, an empty optional ends the
    // walk.
    if (!*e) break;
    if (!out.empty()) out += ",";
    out += std::string((*e)->name) + "=" + describeValue((*e)->value);
  }
  return out;
}

}  // namespace

std::string doc(std::string_view json) {
  auto v = utils::json::parse(json);
  must(v.has_value() && v->isObject(), "not a JSON object");
  return build(*v).release();
}

std::string describeAggregation(std::string_view result) {
  auto d = BsonDocument::init(result);
  must(d.has_value(), "result");
  auto groups = d->getField("groups");
  must(groups.has_value() && groups->has_value() &&
           (**groups).kind() == bson::ValueKind::array,
       "groups");
  std::string out;
  bson::ElementReader r((**groups).getIf<bson::BsonArray>()->data());
  for (;;) {
    auto e = r.next();
    must(e.has_value(), "walk");
    if (!*e) break;
    const BsonDocument* g = (*e)->value.getIf<BsonDocument>();
    must(g != nullptr, "group");
    auto key = g->getField("key");
    auto values = g->getDocument("values");
    must(key.has_value() && key->has_value() && values.has_value() && values->has_value(),
         "group fields");
    // A null key is kept apart from an empty key document, which prints as "key{}".
    if ((**key).kind() == bson::ValueKind::null) {
      out += "key=null";
    } else {
      out += "key{" + describeFields((**key).getIf<BsonDocument>()->data()) + "}";
    }
    out += " values{" + describeFields((**values).data()) + "}\n";
  }
  // The total is read from its own field rather than counted during the walk, so a disagreement
  // with the listed groups shows in the text.
  auto total = d->getField("total_groups");
  must(total.has_value() && total->has_value() && (**total).kind() == bson::ValueKind::int32,
       "total_groups");
  out += "total=" + std::to_string(*(**total).getIf<int32_t>());
  return out;
}

}  // namespace query_test
