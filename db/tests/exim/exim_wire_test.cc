// Export and Import through the wire against a real server: formats, round
// trips, hierarchical CSV, errors and permissions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "db/src/exim/export_layout.h"
#include "db/src/exim/importer.h"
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

// A value's text with a document's members sorted by name (an import may
// give them another order); `as_text` shows numbers and booleans as the
// strings a CSV import gives back.
std::string canonical(const bson::Value& v, bool as_text);

std::string canonicalDoc(const bson::BsonDocument& d, bool as_text) {
  std::vector<std::string> members;
  auto reader = d.elements();
  while (true) {
    auto e = reader.next();
    if (!e || !*e) break;
    members.push_back(std::string((*e)->name) + ":" + canonical((*e)->value, as_text));
  }
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (const std::string& m : members) out += m + ",";
  return out + "}";
}

std::string canonical(const bson::Value& v, bool as_text) {
  using K = bson::ValueKind;
  const std::string q = as_text ? "\"" : "";
  switch (v.kind()) {
    case K::string: return "\"" + std::string(*v.getIf<std::string_view>()) + "\"";
    case K::document: return canonicalDoc(*v.getIf<bson::BsonDocument>(), as_text);
    case K::array: {
      std::string out = "[";
      auto reader = v.getIf<bson::BsonArray>()->elements();
      while (true) {
        auto e = reader.next();
        if (!e || !*e) break;
        out += canonical((*e)->value, as_text) + ",";
      }
      return out + "]";
    }
    case K::null: return "null";
    case K::boolean: return q + (*v.getIf<bool>() ? "true" : "false") + q;
    case K::int32: return q + std::to_string(*v.getIf<int32_t>()) + q;
    case K::int64: return q + std::to_string(*v.getIf<int64_t>()) + q;
    default: return "?";
  }
}

// The canonical texts of documents given one after another.
std::vector<std::string> canonicalDocs(std::string_view bytes, bool as_text) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    auto d = bson::BsonDocument::init(bytes);
    EXPECT_TRUE(d);
    if (!d) break;
    out.push_back(canonicalDoc(*d, as_text));
    bytes.remove_prefix(d->data().size());
  }
  return out;
}

std::string fromJson(std::string_view json) {
  auto doc = bson::json_interop::fromJson(json);
  EXPECT_TRUE(doc) << json;
  return doc.value_or("");
}

// The documents of a JSON array, as BSON.
std::vector<std::string> documentsOf(std::string_view json_array) {
  std::vector<std::string> out;
  auto all = bson::json_interop::fromJson(R"({"all": )" + std::string(json_array) + "}");
  EXPECT_TRUE(all) << json_array;
  if (!all) return out;
  auto doc = bson::BsonDocument::init(*all);
  auto reader = (*doc->getField("all"))->getIf<bson::BsonArray>()->elements();
  while (true) {
    auto e = reader.next();
    if (!e || !*e) break;
    out.emplace_back((*e)->value.getIf<bson::BsonDocument>()->data());
  }
  return out;
}

// The canonical texts of the documents of a JSON array.
std::vector<std::string> canonicalOf(std::string_view json_array) {
  std::vector<std::string> out;
  for (const std::string& d : documentsOf(json_array)) {
    out.push_back(canonicalDoc(*bson::BsonDocument::init(d), false));
  }
  return out;
}

// The manifests shown in the README's section on export and import.
std::vector<std::string> readmeManifests() {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line;
  std::optional<std::string> block;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      if (block && block->find("\nformat: ") != std::string::npos &&
          block->starts_with("store: ") && block->find("\noutput_dir: ") != std::string::npos) {
        blocks.push_back(*block);
      }
      block = block ? std::nullopt : std::optional<std::string>("");
      continue;
    }
    if (block) *block += line + "\n";
  }
  return blocks;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Settings of a server whose log and value-log buffers, and so the largest
// document its stores take, are `bytes` long.
wire_test::ServerSettings withBuffers(uint64_t bytes) {
  wire_test::ServerSettings settings;
  settings.wal_buffer = bytes;
  settings.vlog_buffer = bytes;
  return settings;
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
  // The canonical texts of the store's documents; none when there is no
  // such store.
  std::vector<std::string> storedDocs(std::string_view store) {
    const std::string dir = folder(tmp_, "dump" + std::to_string(++dumps_));
    const Answer a = exportWith(manifest(store, "bson", dir));
    if (a == failure("StoreNotFound")) return {};
    EXPECT_EQ(a.status, 0) << a;
    return canonicalDocs(readFile(dir + "/export.bson"), false);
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

// A refused document is counted and the import goes on; a file cut inside
// its last document fails, naming it and what was stored.
TEST_F(EximServer, BsonImportCountsRefusedDocumentsAndGoesOn) {
  const std::string dir = folder(tmp_, "in");
  std::string bad = richDoc(1);
  bad[4] = 0x0C;  // an element type no stored document may hold
  writeText(dir + "/export.bson", richDoc(0) + bad + richDoc(2));
  EXPECT_EQ(importWith(manifest("t", "bson", dir)),
            ok("imported 2 documents into t (1 failed, last error: InvalidType)"));
  EXPECT_EQ(storedBytes("t"), richDoc(0) + richDoc(2));

  std::string cut = richDoc(3);
  cut.resize(cut.size() / 2);
  const std::string before = richDoc(0) + bad + richDoc(2);
  writeText(dir + "/export.bson", before + cut);
  EXPECT_EQ(importWith(manifest("u", "bson", dir)),
            failure("UnexpectedEof: document 4 at byte " + std::to_string(before.size()) +
                    " of export.bson is cut off: the file ends " + std::to_string(cut.size()) +
                    " bytes into it; 1 documents before it failed, last error: InvalidType (2 "
                    "documents stored before it)"));
  EXPECT_EQ(storedBytes("u"), richDoc(0) + richDoc(2));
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
            failure("DocumentSizeExceedsAllowedLength: big.csv line 3 (1 documents stored "
                    "before it)"));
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
  // Bytes that form no document are refused where they come in.
  ASSERT_TRUE(server_.insert("j", "not a document").empty());
  server_.insert("j", odd.data());
  server_.insert("j", richDoc(1));
  const std::string dir = folder(tmp_, "json");
  EXPECT_EQ(exportWith(manifest("j", "json", dir)),
            ok("exported 2 documents to " + dir + "/export.json"));
  const std::string text = readFile(dir + "/export.json");
  EXPECT_TRUE(text.starts_with("[\n{\n  \"nan\": {\"$numberDouble\":\"NaN\"},\n"
                               "  \"inf\": {\"$numberDouble\":\"Infinity\"},\n"
                               "  \"bytes\": \"ok\xEF\xBF\xBD\\u0001\\u000c\",\n  \"n\": 7\n},\n{"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n]\n"));
  const std::string check = "/usr/bin/python3 -m json.tool " + dir + "/export.json > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);

  EXPECT_EQ(importWith(manifest("j2", "json", dir)), ok("imported 2 documents into j2"));
  const std::string back = storedBytes("j2");
  auto first = bson::BsonDocument::init(back);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::isnan(*(*first->getField("nan"))->getIf<double>()));
  EXPECT_EQ(**first->getField("inf"), bson::Value(INFINITY * 1.0));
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
    EXPECT_EQ(refused.status, static_cast<int>(op::toStatus(op::ErrorCode::invalid_request)));
    EXPECT_TRUE(refused.data.starts_with(
        R"({"code":1300,"error":"invalid_request","message":"document nested too deep: field 'a.a.a.)"))
        << refused;
    EXPECT_NE(refused.data.find("documents and arrays nest deeper than 256 levels"),
              std::string::npos)
        << refused;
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
            "[{\"a\":1}, {\"a\":[1,[2,3],true,null]}, {\"b\\u0000\":1}, {\"a\":3}]");
  EXPECT_EQ(importWith(manifest("t", "json", dir)),
            failure("InvalidFieldName: element 3 of export.json (2 documents stored before it)"));
  const std::string stored = storedBytes("t");
  auto first = bson::BsonDocument::init(stored);
  ASSERT_TRUE(first);
  auto second = bson::BsonDocument::init(std::string_view(stored).substr(first->data().size()));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->data().size() + second->data().size(), stored.size());

  writeText(dir + "/other.json", "{\"no\": \"array\"}");
  EXPECT_EQ(importWith(manifest("t", "json", dir,
                                "  - {name: o, file: other.json, role: parent}\n")),
            failure("InvalidJsonFormat: other.json holds no JSON array"));
}

// A document whose field an index of the store cannot hold stops the import
// with a reply naming the field, the index and its type, and the element it
// stopped at, even when the reader met a later fault before the batch was
// stored; the documents before it are stored (those of its batch too), none
// after it.
TEST_F(EximServer, ImportStopsAtADocumentAnIndexCannotHold) {
  std::string many = "[";
  for (int i = 0; i < 500; ++i) {
    many += i == 300 ? R"({"a":"x"}, )" : R"({"a":)" + std::to_string(i) + "}, ";
  }
  many += "5]";
  const struct {
    std::string store;
    std::string text;
    std::string why;
    size_t stored;
    std::string last;  // the last document stored, when it shows the place
  } cases[] = {
      {"t", R"([{"a":1}, {"a":2.0}, {"a":2.5}, {"a":3}])",
       "field 'a' holds a double that index 't.by_a' of type I64 cannot hold: element 3 of "
       "export.json (2 documents stored before it)",
       2, ""},
      // The reader stops at the last element, no document; the batch still
      // queued is refused at element 301.
      {"t2", many,
       "field 'a' holds a string that index 't2.by_a' of type I64 cannot hold: element 301 of "
       "export.json (300 documents stored before it)",
       300, "{a:299,}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    ASSERT_EQ(server_.data(op::Create{op::DocType::Store, c.store, "", false, std::nullopt}),
              ok());
    ASSERT_EQ(server_.data(op::Create{op::DocType::Index, c.store + ".by_a",
                                      wire_test::indexPayload("a", op::FieldType::I64), false,
                                      std::nullopt}),
              ok());
    const std::string dir = folder(tmp_, "in_" + c.store);
    writeText(dir + "/export.json", c.text);
    EXPECT_EQ(importWith(manifest(c.store, "json", dir)),
              errorAnswer(op::toStatus(op::ErrorCode::invalid_field_type), 1307,
                          "invalid_field_type", "import stopped: " + c.why));
    const std::vector<std::string> docs = storedDocs(c.store);
    ASSERT_EQ(docs.size(), c.stored);
    if (!c.last.empty()) {
      EXPECT_EQ(docs.back(), c.last);
    }
  }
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
  // names a join key. A child without fields takes every field of its rows.
  EXPECT_EQ(readFile(dir + "/items.csv"), "_parent_id,order_no,qty,sku\n" + k1 + ",A1,1,s0\n" +
                                              k1 + ",A1,2,s1\n" + k2 + ",A2,1,s0\n");
  EXPECT_EQ(readFile(dir + "/notes.csv"), "_parent_id,sku,qty\n" + k1 + ",s0,1\n" + k1 +
                                              ",s1,2\n" + k2 + ",s0,1\n");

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

// An entity below a child entity gets its file: a row of an entity with
// children carries its own key, "_id" (its parent row's key and its number
// among that row's rows), which its children's rows hold as "_parent_id".
// An import missing one of the files names it and stores nothing.
TEST_F(EximServer, RowsBelowAChildRowKeepTheirParentRowsKey) {
  std::string k = server_.insert("orders", fromJson(R"({"order_no": 1, "status": "new",
      "lines": [{"sku": "a", "parts": [{"p": "x"}, {"p": "y"}]},
                {"sku": "b", "parts": [{"p": "z"}]}]})"));
  k.erase(0, k.find_first_not_of('0'));
  const std::string dir = folder(tmp_, "deep");
  const std::string entities =
      "  - {name: orders, file: orders.csv, role: parent}\n"
      "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
      "    parent_field: lines\n    join_key: order_no\n    fields:\n      - {name: sku}\n"
      "  - {name: parts, file: parts.csv, role: child, parent: items, parent_field: parts}\n";
  EXPECT_EQ(exportWith(manifest("orders", "csv", dir, entities)),
            ok("exported 1 documents (5 child rows) to 3 files"));
  EXPECT_EQ(readFile(dir + "/orders.csv"), "_id,order_no,status\n" + k + ",1,new\n");
  EXPECT_EQ(readFile(dir + "/items.csv"),
            "_parent_id,order_no,_id,sku\n" + k + ",1," + k + ".0,a\n" + k + ",1," + k + ".1,b\n");
  EXPECT_EQ(readFile(dir + "/parts.csv"),
            "_parent_id,p\n" + k + ".0,x\n" + k + ".0,y\n" + k + ".1,z\n");
  EXPECT_EQ(importWith(manifest("copy", "csv", dir, entities)),
            ok("imported 1 documents into copy"));
  EXPECT_EQ(storedDocs("copy"), canonicalOf(R"([{"order_no": "1", "status": "new",
      "lines": [{"sku": "a", "parts": [{"p": "x"}, {"p": "y"}]},
                {"sku": "b", "parts": [{"p": "z"}]}]}])"));

  fs::remove(dir + "/parts.csv");
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir, entities)),
            failure("FileNotFound: parts.csv"));
  EXPECT_EQ(storedDocs("fresh"), std::vector<std::string>{});
}

