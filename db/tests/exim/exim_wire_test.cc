// Export and Import through the wire against a real server: formats, round
// trips, hierarchical CSV, errors and permissions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/tests/admin/admin_server_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"

namespace {

using namespace admin_test;
namespace fs = std::filesystem;
using orv_test::readFile;
using orv_test::TempDir;

std::string request(std::string_view manifest, std::optional<std::string_view> query = {}) {
  bson::BsonDocument d;
  EXPECT_TRUE(d.putString("manifest", manifest));
  if (query) {
    EXPECT_TRUE(d.putString("query_json", *query));
  }
  return d.release();
}

std::string manifest(std::string_view store, std::string_view format, std::string_view dir,
                     std::string_view entities = "") {
  std::string m = "store: " + std::string(store) + "\nformat: " + std::string(format) +
                  "\noutput_dir: " + std::string(dir) + "\n";
  if (!entities.empty()) m += "entities:\n" + std::string(entities);
  return m;
}

Answer failure(std::string_view name) {
  return errorAnswer(op::Status::err, 1300, "invalid_request", name);
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder below `root` (exports create their files new).
std::string folder(const TempDir& root, std::string_view name) {
  const std::string p = root.file(std::string(name));
  fs::create_directories(p);
  return p;
}

class EximServer : public ::testing::Test {
 protected:
  Answer exportWith(std::string_view m, std::optional<std::string_view> q = {}) {
    return server_.admin(aop::Export{request(m, q)});
  }
  Answer importWith(std::string_view m) { return server_.admin(aop::Import{request(m)}); }
  // The store's documents as stored: a BSON export into a fresh folder.
  std::string storedBytes(std::string_view store) {
    const std::string dir = folder(tmp_, "dump" + std::to_string(++dumps_));
    const Answer a = exportWith(manifest(store, "bson", dir));
    EXPECT_EQ(a.status, 0) << a;
    return readFile(dir + "/export.bson");
  }

  void SetUp() override { ASSERT_TRUE(server_.started()); }

  AdminServer server_;
  TempDir tmp_;
  int dumps_ = 0;
};

std::string richDoc(int i) {
  bson::BsonDocument sub;
  EXPECT_TRUE(sub.putString("city", "Oslo"));
  bson::BsonDocument d;
  EXPECT_TRUE(d.putInt32("n", i));
  EXPECT_TRUE(d.putInt64("big", int64_t{1} << 40));
  EXPECT_TRUE(d.putDouble("ratio", i / 4.0));
  EXPECT_TRUE(d.putString("text", "line\nwith \"quotes\", commas"));
  EXPECT_TRUE(d.putBool("flag", i % 2 == 0));
  EXPECT_TRUE(d.putNull("nothing"));
  EXPECT_TRUE(d.putDocument("address", sub));
  EXPECT_TRUE(d.put("when", bson::Value(bson::types::DateTime{1700000000000 + i})));
  return d.release();
}

TEST_F(EximServer, BsonExportIsTheStoredDocumentsAndImportsByteForByte) {
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string d = richDoc(i);
    server_.insert("src", d);
    expected += d;
  }
  const std::string dir = folder(tmp_, "bson");
  EXPECT_EQ(exportWith(manifest("src", "bson", dir)),
            ok("exported 40 documents to " + dir + "/export.bson"));
  EXPECT_EQ(readFile(dir + "/export.bson"), expected);

  // A store that does not exist yet is created by the import.
  EXPECT_EQ(importWith(manifest("copy", "bson", dir)), ok("imported 40 documents into copy"));
  EXPECT_EQ(storedBytes("copy"), expected);

  // The filter comes with the request; the manifest's query is not read.
  const std::string filtered = folder(tmp_, "filtered");
  EXPECT_EQ(exportWith(manifest("src", "bson", filtered) + "query: '{}'\n",
                       R"({"filter":{"n":{"$lt":5}}})"),
            ok("exported 5 documents to " + filtered + "/export.bson"));
  // A filter that does not read as JSON fails before any file is made,
  // instead of selecting every document.
  const std::string unread = folder(tmp_, "unread");
  EXPECT_EQ(exportWith(manifest("src", "bson", unread), R"({"filter":{"n":{"$lt":5}})"),
            failure("InvalidQuery"));
  EXPECT_TRUE(fs::is_empty(unread));
}

// Writes go on while an export runs (they wait for it, or land before it):
// the file holds whole documents, as many as the export reports.
TEST_F(EximServer, ExportWhileWritesGoOn) {
  for (int i = 0; i < 3000; ++i) server_.insert("busy", wire_test::makeDoc("d", i, 300));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    wire_test::WireClient c = server_.connect();
    if (!c.login("admin", wire_test::defaultAdminKey())) return;
    for (int i = 0; !stop; ++i) {
      const std::string d = wire_test::makeDoc("late", i, 300);
      if (!c.call(op::Insert{"busy", d, true})) return;
    }
  });
  const std::string dir = folder(tmp_, "busy");
  const Answer a = exportWith(manifest("busy", "bson", dir));
  stop = true;
  writer.join();
  ASSERT_EQ(a.status, 0) << a;
  const std::string bytes = readFile(dir + "/export.bson");
  size_t docs = 0;
  for (std::string_view rest = bytes; !rest.empty(); ++docs) {
    auto d = bson::BsonDocument::init(rest);
    ASSERT_TRUE(d) << "at document " << docs;
    rest.remove_prefix(d->data().size());
  }
  EXPECT_GE(docs, 3000u);
  EXPECT_EQ(a.data, "exported " + std::to_string(docs) + " documents to " + dir + "/export.bson");
}

