// libFuzzer target: arbitrary bytes through every BSON reader and the record
// decoder. Any read outside the input is caught by the sanitizers; a reader
// that accepts a document must also find each of its names again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/proto/operation.h"

namespace {

void walk(std::string_view doc, int depth) {
  bson::ElementReader it(doc);
  while (true) {
    auto e = it.next();
    if (!e || !*e) return;
    if (depth >= 16) continue;
    if (auto d = (*e)->value.getIf<bson::BsonDocument>()) walk(d->data(), depth + 1);
    if (auto a = (*e)->value.getIf<bson::BsonArray>()) {
      (void)a->len();
      (void)a->get(0);
      walk(a->data(), depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto doc = bson::BsonDocument::init(in)) {
    walk(doc->data(), 0);
    if (auto names = doc->getFieldNames()) {
      for (std::string_view n : *names) {
        auto v = doc->getField(n);
        if (!v || !*v) __builtin_trap();  // a listed name must be found
      }
    }
    (void)doc->getNestedField("a.b.c");
    (void)doc->getString("ns");
    (void)doc->getInt32("id");
    (void)doc->getInt64("created_at");
    (void)doc->getBool("unique");
    (void)doc->getDocument("a");
  }
  (void)bson::BsonArray::init(in);
  (void)bson::decode<proto::operation::Store>(in);
  (void)bson::decode<proto::operation::Index>(in);
  (void)bson::decode<proto::operation::User>(in);
  (void)bson::decode<proto::operation::Backup>(in);
  return 0;
}