// Random trees of documents four levels deep, with a sibling entity: the
// export of a manifest naming every level, imported back with the same
// manifest, gives each document back as it was stored. Texts repeat
// across rows, so only the row keys can put a row under its parent.
TEST_F(EximServer, RandomTreesComeBackDocumentByDocument) {
  std::mt19937 rng(93);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // An array of 0 to `most` documents made by `make`; none leaves the
  // field out (an empty array has no row to come back from).
  auto putRows = [&](bson::BsonDocument& d, std::string_view field, int most, auto&& make) {
    const int n = pick(most + 1);
    if (n == 0) return;
    bson::BsonDocument arr;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(arr.putDocument(std::to_string(i), make()));
    const std::string bytes = arr.release();
    EXPECT_TRUE(d.putArray(field, *bson::BsonArray::init(bytes)));
  };
  auto text = [&](std::string_view stem) { return std::string(stem) + std::to_string(pick(3)); };
  auto bit = [&] {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("b", text("b, \"q\"")));
    return d;
  };
  auto part = [&] {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("p", text("p")));
    putRows(d, "bits", 3, bit);
    return d;
  };
  auto line = [&] {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("sku", text("s")));
    EXPECT_TRUE(d.putString("note", text("line\nfeed")));
    putRows(d, "parts", 3, part);
    return d;
  };
  std::vector<std::string> stored;
  for (int i = 0; i < 300; ++i) {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("no", text("o")));
    putRows(d, "lines", 4, line);
    putRows(d, "notes", 2, [&] {
      bson::BsonDocument n;
      EXPECT_TRUE(n.putString("t", text("t")));
      return n;
    });
    stored.push_back(d.release());
    server_.insert("trees", stored.back());
  }
  const std::string entities =
      "  - {name: o, file: o.csv, role: parent}\n"
      "  - {name: l, file: l.csv, role: child, parent: o, parent_field: lines, join_key: no}\n"
      "  - {name: p, file: p.csv, role: child, parent: l, parent_field: parts, join_key: sku}\n"
      "  - {name: b, file: b.csv, role: child, parent: p, parent_field: bits}\n"
      "  - {name: n, file: n.csv, role: child, parent: o, parent_field: notes}\n";
  const std::string dir = folder(tmp_, "trees");
  const Answer exported = exportWith(manifest("trees", "csv", dir, entities));
  ASSERT_EQ(exported.status, 0) << exported;
  EXPECT_NE(exported.data.find(" to 5 files"), std::string::npos) << exported;
  EXPECT_EQ(exported.data.find("left out"), std::string::npos) << exported;
  EXPECT_EQ(importWith(manifest("trees_back", "csv", dir, entities)),
            ok("imported 300 documents into trees_back"));
  const std::vector<std::string> back = canonicalDocs(storedBytes("trees_back"), false);
  ASSERT_EQ(back.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(back[i], canonicalDocs(stored[i], false)[0]) << "document " << i;
  }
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
  // The second document's item holds a field the first one lacks: the
  // child's columns are every field of the sampled items.
  EXPECT_EQ(exportWith(manifest("shop", "csv", dir)),
            ok("exported 2 documents (3 child rows) to 3 files"));
  EXPECT_EQ(readFile(dir + "/export.csv"),
            "_id,customer_id,name\n" + k1 + ",7,Ann\n" + k2 + ",8,Bo\n");
  // The field name is made safe before it names a file.
  EXPECT_EQ(readFile(dir + "/export_items_.._x.csv"), "_parent_id,customer_id,sku,gift\n" + k1 +
                                                          ",7,a,\n" + k1 + ",7,b,\n" + k2 +
                                                          ",8,c,true\n");
  EXPECT_EQ(readFile(dir + "/export_manifest.yaml"),
            "source: shop\nformat: csv\nfiles:\n  - name: " + dir +
                "/export.csv\n    role: parent\n    fields: [_id, customer_id, name]\n"
                "  - name: " + dir + "/export_items_.._x.csv\n    role: child\n"
                "    parent_field: items/../x\n    embed: array\n"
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
  // Order 1's two rows each get its items and their notes, and the reply
  // says so.
  EXPECT_EQ(importWith(manifest("orders", "csv", dir, entities)),
            ok("imported 4 documents into orders (1 child rows joined no parent: "
               "items.csv (1)) (4 child rows stored under more than one parent row, as those "
               "rows share a key: items.csv (2: lines 2, 4), notes.csv (2: lines 2, 3))"));
  const std::string json_dir = folder(tmp_, "hjson");
  ASSERT_EQ(exportWith(manifest("orders", "json", json_dir)).status, 0);
  const std::string text = readFile(json_dir + "/export.json");
  // Order 1 (twice) holds items 10 and 11, item 10 its note; order 3 has no
  // items field; "01" matches nothing. A "_parent_id" column that links
  // nothing is a field like any other.
  const std::string order1 =
      "  \"order_no\": \"1\",\n  \"customer\": \"Ann\",\n  \"items\": [\n"
      "        {\n      \"order_no\": \"1\",\n      \"item_no\": \"10\",\n      \"sku\": \"a\",\n"
      "      \"notes\": [\n"
      "                {\n          \"item_no\": \"10\",\n          \"_parent_id\": \"x\",\n"
      "          \"text\": \"fragile, \\\"glass\\\"\"\n        }\n      ]\n    },\n"
      "        {\n      \"order_no\": \"1\",\n      \"item_no\": \"11\",\n      \"sku\": \"c\",\n"
      "      \"notes\": [\n"
      "                {\n          \"item_no\": \"11\",\n          \"_parent_id\": \"y\",\n"
      "          \"text\": \"ok\"\n        }\n"
      "      ]\n    }\n  ]\n}";
  EXPECT_NE(text.find(order1), std::string::npos) << text;
  EXPECT_NE(text.find("\"customer\": \"Ann again\",\n  \"items\": ["), std::string::npos);
  EXPECT_NE(text.find("  \"order_no\": \"3\",\n  \"customer\": \"Cy\"\n}"), std::string::npos);
  EXPECT_EQ(text.find("\"99\""), std::string::npos);

  // A missing child file fails before anything is stored.
  fs::remove(dir + "/notes.csv");
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir, entities)),
            failure("FileNotFound: notes.csv"));
  EXPECT_EQ(exportWith(manifest("fresh", "bson", folder(tmp_, "none"))),
            failure("StoreNotFound"));

  // Entities that name each other as parents are refused, and so is a
  // name given to two entities, which would be read as one.
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir,
                                "  - {name: orders, file: orders.csv, role: parent}\n"
                                "  - {name: a, file: items.csv, role: child, parent: b}\n"
                                "  - {name: b, file: notes.csv, role: child, parent: a}\n")),
            failure("ManifestCycle"));
  EXPECT_EQ(importWith(manifest("fresh", "csv", dir,
                                "  - {name: orders, file: orders.csv, role: parent}\n"
                                "  - {name: orders, file: items.csv, role: child, parent: orders,"
                                " join_key: order_no, parent_field: x}\n")),
            failure("InvalidManifest: two entities are named 'orders'"));
}

// The README's manifests, exactly as written but for the folder: each
// exports the orders with every field and imports them back into the same
// store, where the copies are the orders with their values as text.
TEST_F(EximServer, ReadmeManifestsExportAndImportAsWritten) {
  const std::vector<std::string> manifests = readmeManifests();
  ASSERT_EQ(manifests.size(), 2u);
  server_.insert("orders", fromJson(R"({"order_no": "A1", "total": 12, "status": "paid",
      "lines": [{"sku": "s1", "qty": 1}, {"sku": "s2", "qty": 2}]})"));
  server_.insert("orders", fromJson(R"({"order_no": "A2", "total": 7, "status": "open",
      "lines": [{"sku": "s3", "qty": 5}]})"));
  for (size_t i = 0; i < manifests.size(); ++i) {
    const std::string dir = folder(tmp_, "readme" + std::to_string(i));
    const std::string m = replaceAll(manifests[i], "/srv/exports", dir);
    SCOPED_TRACE(m);
    const std::vector<std::string> before = canonicalDocs(storedBytes("orders"), true);
    const Answer exported = exportWith(m);
    EXPECT_EQ(exported.status, 0) << exported;
    EXPECT_EQ(exported.data.find("left out"), std::string::npos) << exported;
    if (i == 0) {
      EXPECT_TRUE(readFile(dir + "/orders.csv").starts_with("_id,order_no,total,status\n"));
      EXPECT_TRUE(readFile(dir + "/items.csv").starts_with("_parent_id,order_no,sku,qty\n"));
    }
    EXPECT_EQ(importWith(m),
              ok("imported " + std::to_string(before.size()) + " documents into orders"));
    const std::vector<std::string> after = canonicalDocs(storedBytes("orders"), false);
    ASSERT_EQ(after.size(), 2 * before.size());
    EXPECT_EQ(std::vector<std::string>(after.begin() + before.size(), after.end()), before);
  }
}

// Export then import: every kind of store comes back as the same documents,
// values as text.
TEST_F(EximServer, CsvExportImportsBackTheSameDocuments) {
  const std::string orders = R"([{"order_no": "1", "lines": [{"sku": "a", "qty": 1},
      {"sku": "b", "qty": 2, "gift": true}]}, {"order_no": "2", "total": 5}])";
  const struct {
    const char* name;
    std::string docs;      // a JSON array
    std::string entities;  // none: the export's own description
    std::string back;      // a JSON array
    std::string lost = "";  // the export's note of what it could not write
    std::string read_as_key = "";  // the import's note of a column read as the key
  } cases[] = {
      {"flat", R"([{"name": "Ann", "age": 30}, {"age": 41, "city": "Bergen, \"West\"\n#2"}])", "",
       R"([{"name": "Ann", "age": "30"}, {"age": "41", "city": "Bergen, \"West\"\n#2"}])"},
      // An entity's empty cell is null.
      {"flat entity", R"([{"name": "Ann", "age": 30}, {"age": 41}])",
       "  - {name: p, file: people.csv, role: parent}\n",
       R"([{"name": "Ann", "age": "30"}, {"name": null, "age": "41"}])", "",
       " (the first column _id was read as an export's key and not stored: name it under fields "
       "to keep it)"},
      {"nested document",
       R"([{"cust_id": "c1", "name": "Ann", "address": {"city": "Oslo", "zip": "0150"},
            "notes, #1": {"text": "hi, \"you\""}},
           {"cust_id": "c2", "name": "Bo", "address": {"city": "Bergen"}}])",
       "", ""},
      {"nested array", orders, "",
       R"([{"order_no": "1", "lines": [{"sku": "a", "qty": "1"},
            {"sku": "b", "qty": "2", "gift": "true"}]}, {"order_no": "2", "total": "5"}])"},
      // The export's key links the rows, whatever the join key names.
      {"nested array by key", orders,
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: o, parent_field: lines, join_key: _id}\n",
       R"([{"order_no": "1", "total": null, "lines": [{"sku": "a", "qty": "1", "gift": null},
            {"sku": "b", "qty": "2", "gift": "true"}]}, {"order_no": "2", "total": "5"}])"},
      // Documents below the child files' level are written as a placeholder,
      // and the reply says so.
      {"deeper nesting",
       R"([{"n": "1", "lines": [{"sku": "a", "meta": {"x": "1"}, "tags": [["t"]]}]},
           {"n": "2"}])",
       "",
       R"([{"n": "1", "lines": [{"sku": "a", "meta": "<document>", "tags": "[null]"}]},
           {"n": "2"}])",
       " (fields left out: lines.meta, lines.tags)"},
      // Rows hold documents only: other elements, and an empty array, are
      // left out.
      {"arrays rows cannot hold",
       R"([{"n": "1", "lines": [{"sku": "a"}, 5]}, {"n": "2", "lines": []}])", "",
       R"([{"n": "1", "lines": [{"sku": "a"}]}, {"n": "2"}])", " (fields left out: lines)"},
      // One kind per child file: a document among arrays comes back as an
      // array of it.
      {"document among arrays",
       R"([{"n": "1", "lines": {"sku": "a"}}, {"n": "2", "lines": [{"sku": "b"}]}])", "",
       R"([{"n": "1", "lines": [{"sku": "a"}]}, {"n": "2", "lines": [{"sku": "b"}]}])",
       " (fields that read back as the other kind, document or array: lines)"},
      // An empty cell reads back as an absent field: empty strings and
      // nulls are named, in root and child files alike.
      {"empty values",
       R"([{"n": "1", "name": "", "lines": [{"sku": "", "qty": "1"}]}, {"n": "2", "name": null}])",
       "", R"([{"n": "1", "lines": [{"qty": "1"}]}, {"n": "2"}])",
       " (fields written as an empty cell, read back as absent: name, lines.sku)"},
      {"empty string, simple", R"([{"a": "", "b": "x"}, {"a": "y"}])", "",
       R"([{"b": "x"}, {"a": "y"}])",
       " (fields written as an empty cell, read back as absent: a)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "rt" + std::to_string(++n);
    for (const std::string& d : documentsOf(c.docs)) server_.insert(store, d);
    const std::string dir = folder(tmp_, store);
    const Answer exported = exportWith(manifest(store, "csv", dir, c.entities));
    EXPECT_EQ(exported.status, 0) << exported;
    if (c.lost.empty()) {
      EXPECT_EQ(exported.data.find("left out"), std::string::npos) << exported;
    } else {
      EXPECT_TRUE(exported.data.ends_with(c.lost)) << exported;
    }
    EXPECT_EQ(importWith(manifest(store + "_back", "csv", dir, c.entities)),
              ok("imported 2 documents into " + store + "_back" + c.read_as_key));
    EXPECT_EQ(canonicalDocs(storedBytes(store + "_back"), false),
              canonicalOf(c.back.empty() ? c.docs : c.back));
  }
}