TEST_F(EximServer, BsonImportCountsRefusedDocumentsAndGoesOn) {
  const std::string dir = folder(tmp_, "in");
  std::string bad = richDoc(1);
  bad[4] = 0x0C;  // an element type no stored document may hold
  std::string cut = richDoc(3);
  cut.resize(cut.size() / 2);
  writeText(dir + "/export.bson", richDoc(0) + bad + richDoc(2) + cut);
  EXPECT_EQ(importWith(manifest("t", "bson", dir)),
            ok("imported 2 documents into t (1 failed, last error: InvalidType)"));
  EXPECT_EQ(storedBytes("t"), richDoc(0) + richDoc(2));
}

// Documents longer than the store takes (its write-ahead log buffer is
// 1 MiB here): counted for BSON, the end of a CSV import.
TEST_F(EximServer, DocumentsTheStoreRefusesBySize) {
  const std::string dir = folder(tmp_, "big");
  bson::BsonDocument big;
  ASSERT_TRUE(big.putString("pad", std::string(2 << 20, 'x')));
  writeText(dir + "/export.bson", richDoc(0) + std::string(big.data()) + richDoc(1));
  EXPECT_EQ(importWith(manifest("b", "bson", dir)),
            ok("imported 2 documents into b (1 failed, last error: "
               "DocumentSizeExceedsAllowedLength)"));
  EXPECT_EQ(storedBytes("b"), richDoc(0) + richDoc(1));

  writeText(dir + "/big.csv", "a\n1\n" + std::string(2 << 20, 'x') + "\n3\n");
  EXPECT_EQ(importWith(manifest("c", "csv", dir, "  - {name: c, file: big.csv, role: parent}\n")),
            failure("DocumentSizeExceedsAllowedLength"));
  bson::BsonDocument one;
  ASSERT_TRUE(one.putString("a", "1"));
  EXPECT_EQ(storedBytes("c"), std::string(one.data()));
}

