// A store that already holds a document naming one field twice (stored by
// an earlier build, before every write refused such documents) goes on
// being read and exported, each format saying what it does with the
// repeated name: BSON keeps the document as stored, JSON writes each
// element with its own value (and its import then counts that document as
// failed, naming the field), CSV writes the first value and names the
// fields in its reply.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/src/exim/entry.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/utils/manifest.h"
#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace engine_test {
namespace {

namespace mf = utils::manifest;
using utils::Error;

class StoredRepeatedNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.open()); }

  // Stores `bytes` in store `ns` as an earlier build did, past the check
  // every write runs now.
  void storeAsBefore(std::string_view ns, std::string_view bytes) {
    Engine& e = h_.engine();
    const Key k = h_.insert(ns, doc(1));
    ASSERT_EQ(e.post(ns, bytes, false).error(), Error::DuplicateField);
    utils::sync::WriterLock lock(e.dbMutex());
    ASSERT_TRUE(e.db().put(e.db().wal().currentLSN() + 1, k, bytes, utils::time::nowMillis()));
  }
  utils::Result<std::string> run(bool is_export, const std::string& manifest_text) {
    auto m = mf::parseManifestYaml(manifest_text);
    EXPECT_TRUE(m) << manifest_text;
    if (!m) return utils::fail(m.error());
    if (is_export) return exim::exportFromEngine(h_.engine(), *m, std::nullopt);
    exim::ImportFailure failure;
    auto r = exim::importIntoEngine(h_.engine(), *m, &failure);
    EXPECT_TRUE(r) << failure.text;
    return r;
  }
  // The one document of store `ns`, as a BSON export writes it.
  std::string onlyDocument(std::string_view ns) {
    orv_test::TempDir out;
    auto r = run(true, "store: " + std::string(ns) + "\nformat: bson\noutput_dir: " + out.path() +
                           "\n");
    EXPECT_TRUE(r);
    return orv_test::readFile(out.path() + "/export.bson");
  }

  EngineHarness h_;
  orv_test::TempDir tmp_;
};

// {"no": 1, "a": "first", "a": "second", "lines": [{"x": "1", "x": "2"}]}
std::string twiceWithLines() {
  bson::BsonDocument line;
  EXPECT_TRUE(line.putString("x", "1"));
  EXPECT_TRUE(line.putString("x", "2"));
  bson::BsonDocument lines;
  EXPECT_TRUE(lines.putDocument("0", line));
  bson::BsonDocument d;
  EXPECT_TRUE(d.putInt32("no", 1));
  EXPECT_TRUE(d.putString("a", "first"));
  EXPECT_TRUE(d.putString("a", "second"));
  EXPECT_TRUE(d.putArray("lines", *bson::BsonArray::init(lines.data())));
  return std::string(d.data());
}

TEST_F(StoredRepeatedNames, BsonKeepsItJsonShowsEveryValueAndItsImportCountsIt) {
  const std::string old = twiceWithLines();
  storeAsBefore("old", old);
  EXPECT_EQ(onlyDocument("old"), old);

  const std::string dir = tmp_.file("json");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(run(true, "store: old\nformat: json\noutput_dir: " + dir + "\n"));
  const std::string text = orv_test::readFile(dir + "/export.json");
  for (const char* held : {R"("a": "first")", R"("a": "second")", R"("x": "1")", R"("x": "2")"}) {
    EXPECT_NE(text.find(held), std::string::npos) << held << " in " << text;
  }
  auto back = run(false, "store: back\nformat: json\noutput_dir: " + dir + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back,
            "imported 0 documents into back (1 failed, last error: DuplicateField: element 1 of "
            "export.json: field 'a': the name stands twice in one document, which holds each "
            "name once (which value is meant is unknowable))");
}

// The CSV export writes the first value of a repeated name, and says so
// naming the fields, with and without entities; the import reads back
// those first values.
TEST_F(StoredRepeatedNames, CsvWritesTheFirstValueAndNamesTheFields) {
  bson::BsonDocument flat;
  ASSERT_TRUE(flat.putString("a", "first"));
  ASSERT_TRUE(flat.putString("a", "second"));
  const std::string entities =
      "entities:\n"
      "  - {name: p, file: p.csv, role: parent}\n"
      "  - {name: l, file: l.csv, role: child, parent: p, parent_field: lines}\n";
  const std::string twice_note =
      " (fields held twice in one document, only the first value written: a, lines.x)";
  const struct {
    const char* name;
    std::string doc;
    std::string entities;
    std::string reply;  // after "exported 1 documents"
    std::string back;   // the document the import stores, as JSON
  } cases[] = {
      {"entities", twiceWithLines(), entities, " (1 child rows) to 2 files" + twice_note,
       R"({"no":"1","a":"first","lines":[{"x":"1"}]})"},
      {"no entities", twiceWithLines(), "", " (1 child rows) to 3 files" + twice_note,
       R"({"no":"1","a":"first","lines":[{"x":"1"}]})"},
      {"simple", std::string(flat.data()), "",
       " to DIR/export.csv (fields held twice in one document, only the first value written: a)",
       R"({"a":"first"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = "lost" + std::to_string(++n);
    storeAsBefore(store, c.doc);
    const std::string dir = tmp_.file(store);
    std::filesystem::create_directories(dir);
    const std::string tail = "format: csv\noutput_dir: " + dir + "\n" + c.entities;
    auto exported = run(true, "store: " + store + "\n" + tail);
    ASSERT_TRUE(exported);
    std::string want = "exported 1 documents" + c.reply;
    if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
    EXPECT_EQ(*exported, want);
    ASSERT_TRUE(run(false, "store: " + store + "_back\n" + tail));
    const std::string back = onlyDocument(store + "_back");
    auto shown = bson::json_interop::toJson(back);
    ASSERT_TRUE(shown) << back.size();
    EXPECT_EQ(*shown, c.back);
  }
}

}  // namespace
}  // namespace engine_test