// Values no cell can show are named in every CSV export's reply, with and
// without entities: a regular expression is written as an empty cell at
// the top level and in a child row alike. (A document holding one name
// twice, which only a store written before such documents were refused
// holds, is exported by stored_repeated_names_test.)
TEST_F(EximServer, CsvExportsNameEveryValueTheyCannotWrite) {
  // `doc` with "lines": [line] after its fields.
  auto withLines = [](bson::BsonDocument doc, const bson::BsonDocument& line) {
    bson::BsonDocument lines;
    EXPECT_TRUE(lines.putDocument("0", line));
    EXPECT_TRUE(doc.putArray("lines", *bson::BsonArray::init(lines.data())));
    return std::string(doc.data());
  };
  bson::BsonDocument line_regex;
  ASSERT_TRUE(line_regex.put("x", bson::Value(bson::types::Regex{"b", ""})));
  bson::BsonDocument regex_top;
  ASSERT_TRUE(regex_top.putInt32("no", 1));
  ASSERT_TRUE(regex_top.put("r", bson::Value(bson::types::Regex{"a+", "i"})));
  const std::string regex = withLines(std::move(regex_top), line_regex);


  const std::string entities =
      "  - {name: p, file: p.csv, role: parent}\n"
      "  - {name: l, file: l.csv, role: child, parent: p, parent_field: lines}\n";
  const struct {
    const char* name;
    std::string doc;
    std::string entities;
    std::string reply;  // after "exported 1 documents"
    std::string back;   // the document the import stores, as JSON
  } cases[] = {
      {"regex, entities", regex, entities,
       " (1 child rows) to 2 files (fields written as an empty cell, read back as null: r, "
       "lines.x)",
       R"({"no": "1", "r": null, "lines": [{"x": null}]})"},
      {"regex, no entities", regex, "",
       " (1 child rows) to 3 files (fields written as an empty cell, read back as absent: r, "
       "lines.x)",
       R"({"no": "1", "lines": [{}]})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "lost" + std::to_string(++n);
    server_.insert(store, c.doc);
    const std::string dir = folder(tmp_, store);
    EXPECT_EQ(exportWith(manifest(store, "csv", dir, c.entities)),
              ok("exported 1 documents" + replaceAll(c.reply, "DIR", dir)));
    const Answer back = importWith(manifest(store + "_back", "csv", dir, c.entities));
    EXPECT_EQ(back.status, 0) << back;
    EXPECT_EQ(canonicalDocs(storedBytes(store + "_back"), false), canonicalOf("[" + c.back + "]"));
  }
}

// A child row that joins more than one parent row (the parent rows share a
// key) is stored under each of them, and the reply names it, at every
// depth.
TEST_F(EximServer, CsvImportNamesChildRowsStoredUnderTwoParents) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string entities;
    std::string reply;
    std::string back;
  } cases[] = {
      {"export keys",
       {{"p.csv", "_id,name\nK,a\nK,b\n"},
        {"items.csv", "_parent_id,_id,x\nK,K.0,1\n"},
        {"parts.csv", "_parent_id,y\nK.0,2\n"}},
       "  - {name: p, file: p.csv, role: parent}\n"
       "  - {name: items, file: items.csv, role: child, parent: p, parent_field: lines}\n"
       "  - {name: parts, file: parts.csv, role: child, parent: items, parent_field: parts}\n",
       "imported 2 documents into t (2 child rows stored under more than one parent row, as "
       "those rows share a key: items.csv (1: line 2), parts.csv (1: line 2))",
       R"([{"name": "a", "lines": [{"x": "1", "parts": [{"y": "2"}]}]},
           {"name": "b", "lines": [{"x": "1", "parts": [{"y": "2"}]}]}])"},
      {"join key",
       {{"orders.csv", "order_no,customer\n1,Ann\n1,Bo\n2,Cy\n"},
        {"items.csv", "order_no,sku\n1,a\n2,c\n1,b\n"}},
       "  - {name: orders, file: orders.csv, role: parent}\n"
       "  - {name: items, file: items.csv, role: child, parent_field: items, join_key: order_no}\n",
       "imported 3 documents into t (2 child rows stored under more than one parent row, as "
       "those rows share a key: items.csv (2: lines 2, 4))",
       R"([{"order_no": "1", "customer": "Ann",
            "items": [{"order_no": "1", "sku": "a"}, {"order_no": "1", "sku": "b"}]},
           {"order_no": "1", "customer": "Bo",
            "items": [{"order_no": "1", "sku": "a"}, {"order_no": "1", "sku": "b"}]},
           {"order_no": "2", "customer": "Cy", "items": [{"order_no": "2", "sku": "c"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder(tmp_, std::string("twice_") + c.name);
    for (const auto& [file, text] : c.files) writeText(dir + "/" + file, text);
    const std::string store = std::string("t") + (c.name[0] == 'e' ? "1" : "2");
    EXPECT_EQ(importWith(manifest(store, "csv", dir, c.entities)),
              ok(replaceAll(c.reply, "into t ", "into " + store + " ")));
    EXPECT_EQ(canonicalDocs(storedBytes(store), false), canonicalOf(c.back));
  }
}

// A store whose first documents hold tens of thousands of distinct names
// exports a description that its import reads back whole; one whose
// description would pass what an import reads is refused before any file
// is written, the reply naming the limit.
TEST_F(EximServer, WideStoresExportOnlyWhatTheyImportBack) {
  std::string want = "[";
  for (int d = 0; d < 50; ++d) {
    bson::BsonDocument doc;
    std::string json = "{";
    for (int f = 0; f < 850; ++f) {
      char name[64];
      std::snprintf(name, sizeof(name), "sensor_reading_%02d_%03d_value", d, f);
      const std::string value = std::to_string(d * 1000 + f);
      ASSERT_TRUE(doc.putString(name, value));
      json += std::string(f > 0 ? ", " : "") + "\"" + name + "\": \"" + value + "\"";
    }
    server_.insert("wide", doc.data());
    want += std::string(d > 0 ? ", " : "") + json + "}";
  }
  want += "]";
  const std::string dir = folder(tmp_, "wide");
  EXPECT_EQ(exportWith(manifest("wide", "csv", dir)),
            ok("exported 50 documents to " + dir + "/export.csv"));
  EXPECT_GT(fs::file_size(dir + "/export_manifest.yaml"), size_t{1} << 20);
  EXPECT_EQ(importWith(manifest("wide_back", "csv", dir)),
            ok("imported 50 documents into wide_back"));
  EXPECT_EQ(canonicalDocs(storedBytes("wide_back"), false), canonicalOf(want));

  // 50 documents of 2,000 long names each: a description of about 17 MiB.
  const std::string long_name(170, 'n');
  for (int d = 0; d < 50; ++d) {
    bson::BsonDocument doc;
    for (int f = 0; f < 2000; ++f) {
      ASSERT_TRUE(doc.putInt32(long_name + std::to_string(d * 10000 + f), f));
    }
    server_.insert("wider", doc.data());
  }
  const std::string refused = folder(tmp_, "wider");
  const Answer a = exportWith(manifest("wider", "csv", refused));
  EXPECT_EQ(a.status, static_cast<int>(op::Status::err)) << a;
  EXPECT_NE(a.data.find("ValueTooLarge: export_manifest.yaml would take "), std::string::npos) << a;
  EXPECT_NE(a.data.find("more than the " + std::to_string(exim::kMaxExportLayoutBytes) +
                        " an import reads; nothing was written"),
            std::string::npos)
      << a;
  EXPECT_TRUE(fs::is_empty(refused));
}

// A store used as a map, each document with field names of its own, has a
// header line far longer than any document: the import of its own export
// reads it back whole, in the root file and in a child file alike. The
// documents are kept small (16 KiB buffers) so that the headers pass what a
// line of data may take.
TEST(EximMapStores, ComeBackWholeThroughTheirOwnImport) {
  AdminServer server(withBuffers(16 << 10));
  ASSERT_TRUE(server.started());
  TempDir tmp;
  const struct {
    std::string store;
    std::string file;        // the file whose header names every key
    std::string nested;      // the field the map lies under; empty: the document
  } cases[] = {{"map", "export.csv", ""}, {"under", "export_m.csv", "m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    std::string want = "[";
    for (int d = 0; d < 50; ++d) {
      bson::BsonDocument map;
      std::string json = "{";
      for (int f = 0; f < 500; ++f) {
        char name[32];
        std::snprintf(name, sizeof(name), "key%02d_%010d", d, f);  // 16 bytes
        ASSERT_TRUE(map.putString(name, "v"));
        json += std::string(f > 0 ? ", " : "") + "\"" + name + "\": \"v\"";
      }
      json += "}";
      if (c.nested.empty()) {
        server.insert(c.store, map.data());
      } else {
        bson::BsonDocument doc;
        ASSERT_TRUE(doc.putDocument(c.nested, map));
        server.insert(c.store, doc.data());
        json = "{\"" + c.nested + "\": " + json + "}";
      }
      want += std::string(d > 0 ? ", " : "") + json;
    }
    want += "]";
    const std::string dir = folder(tmp, c.store);
    const Answer exported = server.admin(aop::Export{request(manifest(c.store, "csv", dir))});
    ASSERT_EQ(exported.status, 0) << exported;
    std::ifstream file(dir + "/" + c.file);
    std::string header;
    std::getline(file, header);
    // Longer than three times the largest document and the slack beside it.
    EXPECT_GT(header.size(), size_t{3 * (16 << 10) + (64 << 10)});
    EXPECT_EQ(server.admin(aop::Import{request(manifest(c.store + "_back", "csv", dir))}),
              ok("imported 50 documents into " + c.store + "_back"));
    const std::string copy = folder(tmp, c.store + "_copy");
    ASSERT_EQ(server.admin(aop::Export{request(manifest(c.store + "_back", "bson", copy))}).status,
              0);
    EXPECT_EQ(canonicalDocs(readFile(copy + "/export.bson"), false), canonicalOf(want));
  }
}

// The kind a child file's rows read back as is decided from the sampled
// documents; a later document holding the other kind is named in the
// reply, and one whose rows read back right is not.
TEST_F(EximServer, CsvExportNamesFieldsThatReadBackAsTheOtherKind) {
  const std::string note = " (fields that read back as the other kind, document or array: lines)";
  const struct {
    const char* name;
    std::string sampled;  // the field's value in the first 50 documents
    std::string later;    // its value in the 51st
    std::string back;     // what the 51st reads back as
    bool named;
  } cases[] = {
      {"array of one after documents", R"({"sku": "a"})", R"([{"sku": "b"}])",
       R"({"sku": "b"})", true},
      {"document after arrays", R"([{"sku": "a"}])", R"({"sku": "b"})", R"([{"sku": "b"}])", true},
      {"array of two after documents", R"({"sku": "a"})", R"([{"sku": "b"}, {"sku": "c"}])",
       R"([{"sku": "b"}, {"sku": "c"}])", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "kind" + std::to_string(++n);
    for (int i = 0; i < 50; ++i) {
      server_.insert(store, fromJson(R"({"n": ")" + std::to_string(i) + R"(", "lines": )" +
                                     c.sampled + "}"));
    }
    server_.insert(store, fromJson(R"({"n": "50", "lines": )" + c.later + "}"));
    const std::string dir = folder(tmp_, store);
    const Answer exported = exportWith(manifest(store, "csv", dir));
    ASSERT_EQ(exported.status, 0) << exported;
    EXPECT_EQ(exported.data.ends_with(note), c.named) << exported;
    EXPECT_EQ(importWith(manifest(store + "_back", "csv", dir)),
              ok("imported 51 documents into " + store + "_back"));
    const std::vector<std::string> back = canonicalDocs(storedBytes(store + "_back"), false);
    ASSERT_EQ(back.size(), 51u);
    const std::string want_bytes = fromJson(R"({"n": "50", "lines": )" + c.back + "}");
    auto want = bson::BsonDocument::init(want_bytes);
    ASSERT_TRUE(want);
    EXPECT_EQ(back.back(), canonicalDoc(*want, false));
  }
}

// An export's description belongs to the files beside it: one whose root
// columns differ from export.csv's, or one larger than a description
// gets (not held in memory whole), is refused before anything is stored.
TEST_F(EximServer, ImportRefusesADescriptionOfOtherFilesOrPastItsLimit) {
  server_.insert("plain", fromJson(R"({"n": "1"})"));
  server_.insert("nested", fromJson(R"({"n": "1", "lines": [{"sku": "a"}]})"));
  for (const char* store : {"plain", "nested"}) {
    SCOPED_TRACE(store);
    const std::string dir = folder(tmp_, std::string("other_") + store);
    ASSERT_EQ(exportWith(manifest(store, "csv", dir)).status, 0);
    writeText(dir + "/export.csv", "_id,m\n1,x\n");
    EXPECT_EQ(importWith(manifest("mixed", "csv", dir)), failure("InvalidManifest"));
    writeText(dir + "/export.csv", "");
    EXPECT_EQ(importWith(manifest("mixed", "csv", dir)), failure("InvalidManifest"));
  }
  EXPECT_EQ(exportWith(manifest("mixed", "bson", folder(tmp_, "none"))), failure("StoreNotFound"));

  server_.insert("d", fromJson(R"({"n": "1", "lines": [{"sku": "a"}]})"));
  const std::string dir = folder(tmp_, "big");
  ASSERT_EQ(exportWith(manifest("d", "csv", dir)).status, 0);
  const std::string path = dir + "/export_manifest.yaml";
  const std::string layout = readFile(path);
  constexpr size_t kLimit = exim::kMaxExportLayoutBytes;
  ASSERT_LT(layout.size(), kLimit);
  // Blank lines read as nothing: at the limit the description still works.
  writeText(path, layout + std::string(kLimit - layout.size(), '\n'));
  EXPECT_EQ(importWith(manifest("d1", "csv", dir)), ok("imported 1 documents into d1"));
  writeText(path, layout + std::string(kLimit - layout.size() + 1, '\n'));
  EXPECT_EQ(importWith(manifest("d2", "csv", dir)), failure("InvalidManifest"));
}

// Child rows that join no parent row are counted and named; when none
// joins, nothing is stored.
TEST_F(EximServer, CsvImportNamesChildRowsThatJoinNoParent) {
  const std::string dir = folder(tmp_, "j");
  writeText(dir + "/orders.csv", "order_no,customer\n1,Ann\n2,Bo\n");
  writeText(dir + "/items.csv", "order_no,sku\n1,a\n7,b\n8,c\n");
  writeText(dir + "/lost.csv", "order_no,sku\n9,z\n");
  const std::string items =
      "  - {name: orders, file: orders.csv, role: parent}\n"
      "  - {name: items, file: items.csv, role: child, parent_field: items, join_key: order_no}\n";
  EXPECT_EQ(importWith(manifest("some", "csv", dir, items)),
            ok("imported 2 documents into some (2 child rows joined no parent: items.csv (2))"));
  EXPECT_EQ(importWith(manifest("none", "csv", dir,
                                "  - {name: orders, file: orders.csv, role: parent}\n"
                                "  - {name: lost, file: lost.csv, role: child, parent_field: items,"
                                " join_key: order_no}\n")),
            failure("NoChildRowJoined"));
  EXPECT_EQ(exportWith(manifest("none", "bson", folder(tmp_, "none"))), failure("StoreNotFound"));
  // Rows with no link column, or a child with nowhere to go, join nothing.
  EXPECT_EQ(importWith(manifest("nolink", "csv", dir,
                                "  - {name: orders, file: orders.csv, role: parent}\n"
                                "  - {name: items, file: items.csv, role: child, parent_field: x}\n")),
            failure("NoChildRowJoined"));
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
      // A child under a parent that is no entity would never be written.
      {manifest("s", "csv", dir,
                "  - {name: p, file: p.csv, role: parent}\n"
                "  - {name: c, file: c.csv, role: child, parent: q, parent_field: x}\n"),
       failure("MissingParentEntity: entity 'c' names parent 'q', which is no entity")},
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
  // The header and two rows, each row's text holding a line feed.
  const std::string rows = readFile(dir + "/root.csv");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 5) << rows;
  auto names = [](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(dir), (std::vector<std::string>{"export.bson", "root.csv", "sub"}));
  EXPECT_EQ(names(dir + "/sub"), (std::vector<std::string>{"kids.csv"}));

  // A folder in a file's name obeys the rule of output_dir: one all may
  // write (where another user could plant what is read, or replace what is
  // written) is refused both ways.
  fs::permissions(dir + "/sub", fs::perms::all);
  const std::string kids = readFile(dir + "/sub/kids.csv");
  EXPECT_EQ(exportWith(manifest("s", "csv", dir, tree)), failure("UnsafePath"));
  EXPECT_EQ(importWith(manifest("s_sub", "csv", dir, tree)), failure("UnsafePath"));
  EXPECT_EQ(readFile(dir + "/sub/kids.csv"), kids);
  EXPECT_EQ(names(dir + "/sub"), (std::vector<std::string>{"kids.csv"}));
  fs::permissions(dir + "/sub", fs::perms::owner_all);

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
  EXPECT_EQ(importWith(manifest("s", "bson", dir + "/missing")),
            failure("FileNotFound: export.bson"));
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

// An export never writes into a folder the server keeps its own files in
// (a file named "primary.idx" there would replace the primary index),
// however the folder is spelled or reached; a fresh folder beside them
// takes exports as any other.
TEST_F(EximServer, ExportRefusesTheServersOwnFolders) {
  server_.insert("s", richDoc(1));
  const std::string base = server_.process().dir();
  for (const char* made : {"wasm", "backups", "wals/sub", "exports"}) {
    fs::create_directories(base + "/" + made);
  }
  fs::create_symlink(base + "/logs", tmp_.file("to_logs"));
  // Why a folder is refused: "is" or "lies inside" the server's own `what`.
  auto own = [&](std::string_view how, std::string_view what, std::string_view key,
                 std::string_view where) {
    const std::string path = where.empty() ? base : base + "/" + std::string(where);
    return std::string(how) + " the server's own " + std::string(what) +
           (key.empty() ? " '" + path + "'" : " (" + std::string(key) + " '" + path + "')");
  };
  const std::string data = own("is", "data folder", "base_dir", "");
  const std::string index = own("is", "index folder", "paths.index", "indexes");
  const std::string vlog = own("is", "value-log folder", "paths.vlog", "logs");
  const struct {
    std::string output_dir;
    std::string written_in;  // the folder that would have taken the file
    std::string why;
  } cases[] = {
      {base, base, data},
      {base + "/indexes", base + "/indexes", index},
      {base + "/logs", base + "/logs", vlog},
      {base + "/wals", base + "/wals", own("is", "write-ahead-log folder", "paths.wal", "wals")},
      {base + "/wasm", base + "/wasm", own("is", "WebAssembly modules' folder", "", "wasm")},
      {base + "/backups", base + "/backups", own("is", "backup scratch folder", "", "backups")},
      {base + "/wals/sub", base + "/wals/sub",
       own("lies inside", "write-ahead-log folder", "paths.wal", "wals")},
      {base + "/exports/../indexes", base + "/indexes", index},
      {base + "/exports/../", base, data},
      {tmp_.file("to_logs"), base + "/logs", vlog},
  };
  auto holds = [](const std::string& dir, std::string_view part) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(part) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    for (std::string_view format : {"json", "csv"}) {
      const std::string m = manifest("s", format, c.output_dir,
                                     "  - {name: p, file: primary.idx.taken, role: parent}\n");
      EXPECT_EQ(exportWith(m), failure("UnsafePath: output folder '" + c.output_dir + "' " +
                                       c.why))
          << m;
      EXPECT_FALSE(holds(c.written_in, "taken")) << c.output_dir;
    }
  }
  // A folder beside the server's own takes the export.
  const std::string exports = base + "/exports";
  EXPECT_EQ(exportWith(manifest("s", "bson", exports)),
            ok("exported 1 documents to " + exports + "/export.bson"));
  EXPECT_EQ(readFile(exports + "/export.bson"), richDoc(1));
}

// Imports as a user writes them: each case's files under its manifest,
// imported through the wire into a fresh store. The reply says what was
// stored, or why the import stopped, where, and how many documents it had
// stored; the store holds exactly those documents.
TEST_F(EximServer, ImportsOfManifestsAndFilesTable) {
  const std::string doc1 = fromJson(R"({"a": 1})");
  const std::string doc2 = fromJson(R"({"b": 2})");
  const std::string half = doc2.substr(0, doc2.size() - 3);
  const std::string one = std::to_string(doc1.size());
  const struct {
    const char* name;
    std::string format;
    std::string entities;
    std::vector<std::pair<std::string, std::string>> files;
    std::string reply;  // "ok: TEXT" or the failure's message; {} is the store
    std::string stored;  // a JSON array
  } cases[] = {
      // Fields select and type columns by their header's names.
      {"fields in another order than the columns", "csv",
       "  - name: t\n    file: t.csv\n    role: parent\n    fields:\n"
       "      - {name: a, type: int}\n      - name: b\n        type: string\n",
       {{"t.csv", "b,a\nx,1\n"}},
       "ok: imported 1 documents into {}", R"([{"a": 1, "b": "x"}])"},
      {"the key column beside listed fields", "csv",
       "  - name: orders\n    file: o.csv\n    role: parent\n    fields:\n"
       "      - name: status\n        type: string\n      - {name: total, type: int}\n",
       {{"o.csv", "_id,status,total\n6504000000,new,12\n6504000001,paid,7\n"}},
       "ok: imported 2 documents into {}",
       R"([{"status": "new", "total": 12}, {"status": "paid", "total": 7}])"},
      {"a child's fields beside the link and its copy", "csv",
       "  - {name: orders, file: o.csv, role: parent}\n"
       "  - name: items\n    file: i.csv\n    role: child\n    parent: orders\n"
       "    parent_field: lines\n    join_key: order_no\n    fields:\n"
       "      - {name: sku}\n      - {name: qty, type: int}\n",
       {{"o.csv", "_id,order_no\nk1,1\nk2,2\n"},
        {"i.csv", "_parent_id,order_no,qty,sku\nk1,1,2,a\nk1,1,1,b\nk2,2,5,c\n"}},
       "ok: imported 2 documents into {}",
       R"([{"order_no": "1", "lines": [{"sku": "a", "qty": 2}, {"sku": "b", "qty": 1}]},
           {"order_no": "2", "lines": [{"sku": "c", "qty": 5}]}])"},
      // No document holds a name twice.
      {"a header naming a column twice", "csv", "  - {name: t, file: t.csv, role: parent}\n",
       {{"t.csv", "a,b,a\n1,2,3\n"}}, "DuplicateField: t.csv names column 'a' twice", "[]"},
      {"a field listed twice", "csv",
       "  - name: t\n    file: t.csv\n    role: parent\n    fields:\n"
       "      - {name: a}\n      - {name: a, type: int}\n",
       {{"t.csv", "a\n1\n"}}, "DuplicateField: entity 't' lists field 'a' twice", "[]"},
      {"a column and a child's rows under one name", "csv",
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent_field: lines, join_key: k}\n",
       {{"o.csv", "k,lines\n1,x\n"}, {"l.csv", "k,sku\n1,a\n"}},
       "DuplicateField: field 'lines' of o.csv is filled both by a column and by the rows of "
       "entity 'l'",
       "[]"},
      {"two children's rows under one name", "csv",
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent_field: lines, join_key: k}\n"
       "  - {name: m, file: m.csv, role: child, parent_field: lines, join_key: k}\n",
       {{"o.csv", "k\n1\n"}, {"l.csv", "k,sku\n1,a\n"}, {"m.csv", "k,qty\n1,2\n"}},
       "DuplicateField: entity 'l' and entity 'm' both put their rows under field 'lines'", "[]"},
      {"a listed field the header lacks", "csv",
       "  - name: t\n    file: t.csv\n    role: parent\n    fields:\n"
       "      - {name: status}\n      - {name: total, type: int}\n",
       {{"t.csv", "_id,status\nk1,new\n"}},
       "MissingField: field 'total' is no column of t.csv", "[]"},
      {"a cell its field's type cannot hold", "csv",
       "  - name: t\n    file: t.csv\n    role: parent\n    fields:\n"
       "      - {name: n, type: int}\n",
       {{"t.csv", "n\n1\n\"1,5\"\n3\n"}},
       "InvalidFieldType: t.csv line 3: field 'n' cannot hold the cell as int (1 documents "
       "stored before it)",
       R"([{"n": 1}])"},
      // A child whose parent names no entity would be neither joined nor
      // counted.
      {"a child under a parent that is no entity", "csv",
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: orders, parent_field: lines, join_key: k}\n"
       "  - {name: m, file: missing.csv, role: child, parent: nobody}\n",
       {{"o.csv", "k\n1\n2\n"}, {"l.csv", "k,sku\n1,a\n"}},
       "MissingParentEntity: entity 'l' names parent 'orders', which is no entity", "[]"},
      // Cells past the header's columns, and a quote left open, are refused
      // at their line; line feeds inside quotes count as lines.
      {"a line with more cells than the header", "csv",
       "  - {name: t, file: t.csv, role: parent}\n",
       {{"t.csv", "a,b\n\"x\ny\",1\n2,3,4\n5,6\n"}},
       "InvalidData: t.csv line 4 holds 3 cells, its header 2 columns (1 documents stored "
       "before it)",
       R"([{"a": "x\ny", "b": "1"}])"},
      {"empty cells past the header hold nothing", "csv",
       "  - {name: t, file: t.csv, role: parent}\n", {{"t.csv", "a,b\n1,2,,\n"}},
       "ok: imported 1 documents into {}", R"([{"a": "1", "b": "2"}])"},
      {"a child line with more cells than the header", "csv",
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent_field: lines, join_key: k}\n",
       {{"o.csv", "k\n1\n"}, {"l.csv", "k,sku\n1,a\n1,b,c\n"}},
       "InvalidData: l.csv line 3 holds 3 cells, its header 2 columns", "[]"},
      {"a quote left open", "csv", "  - {name: t, file: t.csv, role: parent}\n",
       {{"t.csv", "a,b\n1,x\n2,\"y\n3,z\n"}},
       "UnterminatedString: t.csv line 3: a quoted cell opens there and is never closed (1 "
       "documents stored before it)",
       R"([{"a": "1", "b": "x"}])"},
      // A quote inside other text is a character of it.
      {"an inch mark", "csv", "  - {name: t, file: t.csv, role: parent}\n",
       {{"t.csv", "a,b\n5\" screen,x\n6,y\n"}},
       "ok: imported 2 documents into {}", R"([{"a": "5\" screen", "b": "x"}, {"a": "6", "b": "y"}])"},
      // A JSON file is one array.
      {"a bracket inside a string element", "json", "",
       {{"export.json", R"([{"a": 1}, "x]", {"b": 2}])"}},
       "InvalidJsonFormat: element 2 of export.json is not a document (1 documents stored "
       "before it)",
       R"([{"a": 1}])"},
      {"elements that are no documents", "json", "",
       {{"export.json", R"([{"a": 1}, {"b": 2}, 5, "s", null, [1], {"c": 3}])"}},
       "InvalidJsonFormat: element 3 of export.json is not a document (2 documents stored "
       "before it)",
       R"([{"a": 1}, {"b": 2}])"},
      {"brackets and blanks inside documents", "json", "",
       {{"export.json", "\xEF\xBB\xBF [\n  {\"a\": \"x] }\", \"l\": [1, [2, {\"c\": \"d e\"}]]},\n"
                        "  {\"b\" :\t2}\n]\n"}},
       "ok: imported 2 documents into {}",
       R"([{"a": "x] }", "l": [1, [2, {"c": "d e"}]]}, {"b": 2}])"},
      {"blanks that part two numbers", "json", "", {{"export.json", R"([{"a": 1}, {"b": 1 2}])"}},
       "InvalidJsonFormat: element 2 of export.json (1 documents stored before it)",
       R"([{"a": 1}])"},
      {"a file cut after a whole document", "json", "",
       {{"export.json", "[{\"a\": 1}, {\"b\": 2}\n"}},
       "UnexpectedEof: export.json ends inside its array, after 2 elements (2 documents "
       "stored before it)",
       R"([{"a": 1}, {"b": 2}])"},
      {"a file cut inside a document", "json", "",
       {{"export.json", R"([{"a": 1}, {"b": [2)"}},
       "UnexpectedEof: element 2 of export.json is cut off by the file's end (1 documents "
       "stored before it)",
       R"([{"a": 1}])"},
      {"text after the array", "json", "", {{"export.json", R"([{"a": 1}] [{"b": 2}])"}},
       "InvalidJsonFormat: text follows the array of export.json (1 documents stored before it)",
       R"([{"a": 1}])"},
      {"a comma after the last element", "json", "", {{"export.json", R"([{"a": 1},])"}},
       "InvalidJsonFormat: export.json has a comma after its last element (1 documents stored "
       "before it)",
       R"([{"a": 1}])"},
      {"an empty array", "json", "", {{"export.json", " [ ] "}},
       "ok: imported 0 documents into {}", "[]"},
      // A BSON file cut inside a document, or one whose length is no length.
      {"a BSON file cut inside its last document", "bson", "",
       {{"export.bson", doc1 + half}},
       "UnexpectedEof: document 2 at byte " + one + " of export.bson is cut off: the file ends " +
           std::to_string(half.size()) + " bytes into it (1 documents stored before it)",
       R"([{"a": 1}])"},
      {"a BSON file cut inside a length", "bson", "", {{"export.bson", doc1 + doc2.substr(0, 2)}},
       "UnexpectedEof: document 2 at byte " + one +
           " of export.bson is cut off: the file ends 2 bytes into it (1 documents stored "
           "before it)",
       R"([{"a": 1}])"},
      {"a BSON length below a document's", "bson", "",
       {{"export.bson", doc1 + std::string("\x03\0\0\0", 4) + doc2}},
       "MalformedDocument: document 2 at byte " + one +
           " of export.bson declares a length of 3 (1 documents stored before it)",
       R"([{"a": 1}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "tab" + std::to_string(++n);
    const std::string dir = folder(tmp_, store);
    for (const auto& [name, text] : c.files) writeText(dir + "/" + name, text);
    const std::string reply = replaceAll(c.reply, "{}", store);
    EXPECT_EQ(importWith(manifest(store, c.format, dir, c.entities)),
              reply.starts_with("ok: ") ? ok(reply.substr(4)) : failure(reply));
    EXPECT_EQ(storedDocs(store), canonicalOf(c.stored));
  }
}