TEST_F(EximServer, JsonExportIsValidJsonAndImportsWithItsTypes) {
  bson::BsonDocument odd;
  ASSERT_TRUE(odd.putDouble("nan", NAN));
  ASSERT_TRUE(odd.putDouble("inf", INFINITY));
  ASSERT_TRUE(odd.putString("bytes", std::string_view("ok\xff\x01\x0c", 5)));
  ASSERT_TRUE(odd.putInt32("n", 7));
  // The store takes any value; one that is no document has no JSON form and
  // is left out.
  ASSERT_FALSE(server_.insert("j", "not a document").empty());
  server_.insert("j", odd.data());
  server_.insert("j", richDoc(1));
  const std::string dir = folder(tmp_, "json");
  EXPECT_EQ(exportWith(manifest("j", "json", dir)),
            ok("exported 2 documents to " + dir + "/export.json"));
  const std::string text = readFile(dir + "/export.json");
  EXPECT_TRUE(text.starts_with("[\n{\n  \"nan\": null,\n  \"inf\": null,\n"
                               "  \"bytes\": \"ok\xEF\xBF\xBD\\u0001\\u000c\",\n  \"n\": 7\n},\n{"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n]\n"));
  const std::string check = "/usr/bin/python3 -m json.tool " + dir + "/export.json > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);

  EXPECT_EQ(importWith(manifest("j2", "json", dir)), ok("imported 2 documents into j2"));
  const std::string back = storedBytes("j2");
  auto first = bson::BsonDocument::init(back);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->getField("nan"))->kind(), bson::ValueKind::null);
  EXPECT_EQ(**first->getField("n"), bson::Value(int64_t{7}));
  auto second = bson::BsonDocument::init(std::string_view(back).substr(first->data().size()));
  ASSERT_TRUE(second);
  EXPECT_EQ(**second->getField("ratio"), bson::Value(0.25));
  EXPECT_EQ(**second->getField("when"), bson::Value(int64_t{1700000000001}));
  EXPECT_EQ(**second->getString("text"), "line\nwith \"quotes\", commas");
  auto city = second->getNestedField("address.city");
  ASSERT_TRUE(city && *city);
  EXPECT_EQ(**city, bson::Value(std::string_view("Oslo")));
}

// Documents under "a", `levels` deep with the top level, the deepest an
// array.
std::string nestedDoc(size_t levels) {
  std::string text = R"(["end"])";
  for (size_t i = 1; i < levels; ++i) text = R"({"a":)" + text + "}";
  auto doc = bson::json_interop::fromJson(text);
  EXPECT_TRUE(doc) << utils::errorName(doc.error());
  return doc.value_or("");
}

// A document nested as deep as the store accepts goes out and comes back
// whole in both formats; one level more is refused where it comes in.
TEST_F(EximServer, DocumentsNestedToTheLimitExportAndImportWhole) {
  const std::string deep = nestedDoc(bson::document::kMaxNestingDepth);
  const std::string key = server_.insert("deep", deep);
  ASSERT_FALSE(key.empty());

  bson::BsonDocument deeper;
  ASSERT_TRUE(deeper.putDocument("a", *bson::BsonDocument::init(deep)));
  for (const Answer& refused :
       {server_.data(op::Insert{"deep", deeper.data(), true}),
        server_.data(op::Update{"deep", wire_test::parseKeyText(key), deeper.data()})}) {
    EXPECT_EQ(refused, errorAnswer(op::toStatus(op::ErrorCode::invalid_request), 1300,
                                   "invalid_request", "document nested too deep"));
  }
  EXPECT_EQ(storedBytes("deep"), deep);

  for (const char* format : {"bson", "json"}) {
    SCOPED_TRACE(format);
    const std::string dir = folder(tmp_, std::string("deep_") + format);
    const std::string copy = std::string("deep_") + format;
    EXPECT_EQ(exportWith(manifest("deep", format, dir)),
              ok("exported 1 documents to " + dir + "/export." + format));
    EXPECT_EQ(importWith(manifest(copy, format, dir)), ok("imported 1 documents into " + copy));
    EXPECT_EQ(storedBytes(copy), deep);
  }
}

