// Cross-checks the document layer against an independent BSON
// implementation: pymongo's bson module, run through the system Python.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/bson/document.h"

namespace bson {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Each test gets its own temporary directory, which holds the script, the document and the
// captured output. Expected values are spelled out twice, in C++ and in the Python text, so a
// change to one side needs the same change on the other.
class PymongoTest : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without the
  // module reports a skip, not a failure. The probe command repeats the interpreter path as a
  // literal and must stay in step with kPython.
  void SetUp() override {
    if (access(kPython, X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import bson.son' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "pymongo's bson module is not installed";
    }
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/orv_pymongo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty after a skip or a failed mkdtemp, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // Python opens it. The explicit length keeps embedded zero bytes.
  static void writeFile(const std::string& p, std::string_view data) {
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs `script` with the document file as its argument; returns what it
  // printed (stdout and stderr).
  std::string runPython(const std::string& script, const std::string& arg) {
    writeFile(path("check.py"), script);
    // Nothing is quoted for the shell, so `arg` must be free of spaces and special characters, as
    // paths under dir_ are. The order of redirections matters: stderr follows stdout into the
    // file.
    std::string cmd = std::string(kPython) + " " + path("check.py") + " " + arg + " > " +
                      path("out.txt") + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = readFile(path("out.txt"));
    // A Python exception gives a non-zero exit, and its traceback becomes the failure message.
    // ASSERT_EQ would not compile here, because it needs a function returning void.
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  std::string dir_;
};

// The Python side of both tests: the same values in the same order.
constexpr const char* kPrelude = R"PY(
import sys, datetime
import bson
from bson.son import SON
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.binary import Binary
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp
from bson.decimal128 import Decimal128
utc = bson.tz_util.utc
when = datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=utc)
)PY";

// The script prints only differences, so empty output means success. It compares values and types
// (in Python True equals 1, so equality alone is too weak), then key order, then pymongo's own
// encoding byte for byte.
TEST_F(PymongoTest, OurDocumentsDecodeInPymongo) {
  BsonDocument y, sub, elem, arr, d;
  ASSERT_TRUE(y.putString("z", "deep"));
  ASSERT_TRUE(sub.putInt32("x", 9));
  ASSERT_TRUE(sub.putDocument("y", y));
  ASSERT_TRUE(elem.putBool("q", true));
  // A BSON array is stored as a document whose keys are the decimal indexes, so it is built as one
  // here and its bytes are reinterpreted by BsonArray::init below.
  ASSERT_TRUE(arr.putString("0", "p"));
  ASSERT_TRUE(arr.putInt32("1", 2));
  ASSERT_TRUE(arr.putDocument("2", elem));

  ASSERT_TRUE(d.putDouble("d", 1.5));
  ASSERT_TRUE(d.putString("s", "h\xC3\xA9llo"));
  ASSERT_TRUE(d.putDocument("doc", sub));
  ASSERT_TRUE(d.putArray("arr", *BsonArray::init(arr.data())));
  ASSERT_TRUE(d.put("bin", Value(types::Binary{"\x01\x02", types::BinarySubtype::user_defined})));
  types::ObjectId oid;
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(d.put("oid", Value(oid)));
  ASSERT_TRUE(d.putBool("b", true));
  // 1700000000123 ms is 2023-11-14 22:13:20.123 UTC, the prelude's `when`.
  ASSERT_TRUE(d.put("dt", Value(types::DateTime{1700000000123})));
  ASSERT_TRUE(d.putNull("n"));
  ASSERT_TRUE(d.put("re", Value(types::Regex{"^a", "i"})));
  ASSERT_TRUE(d.putInt32("i32", -7));
  // Increment comes first here, while pymongo takes the time first: {3, 4} matches Timestamp(4,
  // 3).
  ASSERT_TRUE(d.put("ts", Value(types::Timestamp{3, 4})));
  ASSERT_TRUE(d.putInt64("i64", int64_t{1} << 40));
  types::Decimal128 dec;  // 1.5
  const uint8_t bid[16] = {0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3e, 0x30};
  std::copy(std::begin(bid), std::end(bid), dec.bytes.begin());
  ASSERT_TRUE(d.put("dec", Value(dec)));
  writeFile(path("ours.bson"), d.data());

  // In a raw string the backslash escapes reach Python untouched, and Python interprets them.
  std::string script = std::string(kPrelude) + R"PY(
data = open(sys.argv[1], 'rb').read()
got = bson.BSON(data).decode(CodecOptions(document_class=SON, tz_aware=True))
exp = SON([
  ('d', 1.5), ('s', 'h\u00e9llo'),
  ('doc', SON([('x', 9), ('y', SON([('z', 'deep')]))])),
  ('arr', ['p', 2, SON([('q', True)])]),
  ('bin', Binary(b'\x01\x02', 128)), ('oid', ObjectId(bytes(range(1, 13)))),
  ('b', True), ('dt', when), ('n', None), ('re', Regex('^a', 'i')), ('i32', -7),
  ('ts', Timestamp(4, 3)), ('i64', Int64(1 << 40)),
  ('dec', Decimal128.from_bid(bytes.fromhex('0f000000000000000000000000003e30'))),
])
bad = [k for k in exp if k not in got or got[k] != exp[k] or type(got[k]) is not type(exp[k])]
for k in bad: print('MISMATCH', k, repr(got.get(k)), repr(exp[k]))
if list(got.keys()) != list(exp.keys()): print('ORDER', list(got.keys()))
if bson.BSON.encode(exp) != data: print('BYTES', bson.BSON.encode(exp).hex(), data.hex())
)PY";
  EXPECT_EQ(runPython(script, path("ours.bson")), "");
}

// The opposite direction: pymongo encodes and writes the file, and the C++ accessors read it back.
TEST_F(PymongoTest, PymongoDocumentsReadBackFieldByField) {
  std::string script = std::string(kPrelude) + R"PY(
doc = SON([
  ('name', 'x'), ('n32', 7), ('n64', Int64(1 << 40)), ('neg64', Int64(-5)), ('f', 2.25),
  ('t', True), ('nil', None), ('when', when), ('oid', ObjectId(bytes(range(12)))),
  ('bin', Binary(b'\x00\xff', 0)), ('re', Regex('a+', 'mx')), ('ts', Timestamp(100, 5)),
  ('dec', Decimal128('1.5')),
  ('sub', SON([('inner', SON([('deep', 'v')])), ('k', 1)])),
  ('arr', [1, 'two', SON([('x', 3)])]), ('uni', '\u00fcn\u00ef'), ('empty', SON()),
])
open(sys.argv[1], 'wb').write(bson.BSON.encode(doc))
)PY";
  EXPECT_EQ(runPython(script, path("theirs.bson")), "");
  std::string raw = readFile(path("theirs.bson"));
  auto d = BsonDocument::init(raw);
  ASSERT_TRUE(d);