// A document as the JSON import stores it (integers as int64), so that a
// CSV import with typed fields can give back the same bytes.
std::string storedForm(std::string_view json) {
  auto bytes = exim::jsonObjectToBson(json);
  EXPECT_TRUE(bytes) << json;
  return bytes.value_or("");
}

// A document holding a name twice, at any depth, is counted as failed,
// named by its place and the field, and the import goes on, from BSON and
// JSON files alike; the documents around it are stored.
TEST_F(EximServer, ImportsCountADocumentHoldingANameTwiceAndGoOn) {
  bson::BsonDocument top;
  ASSERT_TRUE(top.putInt64("n", 1));
  ASSERT_TRUE(top.putInt64("a", 1));
  ASSERT_TRUE(top.putInt64("a", 2));
  bson::BsonDocument nested;
  ASSERT_TRUE(nested.putDocument("o", top));
  const std::string first = storedForm(R"({"n":0})"), last = storedForm(R"({"n":3})");
  struct Case {
    const char* format;
    std::string text;
    std::string result;
  };
  const std::string before_nested = first + std::string(top.data());
  const Case cases[] = {
      {"bson", first + std::string(top.data()) + std::string(nested.data()) + last,
       "imported 2 documents into bson_in (2 failed, last error: DuplicateField: document 3 at "
       "byte " + std::to_string(before_nested.size()) + " of export.bson: field 'o.a': "},
      {"json", R"([{"n":0}, {"n":1,"a":1,"a":2}, {"o":{"n":1,"a":1,"a":2}}, {"n":3}])",
       "imported 2 documents into json_in (2 failed, last error: DuplicateField: element 3 of "
       "export.json: field 'o.a': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string dir = folder(tmp_, std::string("twice_") + c.format);
    writeText(dir + "/export." + c.format, c.text);
    const std::string store = std::string(c.format) + "_in";
    const Answer a = importWith(manifest(store, c.format, dir));
    EXPECT_EQ(a.status, 0) << a;
    EXPECT_TRUE(a.data.starts_with(c.result)) << a;
    EXPECT_NE(a.data.find("the name stands twice in one document"), std::string::npos) << a;
    EXPECT_EQ(storedBytes(store), first + last);
  }
}

// A NaN at the deepest level a document nests is written by the JSON
// export one level below it, as an object; that text reads back whole,
// through the import and through the converter the workbench uses alike.
TEST_F(EximServer, NonFiniteAtTheDeepestLevelReadsBackEverywhere) {
  bson::BsonDocument doc;
  ASSERT_TRUE(doc.putDouble("v", std::numeric_limits<double>::quiet_NaN()));
  for (size_t level = 1; level < bson::document::kMaxNestingDepth; ++level) {
    bson::BsonDocument outer;
    ASSERT_TRUE(outer.putDocument("a", doc));
    doc = std::move(outer);
  }
  const std::string deep(doc.data());
  ASSERT_FALSE(server_.insert("nan_deep", deep).empty());
  const std::string dir = folder(tmp_, "nan_deep");
  EXPECT_EQ(exportWith(manifest("nan_deep", "json", dir)),
            ok("exported 1 documents to " + dir + "/export.json"));
  std::string text = readFile(dir + "/export.json");
  ASSERT_TRUE(text.starts_with("[\n") && text.ends_with("\n]\n")) << text.substr(0, 100);
  EXPECT_NE(text.find(R"({"$numberDouble":"NaN"})"), std::string::npos);
  auto converted = bson::json_interop::fromJson(text.substr(2, text.size() - 5));
  ASSERT_TRUE(converted) << utils::errorName(converted.error());
  EXPECT_EQ(*converted, deep);
  EXPECT_EQ(importWith(manifest("nan_back", "json", dir)),
            ok("imported 1 documents into nan_back"));
  EXPECT_EQ(storedBytes("nan_back"), deep);
}

// A document with arrays of every element kind: `tags` at the top, and
// again in each element of `lines`; `odd` holds a regular expression,
// which has no text inside an array cell.
std::string everyKindDoc() {
  bson::types::ObjectId id;
  for (uint8_t i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  bson::types::Decimal128 dec;  // 1.5
  dec.bytes = {0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3e, 0x30};
  bson::BsonDocument tags;
  EXPECT_TRUE(tags.put("0", bson::Value(id)));
  EXPECT_TRUE(tags.put("1", bson::Value(bson::types::DateTime{1700000000123})));
  EXPECT_TRUE(tags.put("2", bson::Value(dec)));
  EXPECT_TRUE(tags.put("3", bson::Value(bson::types::Binary{std::string_view("\x00\xff", 2)})));
  EXPECT_TRUE(tags.put("4", bson::Value(bson::types::Timestamp{2, 1})));
  EXPECT_TRUE(tags.putString("5", "s"));
  const std::string tag_bytes = tags.release();
  bson::BsonDocument odd;
  EXPECT_TRUE(odd.put("0", bson::Value(bson::types::Regex{"^a", "i"})));
  const std::string odd_bytes = odd.release();
  bson::BsonDocument line;
  EXPECT_TRUE(line.putArray("tags", *bson::BsonArray::init(tag_bytes)));
  bson::BsonDocument lines;
  EXPECT_TRUE(lines.putDocument("0", line));
  const std::string line_bytes = lines.release();
  bson::BsonDocument d;
  EXPECT_TRUE(d.putArray("tags", *bson::BsonArray::init(tag_bytes)));
  EXPECT_TRUE(d.putArray("odd", *bson::BsonArray::init(odd_bytes)));
  EXPECT_TRUE(d.putArray("lines", *bson::BsonArray::init(line_bytes)));
  return d.release();
}

// Stores exported with a manifest and imported back with the same
// manifest, as a user combines them: each store comes back byte for byte,
// or a reply names the field that does not, or the manifest is refused
// both ways, naming what is wrong.
TEST_F(EximServer, ManifestsBringBackTheStoredDocumentsTable) {
  // The text an array of every kind comes back as: each element in the text
  // form its kind has in a cell.
  const std::string tags =
      "[\\\"a0a1a2a3a4a5a6a7a8a9aaab\\\",1700000000123,"
      "\\\"decimal128:0f000000000000000000000000003e30\\\",\\\"binary:0:00ff\\\","
      "\\\"timestamp:1:2\\\",\\\"s\\\"]";
  const std::string orders =
      "  - name: o\n    file: o.csv\n    role: parent\n    fields:\n"
      "      - {name: id, type: int}\n"
      "  - name: l\n    file: l.csv\n    role: child\n    parent: o\n"
      "    parent_field: lines\n    join_key: id\n    fields:\n"
      "      - name: id\n        type: int\n      - name: sku\n";
  const struct {
    const char* name;
    std::vector<std::string> docs;  // stored documents
    std::string entities;
    std::string exported;  // "ok: TEXT" or the failure's message
    std::string imported;  // the same; {} stands for the store filled
    std::optional<std::vector<std::string>> back = std::nullopt;  // none: the stored bytes
  } cases[] = {
      // A listed field named like the join key takes the item's own value,
      // not the export's copy of the parent's.
      {"a child's field named like its join key",
       {storedForm(R"({"id": 1, "lines": [{"id": 10, "sku": "a"}, {"id": 11, "sku": "b"}]})"),
        storedForm(R"({"id": 2, "lines": [{"id": 12, "sku": "c"}]})")},
       orders, "ok: exported 2 documents (3 child rows) to 2 files",
       "ok: imported 2 documents into {}"},
      // A listed field named like the key takes the document's own value.
      {"a root field named _id",
       {storedForm(R"({"_id": "mine-1", "v": 1})"), storedForm(R"({"_id": "mine-2", "v": 2})")},
       "  - name: r\n    file: r.csv\n    role: parent\n    fields:\n"
       "      - {name: _id}\n      - {name: v, type: int}\n",
       "ok: exported 2 documents (0 child rows) to 1 files", "ok: imported 2 documents into {}"},
      // A block field without a type line is a string, and the field after
      // it is read.
      {"a block field without a type line",
       {storedForm(R"({"a": "x", "b": "y", "c": 3})")},
       "  - name: r\n    file: r.csv\n    role: parent\n    fields:\n"
       "      - name: a\n      - name: b\n      - name: c\n        type: int\n",
       "ok: exported 1 documents (0 child rows) to 1 files", "ok: imported 1 documents into {}"},
      // Array elements of every kind keep their text, at the top and in
      // the child rows; an element without one is named.
      {"array elements of every kind", {everyKindDoc()},
       "  - {name: r, file: r.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: r, parent_field: lines}\n",
       "ok: exported 1 documents (1 child rows) to 2 files (fields left out: odd)",
       "ok: imported 1 documents into {}",
       std::vector<std::string>{storedForm(R"({"tags": ")" + tags +
                                           R"(", "odd": "[null]", "lines": [{"tags": ")" + tags +
                                           R"("}]})")}},
      {"array elements of every kind, without entities", {everyKindDoc()}, "",
       "ok: exported 1 documents (1 child rows) to 3 files (fields left out: odd)",
       "ok: imported 1 documents into {}",
       std::vector<std::string>{storedForm(R"({"tags": ")" + tags +
                                           R"(", "odd": "[null]", "lines": [{"tags": ")" + tags +
                                           R"("}]})")}},
      // An entity's rows come back as an array: a document under the field
      // is named.
      {"a document under a child's field",
       {storedForm(R"({"k": 1, "meta": {"a": "x"}})"),
        storedForm(R"({"k": 2, "meta": [{"a": "y"}]})")},
       "  - name: r\n    file: r.csv\n    role: parent\n    fields:\n"
       "      - {name: k, type: int}\n"
       "  - {name: m, file: m.csv, role: child, parent: r, parent_field: meta}\n",
       "ok: exported 2 documents (2 child rows) to 2 files (fields that read back as the other "
       "kind, document or array: meta)",
       "ok: imported 2 documents into {}",
       std::vector<std::string>{storedForm(R"({"k": 1, "meta": [{"a": "x"}]})"),
                                storedForm(R"({"k": 2, "meta": [{"a": "y"}]})")}},
      // Entities below child entities: every one gets its file, and each
      // row comes back under the row it came from, at any depth; siblings,
      // sampled columns and join keys at every level.
      {"three levels",
       {storedForm(R"({"order_no": 1, "status": "new", "lines": [
            {"sku": "a", "parts": [{"p": "x"}, {"p": "y"}]},
            {"sku": "b", "parts": [{"p": "z"}]}]})")},
       "  - name: orders\n    file: orders.csv\n    role: parent\n    fields:\n"
       "      - {name: order_no, type: int}\n      - {name: status}\n"
       "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
       "    parent_field: lines\n    fields:\n      - {name: sku}\n"
       "  - {name: parts, file: parts.csv, role: child, parent: items, parent_field: parts}\n",
       "ok: exported 1 documents (5 child rows) to 3 files", "ok: imported 1 documents into {}"},
      {"four levels with siblings and join keys",
       {storedForm(R"({"id": 1, "lines": [
            {"sku": "a", "parts": [{"p": "x", "bits": [{"b": "1"}, {"b": "2"}]}, {"p": "y"}]},
            {"sku": "b"}, {"sku": "a", "parts": [{"p": "w", "bits": [{"b": "3"}]}]}],
            "notes": [{"t": "n1", "bits": [{"b": "not a part's"}]}]})"),
        storedForm(R"({"id": 2, "lines": [
            {"sku": "c", "parts": [{"p": "z", "bits": [{"b": "4"}]}]}]})"),
        storedForm(R"({"id": 3})")},
       "  - name: o\n    file: o.csv\n    role: parent\n    fields:\n"
       "      - {name: id, type: int}\n"
       "  - {name: l, file: l.csv, role: child, parent: o, parent_field: lines, join_key: id}\n"
       "  - {name: pt, file: pt.csv, role: child, parent: l, parent_field: parts, join_key: sku}\n"
       "  - {name: b, file: b.csv, role: child, parent: pt, parent_field: bits}\n"
       "  - {name: n, file: n.csv, role: child, parent: o, parent_field: notes}\n"
       "  - {name: nb, file: nb.csv, role: child, parent: n, parent_field: bits}\n",
       "ok: exported 3 documents (14 child rows) to 6 files", "ok: imported 3 documents into {}"},
      // What the files below a child do not hold as the store did is named
      // by its path from the root document.
      {"a grandchild's field holding a document and plain values",
       {storedForm(R"({"k": 1, "lines": [{"sku": "a", "parts": {"p": "x"}},
            {"sku": "b", "parts": [{"p": "y"}, 5]}]})")},
       "  - name: r\n    file: r.csv\n    role: parent\n    fields:\n"
       "      - {name: k, type: int}\n"
       "  - {name: l, file: l.csv, role: child, parent: r, parent_field: lines}\n"
       "  - {name: pt, file: pt.csv, role: child, parent: l, parent_field: parts}\n",
       "ok: exported 1 documents (4 child rows) to 3 files (fields left out: lines.parts) (fields "
       "that read back as the other kind, document or array: lines.parts)",
       "ok: imported 1 documents into {}",
       std::vector<std::string>{storedForm(R"({"k": 1, "lines": [
            {"sku": "a", "parts": [{"p": "x"}]}, {"sku": "b", "parts": [{"p": "y"}]}]})")}},
      // A further parent entity has no rows of its own; the reply says it
      // got no file, and the import does not read one.
      {"a second parent entity", {storedForm(R"({"n": 1})")},
       "  - name: r\n    file: r.csv\n    role: parent\n    fields:\n"
       "      - {name: n, type: int}\n"
       "  - {name: other, file: other.csv, role: parent}\n",
       "ok: exported 1 documents (0 child rows) to 1 files (entities left out: other)",
       "ok: imported 1 documents into {}"},
      // A field both listed and filled by a child would be stored twice.
      {"a root field a child fills", {storedForm(R"({"n": 1, "lines": [{"sku": "a"}]})")},
       "  - name: o\n    file: o.csv\n    role: parent\n    fields:\n"
       "      - {name: n, type: int}\n      - {name: lines}\n"
       "  - {name: l, file: l.csv, role: child, parent: o, parent_field: lines}\n",
       "ok: exported 1 documents (1 child rows) to 2 files (fields left out: lines)",
       "DuplicateField: field 'lines' of o.csv is filled both by a column and by the rows of "
       "entity 'l'",
       std::vector<std::string>{}},
      {"two entities with one name", {storedForm(R"({"n": 1, "lines": [{"sku": "a"}]})")},
       "  - {name: o, file: o.csv, role: parent}\n"
       "  - {name: l, file: l.csv, role: child, parent: o, parent_field: lines}\n"
       "  - {name: l, file: l2.csv, role: child, parent: o, parent_field: more}\n",
       "InvalidManifest: two entities are named 'l'", "InvalidManifest: two entities are named 'l'",
       std::vector<std::string>{}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "mrt" + std::to_string(++n);
    std::string stored;
    for (const std::string& d : c.docs) {
      server_.insert(store, d);
      stored += d;
    }
    ASSERT_EQ(storedBytes(store), stored);
    const std::string dir = folder(tmp_, store);
    auto answer = [&](std::string_view want, std::string_view target) {
      const std::string text = replaceAll(std::string(want), "{}", std::string(target));
      return text.starts_with("ok: ") ? ok(text.substr(4)) : failure(text);
    };
    EXPECT_EQ(exportWith(manifest(store, "csv", dir, c.entities)), answer(c.exported, store));
    const std::string back = store + "_back";
    EXPECT_EQ(importWith(manifest(back, "csv", dir, c.entities)), answer(c.imported, back));
    std::string want;
    for (const std::string& d : c.back.value_or(c.docs)) want += d;
    if (want.empty()) {
      EXPECT_EQ(storedDocs(back), std::vector<std::string>{});
    } else {
      EXPECT_EQ(storedBytes(back), want);
    }
  }
}