TEST_F(EximServer, JsonImportStopsAtTheFirstRefusedDocument) {
  const std::string dir = folder(tmp_, "in");
  writeText(dir + "/export.json",
            "[{\"a\":1}, 5, \"s\", {\"a\":[1,[2,3],true,null]}, {\"b\\u0000\":1}, {\"a\":3}]");
  EXPECT_EQ(importWith(manifest("t", "json", dir)), failure("InvalidFieldName"));
  const std::string stored = storedBytes("t");
  auto first = bson::BsonDocument::init(stored);
  ASSERT_TRUE(first);
  auto second = bson::BsonDocument::init(std::string_view(stored).substr(first->data().size()));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->data().size() + second->data().size(), stored.size());

  writeText(dir + "/other.json", "{\"no\": \"array\"}");
  EXPECT_EQ(importWith(manifest("t", "json", dir,
                                "  - {name: o, file: other.json, role: parent}\n")),
            failure("InvalidJsonFormat"));
}

// A document whose field an index of the store cannot hold stops the import
// with a reply naming the field, the index and its type; the documents before
// it are stored (those of its batch too), none after it.
TEST_F(EximServer, ImportStopsAtADocumentAnIndexCannotHold) {
  ASSERT_EQ(server_.data(op::Create{op::DocType::Store, "t", "", false, std::nullopt}), ok());
  ASSERT_EQ(server_.data(op::Create{op::DocType::Index, "t.by_a",
                                    wire_test::indexPayload("a", op::FieldType::I64), false,
                                    std::nullopt}),
            ok());
  const std::string dir = folder(tmp_, "in");
  writeText(dir + "/export.json", R"([{"a":1}, {"a":2.0}, {"a":2.5}, {"a":3}])");
  EXPECT_EQ(importWith(manifest("t", "json", dir)),
            errorAnswer(op::toStatus(op::ErrorCode::invalid_field_type), 1307,
                        "invalid_field_type",
                        "import stopped: field 'a' holds a double that index 't.by_a' of type "
                        "I64 cannot hold"));
  const std::string stored = storedBytes("t");
  auto first = bson::BsonDocument::init(stored);
  ASSERT_TRUE(first);
  auto second = bson::BsonDocument::init(std::string_view(stored).substr(first->data().size()));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->data().size() + second->data().size(), stored.size());
}

TEST_F(EximServer, CsvExportAndImportKeepQuotesCommasAndLineFeeds) {
  bson::BsonDocument a;
  ASSERT_TRUE(a.putString("name", "Ann \"the\" first, of\nmany"));
  ASSERT_TRUE(a.putInt32("age", 30));
  bson::BsonDocument b;
  ASSERT_TRUE(b.putInt32("age", 41));
  ASSERT_TRUE(b.putString("city", "Bergen"));
  const std::string ka = server_.insert("people", a.data());
  const std::string kb = server_.insert("people", b.data());
  auto trim = [](std::string k) { return k.erase(0, k.find_first_not_of('0')); };

  const std::string dir = folder(tmp_, "csv");
  EXPECT_EQ(exportWith(manifest("people", "csv", dir)),
            ok("exported 2 documents to " + dir + "/export.csv"));
  EXPECT_EQ(readFile(dir + "/export.csv"),
            "_id,name,age,city\n" + trim(ka) + ",\"Ann \"\"the\"\" first, of\nmany\",30,\n" +
                trim(kb) + ",,41,Bergen\n");

  EXPECT_EQ(importWith(manifest("people2", "csv", dir,
                                "  - name: p\n    file: export.csv\n    role: parent\n"
                                "    fields:\n      - {name: _id}\n      - {name: name}\n"
                                "      - name: age\n        type: int\n      - {name: city}\n")),
            ok("imported 2 documents into people2"));
  const std::string stored = storedBytes("people2");
  auto first = bson::BsonDocument::init(stored);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first->getString("name"), "Ann \"the\" first, of\nmany");
  EXPECT_EQ(**first->getField("age"), bson::Value(int64_t{30}));
  EXPECT_EQ((*first->getField("city"))->kind(), bson::ValueKind::null);

  // An empty store gives a header-only file; an empty CSV cannot be imported.
  const std::string empty_dir = folder(tmp_, "empty");
  server_.insert("other", b.data());
  EXPECT_EQ(exportWith(manifest("people", "csv", empty_dir), R"({"filter":{"age":{"$gt":99}}})"),
            ok("exported 0 documents to " + empty_dir + "/export.csv"));
  EXPECT_EQ(readFile(empty_dir + "/export.csv"), "_id\n");
  writeText(empty_dir + "/zero.csv", "");
  EXPECT_EQ(importWith(manifest("z", "csv", empty_dir,
                                "  - {name: z, file: zero.csv, role: parent}\n")),
            failure("EmptyCsv"));
}

