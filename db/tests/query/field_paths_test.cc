#include "db/src/query/field_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/tests/query/doc_util.h"

namespace query::field_paths {
namespace {

using query_test::doc;

// The bytes of a value as a document of one element, or "none".
std::string show(const utils::Result<std::optional<bson::Value>>& v) {
  if (!v || !*v) return "none";
  bson::BsonDocument one;
  if (!one.put("", **v)) return "unwritable";
  return one.release();
}

// One pass reads every path as a lookup of each alone does: first elements
// of a name, documents followed and nothing else, dotted paths sharing
// their prefixes, a path and a longer one through it, and whatever the
// walk meets bad bytes before.
TEST(FieldPathsTest, OnePassReadsWhatEachLookupReads) {
  const std::vector<std::string> paths = {
      "a", "b", "a.b", "a.b.c", "a.x", "c", "", "d.", "d..e", "e.0", "f", "f.g", "missing",
      "dup", "dup.x", "a.b.c.d"};
  std::string truncated = doc(R"({"a": 1, "b": "text", "c": 3})");
  truncated.resize(truncated.size() - 6);
  std::string bad_inner = doc(R"({"c": 1, "a": {"b": 2, "x": 3}, "f": 4})");
  // Corrupts the inner document's second element type: its walk stops there.
  bad_inner[bad_inner.find('x') - 1] = '\x7e';
  const std::vector<std::string> docs = {
      doc("{}"),
      doc(R"({"a": 1, "b": 2, "c": 3})"),
      doc(R"({"a": {"b": {"c": 5, "d": [1]}, "x": "y"}, "b": {"a": 1}})"),
      doc(R"({"dup": {"x": 1}, "dup": {"x": 2}, "a": 7, "a": {"b": 1}})"),
      doc(R"({"dup": 1, "dup": {"x": 2}})"),
      doc(R"({"": 1, "d": {"": {"e": 4}, "x": 0}, "e": [5, 6], "f": null})"),
      doc(R"({"f": {"g": true}, "a": {"b": [1, 2]}, "a.b": 9})"),
      truncated,
      bad_inner,
      std::string("\x03\x00\x00", 3),
  };
  FieldPaths fp;
  std::vector<size_t> at;
  for (const std::string& p : paths) at.push_back(fp.add(p));
  // Adding a path again gives its place; places are dense.
  EXPECT_EQ(fp.add("a.b"), at[2]);
  EXPECT_EQ(fp.size(), paths.size());
  std::vector<std::optional<bson::Value>> values;
  for (const std::string& d : docs) {
    fp.read(d, values);
    ASSERT_EQ(values.size(), paths.size());
    auto whole = bson::BsonDocument::init(d);
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto want = whole ? whole->getNestedField(paths[i])
                              : utils::Result<std::optional<bson::Value>>(std::nullopt);
      const auto& got = values[at[i]];
      EXPECT_EQ(show(got ? utils::Result<std::optional<bson::Value>>(got)
                         : utils::Result<std::optional<bson::Value>>(std::nullopt)),
                show(want))
          << "path '" << paths[i] << "' of document " << (&d - docs.data());
    }
  }
}

}  // namespace
}  // namespace query::field_paths