// Export then import with a field list, as the README shows one: the key
// column and a child's link and copy never shift a value under another
// field's name, and a child's own "_parent_id" field comes back.
TEST_F(EximServer, ExportedFilesImportBackUnderTheirFieldsNames) {
  server_.insert("orders", fromJson(R"({"order_no": 1, "status": "new", "total": 12,
      "lines": [{"sku": "a", "qty": 2}, {"sku": "b", "qty": 1}]})"));
  server_.insert("orders", fromJson(R"({"order_no": 2, "status": "paid", "total": 7,
      "lines": [{"sku": "c", "qty": 5}]})"));
  const std::string entities =
      "  - name: orders\n    file: orders.csv\n    role: parent\n    fields:\n"
      "      - name: status\n        type: string\n      - {name: total, type: int}\n"
      "  - name: items\n    file: items.csv\n    role: child\n    parent: orders\n"
      "    parent_field: lines\n    join_key: order_no\n    fields:\n"
      "      - {name: sku}\n      - {name: qty, type: int}\n";
  const std::string dir = folder(tmp_, "fields");
  ASSERT_EQ(exportWith(manifest("orders", "csv", dir, entities)),
            ok("exported 2 documents (3 child rows) to 2 files"));
  EXPECT_TRUE(readFile(dir + "/orders.csv").starts_with("_id,status,total\n"));
  EXPECT_EQ(importWith(manifest("copy", "csv", dir, entities)),
            ok("imported 2 documents into copy"));
  EXPECT_EQ(storedDocs("copy"), canonicalOf(R"([
      {"status": "new", "total": 12, "lines": [{"sku": "a", "qty": 2}, {"sku": "b", "qty": 1}]},
      {"status": "paid", "total": 7, "lines": [{"sku": "c", "qty": 5}]}])"));

  server_.insert("own", fromJson(R"({"k": "1", "lines": [{"_parent_id": "mine", "sku": "a"}]})"));
  const std::string own = folder(tmp_, "own");
  const Answer exported = exportWith(manifest("own", "csv", own));
  ASSERT_EQ(exported.status, 0) << exported;
  EXPECT_EQ(exported.data.find("left out"), std::string::npos) << exported;
  EXPECT_EQ(importWith(manifest("own_back", "csv", own)), ok("imported 1 documents into own_back"));
  EXPECT_EQ(storedDocs("own_back"),
            canonicalOf(R"([{"k": "1", "lines": [{"_parent_id": "mine", "sku": "a"}]}])"));
}