TEST_F(EximServer, CsvManifestExportLinesUpChildRowsWithTheirParents) {
  auto order = [](std::string_view no, std::string_view customer, int items) {
    bson::BsonDocument arr;
    for (int i = 0; i < items; ++i) {
      bson::BsonDocument item;
      EXPECT_TRUE(item.putString("sku", "s" + std::to_string(i)));
      EXPECT_TRUE(item.putInt32("qty", i + 1));
      EXPECT_TRUE(arr.putDocument(std::to_string(i), item));
    }
    const std::string arr_bytes = arr.release();
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("order_no", no));
    EXPECT_TRUE(d.putString("customer", customer));
    EXPECT_TRUE(d.putArray("lines", *bson::BsonArray::init(arr_bytes)));
    return d.release();
  };
  auto trim = [](std::string k) { return k.erase(0, k.find_first_not_of('0')); };
  const std::string k1 = trim(server_.insert("orders", order("A1", "x", 2)));
  const std::string k2 = trim(server_.insert("orders", order("A2", "y", 1)));
  const std::string dir = folder(tmp_, "m");
  const std::string entities =
      "  - name: orders\n    file: orders.csv\n    role: parent\n    fields:\n"
      "      - {name: order_no}\n      - {name: customer}\n"
      "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
      "    parent_field: lines\n    join_key: order_no\n    fields:\n"
      "      - {name: qty}\n      - {name: sku}\n"
      "  - name: notes\n    file: notes.csv\n    role: child\n    parent_field: lines\n";
  EXPECT_EQ(exportWith(manifest("orders", "csv", dir, entities)),
            ok("exported 2 documents (6 child rows) to 3 files"));
  EXPECT_EQ(readFile(dir + "/orders.csv"),
            "_id,order_no,customer\n" + k1 + ",A1,x\n" + k2 + ",A2,y\n");
  // Cells follow the child's header; the join column only where the child
  // names a join key.
  EXPECT_EQ(readFile(dir + "/items.csv"), "_parent_id,order_no,qty,sku\n" + k1 + ",A1,1,s0\n" +
                                              k1 + ",A1,2,s1\n" + k2 + ",A2,1,s0\n");
  EXPECT_EQ(readFile(dir + "/notes.csv"),
            "_parent_id\n" + k1 + "\n" + k1 + "\n" + k2 + "\n");

  // The same files read back as orders with their items embedded again.
  const std::string back_entities =
      "  - name: orders\n    file: orders.csv\n    role: parent\n"
      "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
      "    parent_field: lines\n    join_key: order_no\n    fields:\n"
      "      - {name: _parent_id}\n      - {name: order_no}\n"
      "      - name: qty\n        type: int\n      - {name: sku}\n";
  EXPECT_EQ(importWith(manifest("orders2", "csv", dir, back_entities)),
            ok("imported 2 documents into orders2"));
  const std::string stored = storedBytes("orders2");
  auto doc = bson::BsonDocument::init(stored);
  ASSERT_TRUE(doc);
  const auto lines_field = **doc->getField("lines");
  auto lines = lines_field.getIf<bson::BsonArray>();
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(*lines->len(), 2u);
  const auto second_item = **lines->get(1);
  auto second = second_item.getIf<bson::BsonDocument>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(**second->getString("sku"), "s1");
  EXPECT_EQ(**second->getField("qty"), bson::Value(int64_t{2}));
  EXPECT_FALSE(*second->getField("_parent_id"));
}

