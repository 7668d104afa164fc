// Export and import pieces without a server: cell and JSON text, CSV
// splitting and typed cells, JSON to BSON, document checks, file names, the
// buffered writer and the description of an export.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "db/src/exim/csv_export.h"
#include "db/src/exim/csv_import.h"
#include "db/src/exim/export_layout.h"
#include "db/src/exim/exporter.h"
#include "db/src/exim/files.h"
#include "db/src/exim/importer.h"
#include "db/src/exim/own_folders.h"
#include "db/src/exim/text.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/utils/json.h"

namespace {

using utils::Error;
namespace mf = utils::manifest;
namespace t = bson::types;

std::string cell(const bson::Value& v) {
  std::string out;
  exim::text::appendCsvCell(out, v);
  return out;
}

std::string arrayOf(std::initializer_list<bson::Value> items) {
  bson::BsonDocument d;
  size_t i = 0;
  for (const auto& v : items) EXPECT_TRUE(d.put(std::to_string(i++), v));
  return d.release();
}

TEST(EximText, CsvCellsOfEveryKind) {
  const std::string arr =
      arrayOf({int32_t{1}, 2.5, true, std::string_view("x"), t::Null{}});
  const std::string empty_arr = arrayOf({});
  t::ObjectId id;
  for (uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  t::Decimal128 dec;
  dec.bytes[0] = 0xab;
  // Elements take the text their kind has in a cell of its own, quoted as
  // strings where it is text; only what has no element text is null.
  const std::string kinds = arrayOf(
      {id, t::DateTime{-5}, dec, t::Binary{std::string_view("\x00\xff", 2)},
       t::Timestamp{7, 9}, t::Null{}, t::Regex{"a", "i"}, std::string_view("a\"b")});
  const struct {
    bson::Value v;
    std::string_view want;
  } cases[] = {
      {3.0, "3"},
      {1e21, "1000000000000000000000"},
      {-0.5, "-0.5"},
      {std::nan(""), "nan"},
      {-INFINITY, "-inf"},
      {std::string_view("a,b"), "\"a,b\""},
      {std::string_view("say \"hi\""), "\"say \"\"hi\"\"\""},
      {std::string_view("\r"), "\"\r\""},
      {std::string_view(""), ""},
      {*bson::BsonArray::init(arr), "\"[1,2.5,true,\"\"x\"\",null]\""},
      {*bson::BsonArray::init(empty_arr), "\"[]\""},
      {*bson::BsonArray::init(kinds),
       "\"[\"\"000102030405060708090a0b\"\",-5,\"\"decimal128:ab000000000000000000000000000000\"\","
       "\"\"binary:0:00ff\"\",\"\"timestamp:9:7\"\",null,null,\"\"a\"\"b\"\"]\""},
      {id, "000102030405060708090a0b"},
      {t::DateTime{1700000000123}, "1700000000123"},
      {int64_t{-7}, "-7"},
      {t::Null{}, ""},
      {t::Regex{"a", "i"}, ""},
      {t::Binary{std::string_view("\x01\xff", 2), t::BinarySubtype::generic}, "binary:0:01ff"},
      {t::Timestamp{7, 1700000000}, "timestamp:1700000000:7"},
      {dec, "decimal128:ab000000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.v), c.want);
}

TEST(EximText, JsonEscapesAndInvalidUtf8) {
  std::string out;
  exim::text::appendJsonEscaped(out, std::string_view("\"\\\t\x07\x0c\x7f\xc3\xa9", 8));
  EXPECT_EQ(out, "\\\"\\\\\\t\\u0007\\u000c\x7f\xc3\xa9");
  out.clear();
  exim::text::appendJsonEscaped(out, std::string_view("a\xff\xc3", 3));
  EXPECT_EQ(out, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  out.clear();
  // Not null: the form the JSON import reads back as the same double.
  for (const auto& [d, text] : {std::pair{NAN, R"({"$numberDouble":"NaN"})"},
                                std::pair{INFINITY, R"({"$numberDouble":"Infinity"})"},
                                std::pair{-INFINITY, R"({"$numberDouble":"-Infinity"})"}}) {
    out.clear();
    exim::text::appendJsonDouble(out, d);
    EXPECT_EQ(out, text);
  }
}

TEST(EximText, JsonDocumentLayout) {
  bson::BsonDocument inner;
  ASSERT_TRUE(inner.putString("c", "x"));
  bson::BsonDocument e;
  ASSERT_TRUE(e.putBool("e", true));
  bson::BsonDocument arr;
  ASSERT_TRUE(arr.putInt32("0", 1));
  ASSERT_TRUE(arr.putDocument("1", e));
  const std::string arr_bytes = arr.release();
  bson::BsonDocument d;
  ASSERT_TRUE(d.putInt32("a", 1));
  ASSERT_TRUE(d.putDocument("b", inner));
  ASSERT_TRUE(d.putArray("d", *bson::BsonArray::init(arr_bytes)));
  std::string out;
  ASSERT_TRUE(exim::writeJsonDocument(out, d.data(), 1));
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\":   {\n"
            "    \"c\": \"x\"\n"
            "  },\n"
            "  \"d\": [\n"
            "    1,\n"
            "        {\n"
            "      \"e\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  out.clear();
  ASSERT_TRUE(exim::writeJsonDocument(out, bson::document::kEmptyDocument, 1));
  EXPECT_EQ(out, "{\n\n}");
}

// Stored before the store refused such documents: rendering fails rather
// than leave out the levels below the limit.
TEST(EximText, JsonDocumentDeeperThanTheStoreAcceptsFails) {
  bson::BsonDocument doc;
  ASSERT_TRUE(doc.putInt32("leaf", 1));
  for (size_t level = 1; level <= bson::document::kMaxNestingDepth; ++level) {
    bson::BsonDocument outer;
    ASSERT_TRUE(outer.putDocument("a", doc));
    doc = std::move(outer);
  }
  std::string out;
  auto r = exim::writeJsonDocument(out, doc.data(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NestingTooDeep);
  EXPECT_EQ(out.find("null"), std::string::npos);
}

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> items;
  size_t n = 0;
  exim::splitCsvLine(line, items, n);
  items.resize(n);
  return items;
}

TEST(EximCsv, FieldSplittingTable) {
  using V = std::vector<std::string>;
  const struct {
    std::string_view line;
    V want;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {",,", {"", "", ""}},
      {"a,", {"a", ""}},
      {"", {""}},
      {"\"x,y\",z", {"x,y", "z"}},
      // Doubled quotes stand for one quote.
      {"\"a \"\"b\"\" c\",d", {"a \"b\" c", "d"}},
      {"\"ab\"c,d", {"ab", "c", "d"}},
      {"\"open, rest", {"open, rest"}},
      {" a , b ", {" a ", " b "}},
      {"\"line\nfeed\",2", {"line\nfeed", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.line), c.want) << c.line;
}

// A text its type cannot take is refused (no want), never stored as
// something else.
TEST(EximCsv, TypedCellsTable) {
  t::ObjectId id;
  for (uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  id.bytes[11] = 0xab;
  const struct {
    mf::FieldType type;
    std::string_view text;
    std::optional<bson::Value> want;
  } cases[] = {
      {mf::FieldType::int_, "42", int64_t{42}},
      {mf::FieldType::int_, "+7", int64_t{7}},
      {mf::FieldType::int_, "1_000", int64_t{1000}},
      {mf::FieldType::int_, "4.2", std::nullopt},
      {mf::FieldType::int_, " 42", std::nullopt},
      {mf::FieldType::int_, "", t::Null{}},
      {mf::FieldType::double_, "2.5", 2.5},
      {mf::FieldType::double_, "2.5x", std::nullopt},
      {mf::FieldType::double_, "+2.5", 2.5},
      {mf::FieldType::double_, "+-2.5", std::nullopt},
      {mf::FieldType::bool_, "true", true},
      {mf::FieldType::bool_, "1", true},
      {mf::FieldType::bool_, "false", false},
      {mf::FieldType::bool_, "0", false},
      {mf::FieldType::bool_, "TRUE", std::nullopt},
      {mf::FieldType::bool_, "yes", std::nullopt},
      {mf::FieldType::datetime, "1700000000123", t::DateTime{1700000000123}},
      {mf::FieldType::datetime, "2024-01-01", std::nullopt},
      {mf::FieldType::objectid, "000102030405060708090aAB", id},
      {mf::FieldType::objectid, "000102030405060708090zzb", std::nullopt},
      {mf::FieldType::objectid, "000102030405060708090ab", std::nullopt},
      {mf::FieldType::string, "1", std::string_view("1")},
  };
  for (const auto& c : cases) {
    bson::BsonDocument d;
    auto put = exim::putTypedField(d, "f", c.type, c.text);
    if (!c.want) {
      ASSERT_FALSE(put) << c.text;
      EXPECT_EQ(put.error(), Error::InvalidFieldType) << c.text;
      continue;
    }
    ASSERT_TRUE(put) << c.text;
    auto v = d.getField("f");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, *c.want) << c.text;
  }
}

TEST(EximJson, ObjectsToBson) {
  auto bytes = exim::jsonObjectToBson(
      R"({"a":1.0,"b":10,"c":1e3,"d":-7,"s":"\u00e9\ud83d\ude00\b\f","t":[true,false,null,[1,[2]],{"x":1}],"big":123456789012345678901234})");
  ASSERT_TRUE(bytes) << utils::errorName(bytes.error());
  auto d = bson::BsonDocument::init(*bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(**d->getField("a"), bson::Value(1.0));
  EXPECT_EQ(**d->getField("b"), bson::Value(int64_t{10}));
  EXPECT_EQ(**d->getField("c"), bson::Value(1000.0));
  EXPECT_EQ(**d->getField("d"), bson::Value(int64_t{-7}));
  EXPECT_EQ(**d->getString("s"), "\xc3\xa9\xf0\x9f\x98\x80\b\f");
  EXPECT_EQ((*d->getField("big"))->kind(), bson::ValueKind::double_);
  // "-0" can only be a double: no integer keeps the sign.
  auto zero = exim::jsonObjectToBson(R"({"z":-0,"y":0})");
  ASSERT_TRUE(zero);
  auto zd = bson::BsonDocument::init(*zero);
  EXPECT_TRUE(std::signbit(*(*zd->getField("z"))->getIf<double>()));
  EXPECT_EQ(**zd->getField("y"), bson::Value(int64_t{0}));
  const auto t_field = **d->getField("t");
  auto arr = t_field.getIf<bson::BsonArray>();
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(*arr->len(), 5u);
  EXPECT_EQ(**arr->get(0), bson::Value(true));
  EXPECT_EQ((*arr->get(2))->kind(), bson::ValueKind::null);
  EXPECT_EQ((*arr->get(3))->kind(), bson::ValueKind::array);

  const struct {
    std::string_view text;
    Error want;
  } bad[] = {
      {R"({"a":tru})", Error::InvalidJsonFormat},
      {R"({"a":12abc})", Error::InvalidJsonFormat},
      {R"({"a" 1})", Error::InvalidJsonFormat},
      {R"({"a\u0000b":1})", Error::InvalidFieldName},
      {R"([1])", Error::InvalidJsonFormat},
  };
  for (const auto& b : bad) {
    auto r = exim::jsonObjectToBson(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.want) << b.text;
  }
  std::string deep(1000, '[');
  deep = "{\"a\":" + deep + std::string(1000, ']') + "}";
  auto r = exim::jsonObjectToBson(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NestingTooDeep);
}

// What the import holds of an element's text, which the exports weigh
// against its bound: blanks outside strings do not count, blanks inside
// them do, and one space stays between two words.
TEST(EximJson, HeldBytesOfAnElementsText) {
  const struct {
    std::string_view text;
    uint64_t held;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}", 18},  // {"a":1,"b":[true]}
      {R"({"a b\" c": "x  y"})", 18},
      {"{\"a\": [1 \t\n 2]}", 11},  // {"a":[1 2]}
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(exim::jsonElementBytes(c.text), c.held) << c.text;
}

TEST(EximBson, DocumentChecks) {
  bson::BsonDocument inner;
  ASSERT_TRUE(inner.putString("s", "abc"));
  bson::BsonDocument good;
  ASSERT_TRUE(good.putDocument("in", inner));
  ASSERT_TRUE(good.putInt32("n", 1));
  const std::string ok = good.release();
  EXPECT_TRUE(bson::document::checkWellFormed(ok));

  auto damaged = [&](size_t at, char byte) {
    std::string b = ok;
    b[at] = byte;
    auto r = bson::document::checkWellFormed(b);
    return r ? std::string("ok") : std::string(utils::errorName(r.error()));
  };
  EXPECT_NE(damaged(ok.size() - 1, 1), "ok");          // no terminator
  EXPECT_NE(damaged(4, 0x06), "ok");                     // unsupported element type
  EXPECT_NE(damaged(4 + 4, 0x7f), "ok");                 // embedded length too large
  EXPECT_NE(damaged(4 + 4 + 4 + 1 + 2 + 4 + 3, 'x'), "ok");  // string without its 0 byte
  EXPECT_FALSE(bson::document::checkWellFormed(std::string("\x04\x00\x00\x00", 4)));
}

TEST(EximFiles, NamesStayInsideTheFolder) {
  for (std::string_view bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./x", "a/."}) {
    auto r = exim::checkFileName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::UnsafePath) << bad;
  }
  EXPECT_TRUE(exim::checkFileName("sub/x.csv"));
  EXPECT_EQ(exim::safeFileNamePart("a/b"), "a_b");
  EXPECT_EQ(exim::safeFileNamePart(".."), "_");

  orv_test::TempDir dir;
  // Output files are written beside their name and renamed over it when
  // complete (0600: an export copies a whole store); a link and a folder
  // under the name are refused.
  auto first = exim::createOutputFile(dir.path(), "out.csv");
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.csv")));
  ASSERT_TRUE(exim::FileWriter(std::move(*first)).close());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::create_symlink("/tmp", dir.file("link"));
  EXPECT_EQ(exim::createOutputFile(dir.path(), "link/x.csv").error(), Error::UnsafePath);
  std::filesystem::create_symlink(dir.file("out.csv"), dir.file("alias.csv"));
  EXPECT_EQ(exim::openInputFile(dir.path(), "alias.csv").error(), Error::UnsafePath);
  EXPECT_EQ(exim::createOutputFile(dir.path(), "alias.csv").error(), Error::UnsafePath);
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_EQ(exim::createOutputFile(dir.path(), "folder").error(), Error::PathAlreadyExists);
  EXPECT_EQ(exim::createOutputFile(dir.file("missing"), "x.csv").error(), Error::FileNotFound);
  // An input is a regular file: a folder or a FIFO under its name is refused
  // at once (a FIFO another user planted would hold the import for good;
  // with a writer at its other end, it would be read as a file).
  EXPECT_EQ(exim::openInputFile(dir.path(), "folder").error(), Error::IsDir);
  ASSERT_EQ(::mkfifo(dir.file("pipe.json").c_str(), 0600), 0);
  const int writer = ::open(dir.file("pipe.json").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(exim::openInputFile(dir.path(), "pipe.json").error(), Error::NotRegularFile);
  ::close(writer);
}

// Every folder a file name passes through below the manifest's folder obeys
// the folder's own rule: a folder all may write, another user's folder and
// a link are refused for writing and for reading, and nothing is written
// into them; folders of the program's own user serve.
TEST(EximFiles, FoldersInAFileNameObeyTheFolderRule) {
  orv_test::TempDir dir;
  namespace fs = std::filesystem;
  auto makeDir = [&](const std::string& name, fs::perms perms) {
    ASSERT_TRUE(fs::create_directory(dir.file(name)));
    fs::permissions(dir.file(name), perms);
  };
  const fs::perms open = fs::perms::all;
  const fs::perms own = fs::perms::owner_all;
  makeDir("mine", own);
  makeDir("mine/deeper", own);
  makeDir("open", open);
  makeDir("mine/open", open);
  makeDir("group", own | fs::perms::group_all);
  makeDir("theirs", own);
  const bool other_user = ::geteuid() == 0;  // handing a folder away needs root
  if (other_user) {
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
  }
  makeDir("target", own);
  fs::create_symlink(dir.file("target"), dir.file("link"));
  const struct {
    std::string name;
    bool refused;
  } cases[] = {
      {"mine/x.csv", false},
      {"mine/deeper/x.csv", false},
      {"open/x.csv", true},
      {"mine/open/x.csv", true},
      {"group/x.csv", true},
      {"theirs/x.csv", other_user},
      {"link/x.csv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file planted under the name, as its folder's owner could.
    const std::string planted = dir.file(c.name);
    { std::ofstream(planted) << "planted"; }
    auto in = exim::openInputFile(dir.path(), c.name);
    auto out = exim::createOutputFile(dir.path(), c.name);
    if (!c.refused) {
      EXPECT_TRUE(in);
      ASSERT_TRUE(out);
      ASSERT_TRUE(exim::FileWriter(std::move(*out)).close());
      EXPECT_EQ(orv_test::readFile(planted), "");
      continue;
    }
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), Error::UnsafePath);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::UnsafePath);
    EXPECT_EQ(orv_test::readFile(planted), "planted");
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(planted).parent_path()),
                            fs::directory_iterator()),
              1);
  }
}

// A second file under a name replaces the first only once it is complete;
// one dropped unfinished leaves the first as it was and nothing beside it.
// Every folder the configuration gives the server's files is refused for
// an export, judged by the folder opened; a folder beside them is not.
TEST(EximFiles, FoldersOfTheServersOwnFromItsConfiguration) {
  namespace fs = std::filesystem;
  orv_test::TempDir dir;
  const std::string base = dir.file("data");
  common::config::Config cfg;
  cfg.base_dir = base;
  cfg.paths = {.vlog = base + "/logs", .wal = base + "/wals", .index = base + "/indexes"};
  cfg.logging.path = base + "/orvane.log";
  cfg.durability.log_archive.dest_path = dir.file("archive");
  cfg.tls.cert_file = dir.file("tls/cert.pem");
  cfg.tls.key_file = dir.file("keys/key.pem");
  for (const char* made : {"data/logs", "data/wals", "data/indexes.replaced/x",
                           "data/restore_pending/logs", "archive/2026/01", "tls", "keys", "etc",
                           "data/exports", "free"}) {
    fs::create_directories(dir.file(made));
  }
  const exim::OwnFolders own = exim::OwnFolders::of(cfg, dir.file("etc"));
  const struct {
    const char* folder;
    std::string why;  // empty: allowed
  } cases[] = {
      {"data/indexes.replaced/x", "lies inside the server's own folder a restore set aside '" +
                                      base + "/indexes.replaced'"},
      {"data/restore_pending/logs",
       "lies inside the server's own restore stage folder '" + base + "/restore_pending'"},
      {"archive/2026/01",
       "lies inside the server's own log archive folder (durability.log_archive.dest_path '" +
           dir.file("archive") + "')"},
      {"tls", "is the server's own TLS certificate's folder (tls.cert_file '" + dir.file("tls") +
                  "')"},
      {"keys", "is the server's own TLS key's folder (tls.key_file '" + dir.file("keys") + "')"},
      {"etc", "is the server's own configuration folder '" + dir.file("etc") + "'"},
      // The folder of single files takes exports in a fresh folder below it.
      {"data/exports", ""},
      {"free", ""},
  };
  for (const auto& k : cases) {
    auto folder = exim::openOutputFolder(dir.file(k.folder), "x.csv");
    ASSERT_TRUE(folder) << k.folder;
    auto why = own.refusal(folder->get(), k.folder);
    ASSERT_TRUE(why) << k.folder;
    EXPECT_EQ(why->value_or(""),
              k.why.empty() ? "" : "output folder '" + std::string(k.folder) + "' " + k.why)
        << k.folder;
  }
}

// The static folder of a server held to an exchange folder may hold none
// of the server's folders below it either, as the kernel resolves them: a
// folder there now, one the configuration names that is not made yet, one
// reached through a link. A folder beside it is free.
TEST(EximFiles, StaticFolderHoldsNoneOfTheServersFolders) {
  namespace fs = std::filesystem;
  orv_test::TempDir dir;
  const std::string base = dir.file("data");
  const std::string www = base + "/www";
  for (const char* made : {"data/www/archive", "data/www/certs", "data/beside", "exchange"}) {
    fs::create_directories(dir.file(made));
  }
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    ::chmod(e.path().c_str(), 0700);
  }
  ::chmod(dir.path().c_str(), 0700);
  fs::create_directory_symlink(www + "/archive", base + "/archive-link");
  fs::create_directory_symlink(www, base + "/www-link");
  auto config = [&] {
    common::config::Config c;
    c.base_dir = base;
    c.paths = {.vlog = base + "/logs", .wal = base + "/wals", .index = base + "/indexes"};
    c.logging.path = base + "/orvane.log";
    c.exchange_dir = dir.file("exchange");
    c.backup_dir = c.exchange_dir;
    c.durability.log_archive.dest_path = dir.file("archive");
    return c;
  };
  using Set = void (*)(common::config::Config&, const std::string& www);
  const struct {
    const char* what;
    std::string static_dir;
    Set set;
    std::string why;  // the end of the refusal; empty: allowed
  } cases[] = {
      {"archive inside", www,
       [](auto& c, auto& w) { c.durability.log_archive.dest_path = w + "/archive"; },
       "holds the server's own log archive folder (durability.log_archive.dest_path '" + www +
           "/archive')"},
      {"archive not made yet", www,
       [](auto& c, auto& w) { c.durability.log_archive.dest_path = w + "/new/deeper"; },
       "would hold the server's own log archive folder (durability.log_archive.dest_path '" +
           www + "/new/deeper')"},
      {"archive through a link", www,
       [](auto& c, auto&) { c.durability.log_archive.dest_path = c.base_dir + "/archive-link"; },
       "holds the server's own log archive folder (durability.log_archive.dest_path '" + base +
           "/archive-link')"},
      {"static folder through a link", base + "/www-link",
       [](auto& c, auto& w) { c.durability.log_archive.dest_path = w + "/archive"; },
       "holds the server's own log archive folder (durability.log_archive.dest_path '" + www +
           "/archive')"},
      {"archive climbing below what exists", www,
       [](auto& c, auto& w) { c.durability.log_archive.dest_path = w + "/new/../x"; },
       "may come to hold the server's own log archive folder (durability.log_archive.dest_path '" +
           www + "/new/../x') (its path climbs with '..' below the part that exists)"},
      {"TLS certificate inside", www,
       [](auto& c, auto& w) { c.tls.cert_file = w + "/certs/c.pem"; },
       "holds the server's own TLS certificate's folder (tls.cert_file '" + www + "/certs')"},
      {"backup folder inside", www, [](auto& c, auto& w) { c.backup_dir = w + "/backups"; },
       "would hold the server's own backup folder (backup_dir '" + www + "/backups')"},
      {"exchange folder inside", www, [](auto& c, auto& w) { c.exchange_dir = w + "/certs"; },
       "holds the server's own exchange folder (exchange_dir '" + www + "/certs')"},
      {"archive beside", www,
       [](auto& c, auto&) { c.durability.log_archive.dest_path = c.base_dir + "/beside"; }, ""},
      {"nothing inside", www, [](auto&, auto&) {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    common::config::Config c = config();
    k.set(c, www);
    auto why = exim::staticFolderRefusal(c, "", k.static_dir);
    ASSERT_TRUE(why) << utils::errorName(why.error());
    EXPECT_EQ(why->value_or(""),
              k.why.empty() ? "" : "static folder '" + k.static_dir + "' " + k.why +
                                       ", which the front would serve to anyone");
  }
}

TEST(EximFiles, ReplacesAFileOnlyWhenTheNewOneIsComplete) {
  orv_test::TempDir dir;
  auto write = [&](std::string_view text, bool finish) {
    auto out = exim::createOutputFile(dir.path(), "data.json");
    if (!out) return false;
    exim::FileWriter fw(std::move(*out));
    if (!fw.writeAll(text) || !fw.flush()) return false;
    EXPECT_TRUE(std::filesystem::exists(dir.file(fw.file().tempName())));
    return !finish || fw.close().has_value();
  };
  ASSERT_TRUE(write("first", true));
  ASSERT_TRUE(write("unfinished", false));
  EXPECT_EQ(orv_test::readFile(dir.file("data.json")), "first");
  ASSERT_TRUE(write("second", true));
  EXPECT_EQ(orv_test::readFile(dir.file("data.json")), "second");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(EximFiles, WriterFlushesAtItsThreshold) {
  orv_test::TempDir dir;
  auto fd = exim::createOutputFile(dir.path(), "w.bin");
  ASSERT_TRUE(fd);
  exim::FileWriter fw(std::move(*fd));
  ASSERT_TRUE(fw.writeAll(std::string(65535, 'a')));
  EXPECT_EQ(fw.written(), 0u);
  ASSERT_TRUE(fw.writeByte('b'));
  EXPECT_EQ(fw.written(), 65536u);
  ASSERT_TRUE(fw.writeAll(std::string(200000, 'c')));
  EXPECT_EQ(fw.written(), 265536u);
  EXPECT_EQ(std::filesystem::file_size(dir.file(fw.file().tempName())), 265536u);
  ASSERT_TRUE(fw.writeAll("tail"));
  ASSERT_TRUE(fw.close());
  EXPECT_EQ(std::filesystem::file_size(dir.file("w.bin")), 265540u);
}

// The reader hands out every byte of a file once, in order, with the right
// offsets, whatever the file's size against its read steps, while a caller
// leaves part of what it was given pending across fills.
TEST(EximFiles, ReaderGivesBackEveryByteAcrossItsReads) {
  constexpr size_t kFirst = exim::FileReader::kFirstChunk;
  constexpr size_t kChunk = exim::FileReader::kChunk;
  orv_test::TempDir dir;
  for (const size_t size : {size_t{0}, size_t{1}, kFirst - 1, kFirst, kFirst + 1,
                            3 * kChunk + kFirst + 17}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    { std::ofstream(dir.file("r.bin"), std::ios::binary | std::ios::trunc) << content; }
    auto fd = exim::openInputFile(dir.path(), "r.bin");
    ASSERT_TRUE(fd);
    exim::FileReader in(std::move(*fd));
    std::string read;
    size_t fills = 0;
    while (true) {
      ASSERT_EQ(in.offset(), read.size());
      auto more = in.fill();
      ASSERT_TRUE(more);
      ++fills;
      ASSERT_LE(fills, size / 1024 + 4) << "the reader makes no progress";
      // Keep a part pending, as a line reader does with a line's start.
      const std::string_view p = in.pending();
      const size_t take = *more ? p.size() - p.size() / 3 : p.size();
      read += p.substr(0, take);
      in.consume(take);
      if (!*more) break;
    }
    EXPECT_TRUE(in.pending().empty());
    EXPECT_EQ(read.size(), size);
    EXPECT_TRUE(read == content);
    // Positional reads see the same bytes.
    std::string at;
    if (size > 5) {
      ASSERT_TRUE(in.readAt(size - 5, 5, at));
      EXPECT_EQ(at, content.substr(size - 5));
    }
    EXPECT_EQ(in.readAt(size, 1, at).error(), Error::UnexpectedEof);
  }
}

// Field names hold any byte but NUL; every one must read back from the
// description the export writes, or the import would put rows under
// another field (or refuse the description).
TEST(EximLayout, EveryFieldNameReadsBack) {
  exim::ExportLayout layout;
  layout.root_file = "export.csv";
  layout.root_fields = {"_id", "a, b", "say \"hi\"", "#tag", " x ", "back\\slash", "tab\tnl\n"};
  layout.children = {{"export_items.csv", "items", false, {"cust_id", "id"}},
                     {"export_a, b #1.csv", "a, b #1", true, {}},
                     {"export_.csv", "", false, {"[x]", ""}}};
  const std::string text = exim::writeExportLayout("shop", "/srv/my exports", layout);
  EXPECT_TRUE(text.starts_with("source: shop\nformat: csv\nfiles:\n  - name: \"/srv/my exports/"
                               "export.csv\"\n    role: parent\n    fields: [_id, \"a, b\""))
      << text;
  EXPECT_NE(text.find("  - name: \"/srv/my exports/export_items.csv\"\n    role: child\n"
                      "    parent_field: items\n    embed: array\n    link_field: _parent_id\n"
                      "    injected_fields: [cust_id, id]\n"),
            std::string::npos)
      << text;
  auto back = exim::readExportLayout(text);
  ASSERT_TRUE(back) << utils::errorName(back.error());
  EXPECT_EQ(back->root_file, "export.csv");
  EXPECT_EQ(back->root_fields, layout.root_fields);
  ASSERT_EQ(back->children.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->children[i].file, layout.children[i].file);
    EXPECT_EQ(back->children[i].field, layout.children[i].field);
    EXPECT_EQ(back->children[i].document, layout.children[i].document);
    EXPECT_EQ(back->children[i].injected, layout.children[i].injected);
  }

  // A description written before the field and the shape were recorded
  // takes the field from the file name; broken ones are refused.
  auto old = exim::readExportLayout(
      "source: s\nformat: csv\nfiles:\n  - name: /d/export.csv\n    role: parent\n"
      "    fields: [_id, n]\n  - name: /d/export_lines.csv\n    role: child\n"
      "    link_field: _parent_id\n    injected_fields: []\n");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->children.size(), 1u);
  EXPECT_EQ(old->children[0].field, "lines");
  EXPECT_FALSE(old->children[0].document);
  for (std::string_view bad :
       {"files:\n  - name: export.csv\n    role: child\n    parent_field: x\n",
        "files:\n  - name: export.csv\n    role: parent\n    fields: [_id, \"open]\n",
        "files:\n  - name: export.csv\n    role: boss\n"}) {
    auto r = exim::readExportLayout(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::InvalidManifest) << bad;
  }
}

}  // namespace