// ---- numbers at the ends of their range; what an import cannot hold -------------

// A number as an import gives it back: a double, or an integer (JSON
// reads whole numbers that fit 64 bits as integers).
struct Number {
  bool is_double = false;
  double d = 0;
  int64_t i = 0;
};

Number numberOf(const bson::Value& v) {
  if (const auto* d = v.getIf<double>()) return {true, *d, 0};
  if (const auto* i = v.getIf<int32_t>()) return {false, 0, *i};
  if (const auto* i = v.getIf<int64_t>()) return {false, 0, *i};
  if (const auto* t = v.getIf<bson::types::DateTime>()) return {false, 0, t->ms};
  if (const auto* s = v.getIf<std::string_view>()) {
    // A CSV import without field types gives the cell's text.
    double d = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), d);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s->data() + s->size()) << *s;
    return {true, d, 0};
  }
  ADD_FAILURE() << "not a number";
  return {};
}

// The same value: a double bit for bit (the sign of zero too), or an
// integer that stands for it exactly.
bool sameDouble(double want, const Number& got) {
  if (got.is_double) return std::bit_cast<uint64_t>(want) == std::bit_cast<uint64_t>(got.d);
  return !std::signbit(want) || want != 0 ? static_cast<double>(got.i) == want &&
                                                std::trunc(want) == want
                                          : false;
}

// The documents of a BSON export, one after another, reading `bytes`.
std::vector<bson::BsonDocument> docsOf(std::string_view bytes) {
  std::vector<bson::BsonDocument> out;
  for (std::string_view rest = bytes; !rest.empty();) {
    auto d = bson::BsonDocument::init(rest);
    if (!d) break;
    rest.remove_prefix(d->data().size());
    out.push_back(std::move(*d));
  }
  return out;
}