TEST_F(EximServer, FlattenedCsvWritesChildFilesAndTheirManifest) {
  auto doc = [](int id, std::string_view customer, std::initializer_list<std::string_view> skus,
                bool extra) {
    bson::BsonDocument arr;
    int i = 0;
    for (std::string_view s : skus) {
      bson::BsonDocument item;
      if (extra && i == 0) {
        EXPECT_TRUE(item.putBool("gift", true));
      }
      EXPECT_TRUE(item.putString("sku", s));
      EXPECT_TRUE(arr.putDocument(std::to_string(i++), item));
    }
    const std::string arr_bytes = arr.release();
    bson::BsonDocument d;
    EXPECT_TRUE(d.putInt32("customer_id", id));
    EXPECT_TRUE(d.putString("name", customer));
    EXPECT_TRUE(d.putArray("items/../x", *bson::BsonArray::init(arr_bytes)));
    return d.release();
  };
  auto trim = [](std::string k) { return k.erase(0, k.find_first_not_of('0')); };
  const std::string k1 = trim(server_.insert("shop", doc(7, "Ann", {"a", "b"}, false)));
  const std::string k2 = trim(server_.insert("shop", doc(8, "Bo", {"c"}, true)));
  const std::string dir = folder(tmp_, "flat");
  // The second document's item holds a field the header (taken from the
  // first item) lacks: the result names it.
  EXPECT_EQ(exportWith(manifest("shop", "csv", dir)),
            ok("exported 2 documents (3 child rows) to 3 files (fields left out: "
               "items/../x.gift)"));
  EXPECT_EQ(readFile(dir + "/export.csv"),
            "_id,customer_id,name\n" + k1 + ",7,Ann\n" + k2 + ",8,Bo\n");
  // The field name is made safe before it names a file.
  EXPECT_EQ(readFile(dir + "/export_items_.._x.csv"),
            "_parent_id,customer_id,sku\n" + k1 + ",7,a\n" + k1 + ",7,b\n" + k2 + ",8,c\n");
  EXPECT_EQ(readFile(dir + "/export_manifest.yaml"),
            "source: shop\nformat: csv\nfiles:\n  - name: " + dir +
                "/export.csv\n    role: parent\n    fields: [_id, customer_id, name]\n"
                "  - name: " + dir + "/export_items_.._x.csv\n    role: child\n"
                "    link_field: _parent_id\n    injected_fields: [customer_id]\n");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(EximServer, HierarchicalCsvEmbedsChildrenAtEveryDepth) {
  const std::string dir = folder(tmp_, "h");
  writeText(dir + "/orders.csv", "order_no,customer\n1,Ann\n2,Bo\n1,Ann again\n3,Cy\n");
  writeText(dir + "/items.csv",
            "order_no,item_no,sku\r\n1,10,a\r\n2,20,b\r\n1,11,c\r\n01,99,z\r\n");
  writeText(dir + "/notes.csv", "item_no,_parent_id,text\n10,x,\"fragile, \"\"glass\"\"\"\n11,y,ok\n");
  const std::string entities =
      "  - {name: orders, file: orders.csv, role: parent}\n"
      "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
      "    parent_field: items\n    join_key: order_no\n"
      "  - {name: notes, file: notes.csv, role: child, parent: items, parent_field: notes, "
      "join_key: item_no}\n";
  EXPECT_EQ(importWith(manifest("orders", "csv", dir, entities)),
            ok("imported 4 documents into orders"));
  const std::string json_dir = folder(tmp_, "hjson");
  ASSERT_EQ(exportWith(manifest("orders", "json", json_dir)).status, 0);
  const std::string text = readFile(json_dir + "/export.json");
  // Order 1 (twice) holds items 10 and 11, item 10 its note; order 3 has no
  // items field; "01" matches nothing.
  const std::string order1 =
      "  \"order_no\": \"1\",\n  \"customer\": \"Ann\",\n  \"items\": [\n"
      "        {\n      \"order_no\": \"1\",\n      \"item_no\": \"10\",\n      \"sku\": \"a\",\n"
      "      \"notes\": [\n"
      "                {\n          \"item_no\": \"10\",\n"
      "          \"text\": \"fragile, \\\"glass\\\"\"\n        }\n      ]\n    },\n"
      "        {\n      \"order_no\": \"1\",\n      \"item_no\": \"11\",\n      \"sku\": \"c\",\n"
      "      \"notes\": [\n"
      "                {\n          \"item_no\": \"11\",\n          \"text\": \"ok\"\n        }\n"
      "      ]\n    }\n  ]\n}";
  EXPECT_NE(text.find(order1), std::string::npos) << text;
  EXPECT_NE(text.find("\"customer\": \"Ann again\",\n  \"items\": ["), std::string::npos);
  EXPECT_NE(text.find("  \"order_no\": \"3\",\n  \"customer\": \"Cy\"\n}"), std::string::npos);
  EXPECT_EQ(text.find("\"99\""), std::string::npos);

  // A missing child file fails before anything is stored.
  fs::remove(dir + "/notes.csv");
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir, entities)), failure("FileNotFound"));
  EXPECT_EQ(exportWith(manifest("fresh", "bson", folder(tmp_, "none"))),
            failure("StoreNotFound"));

  // Entities that name each other as parents are refused.
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir,
                                "  - {name: orders, file: orders.csv, role: parent}\n"
                                "  - {name: orders, file: items.csv, role: child, parent: orders,"
                                " join_key: order_no, parent_field: x}\n")),
            failure("ManifestCycle"));
}