  // Only top-level fields count; those inside `sub` and `arr` do not.
  EXPECT_EQ(d->getFieldNames()->size(), 17u);
  EXPECT_EQ(*d->getString("name"), "x");
  EXPECT_EQ(*d->getInt32("n32"), 7);
  EXPECT_EQ(*d->getInt64("n64"), int64_t{1} << 40);
  // -5 would fit an int32; the Int64 wrapper in the script makes pymongo store eight bytes.
  EXPECT_EQ(*d->getInt64("neg64"), -5);
  EXPECT_EQ(d->getField("f")->value(), Value(2.25));
  EXPECT_EQ(*d->getBool("t"), true);
  EXPECT_EQ(d->getField("nil")->value(), Value(types::Null{}));
  EXPECT_EQ(d->getField("when")->value(), Value(types::DateTime{1700000000123}));
  types::ObjectId oid;
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(d->getField("oid")->value(), Value(oid));
  // The data starts with a zero byte, so without the explicit length 2 the view would be empty.
  EXPECT_EQ(d->getField("bin")->value(),
            Value(types::Binary{std::string_view("\x00\xff", 2), types::BinarySubtype::generic}));
  EXPECT_EQ(d->getField("re")->value(), Value(types::Regex{"a+", "mx"}));
  EXPECT_EQ(d->getField("ts")->value(), Value(types::Timestamp{5, 100}));
  auto dec = d->getField("dec")->value();
  EXPECT_EQ(dec.getIf<types::Decimal128>()->bytes[0], 0x0f);
  EXPECT_EQ(dec.getIf<types::Decimal128>()->bytes[15], 0x30);

  EXPECT_EQ(d->getNestedField("sub.inner.deep")->value(), Value(std::string_view("v")));
  EXPECT_EQ(d->getNestedField("sub.k")->value(), Value(int32_t{1}));
  // Dotted paths do not step into arrays: the lookup succeeds but finds no field, although element
  // 0 exists.
  EXPECT_EQ(*d->getNestedField("arr.0"), std::nullopt);
  // getIf returns a pointer into the Value, so the Value needs a name that outlives `arr`.
  auto arr_value = d->getField("arr")->value();
  const BsonArray* arr = arr_value.getIf<BsonArray>();
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(*arr->len(), 3u);
  EXPECT_EQ(arr->get(0)->value(), Value(int32_t{1}));
  EXPECT_EQ(arr->get(1)->value(), Value(std::string_view("two")));
  auto third = arr->get(2)->value();
  EXPECT_EQ(*third.getIf<BsonDocument>()->getInt32("x"), 3);
  EXPECT_EQ(*d->getString("uni"), "\xC3\xBCn\xC3\xAF");
  EXPECT_EQ(d->getDocument("empty")->value().data(), document::kEmptyDocument);
}

}  // namespace
}  // namespace bson