// Every double an export writes reads back as the same value, however many
// digits its text takes, and every integer kind keeps its ends; in JSON,
// in CSV with typed fields and in CSV read back as text.
TEST_F(EximServer, NumbersAtTheEndsOfTheirRangeComeBackThroughJsonAndCsv) {
  using L = std::numeric_limits<double>;
  const std::vector<double> doubles = {
      L::max(), -L::max(), L::min(), -L::min(), L::denorm_min(), -L::denorm_min(),
      L::min() - L::denorm_min(), -0.0, 0.0, L::epsilon(), 1e21, 9223372036854775808.0,
      -9223372036854775808.0, 0.1, -123456.789, 1e-7, 4.35e-320};
  const std::vector<int32_t> ints = {std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max(), 0, -1};
  const std::vector<int64_t> longs = {std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(), 0};
  for (size_t k = 0; k < doubles.size(); ++k) {
    bson::BsonDocument d;
    ASSERT_TRUE(d.putDouble("d", doubles[k]));
    ASSERT_TRUE(d.putInt32("i", ints[k % ints.size()]));
    ASSERT_TRUE(d.putInt64("l", longs[k % longs.size()]));
    ASSERT_TRUE(d.put("t", bson::Value(bson::types::DateTime{longs[(k + 1) % longs.size()]})));
    server_.insert("ends", d.data());
  }
  const std::string typed =
      "  - name: ends\n    file: ends.csv\n    role: parent\n    fields:\n"
      "      - {name: d, type: double}\n      - {name: i, type: int}\n"
      "      - {name: l, type: int}\n      - {name: t, type: datetime}\n";
  const struct {
    const char* name;
    const char* format;
    std::string entities;
  } cases[] = {{"json", "json", ""}, {"csv, typed", "csv", typed}, {"csv, as text", "csv", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = std::string("back_") + std::to_string(&c - cases);
    const std::string dir = folder(tmp_, store);
    const Answer exported = exportWith(manifest("ends", c.format, dir, c.entities));
    ASSERT_EQ(exported.status, 0) << exported;
    ASSERT_EQ(importWith(manifest(store, c.format, dir, c.entities)),
              ok("imported " + std::to_string(doubles.size()) + " documents into " + store));
    const std::string stored = storedBytes(store);
    const std::vector<bson::BsonDocument> back = docsOf(stored);
    ASSERT_EQ(back.size(), doubles.size());
    const bool as_text = c.entities.empty() && std::string_view(c.format) == "csv";
    for (size_t k = 0; k < back.size(); ++k) {
      SCOPED_TRACE(k);
      auto field = [&](std::string_view name) {
        auto v = back[k].getField(name);
        EXPECT_TRUE(v && *v) << name;
        return v && *v ? numberOf(**v) : Number{};
      };
      EXPECT_TRUE(sameDouble(doubles[k], field("d"))) << doubles[k];
      if (as_text) continue;  // integers come back as their text
      EXPECT_EQ(field("i").i, ints[k % ints.size()]);
      EXPECT_EQ(field("l").i, longs[k % longs.size()]);
      EXPECT_EQ(field("t").i, longs[(k + 1) % longs.size()]);
    }
  }
}

// Every number of `want` (doubles bit for bit, integers and datetimes by
// value, arrays element by element) is in `got` under the same name.
void expectSameNumbers(const bson::BsonDocument& want, const bson::BsonDocument& got) {
  auto reader = want.elements();
  for (size_t n = 0;; ++n) {
    auto e = reader.next();
    if (!e || !*e) break;
    const bson::Value& w = (*e)->value;
    auto g = got.getField((*e)->name);
    ASSERT_TRUE(g && *g) << "field " << n;
    if (const auto* arr = w.getIf<bson::BsonArray>()) {
      const auto* back = (*g)->getIf<bson::BsonArray>();
      ASSERT_NE(back, nullptr) << "field " << n;
      auto wd = bson::BsonDocument::init(arr->data());
      auto gd = bson::BsonDocument::init(back->data());
      ASSERT_TRUE(wd && gd);
      expectSameNumbers(*wd, *gd);
      continue;
    }
    const Number want_number = numberOf(w);
    if (want_number.is_double) {
      EXPECT_TRUE(sameDouble(want_number.d, numberOf(**g))) << "field " << n << ": "
                                                             << want_number.d;
    } else {
      EXPECT_EQ(numberOf(**g).i, want_number.i) << "field " << n;
    }
  }
}

// Documents as large as the store takes, packed with the numbers whose text
// is longest (doubles near zero and at the top of their range take hundreds
// of digits, 30 times their stored bytes), export in JSON and in CSV with
// typed fields and come back through the same server's import with every
// value equal.
TEST(EximBounds, DocumentsPackedWithLongestNumbersComeBackWhole) {
  AdminServer server(withBuffers(16 << 10));
  ASSERT_TRUE(server.started());
  TempDir tmp;
  // The largest document a store of this server takes: the value log's
  // buffer less its entry's overhead.
  constexpr size_t kMaxDoc = (16 << 10) - 50;
  using L = std::numeric_limits<double>;
  const double longest_text = -2.4202307537155349e-309;  // 327 characters
  const std::vector<double> doubles = {
      longest_text, L::max(), -L::max(), L::min(), -L::min(), L::denorm_min(),
      -L::denorm_min(), L::min() - L::denorm_min(), -(L::min() - L::denorm_min()), -0.0, 0.0};
  // Top-level fields: every integer kind's ends, then doubles up to the
  // size the store takes (JSON gives int32 values back as int64, 8 more
  // bytes for the two).
  bson::BsonDocument fields;
  std::string typed;
  auto typedField = [&](const std::string& name, std::string_view type) {
    typed += "      - {name: " + name + ", type: " + std::string(type) + "}\n";
  };
  ASSERT_TRUE(fields.putInt32("i0", std::numeric_limits<int32_t>::min()));
  ASSERT_TRUE(fields.putInt32("i1", std::numeric_limits<int32_t>::max()));
  ASSERT_TRUE(fields.putInt64("l0", std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(fields.putInt64("l1", std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(fields.put("t0", bson::Value(bson::types::DateTime{INT64_MIN})));
  ASSERT_TRUE(fields.put("t1", bson::Value(bson::types::DateTime{INT64_MAX})));
  for (const char* n : {"i0", "i1", "l0", "l1"}) typedField(n, "int");
  for (const char* n : {"t0", "t1"}) typedField(n, "datetime");
  for (size_t f = 0; fields.data().size() + 20 <= kMaxDoc - 8; ++f) {
    const std::string name = "d" + std::to_string(f);
    ASSERT_TRUE(fields.putDouble(name, doubles[f % doubles.size()]));
    typedField(name, "double");
  }
  // An array of doubles under an empty name: the most JSON text a stored
  // byte can take (11 bytes an element, 328 of text with its comma).
  bson::BsonDocument elements;
  for (size_t k = 0; elements.data().size() + 20 <= kMaxDoc - 12; ++k) {
    ASSERT_TRUE(elements.putDouble(std::to_string(k), k == 0 ? -0.0 : longest_text));
  }
  auto array = bson::BsonArray::init(elements.data());
  ASSERT_TRUE(array);
  bson::BsonDocument in_array;
  ASSERT_TRUE(in_array.putArray("", *array));
  ASSERT_GT(in_array.data().size(), kMaxDoc - 40);
  ASSERT_LE(in_array.data().size(), kMaxDoc);
  const std::string parent = "  - name: packed\n    file: packed.csv\n    role: parent\n";

  const struct {
    const char* name;
    const char* format;
    std::string entities;
    std::vector<std::string> docs;
  } cases[] = {
      {"json", "json", "", {std::string(fields.data()), std::string(in_array.data())}},
      {"csv, typed", "csv", parent + "    fields:\n" + typed, {std::string(fields.data())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    const std::string store = "packed" + n;
    for (const std::string& d : c.docs) server.insert(store, d);
    const std::string dir = folder(tmp, "out" + n);
    const Answer exported = server.admin(aop::Export{request(manifest(store, c.format, dir,
                                                                      c.entities))});
    ASSERT_EQ(exported.status, 0) << exported;
    const std::string back = "back" + n;
    ASSERT_EQ(server.admin(aop::Import{request(manifest(back, c.format, dir, c.entities))}),
              ok("imported " + std::to_string(c.docs.size()) + " documents into " + back));
    const std::string dump = folder(tmp, "dump" + n);
    ASSERT_EQ(server.admin(aop::Export{request(manifest(back, "bson", dump))}).status, 0);
    const std::string stored = readFile(dump + "/export.bson");
    const std::vector<bson::BsonDocument> got = docsOf(stored);
    ASSERT_EQ(got.size(), c.docs.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      auto want = bson::BsonDocument::init(c.docs[k]);
      ASSERT_TRUE(want);
      expectSameNumbers(*want, got[k]);
    }
  }
}

// A document that the import of its export would make longer than the
// store takes refuses the export before any file is put in place, naming
// it: the earlier export in the folder stays as it was. Without field
// types a CSV import gives every cell back as a string (a few thousand
// doubles near zero, each hundreds of digits), and JSON and typed CSV give
// int32 values back as int64 values. Documents that fit still export and import whole.
TEST(EximBounds, DocumentsTheImportCannotHoldAreRefusedBeforeAnyFileMoves) {
  AdminServer server(withBuffers(64 << 10));
  ASSERT_TRUE(server.started());
  TempDir tmp;
  auto exportWith = [&](std::string_view m) {
    return server.admin(aop::Export{request(m)});
  };
  auto keyOf = [](std::string key) { return key.erase(0, key.find_first_not_of('0')); };
  for (int i = 0; i < 3; ++i) server.insert("tiny", richDoc(i));
  bson::BsonDocument tiny_doc;
  ASSERT_TRUE(tiny_doc.putDouble("v", std::numeric_limits<double>::denorm_min()));
  server.insert("tiny", tiny_doc.data());
  server.insert("flat", tiny_doc.data());
  const std::string earlier_dir = folder(tmp, "earlier");
  ASSERT_EQ(exportWith(manifest("tiny", "bson", earlier_dir)).status, 0);
  bson::BsonDocument big;
  bson::BsonDocument big_as_text;  // as an import without field types gives it back
  char digits[400];
  const double tiny_double = -std::numeric_limits<double>::denorm_min();
  const auto written = std::to_chars(digits, digits + sizeof(digits), tiny_double,
                                     std::chars_format::fixed);
  for (int f = 0; f < 3000; ++f) {
    ASSERT_TRUE(big.putDouble("a" + std::to_string(f), tiny_double));
    ASSERT_TRUE(big_as_text.putString("a" + std::to_string(f),
                                      std::string_view(digits, written.ptr)));
  }
  ASSERT_LT(big.data().size(), size_t{60} << 10);
  const uint64_t as_text = big_as_text.data().size();
  // With entities, every other column of the sample (those of the other
  // documents) comes back as null.
  bson::BsonDocument nulls;
  for (const char* name :
       {"n", "big", "ratio", "text", "flag", "nothing", "address", "when", "v"}) {
    ASSERT_TRUE(nulls.putNull(name));
  }
  const uint64_t other_columns_as_null = nulls.data().size() - 5;
  // Half of them in each of two embedded documents, which a flattened
  // export writes as rows of a child file, read back as an array.
  bson::BsonDocument half;
  bson::BsonDocument half_as_text;
  for (int f = 0; f < 1500; ++f) {
    ASSERT_TRUE(half.putDouble("a" + std::to_string(f), tiny_double));
    ASSERT_TRUE(half_as_text.putString("a" + std::to_string(f),
                                       std::string_view(digits, written.ptr)));
  }
  auto arrayOf = [](const bson::BsonDocument& row) {
    bson::BsonDocument rows;
    EXPECT_TRUE(rows.putDocument("0", row));
    EXPECT_TRUE(rows.putDocument("1", row));
    return rows.release();
  };
  bson::BsonDocument nested;
  bson::BsonDocument nested_as_text;
  const std::string rows = arrayOf(half);
  const std::string rows_as_text = arrayOf(half_as_text);
  ASSERT_TRUE(nested.putArray("lines", *bson::BsonArray::init(rows)));
  ASSERT_TRUE(nested_as_text.putArray("lines", *bson::BsonArray::init(rows_as_text)));
  const std::string nested_key = keyOf(server.insert("nested", nested.data()));
  // Its documents hold embedded documents: the export flattens them.
  const std::string key = keyOf(server.insert("tiny", big.data()));
  const std::string flat_key = keyOf(server.insert("flat", big.data()));
  bson::BsonDocument ints;
  std::string typed_ints = "  - name: g\n    file: g.csv\n    role: parent\n    fields:\n";
  for (int f = 0; f < 5000; ++f) {
    ASSERT_TRUE(ints.putInt32("a" + std::to_string(10000 + f), 7));
    typed_ints += "      - {name: a" + std::to_string(10000 + f) + ", type: int}\n";
  }
  ASSERT_LT(ints.data().size(), size_t{60} << 10);
  const std::string grows_key = keyOf(server.insert("grows", ints.data()));

  const struct {
    const char* name;
    const char* store;
    const char* format;
    std::string entities;
    std::string what;  // what the refusal names
    uint64_t bytes;    // the size of the document the import would build
  } cases[] = {
      {"json", "grows", "json", "", "document " + grows_key + " as read back from export.json",
       5 + 5000 * (2 + 6 + 8)},
      {"csv, typed", "grows", "csv", typed_ints,
       "document " + grows_key + " as read back from g.csv", 5 + 5000 * (2 + 6 + 8)},
      {"csv", "flat", "csv", "", "document " + flat_key + " as read back from export.csv",
       as_text},
      {"csv, flattened", "tiny", "csv", "", "document " + key + " as read back from export.csv",
       as_text},
      {"csv, child rows", "nested", "csv", "",
       "document " + nested_key + " as read back from export.csv", nested_as_text.data().size()},
      {"csv, entities", "tiny", "csv", "  - {name: t, file: t.csv, role: parent}\n",
       "document " + key + " as read back from t.csv", as_text + other_columns_as_null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    const std::string dir = folder(tmp, "to_" + n);
    // An earlier export of what the store held before the big document.
    ASSERT_EQ(server.admin(aop::Import{request(manifest("before" + n, "bson", earlier_dir))}),
              ok("imported 4 documents into before" + n));
    ASSERT_EQ(exportWith(manifest("before" + n, c.format, dir, c.entities)).status, 0);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      files[e.path().filename()] = readFile(e.path());
    }
    const Answer refused = exportWith(manifest(c.store, c.format, dir, c.entities));
    EXPECT_EQ(refused.status, static_cast<int>(op::Status::err)) << refused;
    const std::string would_take =
        "ValueTooLarge: " + c.what + " would take " + std::to_string(c.bytes) + " bytes";
    EXPECT_NE(refused.data.find(would_take), std::string::npos) << refused;
    EXPECT_NE(refused.data.find(" a store takes; nothing was written (export the store as "
                                "bson, which keeps every document as stored)"),
              std::string::npos)
        << refused;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir)) {
      after[e.path().filename()] = readFile(e.path());
    }
    EXPECT_EQ(after, files);
  }
  // Its JSON text is read back whole: the doubles stay doubles.
  const std::string json_dir = folder(tmp, "json");
  ASSERT_EQ(exportWith(manifest("tiny", "json", json_dir)).status, 0);
  EXPECT_EQ(server.admin(aop::Import{request(manifest("from_json", "json", json_dir))}),
            ok("imported 5 documents into from_json"));

  // The store as stored comes back whole.
  const std::string dir = folder(tmp, "bson");
  ASSERT_EQ(exportWith(manifest("tiny", "bson", dir)).status, 0);
  EXPECT_EQ(server.admin(aop::Import{request(manifest("copy", "bson", dir))}),
            ok("imported 5 documents into copy"));

  // The import's side of the bound: an element that runs on past it.
  const std::string in = folder(tmp, "in");
  writeText(in + "/export.json",
            R"([{"a": 1}, {"pad": ")" + std::string(3 << 20, 'x') + R"("}])");
  const Answer long_element = server.admin(aop::Import{request(manifest("long", "json", in))});
  EXPECT_EQ(long_element.status, static_cast<int>(op::Status::err)) << long_element;
  const std::string past = "DocumentSizeExceedsAllowedLength: element 2 of export.json runs on "
                           "past ";
  const size_t at = long_element.data.find(past);
  ASSERT_NE(at, std::string::npos) << long_element;
  // The bound: 34 times the largest document the store takes, and a little.
  const uint64_t bound = std::strtoull(long_element.data.c_str() + at + past.size(), nullptr, 10);
  EXPECT_GT(bound, uint64_t{34 * (63 << 10)});
  EXPECT_LT(bound, uint64_t{34 * (64 << 10) + 1024});
  EXPECT_NE(long_element.data.find(" bytes (1 documents stored before it)", at),
            std::string::npos)
      << long_element;
}

// An export's reply fits one message whatever names the store holds: each
// note shows its first names and counts the others, and a reply still too
// long for a small limits.max_message_size is cut, never turned into a
// failure after the files are in place.
TEST(EximBounds, RepliesFitOneMessageWhateverNamesTheStoreHolds) {
  // A name longer than a note shows: cut at a character's end.
  std::string long_name;
  for (int i = 0; i < 50; ++i) long_name += "\xc3\xa9";
  const struct {
    uint64_t max_message_size;
    bool cut;
  } cases[] = {{16 << 10, false}, {1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_message_size);
    wire_test::ServerSettings settings;
    settings.max_message_size = c.max_message_size;
    AdminServer server(settings);
    ASSERT_TRUE(server.started());
    TempDir tmp;
    // The sampled documents name the columns, each an empty string in one
    // of them: a second note, of names shown whole.
    std::vector<std::string> columns;
    for (int i = 0; i < 50; ++i) {
      columns.push_back(std::string(56, 'c') + std::to_string(10 + i));
      bson::BsonDocument d;
      ASSERT_TRUE(d.putInt32("a", i));
      ASSERT_TRUE(d.putString(columns.back(), ""));
      server.insert("names", d.data());
    }
    const std::string dir = folder(tmp, "out");
    ASSERT_EQ(server.admin(aop::Export{request(manifest("names", "csv", dir))}).status, 0);
    // Later documents, past the sample, hold 1,001 names no column takes.
    std::vector<std::string> names{long_name};
    for (int i = 0; i < 1000; ++i) names.push_back(std::string(55, 'f') + std::to_string(1000 + i));
    for (size_t i = 0; i < names.size(); i += 10) {
      bson::BsonDocument d;
      ASSERT_TRUE(d.putInt32("a", 1));
      for (size_t j = i; j < i + 10 && j < names.size(); ++j) ASSERT_TRUE(d.putInt32(names[j], 1));
      server.insert("names", d.data());
    }
    const size_t docs = 50 + (names.size() + 9) / 10;
    const Answer a = server.admin(aop::Export{request(manifest("names", "csv", dir))});
    ASSERT_EQ(a.status, 0) << a;
    EXPECT_LE(a.data.size(), c.max_message_size);
    const std::string start =
        "exported " + std::to_string(docs) + " documents to " + dir + "/export.csv";
    EXPECT_TRUE(a.data.starts_with(start)) << a;
    if (c.cut) {
      EXPECT_TRUE(a.data.ends_with("...")) << a;
    } else {
      std::string shown = long_name.substr(0, 64) + "...";
      for (size_t i = 1; i < 10; ++i) shown += ", " + names[i];
      std::string emptied = columns[0];
      for (size_t i = 1; i < 10; ++i) emptied += ", " + columns[i];
      EXPECT_EQ(a.data, start + " (fields left out: " + shown +
                            " and 991 more) (fields written as an empty cell, read back as "
                            "absent: " +
                            emptied + " and 40 more)");
    }
    // The files are the new export's.
    const std::string csv = readFile(dir + "/export.csv");
    EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), docs + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
}

}  // namespace

namespace {

// With `limits.max_message_size` below what the buffers hold, a store takes
// what a reply can carry, and that one limit holds everywhere: Insert
// refuses a byte more quoting it, a document at it goes through the JSON
// and BSON exports and imports whole, and one whose JSON read-back would
// pass it (int32 values come back as int64) is refused by the export,
// naming the limit, before any file moves.
TEST(EximBounds, MessageLimitBelowTheBuffersIsTheStoreLimit) {
  wire_test::ServerSettings settings;
  settings.max_message_size = 300000;
  settings.wal_buffer = 1048576;
  settings.vlog_buffer = 4194304;
  AdminServer server(settings);
  ASSERT_TRUE(server.started());
  TempDir tmp;
  // The reply that reads a document back alone: its frame and key element.
  const uint64_t limit = 300000 - 73;
  auto padded = [](uint64_t size) {
    bson::BsonDocument d;
    EXPECT_TRUE(d.putString("pad", std::string(size - 15, 'p')));
    return d.release();
  };
  const std::string at_limit = padded(limit);
  ASSERT_FALSE(server.insert("m", at_limit).empty());
  const Answer over = server.data(op::Insert{"m", padded(limit + 1), true});
  EXPECT_NE(over.data.find("document takes " + std::to_string(limit + 1) + " bytes, more than the " +
                           std::to_string(limit) + " bytes a document of store 'm' may take"),
            std::string::npos)
      << over;
  for (const char* format : {"json", "bson"}) {
    SCOPED_TRACE(format);
    const std::string dir = folder(tmp, format);
    EXPECT_EQ(server.admin(aop::Export{request(manifest("m", format, dir))}),
              ok("exported 1 documents to " + dir + "/export." + format));
    const std::string copy = std::string("m_") + format;
    EXPECT_EQ(server.admin(aop::Import{request(manifest(copy, format, dir))}),
              ok("imported 1 documents into " + copy));
  }

  bson::BsonDocument ints;
  for (int f = 0; f < 24982; ++f) ASSERT_TRUE(ints.putInt32("a" + std::to_string(10000 + f), 7));
  ASSERT_LE(ints.data().size(), limit);
  const std::string key = server.insert("ints", ints.data());
  ASSERT_FALSE(key.empty());
  const std::string dir = folder(tmp, "ints");
  const Answer refused = server.admin(aop::Export{request(manifest("ints", "json", dir))});
  EXPECT_NE(refused.data.find("ValueTooLarge: document " + key.substr(key.find_first_not_of('0')) +
                              " as read back from export.json would take " +
                              std::to_string(5 + 24982 * 16) + " bytes, more than the " +
                              std::to_string(limit) + " a store takes"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(fs::is_empty(dir));
  // The BSON import holds documents to the same limit.
  writeText(dir + "/export.bson", padded(limit + 1) + at_limit);
  EXPECT_EQ(server.admin(aop::Import{request(manifest("m_over", "bson", dir))}),
            ok("imported 1 documents into m_over (1 failed, last error: "
               "DocumentSizeExceedsAllowedLength)"));
}

// NaN and the infinities, at the top level, in arrays and in embedded
// documents, come back through the JSON export and import as the same
// doubles; an embedded document that itself has their JSON form would come
// back as a double, so the JSON export refuses it, naming the document.
TEST_F(EximServer, NonFiniteDoublesGoThroughJsonAndBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  bson::BsonDocument sub;
  ASSERT_TRUE(sub.putDouble("n", nan));
  ASSERT_TRUE(sub.putDouble("minus", -inf));
  bson::BsonDocument arr;
  ASSERT_TRUE(arr.putDouble("0", inf));
  ASSERT_TRUE(arr.putDouble("1", nan));
  ASSERT_TRUE(arr.putDouble("2", -0.0));
  bson::BsonDocument d;
  ASSERT_TRUE(d.putDouble("top", -inf));
  ASSERT_TRUE(d.putArray("list", *bson::BsonArray::init(arr.data())));
  ASSERT_TRUE(d.putDocument("sub", sub));
  ASSERT_FALSE(server_.insert("nf", d.data()).empty());
  const std::string dir = folder(tmp_, "nf");
  EXPECT_EQ(exportWith(manifest("nf", "json", dir)),
            ok("exported 1 documents to " + dir + "/export.json"));
  EXPECT_EQ(importWith(manifest("nf2", "json", dir)), ok("imported 1 documents into nf2"));
  // Byte for byte (a NaN is stored as the quiet NaN both times).
  EXPECT_EQ(storedBytes("nf2"), std::string(d.data()));

  bson::BsonDocument form;
  ASSERT_TRUE(form.putString("$numberDouble", "NaN"));
  bson::BsonDocument holder;
  ASSERT_TRUE(holder.putDocument("looks_like", form));
  const std::string key = server_.insert("form", holder.data());
  const std::string form_dir = folder(tmp_, "form");
  const Answer refused = exportWith(manifest("form", "json", form_dir));
  EXPECT_NE(refused.data.find("InvalidData: document " + key.substr(key.find_first_not_of('0')) +
                              " holds an embedded document"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(fs::is_empty(form_dir));
}

// Documents holding an older element kind (undefined, DBPointer,
// JavaScript code, symbol, code with scope, max key, min key) are refused
// by Insert, naming the field and the kind, and by the BSON import, which
// counts them and stores the rest.
TEST_F(EximServer, OlderElementKindsAreRefusedWhereTheyComeIn) {
  const struct {
    uint8_t type;
    std::string value;
    const char* kind;
  } kinds[] = {
      {0x06, "", "undefined"},
      {0x0C, std::string("\x01\x00\x00\x00\x00", 5) + std::string(12, 'i'), "DBPointer"},
      {0x0D, std::string("\x02\x00\x00\x00x\x00", 6), "JavaScript code"},
      {0x0E, std::string("\x02\x00\x00\x00s\x00", 6), "symbol"},
      {0x0F, std::string("\x0F\x00\x00\x00\x02\x00\x00\x00x\x00\x05\x00\x00\x00\x00", 15),
       "JavaScript code with scope"},
      {0x7F, "", "max key"},
      {0xFF, "", "min key"},
  };
  std::string file;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // {n: 1, x: <the kind>, after: "kept"}
    std::string d("\0\0\0\0\x10n\0\x01\0\0\0", 11);
    d.push_back(static_cast<char>(k.type));
    d += std::string("x\0", 2) + k.value;
    d += std::string("\x02" "after\0\x05\0\0\0kept\0\0", 17);
    const auto size = static_cast<int32_t>(d.size());
    std::memcpy(d.data(), &size, 4);
    const Answer refused = server_.data(op::Insert{"old", d, true});
    EXPECT_EQ(refused.status, static_cast<int>(op::toStatus(op::ErrorCode::invalid_request)));
    EXPECT_NE(refused.data.find("document is not well-formed BSON: field 'x': element type "),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.data.find(std::string("(") + k.kind + ") is an older BSON kind"),
              std::string::npos)
        << refused;
    file += d;
  }
  EXPECT_TRUE(storedDocs("old").empty());
  const std::string dir = folder(tmp_, "old");
  writeText(dir + "/export.bson", richDoc(0) + file + richDoc(1));
  EXPECT_EQ(importWith(manifest("old", "bson", dir)),
            ok("imported 2 documents into old (7 failed, last error: InvalidType)"));
  EXPECT_EQ(storedBytes("old"), richDoc(0) + richDoc(1));
}

}  // namespace