TEST_F(EximServer, ErrorsAndFilesOutsideTheFolder) {
  server_.insert("s", richDoc(1));
  const std::string dir = folder(tmp_, "e");
  const struct {
    std::string manifest;
    Answer exported;
  } cases[] = {
      {manifest("nope", "bson", dir), failure("StoreNotFound")},
      {"store: s\nformat: bson\n", failure("MissingOutputDir")},
      {manifest("s", "bson", dir + "/missing"), failure("FileNotFound")},
      {manifest("s", "json", dir, "  - {name: p, file: ../escape.json, role: parent}\n"),
       failure("UnsafePath")},
      {manifest("s", "csv", dir, "  - {name: p, file: /etc/x.csv, role: parent}\n"),
       failure("UnsafePath")},
      {manifest("s", "csv", dir, "  - {name: c, file: c.csv, role: child}\n"),
       failure("MissingParentEntity")},
      {"store: s\nformat: xml\n", failure("InvalidFormat")},
  };
  for (const auto& c : cases) EXPECT_EQ(exportWith(c.manifest), c.exported) << c.manifest;
  EXPECT_TRUE(fs::is_empty(dir));

  // A second export into the folder replaces the files of the first (a
  // nightly export runs into the same folder every night); what it leaves
  // is the new files and nothing hidden beside them.
  const std::string one = richDoc(1);
  EXPECT_EQ(exportWith(manifest("s", "bson", dir)),
            ok("exported 1 documents to " + dir + "/export.bson"));
  server_.insert("s", richDoc(2));
  EXPECT_EQ(exportWith(manifest("s", "bson", dir)),
            ok("exported 2 documents to " + dir + "/export.bson"));
  EXPECT_EQ(readFile(dir + "/export.bson"), one + richDoc(2));
  const std::string tree = "  - {name: p, file: root.csv, role: parent}\n"
                           "  - {name: c, file: sub/kids.csv, role: child, parent: p,"
                           " parent_field: address}\n";
  fs::create_directories(dir + "/sub");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(exportWith(manifest("s", "csv", dir, tree)).status, 0) << run;
  }
  const std::string rows = readFile(dir + "/root.csv");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << rows;
  auto names = [](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(dir), (std::vector<std::string>{"export.bson", "root.csv", "sub"}));
  EXPECT_EQ(names(dir + "/sub"), (std::vector<std::string>{"kids.csv"}));

  // A failed export drops the file it was writing: the name keeps the
  // earlier export's file, and no hidden file is left.
  const std::string kept = readFile(dir + "/root.csv");
  EXPECT_EQ(exportWith(manifest("s", "csv", dir,
                                "  - {name: p, file: root.csv, role: parent}\n"
                                "  - {name: c, file: gone/kids.csv, role: child, parent: p}\n")),
            failure("FileNotFound"));
  EXPECT_EQ(readFile(dir + "/root.csv"), kept);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"export.bson", "root.csv", "sub"}));
  // Two entities naming one file would leave only one of them.
  EXPECT_EQ(exportWith(manifest("s", "csv", dir,
                                "  - {name: p, file: root.csv, role: parent}\n"
                                "  - {name: c, file: root.csv, role: child, parent: p}\n")),
            failure("PathAlreadyExists"));
  EXPECT_EQ(readFile(dir + "/root.csv"), kept);

  // A link under the name is neither written through nor replaced, nor is
  // a folder.
  writeText(tmp_.file("target.json"), "outside");
  fs::create_symlink(tmp_.file("target.json"), dir + "/alias.json");
  EXPECT_EQ(exportWith(manifest("s", "json", dir, "  - {name: p, file: alias.json, role: parent}\n")),
            failure("UnsafePath"));
  EXPECT_EQ(readFile(tmp_.file("target.json")), "outside");
  EXPECT_TRUE(fs::is_symlink(dir + "/alias.json"));
  EXPECT_EQ(exportWith(manifest("s", "json", dir, "  - {name: p, file: sub, role: parent}\n")),
            failure("PathAlreadyExists"));
  fs::remove(dir + "/alias.json");
  fs::create_symlink(tmp_.path(), dir + "/link");
  EXPECT_EQ(exportWith(manifest("s", "json", dir, "  - {name: p, file: link/x.json, role: parent}\n")),
            failure("UnsafePath"));
  EXPECT_EQ(importWith(manifest("s", "bson", dir + "/missing")), failure("FileNotFound"));
  EXPECT_EQ(importWith(manifest("s", "csv", dir, "  - {name: p, file: ../x.csv, role: parent}\n")),
            failure("UnsafePath"));
  // A FIFO planted under an input's name (by another user of a shared
  // folder) is refused at once; nothing waits for a writer that never comes.
  const std::string shared = folder(tmp_, "shared");
  ASSERT_EQ(::mkfifo((shared + "/export.bson").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((shared + "/rows.csv").c_str(), 0666), 0);
  EXPECT_EQ(importWith(manifest("s", "bson", shared)), failure("NotRegularFile"));
  EXPECT_EQ(importWith(manifest("s", "csv", shared, "  - {name: p, file: rows.csv, role: parent}\n")),
            failure("NotRegularFile"));

  // Both need the admin permission.
  const std::string key = server_.createUser("reader", 2);
  wire_test::WireClient reader = server_.connect();
  ASSERT_EQ(answerOf(reader.login("reader", key)).status, 0);
  const Answer denied = errorAnswer(op::Status::err, 1203, "permission_denied", "permission_denied");
  EXPECT_EQ(answerOf(reader.callAdmin(aop::Export{request(manifest("s", "bson", dir))})), denied);
  EXPECT_EQ(answerOf(reader.callAdmin(aop::Import{request(manifest("s", "bson", dir))})), denied);
}

}  // namespace
