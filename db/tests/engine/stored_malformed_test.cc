// A store that already holds a document that is not well-formed BSON (one
// an earlier build stored before the write paths refused such documents)
// is exported by no format, with or without a filter: each export refuses,
// naming the document by its key and what is wrong, and the earlier
// export's file stays as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "db/src/exim/entry.h"
#include "db/src/storage/key_util.h"
#include "db/tests/engine/engine_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/utils/manifest.h"
#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace engine_test {
namespace {

namespace mf = utils::manifest;
using utils::Error;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StoredMalformed, EveryExportRefusesNamingTheDocument) {
  EngineHarness h;
  ASSERT_TRUE(h.open());
  Engine& e = h.engine();
  h.insert("old", doc(1));
  const Key k = h.insert("old", doc(2));
  h.insert("old", doc(3));
  // {n: 1, x: <symbol "">, after: "kept"}, put in place of a document as
  // an earlier build stored it: the write paths refuse it now.
  const std::string bad("\x24\x00\x00\x00"
                        "\x10n\x00\x01\x00\x00\x00"
                        "\x0Ex\x00\x01\x00\x00\x00\x00"
                        "\x02" "after\x00\x05\x00\x00\x00kept\x00"
                        "\x00",
                        36);
  ASSERT_EQ(e.post("old", bad, false).error(), Error::InvalidType);
  {
    utils::sync::WriterLock lock(e.dbMutex());
    ASSERT_TRUE(e.db().put(e.db().wal().currentLSN() + 1, k, bad, utils::time::nowMillis()));
  }

  const std::string named = "document " + ::storage::key_util::toHex(k) +
                            " is not well-formed BSON: field 'x': element type 0x0E (symbol)";
  for (const auto& [format, file] : {std::pair{mf::ExportFormat::bson, "export.bson"},
                                     std::pair{mf::ExportFormat::json, "export.json"},
                                     std::pair{mf::ExportFormat::csv, "export.csv"}}) {
    SCOPED_TRACE(file);
    orv_test::TempDir out;
    const std::string earlier = out.path() + "/" + file;
    std::ofstream(earlier) << "earlier export";
    mf::EximManifest m;
    m.store = "old";
    m.format = format;
    m.output_dir = out.path();
    std::string refusal;
    auto r = exim::exportFromEngine(e, m, std::nullopt, "", &refusal);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), Error::InvalidType);
    EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
    EXPECT_EQ(readAll(earlier), "earlier export");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
  }
  // A filter cannot tell whether such a document matches: refused too.
  orv_test::TempDir out;
  mf::EximManifest m;
  m.store = "old";
  m.output_dir = out.path();
  std::string refusal;
  auto r = exim::exportFromEngine(e, m, R"({"filter":{"after":"kept"}})", "", &refusal);
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
}

}  // namespace
}  // namespace engine_test
